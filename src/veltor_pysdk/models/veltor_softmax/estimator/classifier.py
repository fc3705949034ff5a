"""The scikit-learn face of the Bayesian softmax model.

``VeltorSoftmaxClassifier`` fits the model of :mod:`..learning` to
convergence, takes scikit-learn's conventions (any sortable labels,
``partial_fit`` with ``classes=``, sample weights, pipelines, pickling,
DataFrames) and keeps its posterior in a
:class:`~veltor_pysdk.veltor_io.VeltorModel` (``model_``), so the functions
of :mod:`..learning` and :mod:`..inference` work on it.

This module holds the class and what scikit-learn's conventions ask of it
(the checks of X, y and sample_weight); the rest of the estimator is beside
it: the parameters checked (``settings``), the classes (``classes``), a fit
at a time on a working copy (``locks``), the prior scales chosen
(``prior_scale``), the over-confidence check (``overconfidence``) and the
fitted attributes (``state``). The fits are the engine's
(``engine.fitting``); rows on Dask go to ``distributed.estimation`` with a
plan of the fit.

scikit-learn is an optional dependency (``pip install veltor_pysdk[sklearn]``);
this package is the only one that imports it.
"""

from __future__ import annotations

import math

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.validation import _check_sample_weight, validate_data

from ..engine import diagonal, fitting, memory, prediction
from ..engine.arrays import is_native, is_scipy_sparse, refuse_reinterpreted
from ..engine.rows import Rows, unheld_weights
from . import overconfidence, prior_scale, state
from .classes import (
    class_indices,
    declared_classes,
    first_classes,
    grown_classes,
    reference_index,
    require_two,
)
from .locks import fitting as one_fit
from .settings import checked, integer, is_auto, sampling, seed

