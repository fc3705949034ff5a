"""Bayesian multinomial softmax regression by Polya-Gamma variational inference.

``learning`` fits and updates models; ``inference`` predicts with them. The
numbers are computed by the C++ extension ``_core``, whose parallel loops use
``num_threads()`` threads (default: the CPUs available to the process);
results do not depend on the count. The extension is built once per
instruction-set level and the best for the CPU is loaded; ``build_info()``
tells which.

``save`` and ``load`` keep a model in a file of its own format (no pickle);
``to_onnx`` exports its posterior-mean predictor to ONNX.
"""

from importlib import metadata

from . import _cpu, _isa
from ._core import num_threads, set_num_threads
from .model_file import load, save
from .onnx_export import to_onnx

__all__ = ["build_info", "load", "num_threads", "save", "set_num_threads", "to_onnx"]


def build_info() -> dict:
    """The compiled core in use: ``isa`` (its instruction-set level),
    ``isa_available`` (the levels of this build the CPU runs, best first),
    ``isa_built`` (every level of this build), ``isa_forced`` (the value of
    VELTOR_SOFTMAX_ISA at import, or None), ``compiler``, ``version`` (of the
    package), ``cpu`` (the processor's name) and ``num_threads``."""
    try:
        version = metadata.version("veltor_pysdk")
    except metadata.PackageNotFoundError:
        version = None
    return {
        "isa": _isa.isa,
        "isa_available": list(_isa.available),
        "isa_built": list(_isa.built),
        "isa_forced": _isa.forced,
        "compiler": _cpu.compiler,
        "version": version,
        "cpu": _isa.cpu["name"],
        "num_threads": num_threads(),
    }
