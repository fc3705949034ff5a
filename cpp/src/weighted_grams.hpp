// Blocks of weighted outer products of the rows, the work of every curvature
// of the softmax model over rows (the Laplace Hessian, laplace.cpp; the
// Jacobian of the variational equations and the Polya-Gamma precisions,
// curvature.cpp):
//
//   B_job = sum_r c_job(r) x_r x_r^T      (d_aug x d_aug, symmetric)
//
// for a list of jobs (say block (i, k) of a Hessian), x_r the rows in double
// with their trailing 1, c_job a coefficient per row of one sign per job. Its
// lower triangle alone is summed, as the symmetric rank update of the rows
// scaled by sqrt(|c|), subtracted where c is negative. The jobs are spread
// over the threads; one job sums every row in chunk order, so the result is
// the same for any thread count.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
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

}  // namespace weighted

// For every job: roots(job, r0, rows, root) sets root (a Vector<double>) to
// sqrt(|c|) of rows r0 .. r0 + rows - 1 and returns the sign of c (1 or -1,
// the same for every row of the job); store(job, block) receives the job's
// block, its lower triangle filled (called once per job, from any thread).
template <class Job, class Roots, class Store>
void weighted_grams(const Matrix<double>& Xa, const std::vector<Job>& jobs, Roots&& roots,
                    Store&& store) {
    using weighted::chunk_rows;
    const Index n = Xa.rows(), d_aug = Xa.cols();
    const Index items = static_cast<Index>(jobs.size());
    const double item_work = static_cast<double>(n) * d_aug * (d_aug + 1) / 2;
    const Index pieces = pieces_for(items, item_work);
    parallel_for(pieces, [&](Index piece) {
        Vector<double> root;
        Matrix<double> scaled, block;
        for (Index item = piece * items / pieces; item < (piece + 1) * items / pieces; ++item) {
            const Job& job = jobs[static_cast<size_t>(item)];
            block.setZero(d_aug, d_aug);
            for (Index r0 = 0; r0 < n; r0 += chunk_rows) {
                interruption_point();
                const Index rows = std::min(chunk_rows, n - r0);
                const double sign = roots(job, r0, rows, root);
                scaled = root.asDiagonal() * Xa.middleRows(r0, rows);
                block.template selfadjointView<Eigen::Lower>().rankUpdate(scaled.transpose(),
                                                                          sign);
            }
            store(job, block);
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

// (m d_aug), the size of a stack of m class rows of d_aug coefficients
// (beta_mean) over rows of d_aug - 1 features; std::invalid_argument when
// they do not match or the stack is empty.
inline Index class_rows_size(Index features, Index m, Index d_aug) {
    require(d_aug == features + 1, [&] {
        return "beta_mean has " + std::to_string(d_aug) + " columns, X has " +
               std::to_string(features) + " features (beta_mean needs one more, the bias)";
    });
    require(m >= 1, "beta_mean needs at least one class row");
    return checked_product(m, d_aug);
}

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

// o_ri = log(exp(0) + sum_{k != i} exp(l_rk)) from e_k = exp(l_rk - top): the
// sum less e_i, or where e_i is most of the sum (p_ri near 1, where the
// difference would lose its digits) the others added directly.
inline void offsets_of_row(const double* l, Index m, double* o) {
    double top = 0.0;
    for (Index k = 0; k < m; ++k) top = std::max(top, l[k]);
    std::vector<double> e(static_cast<size_t>(m));
    const double e_ref = std::exp(-top);
    double total = e_ref;
    for (Index k = 0; k < m; ++k) total += (e[k] = std::exp(l[k] - top));
    for (Index i = 0; i < m; ++i) {
        double others = total - e[i];
        if (e[i] > 0.5 * total) {
            others = e_ref;
            for (Index k = 0; k < m; ++k)
                if (k != i) others += e[k];
        }
        o[i] = top + std::log(others);
    }
}

// a = d(omega psi) / d psi at c = sqrt(psi^2 + v), the covariances held:
// omega v / c^2 + (psi / c)^2 sech^2(c / 2) / 4.
inline double pg_slope(double psi, double c, double omega) {
    const double c2 = c * c;
    const double e = std::exp(-c);
    const double sech2 = 4.0 * e / ((1.0 + e) * (1.0 + e));  // sech^2(c / 2)
    const double share = psi * psi / c2;
    return omega * (1.0 - share) + share * sech2 / 4.0;
}

// Block (i, j) of a matrix of m x m blocks.
struct BlockPair {
    Index i, j;
};

// The roots of the Laplace Hessian's block (i, j) on rows r0 .. r0 + rows - 1,
// c = w_r p_ri (delta_ij - p_rj): sqrt(w p_i (1 - p_i)), sign 1, on the
// diagonal; sqrt(w p_i p_j), sign -1, off it.
inline double hessian_roots(const SoftmaxRows& terms, const BlockPair& pair, Index r0, Index rows,
                            Vector<double>& root) {
    auto pi = terms.probs.col(pair.i).segment(r0, rows).array();
    auto pj = terms.probs.col(pair.j).segment(r0, rows).array();
    const Eigen::Map<const Vector<double>> w(terms.weights.data() + r0, rows);
    if (pair.i == pair.j) {
        root = (w.array() * pi * (1.0 - pi)).sqrt();
        return 1.0;
    }
    root = (w.array() * pi * pj).sqrt();
    return -1.0;
}

}  // namespace veltor