__all__ = ["VeltorSoftmaxClassifier"]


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
        fits). The held-out rows are scored by the predictive the estimator
        uses: the posterior mean, the Monte Carlo average when mc_samples >
        1, and for posterior="mcmc" (whose sampler is too slow to run in
        every fold) the Monte Carlo average over the Laplace Gaussian the
        chains start from. Where the loss still falls at the grid's edge the
        walk goes on, up to 1e-5 .. 1e5, with a UserWarning when it is
        lowest at that bound. The folds are fixed (seed 0) when random_state
        is None, so that the choice is the same in every fit. With
        ``partial_fit`` it is chosen on the first batch, then kept.
    b_loc : float, default 0.0
        Prior mean of every bias.
    b_scale : float or "auto", default 5.0
        Prior standard deviation of every bias; wide, so that class
        frequencies are learnt from the data. "auto" chooses it as w_scale,
        over 0.1 .. 100 (beyond: up to 1e-3 .. 1e5), after w_scale when both
        are "auto".
    learning_rate : float in (0, 1], default 1.0
        Damping of the sweeps: each class step moves its mean and covariance
        this part of the way to the new value. Damping does not move the
        fixed point, and 1 reaches it in the fewest sweeps (wine: 206 plain
        sweeps at 1, 259 at 0.8, 415 at 0.5; breast_cancer 302, 382, 620).
    max_iter : int, default 1000
        Most sweeps of a fit or a ``partial_fit`` call: ample for the
        accelerated solver (8-16 sweeps at tol 1e-4 on the bundled data sets
        and a 20k-row synthetic one, bench/ESTIMATOR.md); plain sweeps can
        need more (digits: 1542).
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
        point in 8-16 sweeps where plain sweeps need 179-1542 (tol 1e-4,
        the data sets above). A covariance="diagonal" partial_fit whose
        batch has at most 1/32 of the rows behind the stored posterior (and
        no forgetting) runs plain sweeps either way: from the stored
        posterior they are the cheaper ones.
    mc_samples : int, default 1
        1: probabilities at the posterior mean, deterministic and cheapest.
        More: the average over that many posterior weight draws (Monte
        Carlo). With posterior="mcmc", 1 averages over every stored draw and
        more over that many of them, evenly spaced over the chains.
    random_state : int, RandomState instance or None, default None
        Seed of the Monte Carlo predictions and of posterior="mcmc"'s chains
        (drawn at fit time when not an int, so that a fitted estimator
        always predicts the same).
    dtype : {"float64", "float32"}, default "float64"
        Working precision of the estimator's computations, whatever the
        process-wide 64-bit switch says.
    forgetting : float in (0, 1], default 1.0
        For data that drifts: before each ``partial_fit`` after the first,
        the stream's carried precisions P (the coupled precision of the
        means, the Laplace Hessian and each class's Polya-Gamma precision)
        and its precision-weighted mean P m are blended towards the prior's,
        P <- g P + (1 - g) P0 and P m <- g P m + (1 - g) P0 m0, and the
        class moments of the rows seen are scaled by g (the start's v part,
        a product of two sums over its rows, by g^2): the rows seen count
        for g of a row from then on. It keeps every covariance positive
        definite however many updates run. 1 keeps everything learnt.
    verbose : int, default 0
        Above 0, a progress line per sweep (sweeps, change, estimated sweeps
        left), through tqdm when it is installed.
    covariance : {"laplace", "vi", "diagonal"}, default "laplace"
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
        "diagonal": for wide and sparse data (text, one-hot categories,
        hashed features), a Gaussian with a diagonal covariance per class,
        every class with its own row (no reference class), fitted by the
        Polya-Gamma variational updates on the non-zeros of X: a sweep
        costs O(nnz K), the posterior O(K d) memory, and X is never
        densified; the scales must be numbers (not "auto"); rows on Dask
        and the model functions of ``learning`` and ``inference`` refuse it.
        Its variances are chosen by ``diagonal_variance``.

        X may be a scipy.sparse matrix or array (CSR read as it is, CSC
        converted once) in every method and with every covariance. With
        "laplace" and "vi" the sweeps read the rows' non-zeros (each class
        step's statistics from O(nnz_r^2) products per row where that costs
        less than the dense pass; its steps are the plain ones, without the
        accelerated solver's Newton step), the passes after them (Laplace's
        Hessian, a stream's curvature) lay a piece of the rows out dense at
        a time, and predictions and ``sample``'s label draws take the
        logits from the non-zeros. Their
        covariances take (n_classes - 1) (n_features + 1)^2 numbers: a fit
        that cannot hold them is refused with a MemoryError before it
        starts. The prior scales must then be numbers, and posterior="mcmc"
        needs dense rows.
    cv_folds : int, default 5
        Folds of the cross-validation of a scale that is "auto".
    reference_class : label or None, default None
        The class whose logit is fixed at 0 (the others' coefficients are
        differences from it). None: the class of largest total weight in
        the rows of ``fit``, or in the first batch of a stream. Read by a
        fit from the prior (``fit``, or a stream's first ``partial_fit``);
        later calls keep the reference of the fit they continue. It must be
        one of the classes (for a stream, one of ``classes=`` when given on
        the first call, rows of it or not; else a label of the first batch).
        The Gaussian prior on each class's coefficients makes the posterior
        depend on the reference, so a stream ends where one fit on all its
        rows ends only with the same reference: give the class you expect to
        be the most frequent. On digits streamed in 10 chunks, the first
        chunk's most frequent class ends a median 0.4 batch sds from the
        batch fit's means, the batch fit's reference stated up front
        0.04-0.08 (bench/online/TARGETS.md).
    posterior : {"gaussian", "mcmc"}, default "gaussian"
        "gaussian": the fit's Gaussian posterior (``covariance``).
        "mcmc": draws from the model's exact posterior, by the No-U-Turn
        sampler in the compiled core, started from the Gaussian fit (its
        means start the chains, its Laplace Hessian whitens the
        coordinates), under the same prior and sample weights, in float64
        whatever ``dtype`` says; predictions average over the draws. Slower
        (seconds to minutes instead of milliseconds: see the README) and
        better calibrated where the posterior is not Gaussian (digits:
        held-out log-loss .137 against .200 for the posterior-mean plug-in,
        NUTS in NumPyro .138). Not for ``partial_fit`` nor rows on Dask.
    n_draws : int, default 1000
        Draws kept with posterior="mcmc", over all chains (a multiple of
        ``n_chains``), after a warm-up of 200 iterations per chain.
    n_chains : int, default 2
        Chains of posterior="mcmc", run in parallel on the cores.
    diagonal_variance : {"laplace", "mean-field"}, default "laplace"
        The variances of covariance="diagonal" (``model_.params["beta_var"]``).
        "mean-field": the variational fit's own, 1 / A_jj of each class's
        Polya-Gamma precision; they leave out how each coefficient trades
        off against the others and are too small (bench/wide/RESULTS.md:
        90% intervals of the differences of two classes' coefficients
        covered 78-96% of the true ones on problems drawn from the prior,
        those of a fit with a reference class 66-87%). "laplace": the
        diagonal of the joint Laplace covariance, the inverse Hessian of the
        negative log posterior at the fit's means over every class at once
        (for ``partial_fit``, with the stored posterior as the prior), of the
        classes' coefficients less their mean over the classes (a common
        move of every class changes no probability and only the prior holds
        it), times K / (K - 1) so that independent draws of two classes
        give their difference its variance; estimated from
        ``variance_probes`` random probe vectors, each a conjugate-gradient
        solve whose Hessian products cost O(nnz K) and are never formed, the
        probes' signs from random_state. Measured: those intervals cover
        90-96% (the reference class's fits 87-90%); on the package corpus
        (44,781 rows, 41,773 features, K 25) 10 probes took 9-12 s beside
        the fit's 48-100 s (a shared, busy machine), and its held-out Monte Carlo log-loss (100 draws) was
        1.032 against the mean-field's 1.016 (0.965 at the mean). Same
        means, same O(K d) record; predictions at the mean (mc_samples 1)
        do not read the variances.
    variance_probes : int, default 10
        Probe vectors of diagonal_variance="laplace". The estimates' error
        falls as 1 / sqrt(variance_probes) and their cost grows in
        proportion: the sds 0.86-1.17 of the exact ones (10th-90th
        percentiles) at 10 probes, 0.91-1.08 at 40, and 90% coverage the
        same within 1.3 points (bench/wide/RESULTS.md). A ``partial_fit``
        whose batch has at most 1/32 of the rows behind the stored
        posterior (and forgetting 1) takes no probes: each variance is the
        stored precision plus the batch's curvature, inverted, coordinate
        by coordinate (the probes' control variate), whose error falls
        with the batch's share of the curvature (on a 160,000-row posterior,
        1,000 rows: a mean 0.2% below 200 probes' estimate).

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
        Sweeps run by the last ``fit`` or ``partial_fit`` (for a
        ``partial_fit`` of a few rows without new labels, the Newton steps
        that reached the same fixed point).
    converged_ : bool
        Whether that run reached ``tol`` within ``max_iter`` sweeps.
    w_scale_, b_scale_ : float
        The prior scales of the fit: the parameters, or the values chosen
        when they are "auto".
    w_scale_grid_, w_scale_cv_log_loss_ : ndarray (n_grid,)
        Only when w_scale is "auto": the grid of scales (with the scales
        beyond it that the walk reached) and the mean held-out log-loss of
        each (NaN where the walk did not go).
    b_scale_grid_, b_scale_cv_log_loss_ : ndarray (n_grid,)
        Likewise for b_scale.
    carried_state_ : engine.carried.Carried
        What ``partial_fit`` continues from besides ``model_``'s means,
        instead of the rows seen (see Streaming below).
    posterior_draws_ : ndarray (n_draws, n_classes - 1, n_features + 1)
        Only with posterior="mcmc": the draws, in ``model_``'s class order
        (row j is class ``model_.params["non_ref_classes"][j]``), bias last,
        in the working precision; chain c's draws are rows c * n_draws /
        n_chains onwards. ``model_`` then holds their means and per-class
        covariances (the Laplace covariances of the fit the chains started
        from for a class whose draws are fewer than its coefficients), so
        that the model functions, ``coef_`` and ``to_onnx`` see the
        posterior's mean.
    rhat_, ess_ : float
        Only with posterior="mcmc": the largest rank-normalised split R-hat
        and the smallest bulk effective sample size over the coefficients
        (NaN with fewer than 4 draws per chain); the fit warns
        (ConvergenceWarning) when R-hat is above 1.01 or ESS below 100.

    The fitted state is the parameters, ``classes_``, ``n_features_in_``,
    ``feature_names_in_`` (when set), ``n_iter_``, ``converged_``, the
    scales and their grids and curves, ``model_`` and ``carried_state_``:
    ``partial_fit`` continues from ``model_``'s means and prior settings and
    from ``carried_state_``, and ``coef_`` and ``intercept_`` are read from
    ``model_``.

    Streaming
    ---------
    ``partial_fit`` keeps no rows. A stream carries, besides the means, the
    classes' coupled precision Pi of the means (the prior plus each batch's
    Jacobian of the variational equations at the means after it), the
    Laplace Hessian H, each class's Polya-Gamma precision A_i and per
    class the weighted count, sum of x and sum of x x^T of its rows
    (``carried_state_``; on digits, 10 classes and 64 features, 6 MB of
    float64 beside the record's 0.3 MB). A batch is folded in by solving the
    variational fixed point over its rows with the rows seen replaced by
    the first-order model of their part, [Pi (M' - M)]_i = the batch's
    part; then Pi, H, A and the moments gain the batch's. The first batch's
    rows (or the fit's) keep the v terms of their own, wider covariances in
    that model, where a fit on all rows has smaller ones: the stream keeps
    that start's v part (one array of the means' shape) and scales it as
    N_1 / N, N_1 the start's weighted count of rows and N that of the rows
    seen. The Laplace covariances are the diagonal blocks of H^{-1}, which
    the stream keeps where H is kept whole (2.7 MB more on digits; a fit keeps the one of its
    Laplace covariances): a batch of r rows adds a term of rank
    r (n_classes - 1) to H, and while that rank is at most a
    quarter of (n_classes - 1) (n_features + 1), H^{-1} follows it by
    Woodbury's identity; a larger batch, forgetting, a class added, or
    updates whose ranks add up to that size have it computed whole. One
    batch is the batch fit exactly, and a stream ends near one fit on all its rows
    (digits in 10 chunks, the reference stated: means a median 0.04-0.08
    batch sds from the batch fit's, sds 0.96-0.99 of its; the measurements
    and what falls short are in bench/online/TARGETS.md). Above
    (n_classes - 1) (n_features + 1) = 2048 coordinates Pi and H are kept as
    per-class blocks, as the Laplace covariances are there. A class first
    seen in a later batch is added as a class row and learnt with the
    evidence of the rows seen before it, through their moments, so that it
    does not take over; a class given in ``classes=`` is not fitted until
    its first rows come (until then the record gives it its Gaussian learnt
    from the rows seen alone, all against it).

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
        reference_class=None,
        posterior="gaussian",
        n_draws=1000,
        n_chains=2,
        diagonal_variance="laplace",
        variance_probes=10,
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
        self.reference_class = reference_class
        self.posterior = posterior
        self.n_draws = n_draws
        self.n_chains = n_chains
        self.diagonal_variance = diagonal_variance
        self.variance_probes = variance_probes

    # ------------------------------------------------------------------
    # Fitting
    # ------------------------------------------------------------------

    def fit(self, X, y, sample_weight=None):
        """Fit the posterior to convergence on (X, y), from the prior. X, y
        and sample_weight may be Dask arrays cut alike by rows: the same fit,
        each sweep's class steps run as rounds over the partitions. It ends
        with the carried state of its rows, from which ``partial_fit``
        continues."""
        with one_fit(self) as work:
            settings = checked(work)
            refuse_reinterpreted(X, "X")
            is_diagonal = settings.covariance == "diagonal"
            if _on_dask(X, y, sample_weight):
                _refuse_diagonal_on_dask(is_diagonal)
                _refuse_mcmc(work, "rows on Dask")
                _fit_on_dask(work, settings, True, None, X, y, sample_weight)
                return self
            if not is_diagonal:
                _require_memory(work, X, 2, settings, sample_weight)  # the rows' copies, at least
            else:
                _require_rows_memory(X, settings.dtype, f"{settings.name} fitting X")
            X, y = validate_data(
                work, X, y, dtype=settings.dtype, reset=True, accept_sparse=_sparse(work, X)
            )
            check_classification_targets(y)
            classes, y0 = np.unique(y, return_inverse=True)
            work.classes_ = require_two(classes, settings.name)
            if not is_diagonal:  # a diagonal fit counts its own (sparse rows, O(K d) state)
                _require_memory(work, X, classes.shape[0], settings, sample_weight)
            weights = _sample_weights(sample_weight, X, settings.dtype)
            work._fit_from_prior(X, y0.astype(np.int64), weights, settings, declared=False)
        return self

    def partial_fit(self, X, y, classes=None, sample_weight=None):
        """Fold a batch of rows into the stream: every row counts once, and
        a stream ends near one fit on all its rows (see Streaming in the
        class's docstring).

        The first call (on an estimator not fitted) is a fit from the prior
        on its rows. ``classes``, every label the stream can hold, may be
        given on it: a later label outside them is then refused
        (scikit-learn's convention). Without it the classes are the first
        batch's labels (at least two), and a later batch's new label adds a
        class: ``classes_`` grows where the label sorts (the indices of the
        classes after it shift, and ``model_``'s class indices with them),
        and the class is learnt with the evidence of the rows seen before.
        After ``fit``, new labels are added likewise. The reference class is
        ``reference_class``, or the first batch's most frequent. X, y and
        sample_weight may be Dask arrays cut alike by rows.
        """
        with one_fit(self) as work:
            settings = checked(work)
            _refuse_mcmc(work, "partial_fit")
            first = "model_" not in vars(work)
            declared = declared_classes(classes)
            refuse_reinterpreted(X, "X")
            # the kind of the stored posterior decides an update's
            if first:
                is_diagonal = settings.covariance == "diagonal"
            else:
                is_diagonal = diagonal.is_diagonal(work.model_.params)
            if _on_dask(X, y, sample_weight):
                _refuse_diagonal_on_dask(is_diagonal)
                _fit_on_dask(work, settings, first, declared, X, y, sample_weight)
                return self
            # the classes known so far, at least; again once a batch adds some
            known = work.classes_ if not first else declared
            known = 2 if known is None else known.shape[0]
            if not is_diagonal:  # a diagonal fit counts its own (sparse rows, O(K d) state)
                _require_memory(work, X, known, settings, sample_weight)
            else:
                _require_rows_memory(X, settings.dtype, f"{settings.name} fitting X")
            y0 = None if first or declared is not None else _known_labels(work, X, y, settings.dtype)
            if y0 is None:
                X, y = validate_data(
                    work, X, y, dtype=settings.dtype, reset=first, accept_sparse=_sparse(work, X)
                )
                check_classification_targets(y)
            weights = _sample_weights(sample_weight, X, settings.dtype)
            if first:
                work.classes_ = first_classes(work, declared, y)
                if work.classes_.shape[0] > known and not is_diagonal:
                    _require_memory(work, X, work.classes_.shape[0], settings, sample_weight)
                y0 = class_indices(y, work.classes_)
                work._fit_from_prior(X, y0, weights, settings, declared=declared is not None)
            elif is_diagonal:  # a diagonal stream keeps the classes of its first call
                y0 = class_indices(y, grown_classes(work.classes_, y, declared, True)[0])
                fitted = diagonal.update_rows(work.model_, X, y0, weights, settings)
                state.install(work, fitted, settings)
            else:
                carried = vars(work).get("carried_state_")
                all_classes, grown = work.classes_, None
                if y0 is None:  # else every label is among the classes so far
                    fixed = carried is None or carried.declared
                    all_classes, grown = grown_classes(work.classes_, y, declared, fixed)
                    if grown is not None:
                        _require_memory(work, X, all_classes.shape[0], settings, sample_weight)
                    y0 = class_indices(y, all_classes)
                rows = _rows(X, y0, weights, settings.dtype)
                fitted = fitting.update_rows(work.model_, rows, settings, carried, grown)
                work.classes_ = all_classes
                state.install(work, fitted, settings)
        return self

    def _fit_from_prior(self, X, y0, weights, settings, declared: bool) -> None:
        """The fit from the prior on class indices y0 of self.classes_ (a
        stream's start, its classes `declared` or its rows' own): the prior
        scales chosen when they are "auto", the fitted attributes set, and
        the fit checked for over-confidence when they were not (the
        held-out log-loss that chose the scale is the better judge of
        over-confidence, and it can prefer a scale the ELBO finds too weak,
        wine: 3.2)."""
        n_classes = self.classes_.shape[0]
        ref_class = reference_index(self.reference_class, self.classes_)
        draws = sampling(self)
        if settings.covariance == "diagonal":
            if draws is not None or self.reference_class is not None:
                raise ValueError(
                    "covariance='diagonal' fits every class its own row, without a reference "
                    "class, as a Gaussian posterior: posterior='mcmc' and reference_class "
                    "need one of the full covariances"
                )
            if is_auto(self.w_scale) or is_auto(self.b_scale):
                raise ValueError(
                    "covariance='diagonal' takes w_scale and b_scale as numbers: their choice "
                    "by cross-validation ('auto') is made for the full covariances"
                )
            settings = prior_scale.chosen_scales(self, X, y0, n_classes, weights, settings)
            state.install(self, diagonal.fit_rows(X, y0, weights, n_classes, settings), settings)
            return
        if is_scipy_sparse(X):  # (posterior="mcmc" refused sparse X in its checks: _sparse)
            if is_auto(self.w_scale) or is_auto(self.b_scale):
                raise ValueError(
                    "on sparse X the prior scales are numbers: their choice by "
                    "cross-validation ('auto') reads dense rows; pass w_scale and b_scale"
                )
        settings = prior_scale.chosen_scales(self, X, y0, n_classes, weights, settings)
        rows = _rows(X, y0, weights, settings.dtype)
        if draws is not None:
            sampled = fitting.sample_rows(rows, n_classes, settings, draws, ref_class)
            state.install_draws(self, sampled, settings)
            return
        fitted = fitting.fit_rows(
            rows, n_classes, settings, ref_class=ref_class, carry=True, declared=declared
        )
        state.install(self, fitted, settings)
        if not is_auto(self.w_scale):
            overconfidence.warn_if_overconfident(X, y0, weights, settings, fitted)

    # ------------------------------------------------------------------
    # Prediction
    # ------------------------------------------------------------------

    def __sklearn_is_fitted__(self) -> bool:
        return "model_" in vars(self)

    def _checked_X(self, X, model) -> np.ndarray:
        """X checked against the fit: a scipy.sparse matrix (CSR or CSC) or
        dense rows."""
        dtype = np.asarray(model.params["beta_mean"]).dtype.type
        if _ready_rows(self, X, dtype):  # (an array of floats: nothing to refuse)
            return X
        refuse_reinterpreted(X, "X")
        if diagonal.is_diagonal(model.params):
            _require_rows_memory(X, dtype, f"{type(self).__name__} predicting X")
        return validate_data(self, X, dtype=dtype, reset=False, accept_sparse=SPARSE_FORMATS)

    def predict_proba(self, X):
        """(n, n_classes) class probabilities. Gaussian posterior: at the
        posterior mean when ``mc_samples`` is 1, else averaged over that many
        weight draws. posterior="mcmc": averaged over the stored draws, all
        of them, or ``mc_samples`` of them evenly spaced when that is > 1."""
        return self._probabilities(state.fitted_posterior(self), X, "it has no probabilities")

    def _probabilities(self, fitted: state.FittedPosterior, X, what: str) -> np.ndarray:
        """predict_proba with the posterior of one fit, a row with NaN
        probabilities refused (ending "so `what`")."""
        model, _, draws = fitted
        X = self._checked_X(X, model)
        mc_samples = integer(self.mc_samples, "mc_samples", 1)
        if diagonal.is_diagonal(model.params):
            probs = diagonal.probabilities(model.params, X, mc_samples)
            prediction.refuse_nan_row(prediction.first_nan_row(probs), what)
            return probs
        if is_scipy_sparse(X):
            from ..engine import sparse  # scipy: X is a scipy.sparse matrix already

            return sparse.record_probabilities(model.params, X, mc_samples, what, draws)
        if draws is not None:
            return prediction.draw_probabilities(model.params, draws, X, mc_samples, what)
        return prediction.record_probabilities(model.params, X, mc_samples, what)

    def predict_log_proba(self, X):
        """The logarithm of predict_proba."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))

    def predict(self, X):
        """The most likely class of each row."""
        fitted = state.fitted_posterior(self)
        probs = self._probabilities(fitted, X, "it has no most likely label")
        return fitted.classes[np.argmax(probs, axis=1)]

    def decision_function(self, X):
        """Logits of the probabilities ``predict`` takes its argmax of, (n,
        n_classes) with the reference class's column 0: the posterior-mean
        logits when ``mc_samples`` is 1 under the Gaussian posterior, else
        the logarithms of predict_proba's probabilities less the reference
        class's (so that the largest is always the predicted class; a
        diagonal posterior, without one: the logarithms). For two classes,
        (n,): the logit of classes_[1] minus that of classes_[0]."""
        fitted = state.fitted_posterior(self)
        model = fitted.model
        if fitted.draws is None and integer(self.mc_samples, "mc_samples", 1) == 1:
            X = self._checked_X(X, model)
            if diagonal.is_diagonal(model.params):
                logits = diagonal.logits(model.params, X)
            elif is_scipy_sparse(X):
                from ..engine import sparse  # scipy: X is a scipy.sparse matrix already

                logits = sparse.record_logits(model.params, X)
            else:
                logits = prediction.record_logits(model.params, X)
        else:
            probs = self._probabilities(fitted, X, "it has no probabilities")
            logits = prediction.draw_logits(probs, int(model.params["ref_class"]))
        if logits.shape[1] == 2:
            return logits[:, 1] - logits[:, 0]
        return logits

    def sample(self, X, n_draws=1, random_state=None):
        """(n_draws, n) labels drawn from the posterior predictive: for each
        draw, weights from the posterior (posterior="mcmc": one of the stored
        draws, picked at random), then a label per row from their class
        probabilities (Thompson sampling)."""
        model, classes, draws = state.fitted_posterior(self)
        X = self._checked_X(X, model)
        n_draws = integer(n_draws, "n_draws", 1)
        if diagonal.is_diagonal(model.params):
            labels = diagonal.label_draws(model.params, X, n_draws, seed(random_state))
            unlabelled = np.flatnonzero((labels < 0).any(axis=0))
            prediction.refuse_nan_row(
                int(unlabelled[0]) if unlabelled.size else -1, "no label can be drawn for it"
            )
        elif draws is not None:
            labels = prediction.draw_labels(model.params, draws, X, n_draws, seed(random_state))
        else:
            labels = prediction.record_label_draws(model.params, X, n_draws, seed(random_state))
        return classes[labels]

    @property
    def coef_(self):
        return _class_rows(state.fitted_state(self)[0].params)[0]

    @property
    def intercept_(self):
        return _class_rows(state.fitted_state(self)[0].params)[1]

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        # sparse X: not for the sampler, nor for scales chosen by cross-validation
        tags.input_tags.sparse = self.posterior != "mcmc" and not (
            is_auto(self.w_scale) or is_auto(self.b_scale)
        )
        return tags


# ---------------------------------------------------------------------------
# The scikit-learn side of the rows
# ---------------------------------------------------------------------------


def _ready_rows(estimator, X, dtype) -> bool:
    """Whether X is already what validate_data(reset=False) returns for it,
    with neither an error nor a warning: a C-contiguous NumPy array (not a
    subclass) of `dtype`, of at least one row and the fitted feature count,
    finite, and the estimator fitted without feature names (an array has
    none to compare); or such a CSR matrix (_ready_sparse_rows). Such X
    skips scikit-learn's checks, most of a one-row call's time; anything
    else takes them."""
    state = vars(estimator)
    if type(X) is not np.ndarray:
        return is_scipy_sparse(X) and _ready_sparse_rows(state, X, dtype)
    return (
        X.dtype == dtype
        and X.ndim == 2
        and X.flags.c_contiguous
        and X.shape[0] > 0
        and X.shape[1] == state.get("n_features_in_")
        and "feature_names_in_" not in state
        and bool(np.isfinite(X).all())
    )


def _ready_sparse_rows(state: dict, X, dtype) -> bool:
    """_ready_rows for scipy.sparse X: a CSR matrix or array of `dtype`, its
    indices int32 or int64, of at least one row and the fitted feature
    count, its stored values finite (what validate_data would check of it
    and return as it is)."""
    return (
        getattr(X, "format", None) == "csr"
        and X.dtype == dtype
        and X.ndim == 2
        and X.indices.dtype in (np.int32, np.int64)
        and X.indptr.dtype == X.indices.dtype
        and X.shape[0] > 0
        and X.shape[1] == state.get("n_features_in_")
        and "feature_names_in_" not in state
        and bool(np.isfinite(X.data).all())
    )


def _known_labels(estimator, X, y, dtype) -> np.ndarray | None:
    """The class indices of y when X is ready rows (_ready_rows) and y a 1-d
    NumPy array of integers or text, one label per row, every label among
    the classes so far: what validate_data and check_classification_targets
    would pass unchanged (such labels are of a classification, and finite),
    so that a small batch of a stream skips them. None otherwise: the
    caller checks X and y as scikit-learn does."""
    classes = vars(estimator).get("classes_")
    if not (
        classes is not None
        and type(y) is np.ndarray
        and y.ndim == 1
        and y.dtype.kind in "iuU"
        and classes.dtype.kind == y.dtype.kind
        and _ready_rows(estimator, X, dtype)
        and y.shape[0] == X.shape[0]
    ):
        return None
    index = classes.searchsorted(y)
    if index.max() >= classes.shape[0] or not (classes[index] == y).all():
        return None  # a new label: added or refused with the full checks
    return index.astype(np.int64, copy=False)


def _require_memory(work, X, n_classes: int, settings, sample_weight) -> None:
    """MemoryError before a fit or partial_fit on X allocates anything
    more, when it cannot fit: X's copy in the working precision (none when X
    already is a C-contiguous array of it; a broadcast or strided view
    counts at the size of its copy, a DataFrame also at its float64 copy),
    the labels' (their classes, indices and int64 copy), the weights', the
    cross-validation folds' when a scale is "auto", and the fit's
    (fitting.fit_bytes). X of no 2-d shape (a sequence) is converted first:
    its elements already take more memory than the array."""
    shape = getattr(X, "shape", None)
    if shape is None or len(shape) != 2:
        return
    n, d = int(shape[0]), int(shape[1])
    what = f"{settings.name} fitting {n} rows of {d} features"
    if is_scipy_sparse(X):
        _require_sparse_memory(X, n, d, n_classes, settings, sample_weight, what)
        return
    item = np.dtype(settings.dtype).itemsize
    copies = 0
    if not (isinstance(X, np.ndarray) and is_native(X, settings.dtype) and X.flags.c_contiguous):
        copies = item * n * d + (0 if isinstance(X, np.ndarray) else 8 * n * d)
    weights = sample_weight is not None
    folds = 0
    if is_auto(work.w_scale) or is_auto(work.b_scale):
        folds = (integer(work.cv_folds, "cv_folds", 2) + 3) * item * n * (d + 1)
    total = copies + 32 * n + (8 + item) * n * weights + folds
    total += fitting.fit_bytes(n, d, n_classes, settings, weights)
    _require_covariances(total, what, n_classes, d)


def _require_rows_memory(X, dtype: type, what: str) -> None:
    """MemoryError before a diagonal posterior's call on a dense array X
    copies it, when it cannot fit: the checks' copy in the working precision
    (none when X already is a C-contiguous array of it; a broadcast view
    counts at the size of its copy) and its conversion to CSR rows
    (diagonal.csr_bytes)."""
    if not isinstance(X, np.ndarray) or X.ndim != 2:
        return
    copy = 0
    if not (is_native(X, dtype) and X.flags.c_contiguous):
        copy = np.dtype(dtype).itemsize * math.prod(X.shape)
    memory.require_memory(copy + diagonal.csr_bytes(X, dtype, converted=False), what)


def _require_sparse_memory(X, n, d, n_classes, settings, sample_weight, what) -> None:
    """_require_memory for scipy.sparse X: its copy as CSR in the working
    precision (scikit-learn's checks and the row source's, int64 indices at
    most), the labels' and weights' copies, and the fit's
    (sparse.full_fit_bytes)."""
    from ..engine import sparse  # scipy: X is a scipy.sparse matrix already

    nnz = int(X.nnz)
    item = np.dtype(settings.dtype).itemsize
    weights = sample_weight is not None
    total = 2 * ((item + 8) * nnz + 8 * (n + 1)) + 32 * n + (8 + item) * n * weights
    total += sparse.full_fit_bytes(n, d, nnz, n_classes, settings, weights)
    _require_covariances(total, what, n_classes, d)


def _require_covariances(total: int, what: str, n_classes: int, d: int) -> None:
    """memory.require_memory of a fit of full covariances, whose MemoryError
    says what grows with the features and points to the diagonal posterior."""
    try:
        memory.require_memory(total, what)
    except MemoryError as error:
        raise MemoryError(
            f"{error}. A full covariance per class holds (n_features + 1)^2 numbers, "
            f"{max(n_classes - 1, 1)} x {d + 1}^2 here, several times over in a fit; for "
            "many features use covariance='diagonal', whose posterior holds "
            "2 n_classes (n_features + 1) numbers and reads sparse X as it is"
        ) from None


# The sparse layouts read as they are; any other is converted to the first.
SPARSE_FORMATS = ("csr", "csc")


def _sparse(estimator, X) -> tuple[str, ...]:
    """validate_data's accept_sparse for a fit: the sparse layouts, but
    TypeError for sparse X under posterior="mcmc", whose sampler reads dense
    rows."""
    if is_scipy_sparse(X) and sampling(estimator) is not None:
        raise TypeError(
            "posterior='mcmc' samples from dense rows: pass X.toarray() when n_features is "
            "small, or use posterior='gaussian' on sparse X"
        )
    return SPARSE_FORMATS


def _rows(X, y0: np.ndarray, weights: np.ndarray | None, dtype: type):
    """The row source of a fit of full covariances: sparse X's CSR rows
    (engine.sparse.SparseRows), or dense rows in memory."""
    if is_scipy_sparse(X):
        from ..engine import sparse  # scipy: X is a scipy.sparse matrix already

        return sparse.SparseRows(X, y0, weights, dtype)
    return Rows(X, y0, weights, dtype)


def _class_rows(params) -> tuple[np.ndarray, np.ndarray]:
    if diagonal.is_diagonal(params):
        return diagonal.class_rows(params)
    return prediction.record_class_rows(params)


def _refuse_diagonal_on_dask(is_diagonal: bool) -> None:
    if is_diagonal:
        raise ValueError(
            "covariance='diagonal' fits rows in memory (a NumPy array or a scipy.sparse "
            "matrix); rows on Dask are fitted with covariance='laplace' or 'vi'"
        )


def _on_dask(*values) -> bool:
    """Whether any of the values is a Dask array (known without importing Dask)."""
    return any(type(v).__module__.partition(".")[0] == "dask" for v in values)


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
    message = unheld_weights(weights.max(), working.max(), dtype)
    if message is not None:
        raise ValueError(message)
    return working


def _refuse_mcmc(estimator, what: str) -> None:
    """ValueError when posterior="mcmc" meets a path that cannot draw: an
    update (the stored draws cannot serve as the prior of one; refit on
    every row) or rows on Dask (the sampler needs the rows in memory)."""
    if sampling(estimator) is None:
        return
    if what == "partial_fit":
        raise ValueError(
            "partial_fit cannot update posterior='mcmc': draws from one posterior cannot be "
            "the prior of an update; fit on every row, or use posterior='gaussian'"
        )
    raise ValueError(
        f"posterior='mcmc' needs the rows in memory, not {what}: compute the arrays first, "
        "or use posterior='gaussian'"
    )


def _fit_on_dask(work, settings, first: bool, declared, X, y, sample_weight) -> None:
    """A fit from the prior (`first`) or a fold-in into work's stream on
    Dask arrays, its classes `declared` (partial_fit's classes=, or None):
    the plan of the fit handed to distributed.estimation, its result
    installed."""
    from ..distributed import estimation  # Dask: only for rows on Dask

    carried = None if first else vars(work).get("carried_state_")

    def classes_of(labels: np.ndarray) -> tuple:
        """(every class, (class_map, n_classes) or None) for the labels of y."""
        if first:
            classes = first_classes(work, declared, labels)
            if declared is not None:
                class_indices(labels, classes)  # refuses labels outside them
            return classes, None
        fixed = carried is None or carried.declared
        return grown_classes(work.classes_, labels, declared, fixed)

    plan = estimation.Plan(
        settings=settings,
        model=None if first else work.model_,
        carried=carried,
        classes_of=classes_of if declared is not None or not first else None,
        reference=lambda classes: reference_index(work.reference_class, classes),
        declared=declared is not None,
        n_features=None if first else work.n_features_in_,
        auto_scales=tuple(name for name in ("w_scale", "b_scale") if is_auto(getattr(work, name))),
        class_indices=class_indices,
        require_two=require_two,
    )
    result = estimation.fit_plan(plan, X, y, sample_weight)
    if first:
        state.install_shape(work, result.n_features, settings)
    work.classes_ = result.classes
    state.install(work, result.fitted, settings)
