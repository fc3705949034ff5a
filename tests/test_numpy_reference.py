"""Self-checks of the NumPy reference's Monte Carlo helpers, which the
package has no counterpart of (the worked examples that both share are
tables over the two implementations in the package's tests).

Only NumPy, SciPy and pytest are needed; the package itself is not imported.
"""

import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import numpy_reference as ref  # noqa: E402

DTYPES = [np.float32, np.float64]
# tolerance for results that are not exact in the working precision
RTOL = {np.float32: 1e-6, np.float64: 1e-14}


@pytest.mark.parametrize("dtype", DTYPES)
def test_sampling_helpers(dtype):
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 2))
    y = rng.integers(1, 4, size=60)
    rec = ref.fit(X, y, 3, 1, 0.0, 1.0, 0.0, 1.0, 0, 0.8, 3, dtype)
    Xt = rng.normal(size=(7, 2))
    p1 = ref.predict_proba(rec, Xt, None, dtype)

    # zero draws reproduce the posterior mean (up to summation order)
    zeros = np.zeros((4, 2, 3), dtype=dtype)
    ps = ref.sample_probs(rec, Xt, zeros, dtype)
    assert ps.shape == (4, 7, 3) and ps.dtype == dtype
    for s in range(4):
        np.testing.assert_allclose(ps[s], p1, rtol=RTOL[dtype] * 10)

    # the Monte Carlo probabilities are the mean of the per-draw softmaxes,
    # each with the reference class at logit 0
    eps = rng.normal(size=(5, 2, 3)).astype(dtype)
    ps = ref.sample_probs(rec, Xt, eps, dtype)
    np.testing.assert_array_equal(ref.predict_proba(rec, Xt, eps, dtype), np.mean(ps, axis=0))
    logits = ref.sample_logits(rec, Xt, eps, dtype)
    assert np.all(logits[:, :, int(rec["ref_class"])] == 0)

    # the label sampler's distribution: (p + eps) / (1 + K eps)
    q = ref.label_draw_probs(ps, dtype)
    eps_t = np.finfo(dtype).eps
    np.testing.assert_allclose(q, (ps + eps_t) / (1 + 3 * eps_t), rtol=RTOL[dtype] * 10)
