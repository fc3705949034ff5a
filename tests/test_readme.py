"""Every Python block of README.md runs, in order, in one namespace and a
temporary directory, as a reader would paste them: the README cannot show
code that does not work. The blocks that read files on a cluster find them
made here first (the setup below), and the process-wide settings the blocks
change are restored afterwards."""

import os
import re

import numpy as np
import pytest

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import num_threads, set_num_threads

README = os.path.join(os.path.dirname(__file__), os.pardir, "README.md")
BLOCK = re.compile(r"^```python\n(.*?)^```$", re.DOTALL | re.MULTILINE)


def blocks() -> list[str]:
    with open(README, encoding="utf-8") as readme:
        return BLOCK.findall(readme.read())


def write_stacks(namespace: dict) -> None:
    """The row-chunked .npy stacks the Dask block reads, from the rows of
    the model functions' block (X, y, X_new, y_new)."""
    import dask.array as da

    for name in ("X", "y", "X_new", "y_new"):
        rows = np.asarray(namespace[name])
        chunks = (max(1, rows.shape[0] // 4),) + (-1,) * (rows.ndim - 1)
        da.to_npy_stack(name, da.from_array(rows, chunks=chunks))


# A block's setup, by a text it holds.
SETUP = {"da.from_npy_stack": write_stacks}


def test_the_readme_has_the_blocks_a_newcomer_runs():
    texts = blocks()
    assert len(texts) >= 8
    assert "VeltorSoftmaxClassifier().fit" in texts[0]  # the first example is the estimator's


def test_every_python_block_of_the_readme_runs(tmp_path, monkeypatch):
    pytest.importorskip("sklearn")
    pytest.importorskip("onnxruntime")
    pytest.importorskip("distributed")
    monkeypatch.chdir(tmp_path)
    namespace: dict = {"__name__": "__readme__"}
    threads = num_threads()
    try:
        for number, text in enumerate(blocks(), 1):
            for marker, setup in SETUP.items():
                if marker in text:
                    setup(namespace)
            code = compile(text, f"README.md, Python block {number}", "exec")
            exec(code, namespace)
    finally:
        client = namespace.get("client")
        if client is not None:
            client.close()
        config.update("jax_enable_x64", None)
        set_num_threads(threads)
