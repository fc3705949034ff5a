"""Fitting, updating and predicting on Dask arrays, on a dask.distributed
cluster or Dask's default scheduler: the model functions of ``learning`` and
``inference`` on rows held by Dask (``functions``), over one row source
(``rows``) whose class steps are map-reduce rounds (``rounds``); the
estimator's fits on Dask are in ``estimation``.

X (n, d) and y (n,) are Dask arrays cut into partitions by rows only, X and
y alike. A fit or an update returns an ordinary ``VeltorModel``; a
prediction returns a Dask array computed block by block. The working
precision is decided on the client (``veltor_pysdk.config``) and passed to
the workers, whose own setting is not read.
"""

from .functions import veltor_softmax_fit, veltor_softmax_predict_proba, veltor_softmax_update

__all__ = ["veltor_softmax_fit", "veltor_softmax_update", "veltor_softmax_predict_proba"]
