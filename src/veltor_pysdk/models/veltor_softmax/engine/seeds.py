"""Seeds: any Python integer, turned into the core's key.

The core's generator (Philox-4x32-10) takes a key of two 32-bit words; an
integer seed of any sign and size becomes one as the core makes it
(``_core.random_key``). The record keeps a fit's seed, and the NumPy
generators of the estimator's checks are seeded from the same key.
"""

from __future__ import annotations

import numpy as np

from .. import _core


def seed_key(seed: int) -> int:
    """The key the core's generator makes from an integer seed of any sign
    and size (_core.random_key), as an unsigned 64-bit integer: a seed in
    the int64 range is its own key (a negative one plus 2**64); a larger
    seed is folded into the key as the core folds it."""
    low, high = (int(word) for word in _core.random_key(seed))
    return low | high << 32


def numpy_generator(seed: int) -> np.random.Generator:
    """A NumPy generator for an integer seed of any sign and size (NumPy
    seeds from non-negative integers only), seeded by the seed's key."""
    return np.random.default_rng(seed_key(seed))
