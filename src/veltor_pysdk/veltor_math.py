"""``veltor_softmax``: the softmax over the last axis, in NumPy.

The package's own predictions compute the softmax in the compiled core
(row maximum subtracted, as here). This function keeps this module name, and
its binding as ``models.veltor_softmax.inference.veltor_softmax``, for callers
of the model functions that compute probabilities from logits themselves,
such as those of ``inference._logits_from_beta``.
"""

from __future__ import annotations

import numpy as np

__all__ = ["veltor_softmax"]


def veltor_softmax(logits):
    """Softmax over the last axis of ``logits`` (any leading shape).

    The row maximum is subtracted before exponentiating, so large logits do not
    overflow. A floating input keeps its type; other input is computed in float64.
    """
    x = np.asarray(logits)
    if not np.issubdtype(x.dtype, np.floating):
        x = x.astype(np.float64)
    if x.ndim == 0:
        raise ValueError("logits must have at least one dimension")
    if x.shape[-1] == 0:
        return x.copy()
    shifted = x - np.max(x, axis=-1, keepdims=True)
    e = np.exp(shifted)
    return e / np.sum(e, axis=-1, keepdims=True)
