"""Arrays in, arrays out: what every path does to its arguments before the
core sees them.

The conversions refuse what NumPy would quietly reinterpret (masked arrays,
complex numbers, dates, text, object arrays of anything but real numbers),
convert to the working precision without copies that are not needed, and
refuse values float32 cannot hold rather than make them infinite. The
integer arguments, the labels and the class indices are read here too, and
a failed factorisation gets the advice that goes with it (linalg_hint).
"""

from __future__ import annotations

import math
import numbers
import operator

import numpy as np

from .... import config

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# Floating types whose every value float64 holds exactly.
_EXACT_IN_FLOAT64 = (np.float16, np.float32, np.float64)

# Element kinds that hold real numbers: bool, signed and unsigned integers, floats.
_REAL_KINDS = "biuf"

_FLOAT32_HINT = (
    "standardise the features (subtract each column's mean and divide by its standard "
    "deviation), or compute in float64 with "
    'veltor_pysdk.config.update("jax_enable_x64", True)'
)


def int_argument(value: object, name: str) -> int:
    """An integer parameter: ints as they are, other numbers by int() (truncation
    toward zero, True -> 1), anything else a TypeError."""
    if isinstance(value, int):
        return int(value)
    kind = type(value)
    if hasattr(kind, "__index__"):
        return operator.index(value)
    if hasattr(kind, "__int__"):
        return int(value)
    raise TypeError(
        "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
        % (name, "int", kind.__name__)
    )


def count_argument(value: int, name: str) -> int:
    """A size the core can hold in a signed 64-bit integer."""
    if not INT64_MIN <= value <= INT64_MAX:
        raise OverflowError(f"{name} {value} does not fit in a 64-bit integer")
    return value


def working_dtype(x: object) -> type:
    """Precision rule of the model functions: float64 data computes in float64
    only while the 64-bit switch is on; everything else computes in float32."""
    if x.dtype == np.float64:
        return np.float64 if config.jax_enable_x64 else np.float32
    return np.float32


def masked_refusal(name: str) -> TypeError:
    """The refusal of a masked array `name`, whose mask would be ignored."""
    return TypeError(
        f"{name} is a masked array, whose mask would be ignored: pass "
        f"{name}.filled(value) or the unmasked rows instead"
    )


def real_array(value: object, name: str) -> np.ndarray:
    """`value` as an array of real numbers, refusing what NumPy would quietly
    reinterpret: a masked array (its mask would be ignored), complex numbers
    (the imaginary part would be dropped), dates and durations, text, and
    object arrays holding anything but real numbers. An object array of real
    numbers comes back as float64."""
    if isinstance(value, np.ma.MaskedArray):
        raise masked_refusal(name)
    array = np.asarray(value)
    kind = array.dtype.kind
    if kind in _REAL_KINDS:
        return array
    if kind == "O":
        for position, item in np.ndenumerate(array):
            if not isinstance(item, numbers.Real):
                where = ", ".join(map(str, position))
                raise TypeError(
                    f"{name} must hold real numbers, but {name}[{where}] is a "
                    f"{type(item).__name__}: {item!r:.60}"
                )
        return array.astype(np.float64)
    raise _kind_refusal(name, kind, array.dtype)


def _kind_refusal(name: str, kind: str, dtype: object) -> TypeError:
    what = {
        "c": "complex numbers",
        "M": "dates",
        "m": "durations",
        "U": "text",
        "S": "bytes",
        "V": "structured records",
    }.get(kind, "values of another kind")
    return TypeError(f"{name} must hold real numbers, got {what} (dtype {dtype})")


def refuse_reinterpreted(value: object, name: str) -> None:
    """TypeError, without converting `value`, for the arrays real_array
    refuses that scikit-learn's checks would quietly convert to numbers: a
    masked array (its mask would be ignored), dates and durations (as counts
    of their unit), in an array or in a DataFrame's columns. The estimator
    refuses them as the model functions do."""
    if isinstance(value, np.ma.MaskedArray):
        raise masked_refusal(name)
    dtype = getattr(value, "dtype", None)
    dtypes = [dtype] if dtype is not None else list(getattr(value, "dtypes", []))
    for dtype in dtypes:
        kind = getattr(dtype, "kind", "")
        if kind in ("M", "m"):
            raise _kind_refusal(name, kind, dtype)


