"""CSR rows as the core reads them: the three arrays of a scipy.sparse
matrix in CSR form and its shape, in the working precision (engine.memory counts the bytes
reading them costs: csr_parts_bytes). scipy is imported here and by the modules of the sparse
paths only.

The core never densifies X: a matrix or array of scipy.sparse in CSR form is
read as it is (int32 or int64 indices), one in CSC (or any other) form is
converted to CSR once. Explicit zeros, unsorted indices, a column named
twice in a row (summed) and empty rows are all valid; the core checks its
own copy of the arrays (cpp/include/veltor/csr.hpp).
"""

from __future__ import annotations

from typing import NamedTuple

import numpy as np
import scipy.sparse


class CsrParts(NamedTuple):
    """A CSR matrix as the core reads it."""

    data: np.ndarray  # (nnz,) in the working precision
    indices: np.ndarray  # (nnz,) int32 or int64
    indptr: np.ndarray  # (n + 1,) of the indices' type
    n: int
    d: int


def csr_parts(X, dtype=np.float64) -> CsrParts:
    """The arrays of a scipy.sparse matrix or array in CSR form, data in
    `dtype` (float32 or float64). CSR is read as it is; another form is
    converted once (CsrParts pass through, their data in `dtype`).
    TypeError for anything but a scipy.sparse matrix."""
    if isinstance(X, CsrParts):
        return X._replace(data=np.ascontiguousarray(X.data, dtype=dtype))
    if not scipy.sparse.issparse(X):
        raise TypeError(f"X must be a scipy.sparse matrix or array, got {type(X).__name__}")
    if X.format != "csr":
        X = X.tocsr()
    if X.ndim != 2:
        raise ValueError(f"X must be 2-d, got shape {X.shape}")
    index = np.int32 if X.indices.dtype == np.int32 and X.indptr.dtype == np.int32 else np.int64
    n, d = X.shape
    return CsrParts(
        np.ascontiguousarray(X.data, dtype=dtype),
        np.ascontiguousarray(X.indices, dtype=index),
        np.ascontiguousarray(X.indptr, dtype=index),
        int(n),
        int(d),
    )


def as_matrix(parts: CsrParts):
    """The scipy.sparse matrix of CSR parts (their arrays, not copied)."""
    return scipy.sparse.csr_matrix((parts.data, parts.indices, parts.indptr),
                                   shape=(parts.n, parts.d))


def is_float64(dtype) -> bool:
    """Whether the working precision `dtype` is float64 (TypeError unless it
    is float32 or float64)."""
    dtype = np.dtype(dtype)
    if dtype not in (np.float32, np.float64):
        raise TypeError(f"dtype must be float32 or float64, got {dtype}")
    return dtype == np.float64
