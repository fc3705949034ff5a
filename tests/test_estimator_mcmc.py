"""VeltorSoftmaxClassifier(posterior="mcmc"): draws from the exact posterior
started from the Gaussian fit, the predictions over the stored draws, the
diagnostics and their warning, the paths that refuse it, model files, ONNX,
reproducibility and Ctrl-C. The sampler itself is tested in test_sampler.py."""

import warnings

import numpy as np
import pytest
from interrupting import interrupted_call
from learning_helpers import problem
from scipy.special import softmax

sklearn = pytest.importorskip("sklearn")

from sklearn.exceptions import ConvergenceWarning  # noqa: E402

from veltor_pysdk.models.veltor_softmax import load, save, to_onnx  # noqa: E402
from veltor_pysdk.models.veltor_softmax.engine import sampler  # noqa: E402
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier  # noqa: E402
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba  # noqa: E402

LABELS = np.array(["c", "a", "b", "d"])


def data(n=120, d=3, K=4, seed=3):
    X, y = problem(n, d, K, seed=seed)
    return X, LABELS[:K][y]


def fitted(n_draws=200, n_chains=2, **params):
    X, y = data()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        params = {"posterior": "mcmc", "random_state": 4, **params}
        est = VeltorSoftmaxClassifier(n_draws=n_draws, n_chains=n_chains, **params).fit(X, y)
    return est, X, y


@pytest.fixture(scope="module")
def mcmc():
    return fitted()


def numpy_probabilities(draws, non_ref, ref_class, K, X):
    """The softmax of every draw's logits, averaged over the draws."""
    Xa = np.c_[X, np.ones(X.shape[0])]
    logits = np.zeros((draws.shape[0], X.shape[0], K))
    logits[:, :, non_ref] = np.einsum("rj,sij->sri", Xa, draws)
    logits[:, :, ref_class] = 0
    return softmax(logits, axis=2).mean(axis=0)


def layout(est):
    params = est.model_.params
    return params["non_ref_classes"], int(params["ref_class"]), int(params["n_classes"])


def test_draws_their_order_and_the_record_of_their_moments(mcmc):
    est, X, y = mcmc
    draws = est.posterior_draws_
    non_ref, ref_class, K = layout(est)
    assert draws.shape == (200, K - 1, X.shape[1] + 1) and draws.dtype == np.float64
    # the reference class is the most frequent; each row of draws belongs to
    # its class of non_ref_classes: its logits favour that class's rows
    labels = est.classes_
    assert labels[ref_class] == max(labels, key=lambda c: np.sum(y == c))
    mean = draws.mean(axis=0)
    Xa = np.c_[X, np.ones(X.shape[0])]
    for i, k in enumerate(non_ref):
        assert np.mean(Xa[y == labels[k]] @ mean[i]) > np.mean(Xa[y != labels[k]] @ mean[i])
    # the record: the draws' means and the factors of their covariances
    params = est.model_.params
    np.testing.assert_allclose(params["beta_mean"], mean, rtol=1e-13, atol=1e-15)
    for i in range(K - 1):
        cov = np.cov(draws[:, i], rowvar=False)
        L = params["beta_cov_chol"][i]
        np.testing.assert_allclose(L @ L.T, cov, rtol=1e-10, atol=1e-14)
    # coef_ and intercept_ are the draw means, the reference class's 0
    np.testing.assert_array_equal(est.coef_[non_ref], params["beta_mean"][:, :-1])
    np.testing.assert_array_equal(est.intercept_[non_ref], params["beta_mean"][:, -1])
    assert not est.coef_[ref_class].any() and est.intercept_[ref_class] == 0
    assert 0.99 < est.rhat_ < 1.1 and est.ess_ > 20


def test_the_draws_are_the_samplers_from_the_fits_start(mcmc):
    """The estimator's draws are sample_posterior's from the Gaussian fit with
    Laplace covariances, the estimator's prior and its seed."""
    est, X, y = mcmc
    start = VeltorSoftmaxClassifier(covariance="laplace").fit(X, y)
    params = start.model_.params
    non_ref, ref_class, K = layout(est)
    d_aug = X.shape[1] + 1
    prior_prec = np.diag(np.r_[np.ones(d_aug - 1), 1 / 25.0])
    run = sampler.sample_posterior(
        X, np.searchsorted(est.classes_, y), None, non_ref, ref_class, K,
        np.zeros((K - 1, d_aug)), np.tile(prior_prec, (K - 1, 1, 1)),
        params["beta_mean"], params["beta_cov_chol"], n_draws=200, n_chains=2, warmup=200,
        seed=4,
    )  # fmt: skip
    np.testing.assert_array_equal(run.draws, est.posterior_draws_)
    assert run.rhat == est.rhat_ and run.ess == est.ess_


