"""Model files: a saved model loads back with the same record, bit for bit,
and predicts the same; a file that is not a sound model file is refused
with a ValueError naming the fault (never a crash, never a model that
predicts garbage); saving refuses what loading would refuse and never
leaves a half-written file."""

import errno
import json
import os
import pickle
import re
import stat
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from model_files import crc32c, entry, header_bytes, read_parts, replace_data, write_parts
from posterior_models import model, record

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import _core, load, save
from veltor_pysdk.models.veltor_softmax.files import atomic, model_file
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update
from veltor_pysdk.veltor_io import VeltorModel

DATA = os.path.join(os.path.dirname(__file__), "data")
rng = np.random.default_rng(0)
X = rng.normal(size=(60, 3))


def fitted(precision, kind):
    """A model in `precision` written by the fit ("fit", "two classes") or by
    an update that adds classes ("update": label_base 1, reference class 1)."""
    config.update("jax_enable_x64", precision is np.float64)
    try:
        y = np.arange(60) % 3
        if kind == "two classes":
            return veltor_softmax_fit(X, y % 2, 2, 0, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 3)
        if kind == "fit":
            return veltor_softmax_fit(X, y, 3, 0, 0.1, 2.0, -0.2, 3.0, 7, 0.8, 4)
        fit = veltor_softmax_fit(X, y + 1 + (y == 0), 3, 1, 0.0, 1.0, 0.0, 1.0, 0, 1.0, 2)
        return veltor_softmax_update(fit, X[:20], np.arange(20) % 5 + 1)
    finally:
        config.update("jax_enable_x64", None)


def assert_same_record(saved, loaded):
    assert list(loaded) == list(saved)
    for key, value in saved.items():
        got = loaded[key]
        assert type(got) is np.ndarray and got.dtype == value.dtype and got.shape == value.shape
        if value.dtype == object:
            assert got.item() == value.item()
        else:
            assert got.tobytes() == value.tobytes(), key


@pytest.fixture
def small_file(tmp_path):
    """A float64 model of 3 classes and 2 features in a file, and its record."""
    rec = record(n_classes=3, n_features=2, seed=4)
    path = tmp_path / "small.veltor"
    save(model(rec), path)
    return path, rec


def test_crc32c_matches_the_definition():
    assert _core.crc32c(np.frombuffer(b"123456789", np.uint8)) == 0xE3069283  # check value
    data = rng.integers(0, 256, 40000, dtype=np.uint8)
    # unaligned starts, short tails, and lengths around the 3 x 4096 bytes
    # that the instruction's three interleaved streams take at a time
    for start in range(9):
        for length in (0, 1, 7, 8, 61, 12287, 12288, 12289, 3 * 12288 + 5):
            piece = data[start : start + length]
            assert _core.crc32c(piece) == crc32c(piece), (start, length)
    # piece by piece gives the whole buffer's checksum
    assert _core.crc32c(data[77:], _core.crc32c(data[:77])) == crc32c(data)


@pytest.mark.parametrize("precision", [np.float32, np.float64])
@pytest.mark.parametrize("kind", ["fit", "update", "two classes"])
def test_a_saved_model_loads_identical_and_predicts_the_same(tmp_path, precision, kind):
    saved = fitted(precision, kind)
    assert saved.params["beta_mean"].dtype == precision
    path = tmp_path / "model.veltor"
    save(saved, path)
    loaded = load(path)
    assert type(loaded) is VeltorModel and loaded.model_type == "veltor_softmax"
    assert_same_record(saved.params, loaded.params)
    for S in (1, 7):
        np.testing.assert_array_equal(
            veltor_softmax_predict_proba(loaded, X, S, 3),
            veltor_softmax_predict_proba(saved, X, S, 3),
        )


def test_the_file_is_laid_out_as_documented(tmp_path):
    saved = fitted(np.float32, "update")
    path = tmp_path / "model.veltor"
    save(saved, str(path))  # a str path as well as a Path
    header, data = read_parts(path)
    assert (header["format"], header["format_version"], header["kind"]) == (
        "veltor_softmax model",
        1,
        "VeltorModel",
    )
    assert header["model_type"] == "veltor_softmax" and header["estimator"] is None
    assert [e["key"] for e in header["record"]] == list(saved.params)
    assert header["record"][0] == {"key": "backend", "text": "pg_softmax_ref"}
    assert (os.path.getsize(path) - len(data)) % 64 == 0 and header["data_bytes"] == len(data)
    for e in header["record"][1:]:
        value = saved.params[e["key"]]
        assert e["offset"] % 64 == 0 and e["dtype"] == value.dtype.str
        assert e["shape"] == list(value.shape) and e["nbytes"] == value.nbytes
        stored = data[e["offset"] : e["offset"] + e["nbytes"]]
        assert stored == value.tobytes() and e["crc32c"] == crc32c(stored)


