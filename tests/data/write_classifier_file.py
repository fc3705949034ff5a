"""Wrote classifier_0.1.0.veltor (format version 1) with veltor_pysdk 0.1.0:
a VeltorSoftmaxClassifier fitted on a DataFrame with string labels, and
beside it the rows it is predicted on and its probabilities and labels. The
tests check that later versions load it and predict the same: never run
this again to replace it.

    .venv/bin/python tests/data/write_classifier_file.py
"""

import os

import numpy as np
import pandas as pd

from veltor_pysdk.models.veltor_softmax import save
from veltor_pysdk.models.veltor_softmax.estimator import VeltorSoftmaxClassifier

HERE = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(2025)
X = pd.DataFrame(rng.normal(size=(60, 3)), columns=["length", "width", "depth"])
y = np.array(["oak", "elm", "ash"])[(X["length"] > -0.5).to_numpy().astype(int) + (X["width"] > 0.7).to_numpy()]
clf = VeltorSoftmaxClassifier(w_scale=2.0, random_state=7, mc_samples=20).fit(X, y)
save(clf, os.path.join(HERE, "classifier_0.1.0.veltor"))
X_test = pd.DataFrame(rng.normal(size=(8, 3)), columns=X.columns)
np.savez(
    os.path.join(HERE, "classifier_0.1.0_expected.npz"),
    X=X_test.to_numpy(),
    probabilities=clf.predict_proba(X_test),
    labels=clf.predict(X_test),
    classes=clf.classes_,
)
