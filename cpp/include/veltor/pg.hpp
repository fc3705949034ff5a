// Polya-Gamma variational kernels for one binary logistic problem.
//
// For rows x_r with targets z_r in {0, 1} and predictor psi_r = x_r.beta - offset_r,
// Polya-Gamma augmentation turns each likelihood term into
// exp(kappa_r psi_r - omega_r psi_r^2 / 2), kappa_r = z_r - 1/2, with
// omega_r = E[PG(1, c_r)] and c_r = sqrt(E[psi_r^2]) under the current Gaussian.
// The Gaussian update is then conjugate:
//   prec = prec0 + sum_r omega_r x_r x_r^T
//   b    = prec0 m0 + sum_r x_r (kappa_r + omega_r offset_r)
//   m_new = prec^{-1} b,  S_new = prec^{-1}.
#pragma once

#include "veltor/types.hpp"

namespace veltor {

// E[omega] for omega ~ PG(1, c) of count values: tanh(c/2) / (2c), with c
// clamped below at the machine epsilon of T (so c <= eps, 0 and negative
// values included, give 1/4); NaN propagates. Evaluated in double (float
// results are rounded once): for c >= 1/2, tanh(c/2) = (1 - e) / (1 + e) with
// e = exp(-c) in (0, 0.61], which neither overflows nor cancels; below, the
// series of tanh(h) / h at h = c/2 keeps full relative accuracy down to c -> 0.
template <class T>
void pg_expected_omega(const T* c, T* out, Index count);

// A Gaussian over one class's augmented weight vector.
template <class T>
struct Gaussian {
    Vector<T> mean;
    Matrix<T> cov;
};

// One Polya-Gamma variational update of a binary logistic regression
// (shapes: Xa (n, d), z and offset (n), m0 and m (d), prec0 and S (d, d)).
// Throws std::invalid_argument on disagreeing shapes and LinAlgError when the
// posterior precision cannot be factorised.
template <class T>
Gaussian<T> pg_binary_update(const ConstMatrixMap<T>& Xa, const ConstVectorMap<T>& z,
                             const ConstVectorMap<T>& offset, const ConstVectorMap<T>& m0,
                             const ConstMatrixMap<T>& prec0, const ConstVectorMap<T>& m,
                             const ConstMatrixMap<T>& S);

}  // namespace veltor
