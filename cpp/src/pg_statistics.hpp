// The fused, row-blocked pass that every Polya-Gamma class update is made of.
//
// One pass over the rows computes, block by block, each row's predictor mean
// and variance, its Polya-Gamma expectation omega, and accumulates the
// data part of the natural parameters:
//   gram = sum_r omega_r x_r x_r^T   (lower triangle only)
//   rhs  = sum_r x_r (kappa_r + omega_r offset_r)
// Nothing of size n x n or n x d beyond one block is ever formed.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "veltor/errors.hpp"
#include "veltor/parallel.hpp"
#include "veltor/pg.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
struct PgStatistics {
    Matrix<T> gram;  // lower triangle holds sum omega x x^T
    Vector<T> rhs;
};

// Row terms of one block, filled by the caller: for rows r0 .. r0+rows-1,
// psi_mean[j] = x.m - offset, offset[j], kappa[j] = z - 1/2.
template <class T>
struct PgRowTerms {
    T* psi_mean;
    T* offset;
    T* kappa;
};

// `fill_rows(r0, rows, PgRowTerms<T>)` must be safe to call from several threads
// at once for disjoint row ranges. `S` is the current covariance, used for
// psi_var = x^T S x.
template <class T, class FillRows>
PgStatistics<T> accumulate_pg_statistics(const ConstMatrixMap<T>& Xa,
                                         const Eigen::Ref<const Matrix<T>>& S,
                                         FillRows&& fill_rows) {
    const Index n = Xa.rows();
    const Index d = Xa.cols();
    // One partial gram per piece: keep them within a fixed workspace of
    // 2^22 scalars (all 64 pieces up to d = 256, a single piece from d = 2048).
    const Index workspace = Index(1) << 22;
    const RowPartition partition(n, workspace / std::max<Index>(1, checked_product(d, d)));
    const Index B = RowPartition::block_rows;
    std::vector<Matrix<T>> piece_gram(partition.pieces, Matrix<T>::Zero(d, d));
    std::vector<Vector<T>> piece_rhs(partition.pieces, Vector<T>::Zero(d));

    parallel_for(partition.pieces, [&](Index piece) {
        Vector<T> psi_mean(B), offset(B), kappa(B), c(B), omega(B), weight(B);
        Matrix<T> XS(B, d), Xw(B, d);
        Matrix<T>& gram = piece_gram[piece];
        Vector<T>& rhs = piece_rhs[piece];
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            const Index rows = std::min(B, stop - r0);
            const auto X = Xa.middleRows(r0, rows);
            fill_rows(r0, rows, PgRowTerms<T>{psi_mean.data(), offset.data(), kappa.data()});

            // psi_var[r] = x_r^T S x_r, as row sums of (X S) .* X; c = sqrt(E[psi^2]).
            XS.topRows(rows).noalias() = X * S;
            for (Index j = 0; j < rows; ++j) {
                const T psi_var = XS.row(j).dot(X.row(j));
                c[j] = std::sqrt(psi_mean[j] * psi_mean[j] + psi_var + machine_eps<T>());
            }
            pg_expected_omega<T>(c.data(), omega.data(), rows);
            weight.head(rows).array() = kappa.head(rows).array() +
                                        omega.head(rows).array() * offset.head(rows).array();
            Xw.topRows(rows).noalias() = omega.head(rows).asDiagonal() * X;
            gram.template triangularView<Eigen::Lower>() += X.transpose() * Xw.topRows(rows);
            rhs.noalias() += X.transpose() * weight.head(rows);
        }
    });

    // Fixed-order reduction over the pieces.
    PgStatistics<T> total{std::move(piece_gram[0]), std::move(piece_rhs[0])};
    for (Index p = 1; p < partition.pieces; ++p) {
        total.gram.template triangularView<Eigen::Lower>() += piece_gram[p];
        total.rhs += piece_rhs[p];
    }
    return total;
}

// Gaussian from the prior (m0, prec0) and the data statistics:
// prec = prec0 + gram, b = prec0 m0 + rhs, mean = prec^{-1} b, cov = prec^{-1},
// both solved with one Cholesky factor of prec.
template <class T>
Gaussian<T> pg_posterior(const Eigen::Ref<const Vector<T>>& m0,
                         const Eigen::Ref<const Matrix<T>>& prec0,
                         const PgStatistics<T>& stats);

}  // namespace veltor
