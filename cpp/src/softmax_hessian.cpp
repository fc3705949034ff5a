/*
 * Computes softmax probabilities for each sparse row at a fixed mean coefficient matrix, then
 * applies the data part of the curvature, X^T w (diag(p) - p p^T) X, plus a prior precision,
 * either to a matrix (product) or as its diagonal (diagonal). The constructor fills probs_ once,
 * in parallel over the pieces of partition_. product and diagonal both run through sum_rows, where
 * each piece adds into its own row of piece_sums_ and add_piece_sums then combines the rows into
 * out. softmax_hessian_bytes bounds the memory these buffers take.
 */
#include "softmax_hessian.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "sparse_passes.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// The pieces of a pass: a product reads and writes m values per entry (2 m
// multiply-adds), and each piece keeps its sums, a vector of c m. Where that
// vector is large (more than 2^20 numbers) two pieces, not sparse_partition's
// four at least: on the wide synthetic set (c m = 2 10^6) the pieces' sums
// were the probes' largest part of memory (bench/wide/RESULTS.md).
template <class T>
RowPartition hessian_partition(const CsrRows<T>& X, Index m) {
    // c m is the length of one piece's sums vector, one value per coordinate and class.
    const Index size = checked_product(X.coordinates(), m);
    const RowPartition partition =
        sparse_partition<T>(X.rows(), size, rows_worth_a_thread(X, 2.0 * static_cast<double>(m)));
    // For example, c m = 2 10^6 exceeds 2^20 = 1048576, so a six-piece partition is cut to two
    // pieces with the same block size; a partition of at most two pieces is kept as is.
    if (size <= (Index(1) << 20) || partition.pieces <= 2) return partition;
    return RowPartition(X.rows(), 2, partition.block);
}

}  // namespace

template <class T>
SoftmaxHessian<T>::SoftmaxHessian(const CsrRows<T>& X, const std::vector<T>& weights,
                                  const Matrix<T>& mean, bool reference, Matrix<T> prior_prec)
    : X_(X),
      weights_(weights),
      classes_(mean.cols()),
      prior_prec_(std::move(prior_prec)),
      partition_(hessian_partition(X, mean.cols())) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index n = X.rows(), m = classes_, c = X.coordinates();
    require(mean.rows() == c && prior_prec_.rows() == c &&
                (prior_prec_.cols() == m || prior_prec_.cols() == 1),
            "the means and prior precisions must have one row per coordinate");
    require(weights.empty() || static_cast<Index>(weights.size()) == n,
            "one weight per row is needed");
    // Checks n m before probs_ is resized to it.
    checked_product(n, m);
    probs_.resize(n, m);
    piece_sums_.resize(partition_.pieces, checked_product(c, m));
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    parallel_for(partition_.pieces, [&](Index piece) {
        // Rows are taken B at a time, so interruption_point is checked once per block rather than
        // once per row.
        for (Index r0 = partition_.begin(piece); r0 < partition_.end(piece); r0 += B) {
            interruption_point();
            for (Index r = r0; r < std::min(partition_.end(piece), r0 + B); ++r) {
                T* p = probs_.row(r).data();
                std::fill(p, p + m, T(0));
                for (Index e = X.begin(r); e < X.end(r); ++e) {
                    const T x = values[e];
                    const T* mu = mean.row(indices[e]).data();
                    for (Index k = 0; k < m; ++k) p[k] += x * mu[k];
                }
                // the reference class's logit 0 takes part in the normalisation
                T top = reference ? T(0) : -std::numeric_limits<T>::infinity();
                for (Index k = 0; k < m; ++k) top = std::max(top, p[k]);
                T total = reference ? std::exp(-top) : T(0);
                for (Index k = 0; k < m; ++k) total += (p[k] = std::exp(p[k] - top));
                for (Index k = 0; k < m; ++k) p[k] /= total;
            }
        }
    });
}

template <class T>
template <class RowTerms>
void SoftmaxHessian<T>::sum_rows(RowTerms&& row_terms, bool backward, T* out) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index size = X_.coordinates() * classes_;
    parallel_for(partition_.pieces, [&](Index piece) {
        T* sums = piece_sums_.row(piece).data();
        std::fill(sums, sums + size, T(0));
        // One scratch vector of m values per piece, reused for every row of that piece.
        std::vector<T> scratch(static_cast<size_t>(classes_));
        const Index stop = partition_.end(piece);
        for (Index r0 = partition_.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            for (Index r = r0; r < std::min(stop, r0 + B); ++r) row_terms(r, sums, scratch);
        }
    }, backward);
    // Each piece wrote only its own row of piece_sums_, so this is where the pieces' sums meet in
    // out.
    add_piece_sums(piece_sums_, size, out);
}

