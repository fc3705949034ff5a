// Blocks of weighted outer products of the rows, the work of every curvature
// of the softmax model over rows (the Laplace Hessian, laplace.cpp; the
// Jacobian of the variational equations and the Polya-Gamma precisions,
// curvature.cpp):
//
//   B_job = sum_r c_job(r) x_r x_r^T      (d_aug x d_aug)
//
// for a list of jobs (say block (i, k) of a Hessian), x_r the rows in double
// with their trailing 1, c_job a coefficient per row that the caller computes
// chunk by chunk. The work is spread over the threads by column tiles of the
// blocks; one work item sums its tile over every row in chunk order, so the
// result is the same for any thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "parallel.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/types.hpp"

namespace veltor {

namespace weighted {

// Rows per step of the sums: a chunk of the rows and its weighted copy stay
// in L2, and each chunk is an interruption_point.
inline constexpr Index chunk_rows = 1024;
// Columns of a block computed by one work item.
inline constexpr Index tile_cols = 64;

}  // namespace weighted

// For every job: coefficients(job, r0, rows, c) sets c (a Vector<double>) to
// the coefficients of rows r0 .. r0 + rows - 1; store(job, c0, tile) receives
// columns c0 .. c0 + tile.cols() - 1 of the job's block (called once per
// tile, from any thread, never twice for the same tile).
template <class Job, class Coefficients, class Store>
void weighted_grams(const Matrix<double>& Xa, const std::vector<Job>& jobs,
                    Coefficients&& coefficients, Store&& store) {
    using weighted::chunk_rows;
    using weighted::tile_cols;
    const Index n = Xa.rows(), d_aug = Xa.cols();
    const Index tiles = (d_aug + tile_cols - 1) / tile_cols;
    const Index items = checked_product(static_cast<Index>(jobs.size()), tiles);
    const double item_work = static_cast<double>(n) * d_aug * std::min(tile_cols, d_aug);
    const Index pieces = pieces_for(items, item_work);
    parallel_for(pieces, [&](Index piece) {
        Vector<double> c;
        Matrix<double> scaled, tile;
        for (Index item = piece * items / pieces; item < (piece + 1) * items / pieces; ++item) {
            const Job& job = jobs[static_cast<size_t>(item / tiles)];
            const Index c0 = item % tiles * tile_cols, cols = std::min(tile_cols, d_aug - c0);
            tile.setZero(d_aug, cols);
            for (Index r0 = 0; r0 < n; r0 += chunk_rows) {
                interruption_point();
                const Index rows = std::min(chunk_rows, n - r0);
                coefficients(job, r0, rows, c);
                auto Xa_rows = Xa.middleRows(r0, rows);
                scaled = c.asDiagonal() * Xa_rows.middleCols(c0, cols);
                tile.noalias() += Xa_rows.transpose() * scaled;
            }
            store(job, c0, tile);
        }
    });
}

// The rows in double with their trailing 1, the non-reference class
// probabilities p_ri at the means (softmax over the m logits and the
// reference's 0) and the row weights (1 when none are given).
struct SoftmaxRows {
    Matrix<double> Xa;     // n x d_aug
    Matrix<double> probs;  // n x m
    std::vector<double> weights;
};

template <class T>
SoftmaxRows softmax_rows(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& beta_mean,
                         const T* weights) {
    using weighted::chunk_rows;
    const Index n = X.rows(), d = X.cols(), m = beta_mean.rows();
    SoftmaxRows terms{Matrix<double>(n, d + 1), Matrix<double>(n, m),
                      std::vector<double>(static_cast<size_t>(n), 1.0)};
    const Matrix<double> beta = beta_mean.template cast<double>();
    const Index chunks = (n + chunk_rows - 1) / chunk_rows;
    const Index pieces = pieces_for(chunks, static_cast<double>(chunk_rows) * (d + 1) * (m + 1));
    parallel_for(pieces, [&](Index piece) {
        const Index r0 = piece * chunks / pieces * chunk_rows;
        const Index r1 = std::min(n, (piece + 1) * chunks / pieces * chunk_rows);
        for (Index c0 = r0; c0 < r1; c0 += chunk_rows) {
            interruption_point();
            const Index rows = std::min(chunk_rows, r1 - c0);
            auto Xa = terms.Xa.middleRows(c0, rows);
            Xa.leftCols(d) = X.middleRows(c0, rows).template cast<double>();
            Xa.col(d).setOnes();
            auto p = terms.probs.middleRows(c0, rows);
            p.noalias() = Xa * beta.transpose();
            for (Index r = 0; r < rows; ++r) {
                const double top = std::max(0.0, m > 0 ? p.row(r).maxCoeff() : 0.0);
                p.row(r) = (p.row(r).array() - top).exp();
                p.row(r) /= std::exp(-top) + p.row(r).sum();
            }
            if (weights)
                for (Index r = c0; r < c0 + rows; ++r)
                    terms.weights[static_cast<size_t>(r)] = static_cast<double>(weights[r]);
        }
    });
    return terms;
}

// Block (i, j) of a matrix of m x m blocks.
struct BlockPair {
    Index i, j;
};

// The coefficients of the Laplace Hessian's block (i, j) on rows r0 ..
// r0 + rows - 1: w_r p_ri (delta_ij - p_rj).
inline void hessian_coefficients(const SoftmaxRows& terms, const BlockPair& pair, Index r0,
                                 Index rows, Vector<double>& c) {
    auto pi = terms.probs.col(pair.i).segment(r0, rows).array();
    auto pj = terms.probs.col(pair.j).segment(r0, rows).array();
    const Eigen::Map<const Vector<double>> w(terms.weights.data() + r0, rows);
    const double delta = pair.i == pair.j ? 1.0 : 0.0;
    c = w.array() * pi * (delta - pj);
}

}  // namespace veltor
