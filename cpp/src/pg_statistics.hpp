// The fused, row-blocked pass that every Polya-Gamma class update is made of.
//
// One pass over the row blocks computes, block by block, each row's predictor
// mean and variance, its Polya-Gamma expectation omega, and accumulates the
// data part of the natural parameters:
//   gram = sum_r omega_r x_r x_r^T   (lower triangle only)
//   rhs  = sum_r x_r (kappa_r + omega_r offset_r)
// Nothing of size n x n or n x d beyond one block is ever formed. The gram
// and rhs keep one partial sum per vector lane (block_kernels.hpp), added
// across the lanes in lane order once per piece of rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "block_kernels.hpp"
#include "lanes.hpp"
#include "veltor/errors.hpp"
#include "veltor/parallel.hpp"
#include "veltor/pg.hpp"
#include "veltor/row_blocks.hpp"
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

// Per-row terms of one block, fixed-size so that whole-block array
// expressions stay in registers and on the stack.
template <class T>
using BlockColumn = Eigen::Array<T, RowBlocks<T>::block_rows, 1>;

// `fill_rows(r0, rows, PgRowTerms<T>)` must be safe to call from several threads
// at once for disjoint row ranges; r0 is the first row of a block, rows <=
// block_rows, and the terms arrays hold block_rows zeros on entry (the caller
// may fill the padding rows too: they are given zero weight). `S` is the
// current covariance, used for psi_var = x^T S x.
template <class T, class FillRows>
PgStatistics<T> accumulate_pg_statistics(const RowBlocks<T>& X,
                                         const Eigen::Ref<const Matrix<T>>& S,
                                         FillRows&& fill_rows) {
    using V = lanes::Vec<T>;
    using Column = BlockColumn<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr Index tile = block_kernels::tile;
    const Index n = X.rows();
    const Index d = X.features();
    const Index dp = X.padded_features();
    require(S.rows() == d && S.cols() == d,
            "the covariance has shape " + shape_text(S.rows(), S.cols()) + " for " +
                std::to_string(d) + " features");
    const Matrix<T> U = block_kernels::folded_upper<T>(S, dp);
    const Index tiles = dp / tile;
    const Index gram_vectors = tiles * (tiles + 1) / 2 * tile * tile;

    // One partial gram per piece: keep them within a fixed workspace of
    // 2^22 scalars (all 64 pieces up to d = 256, a single piece from d = 2048),
    // and give every piece at least `min_blocks` blocks, so that the lane sums
    // at the end of a piece stay small against its products.
    const Index workspace = Index(1) << 22;
    const Index min_blocks = 8;
    const RowPartition partition(
        n, std::min(workspace / std::max<Index>(1, checked_product(d, d)),
                    std::max<Index>(1, X.blocks() / min_blocks)));
    std::vector<Matrix<T>> piece_gram(partition.pieces, Matrix<T>::Zero(d, d));
    std::vector<Vector<T>> piece_rhs(partition.pieces, Vector<T>::Zero(d));

    parallel_for(partition.pieces, [&](Index piece) {
        Column psi_mean, offset, kappa, psi_var, omega, weight;
        Matrix<T> wx(dp, B);
        std::vector<V> gram_lanes(gram_vectors, V{});
        std::vector<V> rhs_lanes(dp, V{});
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            const Index rows = std::min(B, stop - r0);
            const T* x = X.feature(r0 / B, 0);
            psi_mean.setZero();
            offset.setZero();
            kappa.setZero();
            fill_rows(r0, rows, PgRowTerms<T>{psi_mean.data(), offset.data(), kappa.data()});

            block_kernels::block_psi_var<T>(x, U, psi_var.data());
            const Column c = (psi_mean.square() + psi_var + machine_eps<T>()).sqrt();  // sqrt(E[psi^2])
            pg_expected_omega<T>(c.data(), omega.data(), B);
            weight = kappa + omega * offset;
            // Padding rows (zero features) must add nothing, whatever their terms.
            omega.tail(B - rows).setZero();
            weight.tail(B - rows).setZero();

            wx = X.block(r0 / B) * omega.matrix().asDiagonal();
            block_kernels::block_gram<T>(x, wx.data(), dp, gram_lanes.data());
            for (Index k = 0; k < d; ++k) {
                V acc = rhs_lanes[k];
                for (Index v = 0; v < B; v += W)
                    acc += lanes::load(x + k * B + v) * lanes::load(weight.data() + v);
                rhs_lanes[k] = acc;
            }
        }
        Matrix<T> gram = Matrix<T>::Zero(d, d);
        for (Index tk = 0; tk < tiles; ++tk) {
            for (Index tj = 0; tj <= tk; ++tj) {
                const V* sums = gram_lanes.data() + (tk * (tk + 1) / 2 + tj) * tile * tile;
                for (Index p = 0; p < tile; ++p) {
                    const Index k = tk * tile + p;
                    for (Index q = 0; q < tile && k < d; ++q) {
                        const Index j = tj * tile + q;
                        if (j <= k) gram(k, j) = lanes::lane_sum<T>(sums[p * tile + q]);
                    }
                }
            }
        }
        Vector<T> rhs(d);
        for (Index k = 0; k < d; ++k) rhs[k] = lanes::lane_sum<T>(rhs_lanes[k]);
        piece_gram[piece] = std::move(gram);
        piece_rhs[piece] = std::move(rhs);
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
