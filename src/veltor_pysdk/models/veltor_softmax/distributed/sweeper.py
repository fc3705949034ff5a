"""The estimator's sweeper over rows held by Dask.

It has the in-memory sweeper's methods (``engine.sweeper.Sweeper``:
beta_mean, beta_cov, set_state, sweep), so the tolerance driver
(``engine.solver``) moves it as it moves that one. The state and one prior
per class row live on the client; each class step is a round over the
partitions (``rounds.class_sums``) with the sweeper's exact offsets near
certainty, then the class step with the class's own prior on the summed
statistics (``_core.class_step_with_prior``, the sweeper's step).

A stream's fold-in gives the sweeper its carried prior (``carried``, the
core's CarriedPrior32/64): each class step is then that prior's step on the
summed statistics (``carried.step``), the class's prior conditioned on the
other class rows' current means, as in memory.

What differs: the sweeper's Newton mean step is not taken (it needs the
rows' values of a pass twice in a row, which would double a round's
traffic); it only accelerates, the fixed point is the same, so the
accelerated solver reaches the same tolerance in more sweeps. Results equal
the in-memory sweeper's up to the rounding of sums added in another order.
"""

from __future__ import annotations

import numpy as np

from .. import _core


class DistributedSweeper:
    """Sweeps over the rows of a DaskRows: the state and one prior per class
    row live here, each class step is a round over the partitions."""

    def __init__(
        self,
        rows,
        non_ref: np.ndarray,
        prior_mean: np.ndarray,
        prior_prec: np.ndarray,
        beta_mean: np.ndarray,
        beta_cov: np.ndarray,
        alpha: float,
        carried=None,
    ) -> None:
        self._rows = rows
        self._dtype = rows.dtype
        self._non_ref = [int(c) for c in np.asarray(non_ref).ravel()]
        self._shape = (len(self._non_ref), rows.features + 1)
        self._carried = carried
        if carried is None:
            self._prior_mean, self._prior_prec = self._checked(prior_mean, prior_prec, "prior")
        self._alpha = float(alpha)
        self._sweeps = 0
        self.set_state(beta_mean, beta_cov)

    def _checked(self, mean, cov, what: str) -> tuple[np.ndarray, np.ndarray]:
        m, d_aug = self._shape
        mean = np.array(mean, dtype=self._dtype, order="C", copy=True)
        cov = np.array(cov, dtype=self._dtype, order="C", copy=True)
        if mean.shape != (m, d_aug) or cov.shape != (m, d_aug, d_aug):
            raise ValueError(
                f"{m} class rows of {d_aug} augmented features, but the {what} has shapes "
                f"{mean.shape} and {cov.shape}"
            )
        return mean, cov

    @property
    def beta_mean(self) -> np.ndarray:
        return self._mean

    @property
    def beta_cov(self) -> np.ndarray:
        return self._cov

    def set_state(self, beta_mean: np.ndarray, beta_cov: np.ndarray) -> None:
        """Replace the state (copied)."""
        self._mean, self._cov = self._checked(beta_mean, beta_cov, "state")

    def sweep(self) -> None:
        """One damped Gauss-Seidel sweep over the class rows, in order, a
        round per class; on failure the state is left as it was."""
        mean, cov = self._mean.copy(), self._cov.copy()
        for i, target in enumerate(self._non_ref):
            S = np.ascontiguousarray(cov[i])
            gram, rhs = self._rows.class_sums(mean, i, target, S, exact_offsets=True)
            try:
                if self._carried is not None:
                    mean[i], cov[i] = self._carried.step(
                        i, mean, cov, gram, rhs, self._alpha
                    )
                else:
                    mean[i], cov[i] = _core.class_step_with_prior(
                        self._prior_mean[i], self._prior_prec[i], gram, rhs, mean[i].copy(), S,
                        self._alpha,
                    )
            except np.linalg.LinAlgError as error:
                raise np.linalg.LinAlgError(
                    f"class {target}, sweep {self._sweeps + 1}: {error}"
                ) from None
        self._mean, self._cov = mean, cov
        self._sweeps += 1