@pytest.mark.parametrize("mc_samples", [1, 7, 200, 500])
def test_predict_proba_averages_the_softmax_over_the_draws(mcmc, mc_samples):
    est, X, _ = mcmc
    est = est.set_params(mc_samples=mc_samples)
    draws = est.posterior_draws_
    picked = draws if mc_samples in (1, 200, 500) else draws[np.round(np.linspace(0, 199, 7)).astype(int)]
    expected = numpy_probabilities(picked, *layout(est), X)
    np.testing.assert_allclose(est.predict_proba(X), expected, rtol=1e-12, atol=1e-15)
    # predict and decision_function follow from those probabilities
    np.testing.assert_array_equal(est.predict(X), est.classes_[expected.argmax(axis=1)])
    logits = est.decision_function(X)
    ref_class = layout(est)[1]
    np.testing.assert_allclose(
        logits, np.log(expected) - np.log(expected[:, [ref_class]]), rtol=1e-10, atol=1e-12
    )
    est.set_params(mc_samples=1)


def test_float32_keeps_its_draws_in_float32():
    est, X, _ = fitted(n_draws=40, dtype="float32")
    assert est.posterior_draws_.dtype == np.float32
    assert est.model_.params["beta_mean"].dtype == np.float32
    probs = est.predict_proba(X)
    assert probs.dtype == np.float32
    expected = numpy_probabilities(est.posterior_draws_.astype(np.float64), *layout(est), X)
    np.testing.assert_allclose(probs, expected, rtol=1e-5, atol=1e-6)


def test_sample_picks_stored_draws(mcmc):
    est, X, _ = mcmc
    labels = est.sample(X[:3], n_draws=4000, random_state=7)
    assert labels.shape == (4000, 3) and set(np.unique(labels)) <= set(est.classes_)
    np.testing.assert_array_equal(labels, est.sample(X[:3], n_draws=4000, random_state=7))
    assert not np.array_equal(labels, est.sample(X[:3], n_draws=4000, random_state=8))
    # the labels' shares are the draws' average softmax
    shares = np.stack([(labels == c).mean(axis=0) for c in est.classes_], axis=1)
    np.testing.assert_allclose(shares, est.predict_proba(X[:3]), atol=0.035)
    # a Thompson draw is one stored draw for every row: with two stored draws
    # that each make one class certain, every draw's rows share one label,
    # each of the two about half the time
    non_ref = layout(est)[0]
    two = np.zeros((2, *est.posterior_draws_.shape[1:]))
    two[0, 0, -1] = two[1, 1, -1] = 60.0
    crafted = VeltorSoftmaxClassifier()
    vars(crafted).update(vars(est), posterior_draws_=two)
    labels = crafted.sample(X, n_draws=2000, random_state=3)
    assert np.all(labels == labels[:, :1])
    first = np.mean(labels[:, 0] == est.classes_[non_ref[0]])
    assert np.all(np.isin(labels[:, 0], est.classes_[non_ref[:2]])) and abs(first - 0.5) < 0.05


def test_too_few_draws_warn():
    with pytest.warns(ConvergenceWarning, match=r"R-hat is .* effective sample size"):
        est = VeltorSoftmaxClassifier(posterior="mcmc", n_draws=8, random_state=0).fit(*data())
    assert est.ess_ < 100
    with pytest.warns(ConvergenceWarning, match=r"fewer than 4 draws per chain"):
        est = VeltorSoftmaxClassifier(posterior="mcmc", n_draws=4, random_state=0).fit(*data())
    assert np.isnan(est.rhat_) and np.isnan(est.ess_)
    with warnings.catch_warnings():
        warnings.simplefilter("error", ConvergenceWarning)
        VeltorSoftmaxClassifier(posterior="mcmc", n_draws=4000, random_state=0).fit(*data())


def test_refusals():
    X, y = data()
    est = VeltorSoftmaxClassifier(posterior="mcmc", n_draws=20, random_state=0)
    with pytest.raises(ValueError, match="partial_fit cannot update posterior='mcmc'"):
        est.partial_fit(X, y, classes=LABELS)
    assert not hasattr(est, "model_")
    da = pytest.importorskip("dask.array")
    with pytest.raises(ValueError, match="posterior='mcmc' needs the rows in memory, not rows on"):
        est.fit(da.from_array(X, chunks=60), da.from_array(y, chunks=60))
    for params, message in [
        (dict(posterior="nuts"), "posterior must be one of"),
        (dict(n_draws=0), "n_draws must be >= 1"),
        (dict(n_chains=2.0), "n_chains must be an integer"),
        (dict(n_draws=101), r"n_draws must be a multiple of n_chains \(2\)"),
    ]:
        with pytest.raises(ValueError, match=message):
            VeltorSoftmaxClassifier(**{"posterior": "mcmc", **params}).fit(X, y)


def test_a_gaussian_fit_after_draws_drops_them(mcmc):
    est, X, y = fitted(n_draws=20)
    est.set_params(posterior="gaussian").fit(X, y)
    assert not any(hasattr(est, name) for name in ("posterior_draws_", "rhat_", "ess_"))
    np.testing.assert_array_equal(
        est.predict_proba(X), VeltorSoftmaxClassifier(random_state=4).fit(X, y).predict_proba(X)
    )
    # a partial_fit with the Gaussian posterior continues from the draws' moments
    est, X, y = fitted(n_draws=20)
    est.set_params(posterior="gaussian").partial_fit(X[:30], y[:30])
    assert not hasattr(est, "posterior_draws_")


