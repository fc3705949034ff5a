#include "sparse_statistics.hpp"

#include <algorithm>
#include <cmath>

#include "lanes.hpp"
#include "parallel.hpp"
#include "sparse_passes.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/sweeper.hpp"

namespace veltor {

namespace {

// Measured on an AVX-512 EPYC (bench/sparse/gram_crossover.py, n 20,000,
// d 50-400): a class step's dense pass takes about this many times less per
// product of n d_aug^2 than the sparse pass per product of sum_r nnz_r^2;
// 18-33 where the two passes take about as long (the rows' fixed costs make
// it larger only where the sparse pass is far cheaper anyway).
constexpr double dense_speedup = 24.0;

}  // namespace

template <class T>
PgStatistics<T> sparse_class_statistics(const CsrRows<T>& X, const std::int64_t* labels,
                                        std::int64_t target, LogSumExpCache<T>& cache, Index i,
                                        const Eigen::Ref<const Matrix<T>>& S, bool backward,
                                        const T* row_weights, Index min_piece_rows) {
    constexpr Index B = RowBlocks<T>::block_rows;
    using Column = BlockColumn<T>;
    const Index d = X.coordinates();
    require(S.rows() == d && S.cols() == d, [&] {
        return "the covariance has shape " + shape_text(S.rows(), S.cols()) + " for " +
               std::to_string(d) + " features";
    });
    const Index square = checked_product(d, d);
    const RowPartition partition =
        sparse_partition<T>(X.rows(), square + d, std::max<Index>(1, min_piece_rows));
    Matrix<T> piece_sums(partition.pieces, square + d);  // gram (d x d, lower), then rhs
    const T* stale = cache.stale_weights();
    T* stale_logits = cache.stale_logits();
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    const T half = T(1) / (T(1) + T(1));
    parallel_for(partition.pieces, [&](Index piece) {
        T* gram = piece_sums.row(piece).data();
        T* rhs = gram + square;
        std::fill(gram, gram + square + d, T(0));
        Column offset, psi_mean, root, omega;
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            const Index rows = std::min(B, stop - r0);
            if (stale)
                for (Index j = 0; j < rows; ++j) stale_logits[r0 + j] = X.dot(r0 + j, stale);
            cache.offsets(i, r0, rows, offset.data(), psi_mean.data());
            root.setOnes();  // the padding rows' values are never used
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                T psi_var(0);  // sum_a x_a sum_b S_ab x_b over the row's entries
                for (Index a = X.begin(r); a < X.end(r); ++a) {
                    const T* S_a = S.data() + static_cast<Index>(indices[a]) * S.outerStride();
                    T inner(0);
                    for (Index b = X.begin(r); b < X.end(r); ++b) inner += S_a[indices[b]] * values[b];
                    psi_var += values[a] * inner;
                }
                root[j] = std::sqrt(psi_mean[j] * psi_mean[j] + psi_var + machine_eps<T>());
            }
            expected_omega_lanes(root.data(), omega.data(), round_up(rows, lanes::width<double>));
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                const T w = row_weights ? row_weights[r] : T(1);
                const T om = omega[j] * w;
                const T kappa = ((labels[r] == target ? T(1) : T(0)) - half) * w;
                const T t = kappa + om * offset[j];
                // entries in increasing coordinate order: (a, b <= a) is the lower triangle
                for (Index a = X.begin(r); a < X.end(r); ++a) {
                    const T scaled = om * values[a];
                    T* gram_row = gram + static_cast<Index>(indices[a]) * d;
                    for (Index b = X.begin(r); b <= a; ++b) gram_row[indices[b]] += scaled * values[b];
                    rhs[indices[a]] += values[a] * t;
                }
            }
        }
    }, backward);
    Vector<T> total(square + d);
    add_piece_sums(piece_sums, square + d, total.data());
    PgStatistics<T> stats{Matrix<T>::Zero(d, d), total.tail(d)};
    for (Index k = 0; k < d; ++k) stats.gram.row(k).head(k + 1) = total.segment(k * d, k + 1).transpose();
    return stats;
}

template <class T>
bool sparse_gram_pays(const CsrRows<T>& X) {
    const double d = static_cast<double>(X.coordinates());
    return dense_speedup * squared_row_entries(X) < static_cast<double>(X.rows()) * d * d;
}

template <class T>
double sparse_statistics_bytes(Index n, Index d_aug, Index min_piece_rows) {
    const double scalars = static_cast<double>(d_aug) * (static_cast<double>(d_aug) + 1.0);
    const Index pieces =
        sparse_partition<T>(n, d_aug * d_aug + d_aug, std::max<Index>(1, min_piece_rows)).pieces;
    // the pieces' sums, their total and the statistics
    return (static_cast<double>(pieces) + 2.0) * scalars * sizeof(T);
}

#define VELTOR_INSTANTIATE(T)                                                                  \
    template PgStatistics<T> sparse_class_statistics<T>(                                       \
        const CsrRows<T>&, const std::int64_t*, std::int64_t, LogSumExpCache<T>&, Index,       \
        const Eigen::Ref<const Matrix<T>>&, bool, const T*, Index);                            \
    template bool sparse_gram_pays<T>(const CsrRows<T>&);                                      \
    template double sparse_statistics_bytes<T>(Index, Index, Index);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
