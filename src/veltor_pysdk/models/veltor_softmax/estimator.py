"""A scikit-learn classifier on the Bayesian softmax model.

``VeltorSoftmaxClassifier`` fits the model of :mod:`.learning` to convergence,
takes scikit-learn's conventions (any sortable labels, ``partial_fit`` with
``classes=``, sample weights, pipelines, pickling, DataFrames) and keeps its
posterior in a :class:`~veltor_pysdk.veltor_io.VeltorModel` (``model_``), so
the functions of :mod:`.learning` and :mod:`.inference` work on it.

scikit-learn is an optional dependency (``pip install veltor_pysdk[sklearn]``);
this module is the only one that imports it.
"""

from __future__ import annotations

import math
import numbers
import os
import threading
import warnings
import weakref

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.exceptions import ConvergenceWarning
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, check_is_fitted, validate_data

from . import _estimation, _overconfidence, _prior_scale
from ._overconfidence import OverconfidenceWarning

__all__ = ["OverconfidenceWarning", "VeltorSoftmaxClassifier"]

_SOLVERS = ("accelerated", "sweeps")
_COVARIANCES = ("laplace", "vi")
# Fitted attributes of a choice of prior scales by cross-validation.
_CHOICE_ATTRIBUTES = (
    "w_scale_grid_",
    "w_scale_cv_log_loss_",
    "b_scale_grid_",
    "b_scale_cv_log_loss_",
)
_DTYPES = {"float64": np.float64, "float32": np.float32}
# The fitted attributes a model file holds: plain values, then arrays.
_SAVED_VALUES = ("n_features_in_", "n_iter_", "converged_", "w_scale_", "b_scale_")
_SAVED_ARRAYS = ("classes_", "feature_names_in_") + _CHOICE_ATTRIBUTES