def read_features(X: object) -> np.ndarray:
    """X for the checks and for the conversion to the working precision T: an
    array holding the values ``np.asarray(X, dtype=np.float64)`` holds.

    A NumPy array of float16, float32 or float64 (in either byte order) is
    returned as it is (as a plain ndarray, without a copy). float64 holds
    each of its values exactly, so converting it straight to T rounds exactly
    as converting its float64 copy would, and the copy (8 bytes per entry) is
    saved. Anything else (integers, bools, sequences, wider floats) is
    converted to float64 here, as before any other conversion: an int64
    beyond 2**53 is rounded twice on its way to float32 (to float64, then to
    float32), which can end on the other float32 neighbour than a single
    rounding would. What is not real numbers is refused (real_array)."""
    return as_float_values(features_view(X))


def features_view(X: object) -> np.ndarray:
    """X as an array of real numbers (real_array) without converting its
    element type: what a call checks the shape of and counts the memory of
    before read_features' conversion (as_float_values) allocates anything.
    A NumPy array is returned as it is; an object array of real numbers,
    whose every element is checked, comes back as float64."""
    if type(X) is np.ndarray and X.dtype.kind in _REAL_KINDS:
        return X
    return np.asarray(real_array(X, "X"))


def as_float_values(Xv: np.ndarray) -> np.ndarray:
    """features_view's array as read_features gives it: as it is for
    float16, float32 and float64, else converted to float64."""
    if Xv.dtype.type in _EXACT_IN_FLOAT64:
        return Xv
    return np.asarray(Xv, dtype=np.float64)


def needs_float64_copy(Xv: np.ndarray) -> bool:
    """Whether as_float_values converts features_view's array (a float64 copy)."""
    return Xv.dtype.type not in _EXACT_IN_FLOAT64


def read_labels(y: object) -> np.ndarray:
    """y as an array of its own element type (real numbers only, real_array)."""
    if type(y) is np.ndarray and y.dtype.kind in _REAL_KINDS:
        return y
    return real_array(y, "y")


def labels_as_int64(yn: np.ndarray, out_of_range: str, empty: str) -> np.ndarray:
    """The labels cast to int64 (truncation toward zero), as a new array. A NaN,
    an infinity or a value beyond the int64 range has no integer value: it is
    out of range, and is refused before the cast (whose result would be
    undefined)."""
    if yn.size == 0:
        raise ValueError(empty)
    if yn.dtype.kind == "f":
        if not np.isfinite(yn).all():
            raise ValueError(out_of_range)
        if not (INT64_MIN <= float(yn.min()) and float(yn.max()) <= INT64_MAX):
            raise ValueError(out_of_range)
    return yn.astype(np.int64)


def label_range(y0: np.ndarray) -> tuple[int, int]:
    """The smallest and largest label (a few labels without NumPy's reductions,
    whose fixed cost dominates a one-row call)."""
    if y0.size <= 16:
        values = y0.tolist()
        return min(values), max(values)
    return int(y0.min()), int(y0.max())


def labels_range(yn: np.ndarray, out_of_range: str, empty: str) -> tuple[int, int]:
    """The smallest and largest of labels_as_int64(yn), found without its
    copy, so that a call can check its memory before it makes one: casting
    truncates toward zero, which keeps the order of the values, so the
    bounds are the truncated bounds of the labels. ValueError as
    labels_as_int64 raises it. Unsigned labels beyond the int64 range, which
    the cast wraps around to negative ones, give a negative smallest label."""
    if yn.size == 0:
        raise ValueError(empty)
    if yn.size <= 16:
        values = yn.tolist()
        lowest, highest = min(values), max(values)
        finite = all(math.isfinite(v) for v in values) if yn.dtype.kind == "f" else True
    else:
        lowest, highest = yn.min().item(), yn.max().item()
        finite = math.isfinite(lowest) and math.isfinite(highest)
    if yn.dtype.kind == "f":
        if not (finite and INT64_MIN <= lowest and highest <= INT64_MAX):
            raise ValueError(out_of_range)
        return int(lowest), int(highest)
    lowest, highest = int(lowest), int(highest)
    if highest > INT64_MAX:  # wraps around: the largest becomes negative
        return min(lowest, highest - 2**64), highest
    return lowest, highest


