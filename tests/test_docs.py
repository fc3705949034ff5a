"""The API reference (scripts/api_reference.py, pdoc) builds from the
docstrings of every public module without a warning."""

import importlib.util
import os

import pytest

pytest.importorskip("pdoc")

SCRIPT = os.path.join(os.path.dirname(__file__), os.pardir, "scripts", "api_reference.py")


def test_the_api_reference_builds_without_warnings(tmp_path):
    found = importlib.util.spec_from_file_location("api_reference", SCRIPT)
    api_reference = importlib.util.module_from_spec(found)
    found.loader.exec_module(api_reference)
    assert api_reference.build(tmp_path) == []
    pages = {p.relative_to(tmp_path).as_posix() for p in tmp_path.rglob("*.html")}
    for module in api_reference.MODULES:
        assert module.replace(".", "/") + ".html" in pages
