"""VeltorSoftmaxClassifier shared by several threads: a fit or partial_fit
replaces the fitted state all at once when it completes, so that predictions,
saves and exports made meanwhile see the previous fit whole (never one fit's
labels with another's posterior), and calls that fit one estimator run one
after the other, so that no partial_fit's rows are lost."""

import sys
import threading
import warnings

import numpy as np
import pytest
from learning_helpers import problem

from veltor_pysdk.models.veltor_softmax import load, save
from veltor_pysdk.models.veltor_softmax.engine import sweeper

pytest.importorskip("sklearn")

from sklearn.exceptions import NotFittedError  # noqa: E402

from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402

# Two label sets for the same rows: fits on them have different classes_ and
# different posteriors (the reference class and the classes' order differ).
X, Y = problem(400, 3, 3, seed=21)
LABELS_A = np.array([0, 1, 2])[Y]
LABELS_B = np.array([7, 5, 6])[Y]


def fitted(labels):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return VeltorSoftmaxClassifier().fit(X, labels)


def outputs(est):
    return {
        "predict": est.predict(X),
        "predict_proba": est.predict_proba(X),
        "decision_function": est.decision_function(X),
        "sample": est.sample(X, n_draws=3, random_state=1),
        "coef_": est.coef_,
        "classes_": est.classes_,
    }


def assert_same_outputs(got, expected):
    assert got.keys() == expected.keys()
    for name in expected:
        np.testing.assert_array_equal(got[name], expected[name], err_msg=name)


@pytest.fixture
def during_sweeps(monkeypatch):
    """during_sweeps(action): action() runs as the first fit's sweeps start,
    midway through the fit (from the fitting thread; the estimator's lock is
    reentrant, and prediction takes none)."""

    def install(action):
        solve = sweeper.Sweeper.solve
        calls = []

        def hooked(self, *args, **kwargs):
            calls.append(1)
            if len(calls) == 1:
                action()
            return solve(self, *args, **kwargs)

        monkeypatch.setattr(sweeper.Sweeper, "solve", hooked)
        return calls

    return install


def test_a_refit_in_progress_leaves_the_previous_fit_in_view(during_sweeps, tmp_path):
    """Midway through a refit on other labels, every prediction, a save and
    the fitted attributes are the previous fit's; afterwards the new fit's."""
    est = fitted(LABELS_A)
    before, after = outputs(est), outputs(fitted(LABELS_B))
    seen = {}

    def look():
        seen["outputs"] = outputs(est)
        save(est, tmp_path / "midway.veltor")

    during_sweeps(look)
    est.fit(X, LABELS_B)
    assert_same_outputs(seen["outputs"], before)
    assert_same_outputs(outputs(load(tmp_path / "midway.veltor")), before)
    assert_same_outputs(outputs(est), after)


def test_a_partial_fit_in_progress_leaves_the_previous_posterior_in_view(during_sweeps):
    def streamed(batches):
        est = VeltorSoftmaxClassifier()
        for rows in batches:
            est.partial_fit(X[rows], LABELS_B[rows], classes=[5, 6, 7])
        return est

    first, second = slice(0, 200), slice(200, 400)
    est = streamed([first])
    before, after = outputs(est), outputs(streamed([first, second]))
    seen = []
    during_sweeps(lambda: seen.append(outputs(est)))
    est.partial_fit(X[second], LABELS_B[second])
    assert len(seen) == 1
    assert_same_outputs(seen[0], before)
    assert_same_outputs(outputs(est), after)


@pytest.mark.parametrize("method", ["predict", "predict_proba", "decision_function", "sample"])
def test_an_estimator_is_not_fitted_until_its_first_fit_completes(during_sweeps, method):
    """Midway through the first partial_fit nothing is fitted yet: predicting
    raises NotFittedError (not an AttributeError of a missing attribute),
    and no fitted attribute is there."""
    est = VeltorSoftmaxClassifier()
    raised = []

    def look():
        with pytest.raises(NotFittedError):
            getattr(est, method)(X)
        raised.append([name for name in vars(est) if name.endswith("_")])

    during_sweeps(look)
    est.partial_fit(X, LABELS_A, classes=[0, 1, 2])
    assert raised == [[]]
    assert est.predict(X).shape == (X.shape[0],)


def test_set_params_during_a_fit_is_kept(during_sweeps):
    """A parameter set while a fit runs stays set: the fit installs its
    fitted attributes, not the parameters it started with."""
    est = VeltorSoftmaxClassifier(mc_samples=1)
    during_sweeps(lambda: est.set_params(mc_samples=40, random_state=3))
    est.fit(X, LABELS_A)
    assert est.get_params()["mc_samples"] == 40
    assert est.random_state == 3
    np.testing.assert_array_equal(est.classes_, [0, 1, 2])


def test_partial_fits_from_two_threads_count_both_batches(during_sweeps):
    """A partial_fit started while another runs on the same estimator waits
    for it and continues from its posterior: the two batches end as the same
    calls made one after the other (a batch folded into a posterior another
    call then replaced would be lost)."""
    first, a, b = slice(0, 100), slice(100, 250), slice(250, 400)
    est = VeltorSoftmaxClassifier().partial_fit(X[first], LABELS_A[first], classes=[0, 1, 2])
    reference = VeltorSoftmaxClassifier().partial_fit(X[first], LABELS_A[first], classes=[0, 1, 2])
    reference.partial_fit(X[a], LABELS_A[a]).partial_fit(X[b], LABELS_A[b])
    other = threading.Thread(target=lambda: est.partial_fit(X[b], LABELS_A[b]))
    # the other call starts midway through this one's sweeps, and gets time to run
    during_sweeps(lambda: (other.start(), other.join(timeout=0.5)))
    est.partial_fit(X[a], LABELS_A[a])
    other.join()
    assert int(est.model_.params["class_counts"].sum()) == 400
    for key in ("beta_mean", "beta_cov_chol", "class_counts"):
        np.testing.assert_array_equal(est.model_.params[key], reference.model_.params[key])


def test_predictions_from_other_threads_during_refits_are_of_one_fit():
    """Threads predicting while another refits the estimator, on one label
    set then the other, get the labels and probabilities of one of the two
    fits at every call."""
    expected = [outputs(fitted(labels)) for labels in (LABELS_A, LABELS_B)]
    est = fitted(LABELS_A)
    done = threading.Event()
    mixed, calls = [], []

    def predict():
        while not done.is_set():
            model_labels = est.predict(X[:40])
            calls.append(1)
            if not any(np.array_equal(model_labels, e["predict"][:40]) for e in expected):
                mixed.append(model_labels)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        threads = [threading.Thread(target=predict) for _ in range(2)]
        for thread in threads:
            thread.start()
        try:
            for k in range(10):
                est.fit(X, (LABELS_B, LABELS_A)[k % 2])
        finally:
            done.set()
            for thread in threads:
                thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert calls
    assert not mixed