def test_same_draws_for_an_int_random_state():
    a, X, _ = fitted(n_draws=40)
    b = fitted(n_draws=40)[0]
    np.testing.assert_array_equal(a.posterior_draws_, b.posterior_draws_)
    c = fitted(n_draws=40, random_state=5)[0]
    assert not np.array_equal(a.posterior_draws_, c.posterior_draws_)


def test_model_file_round_trip(mcmc, tmp_path):
    est, X, _ = mcmc
    save(est, tmp_path / "mcmc.veltor")
    back = load(tmp_path / "mcmc.veltor")
    np.testing.assert_array_equal(back.posterior_draws_, est.posterior_draws_, strict=True)
    assert back.rhat_ == est.rhat_ and back.ess_ == est.ess_ and type(back.rhat_) is float
    for key, value in est.model_.params.items():
        np.testing.assert_array_equal(back.model_.params[key], value, strict=True)
    np.testing.assert_array_equal(back.predict_proba(X), est.predict_proba(X))
    np.testing.assert_array_equal(back.sample(X, 3, random_state=1), est.sample(X, 3, random_state=1))
    # NaN diagnostics (too few draws to judge) are kept too
    few = fitted(n_draws=2)[0]
    save(few, tmp_path / "few.veltor")
    assert np.isnan(load(tmp_path / "few.veltor").rhat_)


FORGED = {
    "draws of another shape": (lambda a: a.update(posterior_draws_=a["posterior_draws_"][:, :1]),
                               "posterior_draws_ has shape"),
    "draws of another precision": (
        lambda a: a.update(posterior_draws_=a["posterior_draws_"].astype(np.float32)),
        "posterior_draws_ is float32 but the model's means are float64"),
    "infinite draws": (lambda a: a.update(posterior_draws_=np.full_like(a["posterior_draws_"], np.inf)),
                       "posterior_draws_ holds values that are not finite"),
    "negative R-hat": (lambda a: a.update(rhat_=np.array(-1.0)), "rhat_ cannot be -1.0"),
    "ESS as an array": (lambda a: a.update(ess_=np.ones(2)), "ess_ must be a real number"),
    "ESS as text": (lambda a: a.update(ess_=np.array("many")), "ess_ must be a real number"),
    "draws alone": (lambda a: a.pop("ess_"), "posterior_draws_, rhat_ and ess_ come together"),
}  # fmt: skip


@pytest.mark.parametrize("case", FORGED)
def test_a_forged_file_is_refused(mcmc, tmp_path, case):
    """A file written without the estimator's checks (the format's own
    writer) whose draws or diagnostics no fit could have set."""
    from veltor_pysdk.models.veltor_softmax.estimator import state
    from veltor_pysdk.models.veltor_softmax.files import model_file

    model, params, attributes, arrays = state.saved(mcmc[0])
    arrays = dict(arrays)
    change, message = FORGED[case]
    change(arrays)
    path = tmp_path / "forged.veltor"
    section = {"params": params, "attributes": attributes, "arrays": arrays}
    model_file.save(str(path), "VeltorSoftmaxClassifier", dict(model.params), section)
    with pytest.raises(ValueError, match=message):
        load(path)


def test_onnx_exports_the_draw_mean_plug_in(mcmc, x64):
    onnxruntime = pytest.importorskip("onnxruntime")
    est, X, _ = mcmc
    proto = to_onnx(est, dtype=np.float64)
    assert "mean of its posterior draws" in proto.doc_string
    probs, labels = onnxruntime.InferenceSession(proto.SerializeToString()).run(None, {"X": X})
    plug_in = veltor_softmax_predict_proba(est.model_, X, 1, 0)
    np.testing.assert_allclose(probs, plug_in, rtol=1e-12, atol=1e-14)
    np.testing.assert_array_equal(labels, est.classes_[plug_in.argmax(axis=1)])
    gaussian = VeltorSoftmaxClassifier().fit(X, mcmc[2])
    assert "posterior draws" not in to_onnx(gaussian).doc_string


def test_progress_bar_without_tqdm(hide_tqdm, capsys):
    hide_tqdm()
    fitted(n_draws=20, verbose=1)
    lines = capsys.readouterr().err.splitlines()
    assert lines[-1] == "sampling: 210/210 iterations"


LONG_FIT = """
import numpy as np
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier
rng = np.random.default_rng(0)
X, y = rng.normal(size=(20000, 20)), rng.integers(0, 5, 20000)
est = VeltorSoftmaxClassifier(random_state=0).fit(X[:50], y[:50])
before = est.model_.params["beta_mean"].copy()
est.set_params(posterior="mcmc", n_draws=100000)
"""


def test_ctrl_c_leaves_the_estimator_as_it_was():
    words = interrupted_call(
        LONG_FIT,
        "est.fit(X, y)",
        'float(np.max(np.abs(est.model_.params["beta_mean"] - before))), '
        'hasattr(est, "posterior_draws_")',
    )
    assert words[0] == "interrupted", words
    assert float(words[1]) < 1.0 and words[2:] == ["0.0", "False"]
