"""Argument conversion shared by the learning and inference modules."""

from __future__ import annotations

import numbers
import operator
import os

import numpy as np

from ... import config
from . import _core

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1

# Floating types whose every value float64 holds exactly.
_EXACT_IN_FLOAT64 = (np.float16, np.float32, np.float64)

# Element kinds that hold real numbers: bool, signed and unsigned integers, floats.
_REAL_KINDS = "biuf"

# Above this estimate a call first asks the system how much memory is free
# (reading /proc costs tens of microseconds, too much for a small call).
MEMORY_PROBE_BYTES = 64 * 2**20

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


def working_dtype(x: object) -> type:
    """Precision rule of the learning module: float64 data computes in float64
    only while the 64-bit switch is on; everything else computes in float32."""
    if x.dtype == np.float64:
        return np.float64 if config._jax_enable_x64() else np.float32
    return np.float32


def real_array(value: object, name: str) -> np.ndarray:
    """`value` as an array of real numbers, refusing what NumPy would quietly
    reinterpret: a masked array (its mask would be ignored), complex numbers
    (the imaginary part would be dropped), dates and durations, text, and
    object arrays holding anything but real numbers. An object array of real
    numbers comes back as float64."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(
            f"{name} is a masked array, whose mask would be ignored: pass "
            f"{name}.filled(value) or the unmasked rows instead"
        )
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
    what = {
        "c": "complex numbers",
        "M": "dates",
        "m": "durations",
        "U": "text",
        "S": "bytes",
        "V": "structured records",
    }.get(kind, "values of another kind")
    raise TypeError(f"{name} must hold real numbers, got {what} (dtype {array.dtype})")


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
    if type(X) is np.ndarray and X.dtype.type in _EXACT_IN_FLOAT64:
        return X
    array = real_array(X, "X")
    if array.dtype.type in _EXACT_IN_FLOAT64:
        return np.asarray(array)
    return np.asarray(array, dtype=np.float64)


def read_labels(y: object) -> np.ndarray:
    """y as an array of its own element type (real numbers only, real_array)."""
    if type(y) is np.ndarray and y.dtype.kind in _REAL_KINDS:
        return y
    return real_array(y, "y")


def is_native(array: np.ndarray, dtype: type) -> bool:
    """Whether `array` holds `dtype` in the machine's byte order, as the core
    takes it (an array of `dtype` in the other byte order needs a copy, as an
    array of another type does)."""
    return array.dtype.type is dtype and array.dtype.isnative


def to_working(array: np.ndarray, dtype: type, name: str, hint: str | None = None) -> np.ndarray:
    """`array` (real numbers) as a C-contiguous array of `dtype` in native
    byte order, without a copy when it already is one. A finite value beyond
    the range of float32 is refused with ValueError (it would become an
    infinity), with `hint`."""
    if is_native(array, dtype) and array.flags.c_contiguous:
        return array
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


def linalg_hint(error: np.linalg.LinAlgError, dtype: type) -> np.linalg.LinAlgError:
    """A failed factorisation of the sweeps, with what to do about it: such
    failures come from features far from unit scale, above all in float32."""
    advice = (
        _FLOAT32_HINT
        if dtype is np.float32
        else "standardise the features (subtract each column's mean and divide by its "
        "standard deviation)"
    )
    precision = "float32" if dtype is np.float32 else "float64"
    return np.linalg.LinAlgError(
        f"{error}. This usually means features too far from unit scale for {precision} "
        f"arithmetic: {advice}."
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


def count_argument(value: int, name: str) -> int:
    """A size the core can hold in a signed 64-bit integer."""
    if not INT64_MIN <= value <= INT64_MAX:
        raise OverflowError(f"{name} {value} does not fit in a 64-bit integer")
    return value


def available_memory() -> int | None:
    """Bytes this process can still allocate without being killed, as far as
    the system tells: the kernel's MemAvailable, lowered to what a cgroup
    memory limit leaves; None when neither is known."""
    limits = []
    try:
        with open("/proc/meminfo") as meminfo:
            for line in meminfo:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    try:
        with open("/sys/fs/cgroup/memory.max") as f:
            cap = f.read().strip()
        with open("/sys/fs/cgroup/memory.current") as f:
            used = int(f.read().strip())
        if cap != "max":
            limits.append(max(0, int(cap) - used))
    except (OSError, ValueError):
        pass
    if not limits:
        try:
            limits.append(os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (OSError, ValueError, AttributeError):
            return None
    return min(limits)


def require_memory(nbytes: int, what: str) -> None:
    """MemoryError, before anything is allocated, when ``nbytes`` (the call's
    estimate of everything it allocates, an exact integer so that it cannot
    overflow) exceeds the memory available. The system is asked only for
    estimates above MEMORY_PROBE_BYTES."""
    if nbytes <= MEMORY_PROBE_BYTES:
        return
    limit = None if nbytes > INT64_MAX else available_memory()
    if nbytes > INT64_MAX or (limit is not None and nbytes > limit):
        shown = "unknown" if limit is None else f"{limit / 2**30:.1f} GiB"
        raise MemoryError(
            f"{what} needs about {nbytes / 2**30:.3g} GiB of memory; available: {shown}"
        )


def features_bytes(X: object, Xn: np.ndarray, dtype: type) -> tuple[int, int]:
    """(kept, transient): bytes of the copies of X a call makes, as read_features
    and working_features make them. `kept` is the array handed to the core
    (the working copy, or read_features' float64 copy when that is already
    the working array); `transient` is read_features' copy when a working copy
    is made from it and the caller drops it then."""
    shared = Xn is X or (isinstance(X, np.ndarray) and np.may_share_memory(Xn, X))
    read = 0 if shared else Xn.nbytes
    if is_native(Xn, dtype) and Xn.flags.c_contiguous:
        return read, 0
    return np.dtype(dtype).itemsize * Xn.size, read
