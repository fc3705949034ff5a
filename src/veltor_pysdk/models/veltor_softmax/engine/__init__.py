"""What every fit and prediction path combines: the record's settings
(``hyperparameters``) and the record itself (``record``: one reader, one
checker), the prior (``prior``), row sources (``rows``; on Dask,
``distributed.rows``), the sweeper over rows in memory (``sweeper``), the
tolerance driver (``solver``), the Laplace covariances (``laplace``), fits
and updates to convergence (``fitting``), predictions (``prediction``), and
the arrays, seeds and memory every call checks (``arrays``, ``seeds``,
``memory``). ARCHITECTURE.md maps how the paths combine them."""
