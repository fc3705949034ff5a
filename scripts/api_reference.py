"""The API reference: HTML pages of the public modules, generated from their
docstrings by pdoc. A warning pdoc gives (a docstring or a signature it
cannot read, a reference it cannot resolve) is an error, so that what the
reference shows is what the code says.

    .venv/bin/python scripts/api_reference.py [OUTPUT_DIRECTORY]

(or bash scripts/docs.sh); tests/test_docs.py builds it in CI.
"""

import sys
import warnings
from pathlib import Path

# The modules a user imports; the engine, files and functions packages
# behind them are the implementation (ARCHITECTURE.md maps them).
MODULES = [
    "veltor_pysdk",
    "veltor_pysdk.config",
    "veltor_pysdk.veltor_io",
    "veltor_pysdk.veltor_math",
    "veltor_pysdk.models.veltor_softmax",
    "veltor_pysdk.models.veltor_softmax.learning",
    "veltor_pysdk.models.veltor_softmax.inference",
    "veltor_pysdk.models.veltor_softmax.estimator",
    "veltor_pysdk.models.veltor_softmax.distributed",
]

# The modules pdoc is given, as its command line takes them: the package,
# which pdoc walks down to veltor_softmax (whose __all__ names no submodule),
# the four modules below it (each once: a module given twice is a warning),
# and without the modules behind them.
PDOC_MODULES = ["veltor_pysdk"] + [m for m in MODULES if m.count(".") == 3] + [
    r"!veltor_pysdk\.models\.veltor_softmax\.(?!(learning|inference|estimator|distributed)$)",
]


def build(output: str | Path) -> list[str]:
    """Writes the reference into `output`; returns the warnings pdoc gave
    (none when the docstrings are sound)."""
    import pdoc
    import pdoc.render

    pdoc.render.configure(docformat="markdown", footer_text="veltor_pysdk")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pdoc.pdoc(*PDOC_MODULES, output_directory=Path(output))
    return [f"{w.category.__name__}: {w.message}" for w in caught]


if __name__ == "__main__":
    output = Path(sys.argv[1] if len(sys.argv) > 1 else "build/docs")
    problems = build(output)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        sys.exit(f"the API reference has {len(problems)} warning(s)")
    print(f"API reference written to {output / 'index.html'}")
