"""The package and the NumPy reference behind one face, so that a worked
example is written once and checked on both (tables over implementations).

Each method takes the working precision `dtype`; the package's follows the
64-bit switch, which the `dtype` fixture sets to match."""

import numpy as np
import numpy_reference as ref
import pytest

from veltor_pysdk.models.veltor_softmax import _core, inference, learning
from veltor_pysdk.veltor_io import VeltorModel


def key_normals(seed, shape, dtype):
    """The standard normal draws the package makes from `seed` for `shape`."""
    key = inference._random_key(seed)
    return _core.standard_normal(key, int(np.prod(shape))).reshape(shape).astype(dtype)


class NumpyReference:
    name = "numpy reference"

    def fit(self, dtype, *args):
        return ref.fit(*args, dtype)

    def fit_start(self, dtype, X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale):
        """(beta_mean, beta_cov_chol) before the first sweep."""
        record = ref.fit(
            X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale, 0, 1.0, 0, dtype
        )
        return record["beta_mean"], record["beta_cov_chol"]

    def update(self, dtype, record, X, y):
        return ref.update(record, X, y, dtype)

    def update_start(self, dtype, record, X, y):
        prep = ref.update_prepare(record, X, y, dtype)
        return prep["beta_mean"], prep["beta_cov_chol"]

    def binary_update(self, dtype, *args):
        return ref.pg_binary_update(*[np.asarray(a, dtype=dtype) for a in args])

    def expected_omega(self, dtype, c):
        return ref.pg_expected_omega(np.asarray(c, dtype=dtype))

    def build_logits(self, dtype, X_aug, beta_mean, non_ref, ref_class, n_classes):
        return ref.build_logits(
            X_aug.astype(dtype), beta_mean.astype(dtype), np.asarray(non_ref), ref_class, n_classes
        )

    def predict_proba(self, dtype, record, X, S, seed):
        eps = None if S == 1 else key_normals(seed, (S, *np.shape(record["beta_mean"])), dtype)
        return ref.predict_proba(record, X, eps, dtype)


class Package:
    name = "package"

    def fit(self, dtype, *args):
        return learning.veltor_softmax_fit(*args).params

    def fit_start(self, dtype, X, y, n_classes, label_base, w_loc, w_scale, b_loc, b_scale):
        y0 = np.asarray(y) - label_base
        ref_class = int(np.argmax(np.bincount(y0, minlength=n_classes)))
        non_ref = np.delete(np.arange(n_classes), ref_class)
        return _core.softmax_fit(
            np.asarray(X, dtype=dtype), y0, non_ref, w_loc, w_scale, b_loc, b_scale, 1.0, 0
        )

    def update(self, dtype, record, X, y):
        return learning.veltor_softmax_update(
            VeltorModel(model_type="veltor_softmax", params=record), X, y
        ).params

    def update_start(self, dtype, record, X, y):
        grown = ref.update_prepare(record, X, y, dtype)  # the class list after growth
        return _core.softmax_update(
            np.asarray(X, dtype=dtype),
            grown["y0"],
            grown["non_ref"],
            np.asarray(record["beta_mean"], dtype=dtype),
            np.asarray(record["beta_cov_chol"], dtype=dtype),
            *(float(record[k]) for k in ("w_loc", "w_scale", "b_loc", "b_scale")),
            1.0,
            0,
        )

    def binary_update(self, dtype, *args):
        return learning._pg_binary_update(*[np.asarray(a, dtype=dtype) for a in args])

    def expected_omega(self, dtype, c):
        return learning._pg_expected_omega(np.asarray(c, dtype=dtype))

    def build_logits(self, dtype, X_aug, beta_mean, non_ref, ref_class, n_classes):
        return learning._build_logits(
            X_aug.astype(dtype), beta_mean.astype(dtype), np.asarray(non_ref), ref_class, n_classes
        )

    def predict_proba(self, dtype, record, X, S, seed):
        model = VeltorModel(model_type="veltor_softmax", params=record)
        return inference.veltor_softmax_predict_proba(model, X, S, seed)


@pytest.fixture(params=[NumpyReference(), Package()], ids=lambda impl: impl.name)
def impl(request):
    return request.param