class VeltorSoftmaxClassifier(ClassifierMixin, BaseEstimator):
    """Bayesian multinomial softmax regression, fitted to convergence.

    Every class but a reference class (logit 0) has a weight vector over the
    features and a bias with a Gaussian posterior, fitted by Polya-Gamma
    variational inference: damped Gauss-Seidel sweeps over the classes,
    repeated until the posterior means reach the sweeps' fixed point. The
    offset of a class step, log sum_{k != i} exp(logit_k), is summed over the
    other classes, which agrees with the model functions to rounding
    except on rows where a class's probability is within about 1e-3 of 1
    (there their formula loses its digits, and on standardised digits their
    sweeps cycle instead of settling).

    Parameters
    ----------
    w_loc : float, default 0.0
        Prior mean of every feature weight.
    w_scale : float or "auto", default 1.0
        Prior standard deviation of every feature weight. 1 suits
        standardised features (zero mean, unit variance) of moderate
        signal. "auto" chooses it by ``cv_folds``-fold cross-validated
        log-loss over 0.01 .. 100 (factors of sqrt(10)), walking from 1 up
        and then down while the held-out log-loss falls, each fold's fits
        warm-started along the walk (measured with b_scale "auto" too:
        iris' held-out log-loss .246 -> .024, wine's .041 -> .004, below
        scikit-learn's LogisticRegressionCV on both and on breast_cancer,
        not on digits; 1.8-3.0 times the time of ``cv_folds`` + 1 plain
        fits). With ``partial_fit`` it is chosen on the first batch, then
        kept.
    b_loc : float, default 0.0
        Prior mean of every bias.
    b_scale : float or "auto", default 5.0
        Prior standard deviation of every bias; wide, so that class
        frequencies are learnt from the data. "auto" chooses it as w_scale,
        over 0.1 .. 100, after w_scale when both are "auto".
    learning_rate : float in (0, 1], default 1.0
        Damping of the sweeps: each class step moves its mean and covariance
        this part of the way to the new value. Damping does not move the
        fixed point, and 1 reaches it in the fewest sweeps (wine: 206 plain
        sweeps at 1, 259 at 0.8, 415 at 0.5; breast_cancer 302, 382, 620).
    max_iter : int, default 1000
        Most sweeps of a fit or a ``partial_fit`` call: ample for the
        accelerated solver (7-15 sweeps on the bundled data sets and a
        20k-row synthetic one); plain sweeps can need more (digits: 1542).
    tol : float, default 1e-4
        Stop when the estimated distance of the means to the fixed point,
        max |M - M*| / max |M*|, is below ``tol``; the distance is the last
        sweep's change corrected by the observed contraction rate r,
        change r / (1 - r) (measured: the means stop within tol of the fixed
        point on every data set above). 0 runs exactly ``max_iter`` sweeps.
    solver : {"accelerated", "sweeps"}, default "accelerated"
        "sweeps" runs the plain sweeps. "accelerated" moves each class's mean
        by a Newton step on its variational objective (the plain step's
        Polya-Gamma curvature overstates the true one on confidently fitted
        rows, which is what makes the plain sweeps slow) and extrapolates
        the sweeps with Anderson acceleration; it reaches the same fixed
        point in 7-15 sweeps where plain sweeps need 180-1540.
    mc_samples : int, default 1
        1: probabilities at the posterior mean, deterministic and cheapest.
        More: the average over that many posterior weight draws (Monte
        Carlo).
    random_state : int, RandomState instance or None, default None
        Seed of the Monte Carlo predictions (drawn at fit time when not an
        int, so that a fitted estimator always predicts the same).
    dtype : {"float64", "float32"}, default "float64"
        Working precision of the estimator's computations, whatever the
        process-wide 64-bit switch says.
    forgetting : float in (0, 1], default 1.0
        For data that drifts: before each ``partial_fit`` after the first,
        the posterior precision P and precision-weighted mean P m of every
        class are blended towards the prior's, P <- g P + (1 - g) P0 and
        P m <- g P m + (1 - g) P0 m0, which keeps every covariance positive
        definite however many updates run. 1 keeps everything learnt.
    verbose : int, default 0
        Above 0, a progress line per sweep (sweeps, change, estimated sweeps
        left), through tqdm when it is installed.
    covariance : {"laplace", "vi"}, default "laplace"
        The posterior covariance kept in ``model_``; the means are the
        variational fit's either way. "vi": the variational fit's own
        covariances, too narrow (see Uncertainty below). "laplace": the
        posterior's curvature at those means: class i's covariance is block
        (i, i) of the inverse Hessian of the negative log posterior,
        sum_r w_r (diag(p_r) - p_r p_r^T) kron x_r x_r^T + prior precision,
        over the non-reference classes (for ``partial_fit``, the prior
        precision is the stored posterior's, the rows the new ones). Up to
        (n_classes - 1) (n_features + 1) = 2048 the Hessian is inverted
        jointly; above, each class's block alone, which ignores how the
        classes' coefficients trade off and so gives smaller variances
        (never larger). The default, because it is the calibrated one.
    cv_folds : int, default 5
        Folds of the cross-validation of a scale that is "auto".

    Attributes
    ----------
    classes_ : ndarray (n_classes,)
        The class labels, sorted; class i of the model is ``classes_[i]``.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when fitted on a DataFrame with string column names.
    model_ : VeltorModel
        The posterior record (label_base 0, class i = ``classes_[i]``).
    coef_ : ndarray (n_classes, n_features)
        Posterior means of the feature weights; the reference class's row is 0.
    intercept_ : ndarray (n_classes,)
        Posterior means of the biases; the reference class's entry is 0.
    n_iter_ : int
        Sweeps run by the last ``fit`` or ``partial_fit``.
    converged_ : bool
        Whether that run reached ``tol`` within ``max_iter`` sweeps.
    w_scale_, b_scale_ : float
        The prior scales of the fit: the parameters, or the values chosen
        when they are "auto".
    w_scale_grid_, w_scale_cv_log_loss_ : ndarray (n_grid,)
        Only when w_scale is "auto": the grid of scales and the mean
        held-out log-loss of each (NaN where the walk did not go).
    b_scale_grid_, b_scale_cv_log_loss_ : ndarray (n_grid,)
        Likewise for b_scale.

    The fitted state is the parameters, ``classes_``, ``n_features_in_``,
    ``feature_names_in_`` (when set), ``n_iter_``, ``converged_``, the
    scales and their grids and curves, and ``model_``: ``partial_fit``
    continues from ``model_``'s posterior and prior settings, and ``coef_``
    and ``intercept_`` are read from it.

    Uncertainty
    -----------
    The posterior is Gaussian: class i's coefficients (weights, then the
    bias) have mean ``model_.params["beta_mean"][j]`` and covariance
    L L^T, L = ``model_.params["beta_cov_chol"][j]``, for the j with
    ``non_ref_classes[j] == i``; they are the differences of class i's
    logit from the reference class's. mean +- 1.645 sd is a 90% credible
    interval of a coefficient given the data, the model and the prior.
    Measured on 50 data sets drawn from the prior (n 300, 5 features, 4
    classes; bench/uncertainty/RESULTS.md), the Laplace intervals cover the
    true coefficients at their level, 51.0 / 80.0 / 90.4 / 95.2% at 50 /
    80 / 90 / 95%, and their standard deviations are 0.96-1.22x those of
    NUTS on the same model (medians 1.00-1.07 for weights, 0.99-1.16 for
    biases on iris, wine, breast_cancer and a synthetic problem); the
    variational intervals cover 61.6% at 90%, their sds' medians 0.28-0.80x
    NUTS's. Such calibration holds when the prior fits the data; a prior
    far too weak for nearly separable classes makes the variational fit
    overshoot towards over-confidence, and the fit warns
    (:class:`OverconfidenceWarning`) when the Monte Carlo ELBO rises by
    more than 0.5 nats as the means are pulled 30% of the way back to the
    prior (not asked when w_scale is "auto").
    """

    def __init__(
        self,
        w_loc=0.0,
        w_scale=1.0,
        b_loc=0.0,
        b_scale=5.0,
        learning_rate=1.0,
        max_iter=1000,
        tol=1e-4,
        solver="accelerated",
        mc_samples=1,
        random_state=None,
        dtype="float64",
        forgetting=1.0,
        verbose=0,
        covariance="laplace",
        cv_folds=5,
    ):
        self.w_loc = w_loc
        self.w_scale = w_scale
        self.b_loc = b_loc
        self.b_scale = b_scale
        self.learning_rate = learning_rate
        self.max_iter = max_iter
        self.tol = tol
        self.solver = solver
        self.mc_samples = mc_samples
        self.random_state = random_state
        self.dtype = dtype
        self.forgetting = forgetting
        self.verbose = verbose
        self.covariance = covariance
        self.cv_folds = cv_folds

    # ------------------------------------------------------------------
    # Fitting
    # ------------------------------------------------------------------

    def fit(self, X, y, sample_weight=None):
        """Fit the posterior to convergence on (X, y), from the prior. X, y
        and sample_weight may be Dask arrays cut alike by rows: the same fit,
        each sweep's class steps run as rounds over the partitions."""
        if _on_dask(X, y, sample_weight):
            from . import _dask_estimation

            return _dask_estimation.fit(self, X, y, sample_weight)
        with _fitting(self) as work:
            settings = work._settings()
            X, y = validate_data(work, X, y, dtype=settings.dtype, reset=True)
            check_classification_targets(y)
            classes, y0 = np.unique(y, return_inverse=True)
            if classes.shape[0] < 2:
                raise ValueError(
                    f"{type(self).__name__} needs samples of at least 2 classes, "
                    f"got 1 class: {_shown(classes[0])!r}"
                )
            weights = _sample_weights(sample_weight, X, settings.dtype)
            work.classes_ = classes
            work._fit_from_prior(X, y0.astype(np.int64), weights, settings)
        return self

    def _fit_from_prior(self, X, y0, weights, settings) -> None:
        """The fit from the prior on class indices y0 of self.classes_: the
        prior scales chosen when they are "auto", the fitted attributes set,
        and the fit checked for over-confidence when they were not."""
        n_classes = self.classes_.shape[0]
        settings = self._chosen_scales(X, y0, n_classes, weights, settings)
        fitted = _estimation.fit(X, y0, n_classes, weights, settings)
        self._set_fitted(fitted, settings)
        if not _is_auto(self.w_scale):
            self._check_overconfidence(X, y0, weights, settings, fitted)

    def _chosen_scales(self, X, y0, n_classes, weights, settings):
        """settings with the prior scales that are "auto" chosen by
        cross-validation; sets w_scale_, b_scale_ and, for each scale chosen,
        its grid and cross-validated log-loss curve."""
        for name in _CHOICE_ATTRIBUTES:
            vars(self).pop(name, None)
        w_auto, b_auto = _is_auto(self.w_scale), _is_auto(self.b_scale)
        if w_auto or b_auto:
            folds = _integer(self.cv_folds, "cv_folds", 2)
            if X.shape[0] < folds:
                raise ValueError(
                    f"choosing a prior scale by {folds}-fold cross-validation needs at least "
                    f"{folds} rows, got {X.shape[0]}"
                )
            choice = _prior_scale.choose(X, y0, n_classes, weights, settings, w_auto, b_auto, folds)
            settings = settings._replace(w_scale=choice.w_scale, b_scale=choice.b_scale)
            if w_auto:
                self.w_scale_grid_, self.w_scale_cv_log_loss_ = choice.w_grid, choice.w_curve
            if b_auto:
                self.b_scale_grid_, self.b_scale_cv_log_loss_ = choice.b_grid, choice.b_curve
        self.w_scale_ = settings.w_scale
        self.b_scale_ = settings.b_scale
        return settings

    def partial_fit(self, X, y, classes=None, sample_weight=None):
        """Fold a batch of rows into the posterior.

        The prior of the whole update is the posterior stored before it
        (held fixed while the sweeps run over the new rows to the
        tolerance), so every row counts once: streaming a data set in chunks
        ends close to one fit on all of it. ``classes`` (every label the
        stream can hold) is required on the first call; the reference class
        is the one with the largest total weight in that first batch. X, y
        and sample_weight may be Dask arrays cut alike by rows.
        """
        if _on_dask(X, y, sample_weight):
            from . import _dask_estimation

            return _dask_estimation.partial_fit(self, X, y, classes, sample_weight)
        with _fitting(self) as work:
            settings = work._settings()
            first, all_classes = work._stream_classes(classes)
            X, y = validate_data(work, X, y, dtype=settings.dtype, reset=first)
            check_classification_targets(y)
            y0 = _class_indices(y, all_classes)
            weights = _sample_weights(sample_weight, X, settings.dtype)
            work.classes_ = all_classes
            if first:
                work._fit_from_prior(X, y0, weights, settings)
            else:
                work._set_fitted(_estimation.update(work.model_, X, y0, weights, settings), settings)
        return self

    def _stream_classes(self, classes) -> tuple[bool, np.ndarray]:
        """(whether this is the first call to partial_fit, every class),
        checked against `classes`."""
        if classes is not None and np.ndim(classes) != 1:
            raise ValueError(
                f"classes must be a 1-D list of labels, got an array of shape "
                f"{np.shape(classes)}"
            )
        first = not hasattr(self, "model_")
        if first:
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
            if all_classes.dtype.kind in "fc" and np.isnan(all_classes).any():
                raise ValueError("classes must not contain NaN: no label y can hold is NaN")
            if all_classes.shape[0] < 2:
                raise ValueError(
                    f"{type(self).__name__} needs at least 2 classes, got "
                    f"classes={all_classes.tolist()!r}"
                )
        else:
            all_classes = self.classes_
            if classes is not None and not np.array_equal(np.unique(classes), all_classes):
                raise ValueError(
                    f"classes={np.asarray(classes).tolist()!r} is not the same as on the "
                    f"first call to partial_fit, {all_classes.tolist()!r}"
                )
        return first, all_classes

    def _check_overconfidence(self, X, y0, weights, settings, fitted) -> None:
        """Warns when the variational fit from the prior overshot towards
        over-confidence (_overconfidence: its Monte Carlo ELBO rises when the
        means are pulled back towards the prior). Not asked when w_scale was
        chosen by cross-validation: the held-out log-loss that chose it is
        the better judge of over-confidence, and it can prefer a scale the
        ELBO finds too weak (wine: 3.2)."""
        post = _estimation.read_posterior(self.model_, np.float64)
        prior_mean, prior_prec = _estimation.diagonal_prior(
            post.beta_mean.shape[1],
            settings.w_loc,
            settings.w_scale,
            settings.b_loc,
            settings.b_scale,
            np.float64,
        )
        rise = _overconfidence.elbo_rise(
            X,
            y0,
            weights,
            post.non_ref,
            post.beta_mean,
            fitted.variational_chol,
            prior_mean,
            prior_prec,
            seed=settings.seed,
        )
        if rise > _overconfidence.THRESHOLD:
            pull = _overconfidence.PULL
            warnings.warn(
                f"{type(self).__name__}: the fit is over-confident: the Monte Carlo ELBO "
                f"rises by {rise:.2g} nats when the means are pulled back {pull:.0%} of the "
                f"way towards the prior, a sign of a prior too weak for data this well "
                f"separated (w_scale={settings.w_scale:g}); use a smaller w_scale, or "
                f'w_scale="auto"',
                OverconfidenceWarning,
                stacklevel=3,
            )

    def _set_fitted(self, fitted: _estimation.Fitted, settings: _estimation.Settings) -> None:
        self.model_ = fitted.model
        self.n_iter_ = fitted.n_iter
        self.converged_ = fitted.converged
        if not fitted.converged and settings.tol > 0:
            warnings.warn(
                f"{type(self).__name__} did not converge in {settings.max_iter} sweeps "
                f"(estimated distance to the fixed point {fitted.distance:.2g}, tol "
                f"{settings.tol:g}); increase max_iter, or standardise the features",
                ConvergenceWarning,
                stacklevel=3,
            )

    def _settings(self) -> _estimation.Settings:
        """The parameters, checked (ValueError naming the parameter)."""
        w_loc = _real(self.w_loc, "w_loc")
        b_loc = _real(self.b_loc, "b_loc")
        w_scale = self._scale("w_scale")
        b_scale = self._scale("b_scale")
        learning_rate = _real(self.learning_rate, "learning_rate")
        if not 0 < learning_rate <= 1:
            raise ValueError(f"learning_rate must be in (0, 1], got {self.learning_rate!r}")
        forgetting = _real(self.forgetting, "forgetting")
        if not 0 < forgetting <= 1:
            raise ValueError(f"forgetting must be in (0, 1], got {self.forgetting!r}")
        tol = _real(self.tol, "tol")
        if tol < 0:
            raise ValueError(f"tol must be >= 0, got {self.tol!r}")
        max_iter = _integer(self.max_iter, "max_iter", 1)
        mc_samples = _integer(self.mc_samples, "mc_samples", 1)
        verbose = _integer(self.verbose, "verbose", 0)
        if self.solver not in _SOLVERS:
            raise ValueError(f"solver must be one of {_SOLVERS}, got {self.solver!r}")
        if self.covariance not in _COVARIANCES:
            raise ValueError(f"covariance must be one of {_COVARIANCES}, got {self.covariance!r}")
        _integer(self.cv_folds, "cv_folds", 2)
        dtype = _DTYPES.get(str(np.dtype(self.dtype)) if _is_dtype(self.dtype) else None)
        if dtype is None:
            raise ValueError(f"dtype must be 'float64' or 'float32', got {self.dtype!r}")
        return _estimation.Settings(
            w_loc=w_loc,
            w_scale=w_scale,
            b_loc=b_loc,
            b_scale=b_scale,
            learning_rate=learning_rate,
            max_iter=max_iter,
            tol=tol,
            solver=self.solver,
            mc_samples=mc_samples,
            seed=_seed(self.random_state),
            dtype=dtype,
            forgetting=forgetting,
            verbose=verbose,
            name=type(self).__name__,
            covariance=self.covariance,
        )

    def _scale(self, name: str) -> float:
        """A prior scale parameter, checked: its value, or for "auto" the
        value chosen by the first fit (NaN before any)."""
        value = getattr(self, name)
        if _is_auto(value):
            return float(getattr(self, name + "_", math.nan))
        return _real(value, name, positive=True)

    # ------------------------------------------------------------------
    # Prediction
    # ------------------------------------------------------------------

    def __sklearn_is_fitted__(self) -> bool:
        return "model_" in vars(self)

    def _fitted_state(self) -> tuple:
        """(model_, classes_) of one fit: a fit or partial_fit in another
        thread replaces the fitted attributes all at once (_fitting), so the
        two are read from one state, never a label list with another fit's
        posterior."""
        check_is_fitted(self)
        state = vars(self)
        return state["model_"], state["classes_"]

    def _checked_X(self, X, model) -> np.ndarray:
        dtype = np.asarray(model.params["beta_mean"]).dtype.type
        return validate_data(self, X, dtype=dtype, reset=False)

    def predict_proba(self, X):
        """(n, n_classes) class probabilities: at the posterior mean when
        ``mc_samples`` is 1, else averaged over that many weight draws."""
        return self._probabilities(self._fitted_state()[0], X, "it has no probabilities")

    def _probabilities(self, model, X, what: str) -> np.ndarray:
        """predict_proba with `model`, a row with NaN probabilities refused
        (ending "so `what`")."""
        X = self._checked_X(X, model)
        mc_samples = _integer(self.mc_samples, "mc_samples", 1)
        return _estimation.predict_proba(model, X, mc_samples, what)

    def predict_log_proba(self, X):
        """The logarithm of predict_proba."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X):
        """The most likely class of each row."""
        model, classes = self._fitted_state()
        probs = self._probabilities(model, X, "it has no most likely label")
        return classes[np.argmax(probs, axis=1)]

    def decision_function(self, X):
        """Logits of the probabilities ``predict`` takes its argmax of, (n,
        n_classes) with the reference class's column 0: the posterior-mean
        logits when ``mc_samples`` is 1, else the logarithms of the Monte
        Carlo probabilities less the reference class's (so that the largest
        is always the predicted class). For two classes, (n,): the logit of
        classes_[1] minus that of classes_[0]."""
        model = self._fitted_state()[0]
        if _integer(self.mc_samples, "mc_samples", 1) == 1:
            logits = _estimation.logits(model, self._checked_X(X, model))
        else:
            probs = self._probabilities(model, X, "it has no probabilities")
            logs = np.log(np.maximum(probs, np.finfo(probs.dtype).tiny))
            logits = logs - logs[:, [int(model.params["ref_class"])]]
        if logits.shape[1] == 2:
            return logits[:, 1] - logits[:, 0]
        return logits

    def sample(self, X, n_draws=1, random_state=None):
        """(n_draws, n) labels drawn from the posterior predictive: for each
        draw, weights from the posterior, then a label per row from their
        class probabilities (Thompson sampling)."""
        model, classes = self._fitted_state()
        X = self._checked_X(X, model)
        n_draws = _integer(n_draws, "n_draws", 1)
        labels = _estimation.sample(model, X, n_draws, _seed(random_state))
        return classes[labels]

    @property
    def coef_(self):
        return _estimation.class_rows(self._fitted_state()[0])[0]

    @property
    def intercept_(self):
        return _estimation.class_rows(self._fitted_state()[0])[1]

    # ------------------------------------------------------------------
    # Model files (model_file.save / load)
    # ------------------------------------------------------------------

    def _saved_state(self) -> tuple[object, dict, dict, dict]:
        """(model_, params, attributes, arrays) of a fitted estimator for a
        model file, all of one fit: the record, the parameters (a dtype as
        its name), the fitted attributes that are plain values, and those
        that are arrays."""
        check_is_fitted(self)
        state = vars(self)  # replaced whole by a fit in another thread, never changed
        params = self.get_params(deep=False)
        if _is_dtype(params["dtype"]) and not isinstance(params["dtype"], str):
            params["dtype"] = np.dtype(params["dtype"]).name
        attributes, arrays = {}, {}
        for name, value in dict(state).items():
            if not _is_fitted_attribute(name) or name == "model_":
                continue
            if isinstance(value, np.ndarray):
                arrays[name] = value
            elif value is None or isinstance(value, (bool, int, float, str, np.generic)):
                attributes[name] = value
            else:
                raise TypeError(
                    f"{name} is a {type(value).__name__}, which a model file cannot hold"
                )
        return state["model_"], params, attributes, arrays

    @classmethod
    def _from_saved_state(cls, model, params: dict, attributes: dict, arrays: dict):
        """The estimator of a model file's parts, checked against each other
        (ValueError naming the fault): known and valid parameters, sorted
        distinct labels, one per class of the record, the record's feature
        count."""
        for kind, names, known in (
            ("parameters", params, cls().get_params(deep=False)),
            ("fitted attributes", attributes, _SAVED_VALUES),
            ("fitted arrays", arrays, _SAVED_ARRAYS),
        ):
            unknown = sorted(set(names) - set(known))
            if unknown:
                raise ValueError(f"unknown {kind} of {cls.__name__}: {', '.join(unknown)}")
        _check_saved_values(attributes)
        estimator = cls(**params)
        estimator._settings()
        record = model.params
        n_classes = int(record["n_classes"])
        d = np.asarray(record["beta_mean"]).shape[1] - 1
        classes = arrays.get("classes_")
        if classes is None or classes.ndim != 1 or classes.shape[0] != n_classes:
            raise ValueError(f"the estimator needs classes_: {n_classes} labels, one per class")
        if classes.shape[0] > 1 and not np.all(classes[1:] > classes[:-1]):
            raise ValueError("classes_ must be sorted and distinct")
        if int(record["label_base"]) != 0:
            raise ValueError("an estimator's record has label_base 0")
        n_features = attributes.get("n_features_in_")
        if not isinstance(n_features, int) or isinstance(n_features, bool) or n_features != d:
            raise ValueError(f"n_features_in_ must be {d}, the record's number of features")
        names = arrays.get("feature_names_in_")
        if names is not None and names.shape != (d,):
            raise ValueError(f"feature_names_in_ must hold {d} names")
        vars(estimator).update(attributes)
        vars(estimator).update(arrays)
        estimator.model_ = model
        return estimator

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        return tags


# ---------------------------------------------------------------------------
# Argument checks
# ---------------------------------------------------------------------------


def _check_saved_values(attributes: dict) -> None:
    """ValueError unless a model file's plain fitted attributes are what a
    fit sets: an iteration count, a flag and positive finite scales."""
    for name, value in attributes.items():
        if name == "converged_":
            valid = isinstance(value, bool)
        elif name in ("w_scale_", "b_scale_"):
            valid = isinstance(value, (int, float)) and not isinstance(value, bool)
            valid = valid and math.isfinite(value) and value > 0
        else:  # counts; n_features_in_ is checked against the record
            valid = isinstance(value, int) and not isinstance(value, bool) and value >= 0
        if not valid:
            raise ValueError(f"{name} cannot be {value!r:.40}")


def _is_fitted_attribute(name: str) -> bool:
    return name.endswith("_") and not name.startswith("_")


# One lock per estimator, held by its fit or partial_fit: calls on one
# estimator from several threads run one after the other, so that no
# partial_fit starts from a posterior another is about to replace.
_FIT_LOCKS: weakref.WeakKeyDictionary = weakref.WeakKeyDictionary()
_FIT_LOCKS_GUARD = threading.Lock()


def _fit_lock(estimator) -> threading.RLock:
    with _FIT_LOCKS_GUARD:
        lock = _FIT_LOCKS.get(estimator)
        if lock is None:
            lock = _FIT_LOCKS[estimator] = threading.RLock()
        return lock


def _forget_fit_locks() -> None:
    """A forked child starts with no lock held (a thread of the parent that
    held one does not exist there)."""
    global _FIT_LOCKS_GUARD
    _FIT_LOCKS_GUARD = threading.Lock()
    _FIT_LOCKS.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_fit_locks)


class _fitting:
    """A fit or partial_fit of an estimator, run on a working copy of its
    attributes (the value of the block) under the estimator's lock. When the
    block completes, the copy's fitted attributes (public names ending in
    "_") replace the estimator's in one step, with its parameters as they are
    then; when it raises (an error, or KeyboardInterrupt from Ctrl-C) the
    estimator is left as it was. Meanwhile other threads see the estimator
    as it was before the call: a prediction never mixes two fits' state."""

    def __init__(self, estimator) -> None:
        self._estimator = estimator
        self._lock = _fit_lock(estimator)

    def __enter__(self):
        self._lock.acquire()
        try:
            work = object.__new__(type(self._estimator))
            vars(work).update(vars(self._estimator))
        except BaseException:
            self._lock.release()
            raise
        self._work = work
        return work

    def __exit__(self, kind, value, traceback) -> bool:
        try:
            if kind is None:
                estimator = self._estimator
                state = {
                    name: attribute
                    for name, attribute in dict(vars(estimator)).items()
                    if not _is_fitted_attribute(name)
                }
                state.update(
                    (name, attribute)
                    for name, attribute in vars(self._work).items()
                    if _is_fitted_attribute(name)
                )
                estimator.__dict__ = state
        finally:
            self._lock.release()
        return False


