"""The model-file format: a posterior record, and for an estimator its
parameters and fitted attributes as plain values, saved to one file and
loaded back without pickle.

A file is, all integers little-endian:

======  ======  ================================================================
offset  bytes   content
======  ======  ================================================================
0       8       magic ``b"\\x89VELTOR\\n"``
8       8       H, the length of the header (unsigned)
16      4       CRC-32C of the header (unsigned)
20      H       header: a JSON object in UTF-8, padded with spaces so that the
                data starts at a multiple of 64 bytes
20 + H  D       data: every array's bytes in C order, little-endian, each at its
                ``offset`` from the start of the data (multiples of 64, zero
                bytes between them); D is the header's ``data_bytes``
======  ======  ================================================================

The header's fields: ``format`` ("veltor_softmax model"), ``format_version``
(1), ``package_version`` (of the veltor_pysdk that wrote it), ``kind`` (the
Python type the file loads as: "VeltorModel" or "VeltorSoftmaxClassifier"), ``model_type``
("veltor_softmax"), ``record`` (the posterior record's entries in their
order), ``estimator`` (null for a VeltorModel; for an estimator an object of
its ``params`` and ``attributes``, JSON numbers, strings, booleans or null,
and its ``arrays``, such as ``classes_``) and ``data_bytes``. An entry is
``{"key", "text"}`` for a text (``backend``, a 0-d object array in the
record) or ``{"key", "dtype", "shape", "offset", "nbytes", "crc32c"}`` for
an array: its NumPy type string (booleans, integers, float32 and float64,
fixed-width Unicode text), shape, place and length in the data, and the
CRC-32C of its bytes. An array of ``"object": true`` is text stored as
fixed-width Unicode and loaded back as an object array of str.

Loading reads the header, checks it whole (format and version, the fields,
every entry's type, shape and place, the record's keys and the file's
length) before it allocates anything, reads each array straight into its
final memory while checking its checksum, then checks the record as the
predictions do (``record.check_record``). Nothing in a file is executed or
unpickled: object arrays are never read from one. A file that fails raises
ValueError naming the path and the fault; a path that cannot be opened
raises OSError.

Saving checks the record the same way, and an estimator's parts as the
caller checks them when it loads them, so that every file written loads. It
writes through ``atomic``: a failed or interrupted save leaves any earlier
file at the path as it was.

The format knows records and plain values only: what the Python type of a
``kind`` is and how it is made from its parts, the caller says (the
package's save and load).
"""

from __future__ import annotations

import errno
import json
import math
import os
import re
import stat
import struct
from collections.abc import Callable, Mapping
from importlib import metadata
from typing import Any, NamedTuple

import numpy as np

from .. import _core
from ..engine import record as posterior_record
from ..engine.arrays import as_class_indices
from . import atomic

MAGIC = b"\x89VELTOR\n"
FORMAT = "veltor_softmax model"
FORMAT_VERSION = 1
# magic, header length, CRC-32C of the header
PREAMBLE = struct.Struct("<8sQI")
ALIGNMENT = 64
MAX_HEADER_BYTES = 2**24
# Bytes read or written, and checksummed, at a time: small enough to stay in
# the cache between the two and to let Ctrl-C through between pieces.
CHUNK_BYTES = 2**22
MAX_NDIM = 32

# The element types an array entry may have, by their type strings.
_DTYPES = {
    np.dtype(t).newbyteorder("<").str: np.dtype(t).newbyteorder("<")
    for t in (
        np.bool_,
        np.int8,
        np.int16,
        np.int32,
        np.int64,
        np.uint8,
        np.uint16,
        np.uint32,
        np.uint64,
        np.float32,
        np.float64,
    )
}
_TEXT_DTYPE = re.compile(r"<U([1-9][0-9]{0,6})\Z")

# The record's entries: element types and number of dimensions ("text": a string).
_INT, _FLOAT, _REAL = ("<i8",), ("<f8",), ("<f4", "<f8")
_RECORD_LAYOUT: dict[str, tuple[tuple[str, ...], int] | str] = {
    "backend": "text",
    **{key: (_INT, 0) for key in posterior_record.INT_SCALARS},
    **{key: (_FLOAT, 0) for key in posterior_record.FLOAT_SCALARS},
    "non_ref_classes": (_INT, 1),
    "class_counts": (_INT, 1),
    "beta_mean": (_REAL, 2),
    "beta_cov_chol": (_REAL, 3),
}

