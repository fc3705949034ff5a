"""The estimator's classes: any sortable labels, each class i of the model
being ``classes_[i]``.

A fit takes the labels' own classes. partial_fit takes, on its first call,
every label the stream can hold (``classes=``), or else the labels of its
first batch; a later batch's new labels are refused in the first case and
added in the second, where they sort (the classes after them renamed).
Labels become the model's zero-based class indices here.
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


def declared_classes(classes) -> np.ndarray | None:
    """partial_fit's `classes` (every label the stream can hold) checked:
    sorted and distinct, or None when not given."""
    if classes is None:
        return None
    if np.ndim(classes) != 1:
        raise ValueError(
            f"classes must be a 1-D list of labels, got an array of shape "
            f"{np.shape(classes)}"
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
    return all_classes


def first_classes(estimator, declared: np.ndarray | None, y: np.ndarray) -> np.ndarray:
    """The classes of a stream's first call: the declared ones (at least 2),
    else the labels of its first batch (at least 2)."""
    name = type(estimator).__name__
    if declared is None:
        try:
            labels = np.unique(y)
        except TypeError as error:
            raise ValueError(
                f"y holds labels that cannot be sorted together: {error}"
            ) from None
        if labels.shape[0] < 2:
            raise ValueError(
                f"{name} needs samples of at least 2 classes on the first call to "
                f"partial_fit, got {labels.shape[0]} class{'' if labels.shape[0] == 1 else 'es'}"
                + (f": {shown(labels[0])!r}" if labels.shape[0] else "")
                + "; give classes= to name every label the data can hold"
            )
        return labels
    if declared.shape[0] < 2:
        raise ValueError(f"{name} needs at least 2 classes, got classes={declared.tolist()!r}")
    return declared


def _sortable_together(classes: np.ndarray, labels: np.ndarray) -> bool:
    """Whether labels can join the sorted classes: both text, both numbers
    (booleans, integers, floats), or objects that Python compares."""
    kinds = {classes.dtype.kind, labels.dtype.kind}
    if kinds <= set("US"):
        return True
    if kinds <= set("biuf"):
        return True
    if "O" in kinds:  # e.g. text from a DataFrame beside text from a list
        try:
            sorted([*classes.tolist(), *np.unique(labels).tolist()])
        except TypeError:
            return False
        return True
    return False


def grown_classes(
    classes: np.ndarray, y: np.ndarray, declared: np.ndarray | None, fixed: bool
) -> tuple[np.ndarray, tuple[np.ndarray, int] | None]:
    """(every class after a later batch, (class_map, n_classes) when labels
    were added, else None). `declared`, this call's classes=, must be the
    classes so far; labels outside them are refused when the stream's
    classes are `fixed` (declared on its first call, scikit-learn's
    convention) and added where they sort otherwise: class k is then class
    class_map[k]. Labels that cannot be sorted with the classes so far are
    refused with a ValueError naming them."""
    if declared is not None and not np.array_equal(declared, classes):
        raise ValueError(
            f"classes={declared.tolist()!r} is not the same as the classes so far, "
            f"{classes.tolist()!r}"
        )
    y = np.asarray(y)
    if not _sortable_together(classes, y):
        raise ValueError(
            f"y holds labels {_some(np.asarray(y))} that cannot be sorted together with the "
            f"classes so far, {classes.tolist()!r:.200}"
        )
    labels = np.unique(y)
    new = labels[~np.isin(labels, classes)]
    if not new.shape[0]:
        return classes, None
    if fixed:
        label = shown(new[0])
        raise ValueError(
            f"y holds the label {label!r}, which is not among the classes "
            f"{classes.tolist()!r} of partial_fit"
        )
    try:
        every = np.unique(np.concatenate([classes, new]).astype(
            np.result_type(classes, new) if classes.dtype.kind != "O" else object))
    except TypeError:
        raise ValueError(
            f"y holds labels {_some(new)} that cannot be sorted together with the classes so "
            f"far, {classes.tolist()!r:.200}"
        ) from None
    class_map = np.searchsorted(every, classes).astype(np.int64)
    return every, (class_map, every.shape[0])


def _some(labels: np.ndarray) -> str:
    shown_labels = [shown(label) for label in np.unique(labels)[:5]]
    return repr(shown_labels)[:200]


def reference_index(reference_class, classes: np.ndarray) -> int | None:
    """The index of reference_class among the classes (None for None);
    ValueError naming it when it is not one of them."""
    if reference_class is None:
        return None
    for index, label in enumerate(classes):
        try:
            if bool(label == reference_class):
                return index
        except (TypeError, ValueError):
            continue
    raise ValueError(
        f"reference_class={shown(reference_class)!r} is not among the classes "
        f"{classes.tolist()!r:.200}"
    )