def test_plain_numbers_in_a_record_are_stored_as_the_fit_writes_them(tmp_path):
    # readers take a plain number for a scalar entry; the file keeps the typed 0-d array
    rec = record(n_classes=3, n_features=2)
    rec.update(num_steps=5, learning_rate=1, w_scale=np.float32(2.5), class_counts=[1, 2, 3])
    save(model(rec), tmp_path / "m.veltor")
    loaded = load(tmp_path / "m.veltor").params
    assert loaded["num_steps"].dtype == np.int64 and loaded["num_steps"] == 5
    assert loaded["learning_rate"].dtype == np.float64 and loaded["learning_rate"] == 1.0
    assert loaded["w_scale"].dtype == np.float64 and loaded["w_scale"] == 2.5
    np.testing.assert_array_equal(loaded["class_counts"], np.array([1, 2, 3], dtype=np.int64))


def set_entry(key, value):
    def change(rec):
        rec[key] = value

    return change


def set_item(key, index, value):
    def change(rec):
        rec[key] = rec[key].copy()
        rec[key][index] = value

    return change


def drop(key):
    return lambda rec: rec.pop(key)


UNSAVABLE = [
    (drop("class_counts"), KeyError, "class_counts"),
    (set_entry("extra", np.array(1)), ValueError, "entries a veltor_softmax model does not have"),
    (set_entry("backend", np.array(3)), ValueError, "backend must be a text"),
    (set_entry("n_classes", "three"), ValueError, "cannot save the model: n_classes"),
    (set_entry("non_ref_classes", np.array([1.0, 2.0])), ValueError, "must hold integers"),
    (set_entry("n_classes", np.array(1)), ValueError, "n_classes must be >= 2"),
    (set_entry("label_base", np.array(2)), ValueError, "label_base must be 0 or 1"),
    (
        lambda rec: rec.update(beta_mean=rec["beta_mean"].astype(np.float16)),
        ValueError,
        "must be of one precision, float32 or float64",
    ),
    (
        lambda rec: rec.update(beta_mean=rec["beta_mean"].astype(np.float32)),
        ValueError,
        "got float32 and float64",
    ),
    (set_item("beta_mean", (1, 2), np.nan), ValueError, r"beta_mean\[1, 2\] = nan is not finite"),
    (set_item("beta_cov_chol", (0, 0, 2), 0.5), ValueError, "lies above the diagonal"),
    (set_item("non_ref_classes", 0, 0), ValueError, "is the reference class"),
    (set_entry("w_loc", np.array(np.inf)), ValueError, "w_loc must be finite"),
    (set_entry("b_scale", np.array(0.0)), ValueError, "b_scale must be > 0"),
    (set_entry("learning_rate", np.array(1.5)), ValueError, r"learning_rate must be in \(0, 1\]"),
    (set_entry("num_steps", np.array(0)), ValueError, "num_steps must be >= 1"),
    (set_entry("class_counts", np.ones(4, np.int64)), ValueError, "class_counts has 4 entries"),
    (set_item("class_counts", 1, -1), ValueError, r"class_counts\[1\] is negative"),
]


@pytest.mark.parametrize("change, error, message", UNSAVABLE)
def test_saving_refuses_a_record_no_fit_or_update_writes(tmp_path, change, error, message):
    path = tmp_path / "m.veltor"
    path.write_bytes(b"an earlier file")
    rec = record(n_classes=3, n_features=2)
    change(rec)
    with pytest.raises(error, match=message):
        save(model(rec), path)
    assert path.read_bytes() == b"an earlier file"
    assert os.listdir(tmp_path) == ["m.veltor"]


