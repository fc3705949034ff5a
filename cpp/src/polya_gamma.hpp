// Exact draws of the Polya-Gamma distribution PG(1, z), by Devroye's
// alternating-series rejection sampler as set out by Polson, Scott and Windle
// (2013, JASA, "Bayesian inference for logistic models using Polya-Gamma
// latent variables") and Windle, Polson and Scott (2014, arXiv:1405.0506).
//
// PG(1, z) = J*(1, h) / 4 with h = |z| / 2, where J*(1, h) has the density
//   f(x | h) = cosh(h) exp(-h^2 x / 2) sum_{n >= 0} (-1)^n a_n(x),
//   a_n(x) = pi (n + 1/2) (2 / (pi x))^{3/2} exp(-2 (n + 1/2)^2 / x)   x <= t
//   a_n(x) = pi (n + 1/2) exp(-(n + 1/2)^2 pi^2 x / 2)                x >  t
// (two series of the same density, each decreasing in n on its side of t =
// 0.64). The proposal is cosh(h) exp(-h^2 x / 2) a_0(x): an exponential of
// rate K = pi^2 / 8 + h^2 / 2 right of t, an inverse Gaussian IG(1/h, 1)
// truncated to (0, t) left of it, mixed in proportion
//   p = pi / (2 K) exp(-K t)   :   q = 2 exp(-h) P(IG(1/h, 1) < t).
// A proposal x is accepted when u a_0(x) falls below the series' partial sums,
// which alternate around f and close in after a term or two; on average
// fewer than 1.001 proposals are made per draw, whatever z.
//
// Mean tanh(z / 2) / (2 z) and variance (sinh z - z) / (4 z^3 cosh^2(z / 2))
// (1/4 and 1/24 at z = 0).
#pragma once

#include "veltor/random.hpp"

namespace veltor {

// One draw of PG(1, z), its numbers taken from `stream`. A NaN z gives NaN;
// an infinite z gives 0 (the limit).
double polya_gamma_draw(double z, ScalarStream& stream);

// One draw of PG(b, z) for a whole number b >= 0: the sum of b independent
// PG(1, z) draws (0 for b = 0).
double polya_gamma_draw(double b, double z, ScalarStream& stream);

}  // namespace veltor
