"""The estimator's classes: any sortable labels, each class i of the model
being ``classes_[i]``.

A fit takes the labels' own classes; partial_fit takes every label the
stream can hold on its first call (``classes=``) and checks the later calls
against them. Labels become the model's zero-based class indices here.
"""

from __future__ import annotations

import numbers

import numpy as np


def shown(label):
    """A label as Python shows it (a NumPy scalar as its Python value)."""
    return label.item() if isinstance(label, np.generic) else label


def require_two(classes: np.ndarray, name: str) -> np.ndarray:
    """`classes`, the labels' own (sorted, distinct); ValueError naming the
    estimator when there are fewer than 2."""
    if classes.shape[0] < 2:
        raise ValueError(
            f"{name} needs samples of at least 2 classes, "
            f"got {classes.shape[0]} class{'' if classes.shape[0] == 1 else 'es'}"
            + (f": {shown(classes[0])!r}" if classes.shape[0] else "")
        )
    return classes


def class_indices(y: np.ndarray, classes: np.ndarray) -> np.ndarray:
    """Each label's index in the sorted `classes`; ValueError naming a label
    that is not among them."""
    y = np.asarray(y)
    index = np.searchsorted(classes, y)
    index = np.minimum(index, classes.shape[0] - 1)
    unknown = classes[index] != y
    if np.any(unknown):
        label = shown(y[np.argmax(unknown)])
        raise ValueError(
            f"y holds the label {label!r}, which is not among the classes "
            f"{classes.tolist()!r} of partial_fit"
        )
    return index.astype(np.int64)


def _holds_nan(classes: np.ndarray) -> bool:
    """Whether the labels hold a NaN, as a float or among objects."""
    if classes.dtype.kind in "fc":
        return bool(np.isnan(classes).any())
    if classes.dtype.kind == "O":
        return any(isinstance(c, numbers.Number) and c != c for c in classes.tolist())
    return False


def stream_classes(estimator, classes) -> tuple[bool, np.ndarray]:
    """(whether this is the first call to partial_fit, every class),
    checked against `classes`."""
    if classes is not None and np.ndim(classes) != 1:
        raise ValueError(
            f"classes must be a 1-D list of labels, got an array of shape "
            f"{np.shape(classes)}"
        )
    first = not hasattr(estimator, "model_")
    if not first:
        all_classes = estimator.classes_
        if classes is not None and not np.array_equal(np.unique(classes), all_classes):
            raise ValueError(
                f"classes={np.asarray(classes).tolist()!r} is not the same as on the "
                f"first call to partial_fit, {all_classes.tolist()!r}"
            )
        return first, all_classes
    if classes is None:
        raise ValueError(
            "classes must be given on the first call to partial_fit: every "
            "label the data can hold"
        )
    try:
        all_classes = np.unique(np.asarray(classes))
    except TypeError as error:  # labels that do not compare, such as None beside ints
        raise ValueError(
            f"classes must be labels that can be sorted together, got "
            f"{np.asarray(classes).tolist()!r}: {error}"
        ) from None
    if _holds_nan(all_classes):
        raise ValueError("classes must not contain NaN: no label y can hold is NaN")
    if all_classes.shape[0] < 2:
        raise ValueError(
            f"{type(estimator).__name__} needs at least 2 classes, got "
            f"classes={all_classes.tolist()!r}"
        )
    return first, all_classes