template <class T>
void SoftmaxHessian<T>::product(const Matrix<T>& V, Matrix<T>& out) {
    const Index m = classes_;
    const T* values = X_.values();
    const std::int32_t* indices = X_.indices();
    out.resize(X_.coordinates(), m);
    sum_rows([&](Index r, T* sums, std::vector<T>& u) {
        std::fill(u.begin(), u.end(), T(0));
        for (Index e = X_.begin(r); e < X_.end(r); ++e) {
            const T x = values[e];
            const T* v = V.row(indices[e]).data();
            for (Index k = 0; k < m; ++k) u[k] += x * v[k];
        }
        const T* p = probs_.row(r).data();
        T pu(0);
        // pu = p . u, so the next line gives u_k = w p_k (u_k - p . u), which is w (diag(p) - p
        // p^T) u for this row.
        for (Index k = 0; k < m; ++k) pu += p[k] * u[k];
        const T w = weights_.empty() ? T(1) : weights_[static_cast<size_t>(r)];
        for (Index k = 0; k < m; ++k) u[k] = w * p[k] * (u[k] - pu);
        for (Index e = X_.begin(r); e < X_.end(r); ++e) {
            const T x = values[e];
            T* s = sums + static_cast<Index>(indices[e]) * m;
            for (Index k = 0; k < m; ++k) s[k] += x * u[k];
        }
    }, backward_, out.data());
    // The flag passed to sum_rows flips on each call, so consecutive products alternate it;
    // diagonal always passes false.
    backward_ = !backward_;
    // A one-column prior precision holds one value per coordinate and is shared by every class;
    // otherwise each (coordinate, class) entry scales its own entry of V.
    if (prior_prec_.cols() == 1)
        out.array() += V.array().colwise() * prior_prec_.col(0).array();
    else
        out.array() += prior_prec_.array() * V.array();
}

template <class T>
Matrix<T> SoftmaxHessian<T>::diagonal() {
    const Index m = classes_;
    const T* values = X_.values();
    const std::int32_t* indices = X_.indices();
    Matrix<T> out(X_.coordinates(), m);
    sum_rows([&](Index r, T* sums, std::vector<T>& curvature) {
        const T* p = probs_.row(r).data();
        const T w = weights_.empty() ? T(1) : weights_[static_cast<size_t>(r)];
        // p_k (1 - p_k) is the k-th diagonal entry of diag(p) - p p^T.
        for (Index k = 0; k < m; ++k) curvature[k] = w * p[k] * (T(1) - p[k]);
        for (Index e = X_.begin(r); e < X_.end(r); ++e) {
            const T x2 = values[e] * values[e];
            T* s = sums + static_cast<Index>(indices[e]) * m;
            for (Index k = 0; k < m; ++k) s[k] += x2 * curvature[k];
        }
    }, false, out.data());
    if (prior_prec_.cols() == 1)
        out.colwise() += prior_prec_.col(0);
    else
        out += prior_prec_;
    return out;
}

template <class T>
double softmax_hessian_bytes(Index n, Index c, Index m) {
    const double item = sizeof(T);
    const double size = static_cast<double>(c) * static_cast<double>(m);
    // at most as many pieces as with one row each (two once c m > 2^20)
    const Index scalars = checked_product(c, m);
    // The piece count is bounded by a partition with one row per thread's worth, then capped at
    // two when c m exceeds 2^20, as in hessian_partition.
    const Index pieces_at_most =
        std::min<Index>(sparse_partition<T>(n, scalars, 1).pieces,
                        scalars > (Index(1) << 20) ? 2 : RowPartition::max_pieces);
    const double pieces = static_cast<double>(pieces_at_most);
    // the probabilities, the pieces' sums, the prior precisions
    return static_cast<double>(n) * static_cast<double>(m) * item + (pieces + 1.0) * size * item;
}

#define VELTOR_INSTANTIATE(T)             \
    template class SoftmaxHessian<T>;     \
    template double softmax_hessian_bytes<T>(Index, Index, Index);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
