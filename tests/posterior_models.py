"""Softmax models built by hand for the prediction tests: a posterior record
with random means and random lower-triangular covariance factors."""

import numpy as np

from veltor_pysdk.veltor_io import VeltorModel

# Tolerances for results that are not exact in the working precision.
TOL = {
    np.float64: dict(rtol=1e-12, atol=1e-14),
    np.float32: dict(rtol=2e-5, atol=2e-6),
}


def record(
    n_classes=3,
    n_features=4,
    *,
    ref_class=0,
    non_ref=None,
    dtype=np.float64,
    seed=0,
    scale=1.0,
    chol_scale=0.3,
    off_diagonal=1.0,
    label_base=0,
):
    """The fifteen-entry record of a model with K = n_classes, d = n_features.

    `non_ref` defaults to the other classes in increasing order, as a fit
    writes them; `chol_scale` = 0 gives zero covariance factors;
    `off_diagonal` scales the factors' entries below the diagonal (small for
    well-conditioned covariances at many features). The benchmarks make
    their records here too."""
    rng = np.random.default_rng(seed)
    if non_ref is None:
        non_ref = [c for c in range(n_classes) if c != ref_class]
    m, d_aug = n_classes - 1, n_features + 1
    beta_mean = scale * rng.normal(size=(m, d_aug))
    chol = off_diagonal * np.tril(rng.normal(size=(m, d_aug, d_aug)))
    diagonal = np.arange(d_aug)
    chol[:, diagonal, diagonal] = np.abs(chol[:, diagonal, diagonal]) + 0.5
    chol *= chol_scale
    return {
        "backend": np.array("pg_softmax_ref", dtype=object),
        "n_classes": np.array(n_classes, dtype=np.int64),
        "label_base": np.array(label_base, dtype=np.int64),
        "ref_class": np.array(ref_class, dtype=np.int64),
        "non_ref_classes": np.array(non_ref, dtype=np.int64),
        "beta_mean": beta_mean.astype(dtype),
        "beta_cov_chol": chol.astype(dtype),
        "w_loc": np.array(0.0),
        "w_scale": np.array(1.0),
        "b_loc": np.array(0.0),
        "b_scale": np.array(1.0),
        "rng_seed": np.array(0, dtype=np.int64),
        "learning_rate": np.array(1.0),
        "num_steps": np.array(1, dtype=np.int64),
        "class_counts": np.ones(n_classes, dtype=np.int64),
    }


def model(params):
    return VeltorModel(model_type="veltor_softmax", params=params)