def is_scipy_sparse(X) -> bool:
    """Whether X is a scipy.sparse matrix or array (known without importing scipy)."""
    return type(X).__module__.startswith("scipy.sparse")


def is_native(array: np.ndarray, dtype: type) -> bool:
    """Whether `array` holds `dtype` in the machine's byte order, as the core
    takes it (an array of `dtype` in the other byte order needs a copy, as an
    array of another type does)."""
    return array.dtype.type is dtype and array.dtype.isnative


def to_working(
    array: np.ndarray, dtype: type, name: str, hint: str | None = None, copy: bool = False
) -> np.ndarray:
    """`array` (real numbers) as a C-contiguous array of `dtype` in native
    byte order, without a copy when it already is one (a copy of its own
    always with `copy`, a snapshot no other thread can change). A finite
    value beyond the range of float32 is refused with ValueError (it would
    become an infinity), with `hint`."""
    if is_native(array, dtype) and array.flags.c_contiguous:
        return array.copy() if copy else array
    if dtype is np.float64 or array.dtype.itemsize <= 4 or array.dtype.kind != "f":
        return np.ascontiguousarray(array, dtype=dtype)
    try:
        with np.errstate(over="raise"):
            return np.ascontiguousarray(array, dtype=dtype)
    except FloatingPointError:
        finite = np.abs(array[np.isfinite(array)])
        raise ValueError(
            f"{name} holds values beyond the float32 range (largest magnitude "
            f"{float(finite.max()):.6g}, float32 ends at {float(np.finfo(np.float32).max):.6g})"
            + (f"; {hint}" if hint else "")
        ) from None


def working_features(Xn: np.ndarray, dtype: type) -> np.ndarray:
    """X in the working precision, refusing values float32 cannot hold."""
    return to_working(Xn, dtype, "X", _FLOAT32_HINT)


def linalg_hint(
    error: np.linalg.LinAlgError, dtype: type, weighted: bool = False
) -> np.linalg.LinAlgError:
    """A failed factorisation of the sweeps, with what to do about it: such
    failures come from features far from unit scale, above all in float32,
    or, in a weighted fit, from weights so large that the weighted sums
    overflow."""
    advice = (
        _FLOAT32_HINT
        if dtype is np.float32
        else "standardise the features (subtract each column's mean and divide by its "
        "standard deviation)"
    )
    precision = "float32" if dtype is np.float32 else "float64"
    what = "features too far from unit scale"
    if weighted:
        what += ", or sample weights too large,"
        advice += "; divide the weights by their mean"
    return np.linalg.LinAlgError(
        f"{error}. This usually means {what} for {precision} arithmetic: {advice}."
    )


def kernel_dtype(array: np.ndarray, name: str) -> type:
    """The core computes in float32 or float64 (in either byte order, which
    as_core_array makes native); other element types are refused."""
    if array.dtype.type is np.float64:
        return np.float64
    if array.dtype.type is np.float32:
        return np.float32
    raise TypeError(f"{name} must be a float32 or float64 array, got dtype {array.dtype}")


def as_core_array(value: object, dtype: type, ndim: int, name: str) -> np.ndarray:
    """A C-contiguous array of `dtype` with `ndim` dimensions, as the core takes it."""
    array = np.ascontiguousarray(value, dtype=dtype)
    if array.ndim != ndim:
        raise ValueError(f"{name} must have {ndim} dimension(s), got shape {array.shape}")
    return array


def as_class_indices(value: object, name: str) -> np.ndarray:
    """A 1-d C-contiguous int64 copy of class indices (a copy, so that nothing
    changing `value` later reaches the core); non-integer arrays are refused."""
    array = np.asarray(value)
    if array.dtype != np.int64:
        if not (
            np.issubdtype(array.dtype, np.integer) or array.dtype == np.bool_ or array.size == 0
        ):
            raise TypeError(f"{name} must hold integers, got dtype {array.dtype}")
    if array.ndim != 1:
        raise ValueError(f"{name} must be 1-d, got shape {array.shape}")
    return np.array(array, dtype=np.int64)


def class_index(value: int, n_classes: int, name: str) -> int:
    """`value` as a class index the core can hold; IndexError when outside [0, n_classes)."""
    if not 0 <= value < n_classes:
        raise IndexError(f"{name} {value} is out of range for n_classes {n_classes}")
    return value