_HEADER_FIELDS = (
    "format",
    "format_version",
    "package_version",
    "kind",
    "model_type",
    "record",
    "estimator",
    "data_bytes",
)
_ESTIMATOR_FIELDS = ("params", "attributes", "arrays")


# The kinds of object a file holds (the Python type it loads as), and whether
# a kind's file has an estimator section.
KINDS = {"VeltorModel": False, "VeltorSoftmaxClassifier": True}


def package_version() -> str | None:
    """The version of the installed veltor_pysdk, None when it is not installed."""
    try:
        return metadata.version("veltor_pysdk")
    except metadata.PackageNotFoundError:
        return None


# ---------------------------------------------------------------------------
# Entries
# ---------------------------------------------------------------------------


def _bytes_of(array: np.ndarray) -> np.ndarray:
    """The bytes of a C-contiguous array, as a 1-d uint8 view."""
    return array.reshape(-1).view(np.uint8)


def _crc32c(array: np.ndarray) -> int:
    data = _bytes_of(array)
    crc = 0
    for start in range(0, data.shape[0], CHUNK_BYTES):
        crc = _core.crc32c(data[start : start + CHUNK_BYTES], crc)
    return crc


def _little_endian(array: np.ndarray) -> np.ndarray:
    """A C-contiguous little-endian array (a copy only when it is not one)."""
    return array.astype(array.dtype.newbyteorder("<"), order="C", copy=False)


def _record_value(key: str, value: object) -> str | np.ndarray:
    """A record entry as the file holds it: the text of ``backend``, scalars
    through the record's readers as the fit writes them, the class lists as
    int64, the posterior arrays as they are."""
    if key == "backend":
        text = value.item() if isinstance(value, np.ndarray) and value.shape == () else value
        if not isinstance(text, str):
            raise ValueError(f"backend must be a text, got {value!r:.60}")
        return text
    record = {key: value}
    if key in posterior_record.INT_SCALARS:
        return posterior_record.int_scalar(posterior_record.read_int(record, key))
    if key in posterior_record.FLOAT_SCALARS:
        return posterior_record.float_scalar(posterior_record.read_float(record, key))
    if key in ("non_ref_classes", "class_counts"):
        return as_class_indices(value, key)
    return np.array(value, copy=True)  # the snapshot that is checked and written


def _label_array(name: str, value: object) -> tuple[np.ndarray, bool]:
    """An estimator's array (``classes_``, say) as a typed array: booleans,
    integers, float32/64 or text; an object array of str becomes text and is
    flagged so that it loads as an object array again. Any other element type
    is refused: the file never holds what only pickle could restore."""
    array = np.array(value, copy=True)  # the snapshot that is checked and written
    # strings in an object array, or in NumPy's variable-width StringDType
    as_object = array.dtype == object or array.dtype.kind == "T"
    if as_object:
        for item in array.flat:
            if not isinstance(item, str):
                raise TypeError(
                    f"{name} holds a {type(item).__name__} ({item!r:.40}); a model file "
                    "holds labels that are integers, floats, booleans or strings"
                )
            if item.endswith("\0"):
                raise ValueError(
                    f"{name} holds {item!r:.40}, which ends in a NUL character: a model "
                    "file's text drops trailing NULs, so the label would not load as it was"
                )
        array = np.array(array.tolist() if array.ndim else array.item(), dtype=str)
    array = _little_endian(array)
    if array.dtype.str not in _DTYPES and not _TEXT_DTYPE.match(array.dtype.str):
        raise TypeError(
            f"{name} has element type {array.dtype}; a model file holds labels that are "
            "integers, floats, booleans or strings"
        )
    return array, as_object


def _json_scalar(name: str, value: object) -> object:
    """A parameter or attribute as JSON holds it exactly: None, a bool, an
    int, a finite float or a str."""
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    if isinstance(value, (float, np.floating)) and math.isfinite(value):
        return float(value)
    raise ValueError(
        f"{name} = {value!r:.60} cannot be kept in a model file, which holds numbers "
        "(finite floats), strings, booleans and None"
    )