@pytest.mark.parametrize(
    "obj, error, message",
    [
        ({"params": record()}, TypeError, "save takes a VeltorModel or a VeltorSoftmaxClassifier, got dict"),
        (VeltorModel(model_type="other", params=record()), ValueError, "got 'other'"),
    ],
)
def test_saving_takes_a_model_of_this_type(tmp_path, obj, error, message):
    with pytest.raises(error, match=message):
        save(obj, tmp_path / "m.veltor")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("failure", [KeyboardInterrupt, OSError(28, "No space left on device")])
def test_a_failed_save_leaves_the_earlier_file_and_no_other(tmp_path, monkeypatch, failure):
    path = tmp_path / "m.veltor"
    save(model(record(seed=1)), path)
    before = path.read_bytes()
    writes = []

    def failing_write(file, data):
        writes.append(len(memoryview(data)))
        if len(writes) == 3:  # the header and two entries written
            raise failure
        file.write(data)

    monkeypatch.setattr(atomic, "write_all", failing_write)
    with pytest.raises(type(failure) if isinstance(failure, OSError) else failure):
        save(model(record(seed=2)), path)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["m.veltor"]


def test_saving_replaces_the_file_a_symbolic_link_points_to(tmp_path):
    target = tmp_path / "target.veltor"
    save(model(record(seed=1)), target)
    (tmp_path / "link.veltor").symlink_to(target)
    rec = record(seed=2)
    save(model(rec), tmp_path / "link.veltor")
    assert (tmp_path / "link.veltor").is_symlink()
    assert_same_record(rec, load(target).params)


def test_a_loop_of_symbolic_links_is_refused_as_open_refuses_it(tmp_path):
    link = tmp_path / "loop.veltor"
    link.symlink_to(link)
    with pytest.raises(OSError) as raised:
        save(model(record()), link)
    assert raised.value.errno == errno.ELOOP and raised.value.filename == str(link)
    assert link.is_symlink() and os.readlink(link) == str(link)
    assert os.listdir(tmp_path) == ["loop.veltor"]


@pytest.mark.parametrize("length", [238, 255])
def test_a_file_name_as_long_as_the_folder_takes_is_saved(tmp_path, length):
    name = "m" * (length - len(".veltor")) + ".veltor"
    rec = record(seed=3)
    save(model(rec), tmp_path / name)
    assert_same_record(rec, load(tmp_path / name).params)
    assert os.listdir(tmp_path) == [name]


def test_a_save_writes_one_snapshot_of_a_record_another_thread_changes(tmp_path):
    """Every file a save writes while another thread writes into the
    record's factors loads, holding one of the values written: the save
    checks, checksums and writes a copy of the record."""
    rec = record(n_classes=10, n_features=200, seed=3, off_diagonal=0.01)
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            for value in (0.5, 0.25):
                rec["beta_cov_chol"][3, 100, 100] = value

    thread = threading.Thread(target=toggle)
    thread.start()
    try:
        for i in range(40):
            save(model(rec), tmp_path / f"m{i}.veltor")
    finally:
        stop.set()
        thread.join()
    for i in range(40):
        loaded = load(tmp_path / f"m{i}.veltor").params
        assert loaded["beta_cov_chol"][3, 100, 100] in (0.5, 0.25)
        loaded["beta_cov_chol"][3, 100, 100] = rec["beta_cov_chol"][3, 100, 100]
        assert_same_record(rec, loaded)


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o755], ids=oct)
def test_a_replaced_file_keeps_its_permission_bits(tmp_path, mode):
    path = tmp_path / "m.veltor"
    save(model(record(seed=1)), path)
    os.chmod(path, mode)
    rec = record(seed=2)
    save(model(rec), path)
    assert stat.S_IMODE(os.stat(path).st_mode) == mode
    assert_same_record(rec, load(path).params)


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    import socket

    with socket.socket(socket.AF_UNIX) as server:
        server.bind(str(path))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes and Unix sockets")
@pytest.mark.parametrize("make, is_kind", [(make_fifo, stat.S_ISFIFO), (make_socket, stat.S_ISSOCK)])
def test_what_is_not_a_regular_file_is_refused_and_left_in_place(tmp_path, make, is_kind):
    # renaming the new file into place would turn a device such as /dev/null
    # or a pipe into a plain file
    path = tmp_path / "target"
    make(path)
    with pytest.raises(ValueError, match=re.escape(f"{path}: not a regular file")):
        save(model(record()), path)
    assert is_kind(os.lstat(path).st_mode) and os.listdir(tmp_path) == ["target"]


