"""Wrote model_0.1.0_float64.veltor and model_0.1.0_float32.veltor (format
version 1) with veltor_pysdk 0.1.0, and beside each the X it is predicted on
and the probabilities it gave (posterior mean, and 25 draws from seed 11).
The tests check that later versions load these files and predict the same:
never run this again to replace them.

    .venv/bin/python tests/data/write_model_files.py
"""

import os

import numpy as np

from veltor_pysdk import config
from veltor_pysdk.models.veltor_softmax import save
from veltor_pysdk.models.veltor_softmax.inference import veltor_softmax_predict_proba
from veltor_pysdk.models.veltor_softmax.learning import veltor_softmax_fit, veltor_softmax_update

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(2024)
X = rng.normal(size=(40, 3))
y = 1 + (X[:, 0] > -0.8) + (X[:, 1] > 1.0)  # labels 1..3 (label_base 1), mostly 2

config.update("jax_enable_x64", True)
for precision, x64 in (("float64", True), ("float32", False)):
    config.update("jax_enable_x64", x64)
    model = veltor_softmax_fit(X, y, 3, 1, 0.0, 1.0, 0.0, 2.0, 5, 0.9, 6)
    # the reference class is class 1; an update adds class 3 (label 4)
    model = veltor_softmax_update(model, X[:10], np.where(X[:10, 2] > 0, 4, y[:10]))
    assert model.params["beta_mean"].dtype == precision and model.params["ref_class"] == 1
    save(model, os.path.join(HERE, f"model_0.1.0_{precision}.veltor"))
    config.update("jax_enable_x64", True)
    X_test = rng.normal(size=(8, 3))
    np.savez(
        os.path.join(HERE, f"model_0.1.0_{precision}_expected.npz"),
        keys=np.array(list(model.params)),
        X=X_test,
        probabilities_S1=veltor_softmax_predict_proba(model, X_test, 1, 11),
        probabilities_S25=veltor_softmax_predict_proba(model, X_test, 25, 11),
    )
