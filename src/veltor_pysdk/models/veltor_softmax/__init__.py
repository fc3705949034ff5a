"""Bayesian multinomial softmax regression by Polya-Gamma variational inference.

``learning`` fits and updates models; ``inference`` predicts with them;
``estimator`` is the scikit-learn classifier and ``distributed`` takes rows
on Dask. The numbers are computed by the C++ extension ``_core``, whose
parallel loops use ``num_threads()`` threads (default: the CPUs available to
the process); results do not depend on the count. The extension is built
once per instruction-set level and the best for the CPU is loaded;
``build_info()`` tells which. ARCHITECTURE.md maps the package.

``save`` and ``load`` keep a model, or a fitted estimator, in a file of its
own format (no pickle); ``to_onnx`` exports its posterior-mean predictor to
ONNX.
"""

from __future__ import annotations

import os
import sys

import numpy as np

from ...veltor_io import VeltorModel
from . import _cpu, _isa
from ._core import num_threads, set_num_threads
from .engine.record import MODEL_TYPE, as_model, params_of
from .files import model_file, onnx

__all__ = ["build_info", "load", "num_threads", "save", "set_num_threads", "to_onnx"]


def build_info() -> dict:
    """The compiled core in use: ``isa`` (its instruction-set level),
    ``isa_available`` (the levels of this build the CPU runs, best first),
    ``isa_built`` (every level of this build), ``isa_forced`` (the value of
    VELTOR_SOFTMAX_ISA at import, or None), ``compiler``, ``version`` (of the
    package), ``cpu`` (the processor's name) and ``num_threads``."""
    return {
        "isa": _isa.isa,
        "isa_available": list(_isa.available),
        "isa_built": list(_isa.built),
        "isa_forced": _isa.forced,
        "compiler": _cpu.compiler,
        "version": model_file.package_version(),
        "cpu": _isa.cpu["name"],
        "num_threads": num_threads(),
    }


# ---------------------------------------------------------------------------
# Model files and ONNX: a VeltorModel, or a fitted VeltorSoftmaxClassifier
# (its module, and scikit-learn, imported only for an estimator's file)
# ---------------------------------------------------------------------------


def _estimator_state():
    from .estimator import VeltorSoftmaxClassifier, state

    return VeltorSoftmaxClassifier, state


def _is_estimator(obj: object) -> bool:
    # an estimator exists only once its module was imported
    estimator = sys.modules.get(f"{__name__}.estimator")
    return estimator is not None and isinstance(obj, estimator.VeltorSoftmaxClassifier)


def _record_of(model: VeltorModel, what: str) -> dict:
    """The record of a model of type "veltor_softmax" (ValueError naming the
    type for another), for `what` ("saved", "exported")."""
    if model.model_type != MODEL_TYPE:
        raise ValueError(f"only models of type {MODEL_TYPE!r} are {what} here, got {model.model_type!r}")
    return params_of(model)


def _restored(kind: str, record: dict, section: dict | None):
    """The object a model file of `kind` holds, made from its parts."""
    if kind == "VeltorModel":
        return as_model(record)
    cls, state = _estimator_state()
    return state.restored(cls, as_model(record), **section)


def save(obj: VeltorModel, path: str | os.PathLike) -> None:
    """Write ``obj`` (a VeltorModel of type "veltor_softmax", or a fitted
    VeltorSoftmaxClassifier: its parameters, fitted attributes and
    ``model_``) to the file ``path``, replacing a regular file there (a
    symbolic link is followed; anything else at the path, such as a device
    or a pipe, is refused with ValueError and left as it is). The model is
    checked first, as loading checks it: a record that a fit or update could
    not have written is refused with a ValueError naming the entry, and the
    file is not touched. What is checked and written is a copy of the record
    taken first, so that another thread writing into its arrays meanwhile
    cannot make a file that does not load. The file is written whole beside
    the path under a temporary name, then renamed into place: a failed or
    interrupted save leaves an earlier file as it was. The record comes back
    from :func:`load` with the same keys in the same order and the same
    element types, shapes and values bit for bit (a scalar given as a plain
    number comes back as the typed 0-d array a fit writes)."""
    if isinstance(obj, VeltorModel):
        kind = "VeltorModel"
    elif _is_estimator(obj):
        kind = "VeltorSoftmaxClassifier"
    else:
        raise TypeError(
            f"save takes a VeltorModel or a VeltorSoftmaxClassifier, got {type(obj).__name__}"
        )
    path = os.fsdecode(path)
    if kind == "VeltorModel":
        model_file.save(path, kind, _record_of(obj, "saved"))
        return
    _, state = _estimator_state()
    model, params, attributes, arrays = state.saved(obj)
    section = {"params": params, "attributes": attributes, "arrays": arrays}
    model_file.save(
        path, kind, _record_of(model, "saved"), section, lambda *parts: _restored(kind, *parts)
    )


def load(path: str | os.PathLike) -> VeltorModel:
    """The model saved in the file ``path`` (see :func:`save`), checked whole
    before it is returned: a VeltorModel, or the VeltorSoftmaxClassifier that
    was saved (its parameters checked, its labels one per class of the
    record). A file that is not a model file, or is truncated,
    damaged (a checksum fails), from a newer format version, or holds a
    record that no fit or update writes raises ValueError naming the path
    and the fault; a path that cannot be read raises OSError."""
    return model_file.load(path, _restored)


def to_onnx(obj: VeltorModel, dtype: type = np.float32):
    """An ``onnx.ModelProto`` computing the posterior-mean class probabilities
    of ``obj`` (a VeltorModel of type "veltor_softmax", or a fitted
    VeltorSoftmaxClassifier) in ``dtype`` (np.float32 or np.float64): input
    ``X`` (n, d), output ``probabilities`` (n, K); for a classifier also
    ``label``, its ``classes_`` entry of the most likely class (its
    ``predict`` with mc_samples = 1; Monte Carlo predictions are not
    exported). For a classifier fitted with posterior="mcmc" the graph is
    the plug-in predictor at the mean of its draws (``model_``'s means), not
    ``predict_proba``'s average over the draws; its doc_string says so. A
    row without probabilities (NaN features, or logits that overflow) gets
    NaN probabilities, as the model functions give it; a graph cannot refuse
    it, so its ``label`` is ``classes_[0]``, which only its NaN
    probabilities tell from a real label. The record is read and checked as
    a prediction reads it; a float64 model exported in float32 must hold
    values float32 can hold."""
    dtype = onnx.export_dtype(dtype)
    if isinstance(obj, VeltorModel):
        return onnx.to_onnx(_record_of(obj, "exported"), dtype)
    if _is_estimator(obj):
        _, state = _estimator_state()
        fitted = state.fitted_posterior(obj)  # of one fit, whatever other threads do
        doc = onnx.DOC if fitted.draws is None else onnx.DRAW_MEAN_DOC
        return onnx.to_onnx(_record_of(fitted.model, "exported"), dtype, fitted.classes, doc)
    raise TypeError(
        f"to_onnx takes a VeltorModel or a VeltorSoftmaxClassifier, got {type(obj).__name__}"
    )
