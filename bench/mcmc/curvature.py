"""Why NUTS needs small steps on digits: the posterior's local curvature in
the coordinates the sampler uses (whitened by the joint Laplace Hessian H0
at the fit's means, beta = mean + R^{-T} u with H0 = R R^T).

    .venv/bin/python bench/mcmc/curvature.py

Draws 1000 draws (NUTS, joint metric), then prints
- the per-coordinate posterior sd of u (1 everywhere if the Laplace
  approximation at the fit's means had the posterior's scale), and
- the eigenvalues of the whitened Hessian R^{-1} H(beta) R^{-T} at five of
  the draws (all 1 for a Gaussian posterior). Leapfrog steps of size eps are
  stable only for eps < 2 / sqrt(lambda_max) and accurate for much less, so
  the largest eigenvalue along a trajectory sets the step size.
"""

import sys

import numpy as np
import scipy.linalg as sl

from run import fitted, problem
from veltor_pysdk.models.veltor_softmax import _core
from veltor_pysdk.models.veltor_softmax.engine import sampler as sampling

Xtr, ytr, _, _, w_scale, b_scale = problem("digits")
_, args = fitted(Xtr, ytr, w_scale, b_scale)
m, d_aug = args["mean"].shape
D = m * d_aug
no_weights = np.empty(0)


def whitened_hessian(beta):
    H = _core.laplace_hessian(args["X"], beta.reshape(m, d_aug), no_weights, args["prior_prec"], True)
    half = sl.solve_triangular(R, H, lower=True)
    return sl.solve_triangular(R, half.T, lower=True)


R = np.linalg.cholesky(_core.laplace_hessian(args["X"], args["mean"], no_weights, args["prior_prec"], True))
result = sampling.sample_posterior(*args.values(), n_draws=1000, n_chains=2, seed=0, warmup=200)
B = result.draws.reshape(1000, D)
U = (B - args["mean"].reshape(1, D)) @ R  # u = R^T (beta - mean)
sd = U.std(axis=0)
print(f"step sizes {np.round(result.step_size, 4)}, min bulk ESS {result.ess:.0f}")
print(
    f"posterior sd of u per coordinate: min {sd.min():.2f}, median {np.median(sd):.2f}, "
    f"max {sd.max():.2f}"
)
print("| draw | smallest eigenvalue | median | largest |")
print("|---|---|---|---|")
for i in (0, 250, 500, 750, 999):
    ev = np.linalg.eigvalsh(whitened_hessian(B[i]))
    print(f"| {i} | {ev[0]:.2f} | {np.median(ev):.2f} | {ev[-1]:.0f} |")
sys.stdout.flush()
