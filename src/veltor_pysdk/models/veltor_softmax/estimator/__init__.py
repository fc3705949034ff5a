"""The scikit-learn estimator: ``VeltorSoftmaxClassifier`` (``classifier``)
and the warning of a fit that overshot (``overconfidence``)."""

from .classifier import VeltorSoftmaxClassifier
from .overconfidence import OverconfidenceWarning

__all__ = ["OverconfidenceWarning", "VeltorSoftmaxClassifier"]
