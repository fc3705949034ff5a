"""The model container, ``VeltorModel``: what the model functions return and
take, what ``save`` and ``load`` keep, and the estimator's ``model_``.

It has this module of its own because callers of the model functions import
it by this name (``from veltor_pysdk.veltor_io import VeltorModel``). It
holds a model's type name and its parameter record as given; the record's
layout and checks belong to the model (for "veltor_softmax",
``models.veltor_softmax.engine.record``).
"""

from __future__ import annotations

from typing import Any

__all__ = ["VeltorModel"]


class VeltorModel:
    """A fitted model: its type name and its parameter record.

    ``params`` is kept exactly as given (the same object is returned), so the
    models that write and read it own its layout.
    """

    __slots__ = ("model_type", "params")

    def __init__(self, *, model_type: str, params: Any) -> None:
        self.model_type = model_type
        self.params = params

    def __repr__(self) -> str:
        params = self.params
        if isinstance(params, dict):
            shown = "{" + ", ".join(_describe_entry(k, v) for k, v in params.items()) + "}"
        else:
            shown = repr(params)
        return f"VeltorModel(model_type={self.model_type!r}, params={shown})"


def _describe_entry(key: Any, value: Any) -> str:
    shape = getattr(value, "shape", None)
    dtype = getattr(value, "dtype", None)
    if shape is not None and dtype is not None and len(shape) > 0:
        return f"{key!r}: <{dtype} array {tuple(shape)}>"
    return f"{key!r}: {value!r}"