@pytest.mark.parametrize(
    "name, error",
    [
        ("", FileNotFoundError),
        ("no such folder/m.veltor", FileNotFoundError),
        ("a file/m.veltor", NotADirectoryError),
        ("m.veltor" + os.sep, IsADirectoryError),
        (".", IsADirectoryError),
    ],
    ids=["empty", "missing folder", "file as folder", "trailing separator", "folder"],
)
def test_a_path_that_cannot_be_written_is_named_in_the_error(tmp_path, monkeypatch, name, error):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "a file").write_bytes(b"kept")
    with pytest.raises(error) as raised:
        save(model(record()), name)
    assert raised.value.filename == name  # not the temporary file beside it
    assert os.listdir(tmp_path) == ["a file"] and (tmp_path / "a file").read_bytes() == b"kept"


def test_paths_that_cannot_be_read_or_written_raise_oserror(tmp_path):
    with pytest.raises(FileNotFoundError):
        load(tmp_path / "missing.veltor")
    with pytest.raises(IsADirectoryError):
        load(tmp_path)
    with pytest.raises(FileNotFoundError):
        save(model(record()), tmp_path / "no such folder" / "m.veltor")
    with pytest.raises(IsADirectoryError):
        save(model(record()), tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_a_pipe_is_refused_without_waiting_for_a_writer(tmp_path):
    os.mkfifo(tmp_path / "pipe")
    with pytest.raises(ValueError, match="pipe: not a regular file"):
        load(tmp_path / "pipe")


def test_loading_holds_one_copy_of_the_arrays(tmp_path):
    import tracemalloc

    rec = record(n_classes=9, n_features=400, seed=5)  # 10 MB of factors
    save(model(rec), tmp_path / "big.veltor")
    arrays = sum(value.nbytes for value in rec.values())
    tracemalloc.start()
    try:
        loaded = load(tmp_path / "big.veltor")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert_same_record(rec, loaded.params)
    assert arrays <= peak < arrays + 2**20


# ---------------------------------------------------------------------------
# Files that are not sound model files, each loaded in a child process (a
# crash there fails the test instead of ending the test run)
# ---------------------------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import json, sys
    from veltor_pysdk.models.veltor_softmax import load

    outcomes = []
    for path in sys.argv[1:]:
        try:
            load(path)
            outcomes.append("loaded")
        except ValueError as error:
            outcomes.append("ValueError: " + str(error))
    print(json.dumps(outcomes))
    """
)


def load_in_child(paths):
    """What load() did with each file in a fresh interpreter; any exception
    but ValueError, or a crash, fails the test."""
    result = subprocess.run(
        [sys.executable, "-c", CHILD, *map(str, paths)], capture_output=True, text=True
    )
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def raw(data):
    return lambda header, body: data


def edit_header(change):
    def make(header, body):
        change(header)
        return header, body

    return make


def edit_entry(key, **fields):
    return edit_header(lambda header: entry(header, key).update(fields))


def edit_values(key, change):
    """The entry's values changed and its checksum made right again."""

    def make(header, body):
        e = entry(header, key)
        values = np.frombuffer(body[e["offset"] : e["offset"] + e["nbytes"]], e["dtype"]).copy()
        change(values.reshape(e["shape"]))
        return header, replace_data(header, body, key, values.tobytes())

    return make


def flip_byte(position):
    def make(header, body):
        return header, body[:position] + bytes([body[position] ^ 0x10]) + body[position + 1 :]

    return make


def newer_version(header):
    header.update(format_version=2, package_version="9.0.0", compression="zstd")


def drop_last_entry(header, body):
    last = header["record"].pop()
    header["data_bytes"] = last["offset"]
    return header, body[: last["offset"]]


def reference_repeated(values):
    values[1] = values[0]


def numpy_file(save_function):
    def make(header, body):
        import io

        buffer = io.BytesIO()
        save_function(buffer)
        return buffer.getvalue()

    return make


def huge_counts(header, body):
    # a consistent header promising 8 TiB: refused before anything is allocated
    counts = entry(header, "class_counts")
    counts.update(shape=[2**40], nbytes=2**43)
    header["data_bytes"] = counts["offset"] + 2**43
    return header, body


def upper_factor(values):
    values[0, 0, 1] = 0.25


CORRUPT = {
    "empty": (raw(b""), "the file is empty"),
    "text": (raw(b"hello, world\n"), "not a veltor_softmax model file: it starts with b'hello, w'"),
    "npz": (
        numpy_file(lambda f: np.savez(f, beta_mean=np.zeros(3))),
        "starts like a zip or .npz archive",
    ),
    "npy": (numpy_file(lambda f: np.save(f, np.zeros(3))), "starts like a .npy file"),
    "pickle": (raw(pickle.dumps(VeltorModel(model_type="x", params={}))), "starts like a pickle"),
    "magic only": (raw(b"\x89VELTOR\n\x00"), "truncated: 9 bytes, shorter than its preamble"),
    "huge header length": (
        raw(b"\x89VELTOR\n" + (2**40).to_bytes(8, "little") + bytes(4) + b"{}"),
        "header length 1099511627776 is beyond the file's 22 bytes",
    ),
    "header checksum": (
        lambda header, body: (
            b"\x89VELTOR\n" + (2).to_bytes(8, "little") + (5).to_bytes(4, "little") + b"{}"
        ),
        "the header is damaged: its checksum does not match",
    ),
    "header not JSON": (raw(header_bytes(b"{not json")), "the header is not valid JSON"),
    "header not UTF-8": (raw(header_bytes(b'{"format": "\xff"}')), "the header is not valid JSON"),
    "header nested deeply": (raw(header_bytes(b"[" * 100000)), "the header is not valid JSON"),
    "header an array": (raw(header_bytes(b"[1, 2]")), "the header is not a JSON object"),
    "repeated field": (
        lambda header, body: ((json.dumps(header)[:-1] + ', "kind": "x"}').encode(), body),
        "the field 'kind' is repeated",
    ),
    "other format": (
        edit_header(lambda h: h.update(format="other")),
        "not a veltor_softmax model file",
    ),
    "newer version": (
        edit_header(newer_version),
        "format version 2, written by veltor_pysdk 9.0.0; .* reads format versions up to 1",
    ),
    "unknown field": (edit_header(lambda h: h.update(extra=1)), "unknown fields 'extra'"),
    "missing field": (edit_header(lambda h: h.pop("data_bytes")), "no field 'data_bytes'"),
    "unknown kind": (
        edit_header(lambda h: h.update(kind="SomethingElse")),
        "holds a 'SomethingElse', which this version cannot load",
    ),
    "other model type": (
        edit_header(lambda h: h.update(model_type="other")),
        "model type 'other' is not 'veltor_softmax'",
    ),
    "estimator section in a model": (
        edit_header(lambda h: h.update(estimator={"params": {}})),
        "a VeltorModel file has no estimator section",
    ),
    "object array": (
        edit_entry("beta_mean", dtype="|O"),
        "'beta_mean' is an object array, which is never loaded",
    ),
    "complex array": (
        edit_entry("beta_mean", dtype="<c16"),
        "element type a model file does not hold: <c16",
    ),
    "float class count": (
        edit_entry("n_classes", dtype="<f8"),
        "n_classes has element type <f8; it must be <i8",
    ),
    "text posterior": (
        edit_header(lambda h: h["record"].__setitem__(5, {"key": "beta_mean", "text": "x"})),
        "beta_mean must be an array",
    ),
    "flattened means": (
        edit_entry("beta_mean", shape=[6]),
        r"beta_mean has shape \(6,\); it must have 2 dimension\(s\)",
    ),
    "negative size": (edit_entry("beta_mean", shape=[-2, 3]), "is not a list of sizes"),
    "wrong byte count": (edit_entry("beta_mean", nbytes=40), "has 48 bytes, not 40"),
    "wrong offset": (edit_entry("class_counts", offset=0), "'class_counts' is at offset 0"),
    "huge shape": (huge_counts, "the file is truncated"),
    "missing entry": (drop_last_entry, "the record has no entry 'class_counts'"),
    "unknown entry": (
        edit_header(lambda h: h["record"].insert(1, {"key": "extra", "text": "x"})),
        "unknown entry 'extra'",
    ),
    "repeated entry": (
        edit_header(lambda h: h["record"].insert(1, dict(h["record"][0]))),
        "the entry 'backend' is repeated",
    ),
    "object flag on the record": (
        edit_entry("beta_mean", object=True),
        "unknown fields 'object'",
    ),
    "data_bytes too small": (
        edit_header(lambda h: h.update(data_bytes=h["data_bytes"] - 8)),
        "the entries end at",
    ),
    "trailing bytes": (
        lambda header, body: (header, body + bytes(64)),
        "the file holds .*: the file is damaged",
    ),
    "truncated data": (lambda header, body: (header, body[:-100]), "the file is truncated"),
    "damaged factor": (
        lambda header, body: flip_byte(entry(header, "beta_cov_chol")["offset"] + 9)(header, body),
        "the data of 'beta_cov_chol' is damaged: its checksum does not match",
    ),
    "damaged padding": (
        lambda header, body: flip_byte(entry(header, "class_counts")["offset"] - 1)(header, body),
        "the padding before 'class_counts' is damaged",
    ),
    "NaN mean": (
        edit_values("beta_mean", lambda v: v.__setitem__((0, 1), np.nan)),
        r"beta_mean\[0, 1\] = nan is not finite",
    ),
    "upper factor": (edit_values("beta_cov_chol", upper_factor), "lies above the diagonal"),
    "zero diagonal": (
        edit_values("beta_cov_chol", lambda v: v.__setitem__((1, 2, 2), 0.0)),
        "is not positive",
    ),
    "class out of range": (
        edit_values("non_ref_classes", lambda v: v.__setitem__(0, 7)),
        "out of range for n_classes 3",
    ),
    "repeated class": (edit_values("non_ref_classes", reference_repeated), "repeats"),
    "one class": (
        edit_values("n_classes", lambda v: v.__setitem__((), 1)),
        "n_classes must be >= 2",
    ),
    "learning rate 0": (
        edit_values("learning_rate", lambda v: v.__setitem__((), 0.0)),
        r"learning_rate must be in \(0, 1\]",
    ),
    "negative count": (
        edit_values("class_counts", lambda v: v.__setitem__(2, -5)),
        r"class_counts\[2\] is negative",
    ),
}


@pytest.mark.parametrize("case", CORRUPT)
def test_a_corrupt_file_is_refused_naming_the_fault(small_file, tmp_path, case):
    path, _ = small_file
    make, message = CORRUPT[case]
    made = make(*read_parts(path))
    bad = tmp_path / "bad.veltor"
    if isinstance(made, bytes):
        bad.write_bytes(made)
    else:
        write_parts(bad, *made)
    (outcome,) = load_in_child([bad])
    assert outcome.startswith(f"ValueError: {bad}: "), outcome
    assert re.search(message, outcome), outcome


FLIPS_CHILD = textwrap.dedent(
    """
    import json, sys
    from veltor_pysdk.models.veltor_softmax import load

    original, work = sys.argv[1:]
    with open(original, "rb") as f:
        data = f.read()
    variants = [(f"bit {bit} of byte {i} flipped", bytearray(data)) for i in range(len(data))
                for bit in range(8)]
    for name, variant in variants:
        position, bit = int(name.split()[4]), int(name.split()[1])
        variant[position] ^= 1 << bit
    variants += [(f"cut to {n} bytes", data[:n]) for n in range(len(data))]
    loaded = []
    for name, variant in variants:
        with open(work, "wb") as f:
            f.write(variant)
        try:
            load(work)
            loaded.append(name)
        except ValueError:
            pass
    print(json.dumps([len(variants), loaded]))
    """
)


def test_every_single_bit_flip_and_every_truncation_is_refused(small_file, tmp_path):
    path, _ = small_file
    result = subprocess.run(
        [sys.executable, "-c", FLIPS_CHILD, str(path), str(tmp_path / "work")],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr
    count, loaded = json.loads(result.stdout)
    assert count == 9 * path.stat().st_size and loaded == []


# ---------------------------------------------------------------------------
# Files of earlier versions
# ---------------------------------------------------------------------------


@pytest.mark.parametrize("precision", ["float64", "float32"])
def test_a_file_of_version_0_1_0_loads_and_predicts_its_stored_probabilities(precision):
    loaded = load(os.path.join(DATA, f"model_0.1.0_{precision}.veltor"))
    expected = np.load(os.path.join(DATA, f"model_0.1.0_{precision}_expected.npz"))
    assert list(loaded.params) == list(expected["keys"])
    assert loaded.params["beta_mean"].dtype == precision
    config.update("jax_enable_x64", True)
    try:
        for S in (1, 25):
            probs = veltor_softmax_predict_proba(loaded, expected["X"], S, 11)
            tol = dict(rtol=1e-12, atol=1e-14) if precision == "float64" else dict(atol=2e-6)
            np.testing.assert_allclose(probs, expected[f"probabilities_S{S}"], **tol)
    finally:
        config.update("jax_enable_x64", None)


# ---------------------------------------------------------------------------
# An estimator's section: parameters, attributes and label arrays, with a
# stand-in kind that keeps a model and these beside it
# ---------------------------------------------------------------------------


class Labelled:
    def __init__(self, model, params, attributes, arrays):
        self.model, self.params, self.attributes, self.arrays = model, params, attributes, arrays


@pytest.fixture
def labelled_kind(monkeypatch):
    """(save, load) of Labelled, a kind of object with an estimator section
    that the format holds as it holds the estimator's: its record, params,
    attributes and arrays, through the format alone."""
    monkeypatch.setitem(model_file.KINDS, "Labelled", True)

    def build(rec, section):
        return Labelled(model(rec), **section)

    def save_labelled(obj, path):
        section = {"params": obj.params, "attributes": obj.attributes, "arrays": obj.arrays}
        model_file.save(os.fsdecode(path), "Labelled", obj.model.params, section, build)

    def load_labelled(path):
        return model_file.load(path, lambda kind, rec, section: build(rec, section))

    return save_labelled, load_labelled


PARAMS = {"w_scale": 1.0, "max_iter": 1000, "solver": "accelerated", "random_state": None}
ATTRIBUTES = {"n_iter_": 37, "converged_": True, "tol_reached": np.float64(2.5e-5)}


@pytest.mark.parametrize(
    "classes",
    [
        np.array([3, 1, 2]),
        np.array([0, 200], dtype=np.uint8),
        np.array([0.5, -1.0]),
        np.array([True, False]),
        np.array(["setosa", "virginica", "ç"]),
        np.array(["b", "", "ab"], dtype=object),
    ],
    ids=["int64", "uint8", "float64", "bool", "str", "object str"],
)
def test_an_estimators_parameters_and_labels_come_back_typed(tmp_path, labelled_kind, classes):
    rec = record(n_classes=3, n_features=2)
    arrays = {"classes_": classes, "feature_names_in_": np.array(["a", "b"], dtype=object)}
    save_labelled, load_labelled = labelled_kind
    save_labelled(Labelled(model(rec), PARAMS, ATTRIBUTES, arrays), tmp_path / "e.veltor")
    loaded = load_labelled(tmp_path / "e.veltor")
    assert type(loaded) is Labelled
    assert_same_record(rec, loaded.model.params)
    assert [(k, type(v), v) for k, v in loaded.params.items()] == [
        (k, type(v), v) for k, v in PARAMS.items()
    ]
    assert loaded.attributes == {"n_iter_": 37, "converged_": True, "tol_reached": 2.5e-5}
    assert type(loaded.attributes["converged_"]) is bool
    for name, value in arrays.items():
        got = loaded.arrays[name]
        assert got.dtype == value.dtype and got.shape == value.shape
        assert got.tolist() == value.tolist()
        if value.dtype == object:
            assert all(type(item) is str for item in got)


@pytest.mark.parametrize(
    "params, classes, error, message",
    [
        (PARAMS, np.array([(1, 2), "a"], dtype=object), TypeError, "classes_ holds a tuple"),
        (PARAMS, np.array([1 + 2j, 3j]), TypeError, "classes_ has element type complex128"),
        (PARAMS, np.array([b"a", b"b"]), TypeError, "classes_ has element type"),
        ({"tol": np.nan}, np.array([1, 2]), ValueError, "tol = nan cannot be kept"),
        ({"random_state": np.random.RandomState(0)}, np.array([1, 2]), ValueError, "cannot be"),
    ],
    ids=["object labels", "complex labels", "bytes labels", "NaN parameter", "object parameter"],
)
def test_what_a_file_cannot_hold_is_refused_at_save_time(
    tmp_path, labelled_kind, params, classes, error, message
):
    obj = Labelled(model(record()), params, {}, {"classes_": classes})
    save_labelled, _ = labelled_kind
    with pytest.raises(error, match=message):
        save_labelled(obj, tmp_path / "e.veltor")
    assert os.listdir(tmp_path) == []