class _Layout:
    """The header's entries and the arrays they describe, packed in order."""

    def __init__(self) -> None:
        self.arrays: list[np.ndarray] = []
        self.offsets: list[int] = []
        self.end = 0

    def text(self, key: str, text: str) -> dict:
        return {"key": key, "text": text}

    def array(self, key: str, array: np.ndarray, **flags: bool) -> dict:
        array = _little_endian(array)
        offset = -(-self.end // ALIGNMENT) * ALIGNMENT
        self.arrays.append(array)
        self.offsets.append(offset)
        self.end = offset + array.nbytes
        return {
            "key": key,
            "dtype": array.dtype.str,
            "shape": list(array.shape),
            "offset": offset,
            "nbytes": array.nbytes,
            "crc32c": _crc32c(array),
            **flags,
        }


# ---------------------------------------------------------------------------
# Saving
# ---------------------------------------------------------------------------


def save(
    path: str,
    kind: str,
    record: Mapping[str, Any],
    section: dict | None = None,
    check: Callable[[dict, dict], object] | None = None,
) -> None:
    """Write the record of an object of `kind` (one of KINDS), and for an
    estimator its `section` ({"params": {...}, "attributes": {...},
    "arrays": {name: array}}), to the file `path`, replacing a regular file
    there (atomic.write_atomically). A copy of the record and the arrays is
    taken first, then checked, checksummed and written, so that another
    thread changing them meanwhile changes nothing in the file, which
    loads. The copy is checked as loading checks a record: a record that a fit or
    update could not have written is refused with a ValueError naming the
    entry, and the file is not touched; so is a section that `check(record,
    section)` refuses with ValueError when given the parts as load will give
    them back. The record comes back from load with the same keys in the
    same order and the same element types, shapes and values bit for bit (a
    scalar given as a plain number comes back as the typed 0-d array a fit
    writes)."""
    header, layout = _header(kind, record, section, check)
    atomic.write_atomically(path, lambda file: _write_file(file, header, layout))


def _header(
    kind: str, record: Mapping[str, Any], section: dict | None, check
) -> tuple[dict, _Layout]:
    if not isinstance(record, Mapping):
        raise posterior_record.UnreadableRecord(
            "cannot save the model: model.params must be the record, a mapping of its "
            f"entries by name, got {type(record).__name__}"
        )
    extra = [key for key in record if key not in _RECORD_LAYOUT]
    if extra:
        raise ValueError(
            f"the record has entries a {posterior_record.MODEL_TYPE} model does not have: "
            + ", ".join(map(repr, extra))
        )
    # A snapshot of the record, which is checked, checksummed and written:
    # another thread writing into the record's arrays meanwhile changes
    # nothing in the file.
    values = {}
    for key in record:
        try:
            values[key] = _record_value(key, record[key])
        except (TypeError, ValueError, OverflowError) as error:
            raise ValueError(f"cannot save the model: {key}: {error}") from None
    for key in _RECORD_LAYOUT:
        if key not in values:
            raise posterior_record.MissingEntry(key)
    try:
        posterior_record.check_record(values)
    except ValueError as error:
        raise ValueError(f"cannot save the model: {error}") from None

    layout = _Layout()
    entries = [
        layout.text(key, value) if isinstance(value, str) else layout.array(key, value)
        for key, value in values.items()
    ]
    estimator = None
    if section is not None:
        params = {k: _json_scalar(k, v) for k, v in section["params"].items()}
        attributes = {k: _json_scalar(k, v) for k, v in section["attributes"].items()}
        arrays, loaded = [], {}
        for name, value in section["arrays"].items():
            array, as_object = _label_array(name, value)
            flags = {"object": True} if as_object else {}
            arrays.append(layout.array(name, array, **flags))
            loaded[name] = array.astype(object) if as_object else array
        estimator = {"params": params, "attributes": attributes, "arrays": arrays}
        # every file written loads: the parts as load gets them, checked as load checks them
        as_loaded = {"params": params, "attributes": attributes, "arrays": loaded}
        try:
            if check is not None:
                check(values, as_loaded)
        except ValueError as error:
            raise ValueError(f"cannot save the model: {error}") from None
    header = {
        "format": FORMAT,
        "format_version": FORMAT_VERSION,
        "package_version": package_version() or "unknown",
        "kind": kind,
        "model_type": posterior_record.MODEL_TYPE,
        "record": entries,
        "estimator": estimator,
        "data_bytes": layout.end,
    }
    return header, layout


def _header_bytes(header: dict) -> bytes:
    """The preamble and the header, padded with spaces to a multiple of ALIGNMENT."""
    text = json.dumps(header, separators=(",", ":"), allow_nan=False).encode("ascii")
    padded = -(-(PREAMBLE.size + len(text)) // ALIGNMENT) * ALIGNMENT - PREAMBLE.size
    text += b" " * (padded - len(text))
    crc = _core.crc32c(np.frombuffer(text, dtype=np.uint8))
    return PREAMBLE.pack(MAGIC, len(text), crc) + text


def _write_file(file, header: dict, layout: _Layout) -> None:
    """The header, then each array at its offset, a piece at a time."""
    atomic.write_all(file, _header_bytes(header))
    position = 0
    for array, offset in zip(layout.arrays, layout.offsets):
        atomic.write_all(file, bytes(offset - position))
        data = _bytes_of(array)
        for start in range(0, data.shape[0], CHUNK_BYTES):
            atomic.write_all(file, data[start : start + CHUNK_BYTES])
        position = offset + array.nbytes


# ---------------------------------------------------------------------------
# Loading
# ---------------------------------------------------------------------------


class _Entry(NamedTuple):
    key: str
    text: str | None = None
    dtype: np.dtype | None = None
    shape: tuple[int, ...] = ()
    offset: int = 0
    nbytes: int = 0
    crc: int = 0
    as_object: bool = False


def load(path: str | os.PathLike, build: Callable[[str, dict, dict | None], Any]) -> Any:
    """build(kind, record, section) of the file ``path`` (see :func:`save`),
    its parts checked whole before: the header, every entry's checksum, the
    record as a prediction and a fit check it. A file that is not a model
    file, or is truncated, damaged (a checksum fails), from a newer format
    version, or holds a record that no fit or update writes raises
    ValueError naming the path and the fault, as does a ValueError of build;
    a path that cannot be read raises OSError."""
    path = os.fspath(path)
    try:
        with _open_regular(path) as file:
            size = os.fstat(file.fileno()).st_size
            header_length, header = _read_header(file, size)
            kind, record_entries, section = _parse_header(header)
            if PREAMBLE.size + header_length + header["data_bytes"] != size:
                data = size - PREAMBLE.size - header_length
                raise ValueError(
                    f"the header gives {header['data_bytes']} bytes of data but the file holds "
                    f"{data}: the file is "
                    + ("truncated" if data < header["data_bytes"] else "damaged")
                )
            reader = _DataReader(file)
            record = {entry.key: reader.read(entry) for entry in record_entries}
            if section is not None:
                section["arrays"] = {e.key: reader.read(e) for e in section["arrays"]}
        posterior_record.check_record(record)
        return build(kind, record, section)
    except ValueError as error:
        raise ValueError(f"{os.fsdecode(path)}: {error}") from None


def _open_regular(path: str | bytes):
    """The file at `path` opened for unbuffered reading; IsADirectoryError
    for a directory, ValueError for anything but a regular file (a pipe,
    say, which is not waited on)."""
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise ValueError("not a regular file")
        return open(fd, "rb", buffering=0)
    except BaseException:
        os.close(fd)
        raise


def _read_exactly(file, view: memoryview) -> None:
    while view.nbytes:
        count = file.readinto(view)
        if not count:
            raise ValueError("the file ends early: it was truncated while being read")
        view = view[count:]


def _describe_start(start: bytes) -> str:
    if not start:
        return "the file is empty"
    known = {b"PK": "a zip or .npz archive", b"\x93NUMPY": "a .npy file", b"\x80": "a pickle"}
    for prefix, what in known.items():
        if start.startswith(prefix):
            return f"not a veltor_softmax model file: it starts like {what}"
    return f"not a veltor_softmax model file: it starts with {start[:8]!r}"


def _read_header(file, size: int) -> tuple[int, dict]:
    start = file.read(min(size, PREAMBLE.size))
    if start[: len(MAGIC)] != MAGIC[: len(start)] or not start:
        raise ValueError(_describe_start(start))
    if len(start) < PREAMBLE.size:
        raise ValueError(f"the file is truncated: {size} bytes, shorter than its preamble")
    _, length, crc = PREAMBLE.unpack(start)
    if length > min(MAX_HEADER_BYTES, size - PREAMBLE.size):
        raise ValueError(
            f"the header length {length} is beyond the file's {size} bytes: "
            "the file is truncated or damaged"
        )
    text = bytearray(length)
    _read_exactly(file, memoryview(text))
    if _core.crc32c(np.frombuffer(text, dtype=np.uint8)) != crc:
        raise ValueError("the header is damaged: its checksum does not match")
    try:
        header = json.loads(text.decode("utf-8"), object_pairs_hook=_unique_fields)
    except (ValueError, RecursionError) as error:
        raise ValueError(f"the header is not valid JSON ({error})") from None
    if not isinstance(header, dict):
        raise ValueError("the header is not a JSON object")
    return length, header


def _unique_fields(pairs: list[tuple[str, Any]]) -> dict:
    fields = dict(pairs)
    if len(fields) != len(pairs):
        names = [name for name, _ in pairs]
        repeated = next(name for name in names if names.count(name) > 1)
        raise ValueError(f"the field {repeated!r} is repeated")
    return fields


def _is_int(value: object) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _require(condition: bool, message: str) -> None:
    if not condition:
        raise ValueError(message)


def _check_fields(obj: dict, fields: tuple[str, ...], where: str, key: str = "") -> None:
    """ValueError when `obj` (the `where`, or the entry `key`) lacks one of
    `fields` or has another."""
    if len(obj) == len(fields) and all(name in obj for name in fields):
        return
    where = f"{where} {key!r}" if key else where
    missing = [name for name in fields if name not in obj]
    _require(not missing, f"the {where} has no field {', '.join(map(repr, missing))}")
    unknown = [name for name in obj if name not in fields]
    _require(not unknown, f"the {where} has unknown fields {', '.join(map(repr, unknown))}")


def _parse_header(header: dict) -> tuple[str, list[_Entry], dict | None]:
    """The kind, the record's entries and the estimator section (its arrays
    still entries) of a header, every field checked."""
    _require(
        header.get("format") == FORMAT,
        f"not a veltor_softmax model file (its format is {header.get('format')!r:.60})",
    )
    version = header.get("format_version")
    _require(_is_int(version) and version >= 1, f"the format version {version!r:.60} is not valid")
    if version > FORMAT_VERSION:
        raise ValueError(
            f"the file has format version {version}, written by veltor_pysdk "
            f"{header.get('package_version')!s:.40}; this veltor_pysdk "
            f"({package_version() or 'unknown'}) "
            f"reads format versions up to {FORMAT_VERSION}: upgrade veltor_pysdk to load it"
        )
    _check_fields(header, _HEADER_FIELDS, "header")
    _require(isinstance(header["package_version"], str), "package_version must be a string")
    kind = header["kind"]
    _require(kind in KINDS, f"the file holds a {kind!r:.60}, which this version cannot load")
    _require(
        header["model_type"] == posterior_record.MODEL_TYPE,
        f"the model type {header['model_type']!r:.60} is not {posterior_record.MODEL_TYPE!r}",
    )
    _require(_is_int(header["data_bytes"]), "data_bytes must be an integer")
    parser = _EntryParser()
    record = parser.entries(header["record"], "record", check=_check_record_entry)
    keys = [entry.key for entry in record]
    missing = [key for key in _RECORD_LAYOUT if key not in keys]
    _require(not missing, f"the record has no entry {', '.join(map(repr, missing))}")
    section = header["estimator"]
    if KINDS[kind]:
        _require(isinstance(section, dict), f"a {kind} file needs its estimator section")
        _check_fields(section, _ESTIMATOR_FIELDS, "estimator section")
        section = {
            "params": _json_fields(section["params"], "params"),
            "attributes": _json_fields(section["attributes"], "attributes"),
            "arrays": parser.entries(section["arrays"], "estimator arrays", labels=True),
        }
    else:
        _require(section is None, f"a {kind} file has no estimator section")
    _require(
        parser.end == header["data_bytes"],
        f"the entries end at {parser.end} bytes but data_bytes is {header['data_bytes']}",
    )
    return kind, record, section


def _json_fields(fields: object, where: str) -> dict:
    _require(isinstance(fields, dict), f"{where} must be a JSON object")
    for name, value in fields.items():
        _require(
            value is None or isinstance(value, (bool, int, float, str)),
            f"{where}[{name!r}] must be a number, string, boolean or null",
        )
    return fields


def _check_record_entry(entry: _Entry) -> None:
    layout = _RECORD_LAYOUT.get(entry.key)
    if layout is None:
        raise ValueError(f"the record has an unknown entry {entry.key!r:.60}")
    if layout == "text":
        if entry.text is None:
            raise ValueError(f"{entry.key} must be a text")
        return
    dtypes, ndim = layout
    if entry.text is not None or entry.as_object:
        raise ValueError(f"{entry.key} must be an array")
    if entry.dtype.str not in dtypes:
        raise ValueError(
            f"{entry.key} has element type {entry.dtype.str}; it must be " + " or ".join(dtypes)
        )
    if len(entry.shape) != ndim:
        raise ValueError(f"{entry.key} has shape {entry.shape}; it must have {ndim} dimension(s)")


class _EntryParser:
    """Entries of the header, checked, with their places in the data packed
    in order from 0 (``end``: where the last one ends)."""

    def __init__(self) -> None:
        self.end = 0
        self.keys: set[str] = set()

    def entries(
        self,
        entries: object,
        where: str,
        labels: bool = False,
        check: Callable[[_Entry], None] | None = None,
    ) -> list[_Entry]:
        """The entries of a list, each passed to `check` as soon as it is read."""
        _require(isinstance(entries, list), f"the {where} must be a list of entries")
        parsed = []
        for item in entries:
            parsed.append(self.entry(item, where, labels))
            if check is not None:
                check(parsed[-1])
        return parsed

    def entry(self, entry: object, where: str, labels: bool) -> _Entry:
        if not isinstance(entry, dict):
            raise ValueError(f"an entry of the {where} is not a JSON object")
        key = entry.get("key")
        if not isinstance(key, str):
            raise ValueError(f"an entry of the {where} has no key")
        if key in self.keys:
            raise ValueError(f"the entry {key!r:.60} is repeated")
        self.keys.add(key)
        if "text" in entry and not labels:
            _check_fields(entry, ("key", "text"), "entry", key)
            if not isinstance(entry["text"], str):
                raise ValueError(f"the text of {key!r} is not a string")
            return _Entry(key, text=entry["text"])
        fields = ("key", "dtype", "shape", "offset", "nbytes", "crc32c")
        _check_fields(entry, fields + ("object",) * ("object" in entry and labels), "entry", key)
        dtype = self.dtype(key, entry["dtype"])
        shape = entry["shape"]
        if not (
            isinstance(shape, list)
            and len(shape) <= MAX_NDIM
            and all(_is_int(n) and n >= 0 for n in shape)
        ):
            raise ValueError(f"the shape of {key!r} is not a list of sizes: {shape!r:.60}")
        shape = tuple(shape)
        nbytes = math.prod(shape) * dtype.itemsize
        if entry["nbytes"] != nbytes:
            raise ValueError(
                f"{key!r} of type {dtype.str} and shape {shape} has {nbytes} bytes, "
                f"not {entry['nbytes']!r:.40}"
            )
        offset = -(-self.end // ALIGNMENT) * ALIGNMENT
        if entry["offset"] != offset:
            raise ValueError(
                f"{key!r} is at offset {entry['offset']!r:.40}, "
                f"not at {offset} where it follows the entry before it"
            )
        crc = entry["crc32c"]
        if not (_is_int(crc) and 0 <= crc < 2**32):
            raise ValueError(f"the checksum of {key!r} is not valid")
        as_object = entry.get("object", False)
        if not (as_object is False or (as_object is True and dtype.kind == "U")):
            raise ValueError(f"only text can be loaded as an object array, not {key!r}")
        self.end = offset + nbytes
        return _Entry(key, None, dtype, shape, offset, nbytes, crc, as_object)

    @staticmethod
    def dtype(key: str, name: object) -> np.dtype:
        _require(isinstance(name, str), f"the element type of {key!r} is not a string")
        if name in _DTYPES:
            return _DTYPES[name]
        if _TEXT_DTYPE.match(name):
            return np.dtype(name)
        _require(
            not name.lstrip("<>|=").startswith("O"),
            f"{key!r} is an object array, which is never loaded: it could only be read by "
            "unpickling, which can run any code",
        )
        raise ValueError(f"{key!r} has an element type a model file does not hold: {name:.40}")


class _DataReader:
    """Reads the entries' arrays in order, each into memory of its own,
    checking the padding before it and its checksum."""

    def __init__(self, file) -> None:
        self.file = file
        self.position = 0

    def read(self, entry: _Entry) -> str | np.ndarray:
        if entry.text is not None:
            return np.array(entry.text, dtype=object)
        padding = bytearray(entry.offset - self.position)
        _read_exactly(self.file, memoryview(padding))
        _require(not any(padding), f"the padding before {entry.key!r} is damaged")
        array = np.empty(entry.shape, dtype=entry.dtype)
        data = _bytes_of(array)
        crc = 0
        for start in range(0, entry.nbytes, CHUNK_BYTES):
            piece = data[start : start + CHUNK_BYTES]
            _read_exactly(self.file, memoryview(piece))
            crc = _core.crc32c(piece, crc)
        _require(
            crc == entry.crc, f"the data of {entry.key!r} is damaged: its checksum does not match"
        )
        self.position = entry.offset + entry.nbytes
        array = array.astype(array.dtype.newbyteorder("="), copy=False)
        return array.astype(object) if entry.as_object else array
