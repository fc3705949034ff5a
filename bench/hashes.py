"""Hashes of fits, updates and predictions of the installed package, in both
precisions at several shapes, for checking that a change keeps every number:

    .venv/bin/python bench/hashes.py OUT.json [--compare OLD.json]

Run it on the build before a change and after (once per instruction-set
level, VELTOR_SOFTMAX_ISA, as levels differ by rounding). The shapes cover
several row blocks and pieces, narrow last feature tiles, d_aug on both sides
of the panel factorisations' threshold (101 and 301), no features, classes
added by an update, confident rows (near-one offsets, the eps floor, logits
moving beyond the drift allowance), the kernels, and predictions with and
without draws. hashes_paths.py adds the estimator's and the Dask paths'
outputs and the bytes of model files and ONNX exports.
"""

import hashlib
import json
import sys

import hashes_paths
import numpy as np

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import build_info, learning
from veltor_pysdk.models.veltor_softmax.inference import (
    veltor_softmax_predict,
    veltor_softmax_predict_proba,
    veltor_softmax_predict_samples,
)
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update


def problem(n, d, K, seed, separation=1.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, d))
    W = separation * rng.normal(size=(d + 1, K)) / np.sqrt(max(d, 1)) * 3
    logits = np.concatenate([X, np.ones((n, 1))], axis=1) @ W
    y = np.argmax(logits + rng.gumbel(size=logits.shape), axis=1)
    return X, y


def digest(a):
    a = np.ascontiguousarray(a)
    return hashlib.sha256(str(a.dtype).encode() + str(a.shape).encode() + a.tobytes()).hexdigest()[
        :16
    ]


# name: (n, d, K, separation, w_scale, learning_rate, steps, update rows, update K)
CASES = {
    "tiny": (5, 2, 3, 1.0, 1.0, 0.5, 2, 3, 5),
    "blocks": (5000, 6, 5, 1.0, 1.0, 0.7, 3, 4100, 7),
    "tiles": (3000, 9, 4, 1.0, 2.0, 0.8, 5, 500, 5),
    "confident": (2000, 3, 4, 25.0, 10.0, 1.0, 4, 700, 4),
    "wide100": (600, 100, 3, 1.0, 1.0, 0.9, 2, 150, 4),
    "wide300": (800, 300, 3, 1.0, 1.0, 0.9, 2, 120, 4),
    "bias_only": (50, 0, 3, 1.0, 1.0, 0.5, 2, 20, 3),
}


def run():
    out = {}
    for name, (n, d, K, sep, w_scale, lr, steps, n_new, K_new) in CASES.items():
        X, y = problem(n, d, K, seed=n + d, separation=sep)
        X_new, y_new = problem(n_new, d, K_new, seed=n + d + 1, separation=sep)
        for precision, x64 in (("f64", True), ("f32", False)):
            config.update("jax_enable_x64", x64)
            tag = f"{name}/{precision}"
            model = veltor_softmax_fit(X, y, K, 0, 0.1, w_scale, -0.2, 2.0, 0, lr, steps)
            updated = veltor_softmax_update(model, X_new, y_new)
            twice = veltor_softmax_update(
                updated, X_new[: max(1, n_new // 3)], y_new[: max(1, n_new // 3)]
            )
            for stage, m in (("fit", model), ("update", updated), ("update2", twice)):
                for key in ("beta_mean", "beta_cov_chol", "non_ref_classes", "class_counts"):
                    out[f"{tag}/{stage}/{key}"] = digest(m.params[key])
            Xt = X_new[:300]
            out[f"{tag}/proba1"] = digest(veltor_softmax_predict_proba(updated, Xt, 1, 0))
            out[f"{tag}/proba20"] = digest(veltor_softmax_predict_proba(updated, Xt, 20, 7))
            out[f"{tag}/predict"] = digest(veltor_softmax_predict(updated, Xt, 5, 3))
            out[f"{tag}/samples"] = digest(veltor_softmax_predict_samples(updated, Xt, 6, 9))
    config.update("jax_enable_x64", None)
    rng = np.random.default_rng(1)
    for dtype in (np.float32, np.float64):
        Xa = np.hstack([rng.normal(size=(700, 7)), np.ones((700, 1))]).astype(dtype)
        args = (
            Xa,
            (rng.random(700) < 0.4).astype(dtype),
            rng.normal(size=700).astype(dtype),
            rng.normal(size=8).astype(dtype),
            np.eye(8, dtype=dtype) * 2,
            rng.normal(size=8).astype(dtype),
            np.eye(8, dtype=dtype) * 0.5,
        )
        m, S = learning._pg_binary_update(*args)
        out[f"kernel/{dtype.__name__}/binary_update"] = digest(m) + digest(S)
        out[f"kernel/{dtype.__name__}/omega"] = digest(
            learning._pg_expected_omega(np.linspace(-1, 30, 1001).astype(dtype))
        )
    out.update(hashes_paths.run(digest))
    return out


if __name__ == "__main__":
    result = run()
    with open(sys.argv[1], "w") as f:
        json.dump({"isa": build_info()["isa"], "hashes": result}, f, indent=1)
    combined = hashlib.sha256(json.dumps(result, sort_keys=True).encode()).hexdigest()[:16]
    print(build_info()["isa"], "combined", combined, len(result), "arrays")
    if len(sys.argv) > 3 and sys.argv[2] == "--compare":
        old = json.load(open(sys.argv[3]))["hashes"]
        changed = sorted(k for k in result if old.get(k) != result[k])
        print("changed:", len(changed))
        for k in changed:
            print("  ", k)