def _on_dask(*values) -> bool:
    """Whether any of the values is a Dask array (known without importing Dask)."""
    return any(type(v).__module__.partition(".")[0] == "dask" for v in values)


def _is_auto(value) -> bool:
    return isinstance(value, str) and value == "auto"


def _is_dtype(value) -> bool:
    try:
        np.dtype(value)
    except TypeError:
        return False
    return True


def _real(value, name: str, positive: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a real number, got {value!r}")
    value = float(value)
    if not math.isfinite(value):
        raise ValueError(f"{name} must be finite, got {value!r}")
    if positive and not value > 0:
        raise ValueError(f"{name} must be > 0, got {value!r}")
    return value


def _integer(value, name: str, lowest: int) -> int:
    if isinstance(value, (bool, np.bool_)) and name != "verbose":
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    if value < lowest:
        raise ValueError(f"{name} must be >= {lowest}, got {value!r}")
    return int(value)


def _seed(random_state) -> int:
    """An integer seed: random_state itself when it is an int, else drawn from it."""
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        return int(random_state)
    return int(check_random_state(random_state).randint(0, 2**31 - 1))


def _sample_weights(sample_weight, X: np.ndarray, dtype: type) -> np.ndarray | None:
    """Per-row weights (None when not given) in the working precision:
    non-negative and finite, not all zero, as given and in that precision
    (float32 rounds weights below 1.4e-45 to zero and above 3.4e38 to
    infinity)."""
    if sample_weight is None:
        return None
    weights = _check_sample_weight(sample_weight, X, dtype=np.float64, ensure_non_negative=True)
    with np.errstate(over="ignore"):
        working = weights.astype(dtype)
    message = _estimation.unheld_weights(weights.max(), working.max(), dtype)
    if message is not None:
        raise ValueError(message)
    return working


def _shown(label):
    """A label as Python shows it (a NumPy scalar as its Python value)."""
    return label.item() if isinstance(label, np.generic) else label


def _class_indices(y: np.ndarray, classes: np.ndarray) -> np.ndarray:
    """Each label's index in the sorted `classes`; ValueError naming a label
    that is not among them."""
    index = np.searchsorted(classes, y)
    index = np.minimum(index, classes.shape[0] - 1)
    unknown = classes[index] != y
    if np.any(unknown):
        label = _shown(y[np.argmax(unknown)])
        raise ValueError(
            f"y holds the label {label!r}, which is not among the classes "
            f"{classes.tolist()!r} of partial_fit"
        )
    return index.astype(np.int64)

