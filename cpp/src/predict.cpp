#include "veltor/predict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "lanes.hpp"
#include "parallel.hpp"
#include "softmax.hpp"
#include "veltor/csr.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/pg.hpp"

namespace veltor {

namespace {

std::string text(Index value) { return std::to_string(value); }

// Cost of one standard normal number, in multiply-adds.
constexpr double normal_work = 16;


// Samples per piece of draw_weights: pieces worth a thread each, which holds
// their normals to a few thousand (a buffer that stays in cache).
Index samples_per_piece(Index num_samples, Index m, Index d_aug) {
    const double per_sample = static_cast<double>(m) * d_aug * (d_aug / 2.0 + normal_work);
    const Index pieces = pieces_for(num_samples, per_sample);
    return (num_samples + pieces - 1) / std::max<Index>(1, pieces);
}

}  // namespace

namespace {

// W[s*m+k] = mean_k + L_k eps[s, k] for the samples s0 .. s0+count-1 of a
// piece, eps their normals ((count, m, d) row-major), a register of samples
// at a time: lane l holds sample s0 + g + l, so every sample's weights are
// the same sums in the same order whichever piece and lane it falls in.
// Only the lower triangle of each factor is read.
template <class T>
void factor_times_normals(const ConstMatrixMap<T>& beta_mean, const T* chol, const T* eps,
                          Index count, T* weights) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    const Index m = beta_mean.rows(), d = beta_mean.cols();
    std::vector<V> normals(static_cast<size_t>(d));  // normal j of the register's samples
    for (Index k = 0; k < m; ++k) {
        const T* L = chol + k * d * d;
        for (Index g = 0; g < count; g += W) {
            const Index lanes_used = std::min(W, count - g);
            for (Index j = 0; j < d; ++j) {
                V column{};
                for (Index l = 0; l < lanes_used; ++l) column[l] = eps[((g + l) * m + k) * d + j];
                normals[static_cast<size_t>(j)] = column;
            }
            for (Index i = 0; i < d; ++i) {
                V sum = V{} + beta_mean(k, i);
                for (Index j = 0; j <= i; ++j)
                    sum += L[i * d + j] * normals[static_cast<size_t>(j)];
                for (Index l = 0; l < lanes_used; ++l) weights[((g + l) * m + k) * d + i] = sum[l];
            }
        }
    }
}

}  // namespace

template <class T>
Matrix<T> draw_weights(const ConstMatrixMap<T>& beta_mean, const T* chol, const Index chol_shape[3],
                       Key key, Index num_samples) {
    const Index m = beta_mean.rows(), d_aug = beta_mean.cols();
    require(num_samples >= 0, [&] { return "num_samples must be >= 0, got " + text(num_samples); });
    require(chol_shape[0] == m && chol_shape[1] == d_aug && chol_shape[2] == d_aug, [&] {
        return "beta_cov_chol has shape " +
               shape_text(chol_shape[0], chol_shape[1], chol_shape[2]) +
               " but beta_mean has shape " + shape_text(m, d_aug) + ": expected " +
               shape_text(m, d_aug, d_aug);
    });
    const Index rows = checked_product(num_samples, m);
    const Index values_per_sample = checked_product(m, d_aug);
    checked_product(rows, d_aug);

    Matrix<T> weights(rows, d_aug);
    if (rows == 0 || d_aug == 0) return weights;
    const Index per_piece = samples_per_piece(num_samples, m, d_aug);
    parallel_for((num_samples + per_piece - 1) / per_piece, [&](Index piece) {
        const Index s0 = piece * per_piece;
        const Index count = std::min(num_samples, s0 + per_piece) - s0;
        // eps[s, :, :] is the row-major slice of the (S, K-1, d_aug) normals.
        std::vector<T> eps(static_cast<size_t>(count * values_per_sample));
        standard_normal<T>(key, static_cast<std::uint64_t>(s0 * values_per_sample),
                           count * values_per_sample, eps.data());
        factor_times_normals<T>(beta_mean, chol, eps.data(), count,
                                weights.data() + s0 * values_per_sample);
    });
    return weights;
}

namespace {

// Shapes every draw-based routine relies on, for n rows of d features.
template <class T>
void check_draws(Index n, Index d, const ConstMatrixMap<T>& weights, Index num_samples,
                 const ClassLayout& layout) {
    require(num_samples >= 1, [&] { return "num_samples must be >= 1, got " + text(num_samples); });
    require(weights.cols() == d + 1, [&] {
        return "X has shape " + shape_text(n, d) + " but the weights have shape " +
               shape_text(weights.rows(), weights.cols()) + ": expected " + text(d + 1) +
               " columns";
    });
    const Index rows = checked_product(num_samples, layout.count);
    require(weights.rows() == rows, [&] {
        return "the weights have shape " + shape_text(weights.rows(), weights.cols()) + " but " +
               text(num_samples) + " draws of " + text(layout.count) + " classes need " +
               text(rows) + " rows";
    });
    checked_product(n, layout.n_classes);
}

// Rows as the draws read them: their count, their features, and the
// predictors E[j, c] = x~_{r0+j} . W[c] of a block of rows r0 .. r0+rows-1
// under the weight rows W (the bias last).
template <class T>
struct DenseRows {
    const ConstMatrixMap<T>& X;
    Index rows() const { return X.rows(); }
    Index cols() const { return X.cols(); }
    // multiply-adds per row and weight row
    double work_per_weight_row() const { return static_cast<double>(X.cols() + 1); }
    template <class Weights, class Out>
    void predictors(Index r0, Index rows, const Weights& W, Out& E) const {
        E.noalias() = X.middleRows(r0, rows) * W.leftCols(X.cols()).transpose();
        E.rowwise() += W.col(X.cols()).transpose();
    }
};

// CSR rows (the checked copy, every column kept, each row ending with its
// bias entry): a row's predictors from its non-zeros, O(nnz_r) each.
template <class T>
struct SparseRows {
    const CsrRows<T>& X;
    Index rows() const { return X.rows(); }
    Index cols() const { return X.columns(); }
    double work_per_weight_row() const {
        return static_cast<double>(X.entries()) / static_cast<double>(std::max<Index>(1, X.rows()));
    }
    template <class Weights, class Out>
    void predictors(Index r0, Index rows, const Weights& W, Out& E) const {
        for (Index j = 0; j < rows; ++j)
            for (Index c = 0; c < W.rows(); ++c) E(j, c) = X.dot(r0 + j, W.row(c).data());
    }
};

constexpr Index predict_block = RowPartition::block_rows;

// Draws whose predictors one product computes: wide enough for an efficient
// product, narrow enough for the buffer to stay in cache.
Index draws_per_pass(Index num_samples, Index m) {
    return m == 0 ? num_samples : std::max<Index>(1, std::min<Index>(num_samples, 256 / m));
}

// The fixed cut of the rows: blocks of predict_block rows, in pieces worth a
// thread each, for rows costing `per_weight_row` multiply-adds per weight row.
RowPartition prediction_partition(Index n, double per_weight_row, Index m, Index K,
                                  Index num_samples) {
    const double per_row =
        static_cast<double>(num_samples) * (static_cast<double>(m) * per_weight_row + 4.0 * K);
    const Index blocks = (n + predict_block - 1) / predict_block;
    return RowPartition(n, pieces_for(blocks, per_row * predict_block), predict_block);
}

template <class Rows>
RowPartition prediction_partition(const Rows& X, Index num_samples, const ClassLayout& layout) {
    return prediction_partition(X.rows(), X.work_per_weight_row(), layout.count,
                                layout.n_classes, num_samples);
}

// Calls body(piece, r0, rows, s, probs) for every block of rows r0 .. r0+rows-1
// and every draw s = 0 .. S-1 in increasing order, probs being the (rows, K)
// class probabilities of the block under draw s. The blocks of one piece of
// the fixed row partition run in order on one thread; pieces run in parallel.
template <class T, class Rows, class Body>
void for_each_draw(const Rows& X, const ConstMatrixMap<T>& weights, Index num_samples,
                   const ClassLayout& layout, const RowPartition& partition, Body&& body) {
    const Index m = layout.count;
    const Index K = layout.n_classes;
    const Index B = predict_block;
    const Index per_pass = draws_per_pass(num_samples, m);

    parallel_for(partition.pieces, [&](Index piece) {
        Matrix<T> eta(std::min(B, X.rows()), per_pass * m);
        Matrix<T> probs(eta.rows(), K);
        ColumnArray<T> stat(eta.rows());
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            const Index rows = std::min(B, stop - r0);
            for (Index s0 = 0; s0 < num_samples; s0 += per_pass) {
                interruption_point();
                const Index draws = std::min(per_pass, num_samples - s0);
                const auto W = weights.middleRows(s0 * m, draws * m);
                // eta[j, s*m + k] = x_j . w + bias of class row k under draw s0 + s
                auto E = eta.topLeftCorner(rows, draws * m);
                X.predictors(r0, rows, W, E);
                auto P = probs.topRows(rows);
                for (Index s = 0; s < draws; ++s) {
                    for (Index j = 0; j < rows; ++j) {  // logits of row j under draw s0 + s
                        const T* predictors = &E(j, s * m);
                        T* z = &P(j, 0);
                        z[layout.ref_class] = T(0);
                        for (Index k = 0; k < m; ++k) z[layout.non_ref[k]] = predictors[k];
                    }
                    softmax_rows<T>(P.data(), rows, K, stat);
                    body(piece, r0, rows, s0 + s, P);
                }
            }
        }
    });
}

// Predictions read a column of every coordinate: no compact copy.
template <class T>
void require_every_column(const CsrRows<T>& X) {
    require(X.coordinates() == X.columns() + 1,
            "predictions read every column of X (no compact copy)");
}

// The mean over the draws of each row's probabilities.
template <class T, class Rows>
Matrix<T> mean_probabilities(const Rows& X, const ConstMatrixMap<T>& weights, Index num_samples,
                             const ClassLayout& layout) {
    check_draws(X.rows(), X.cols(), weights, num_samples, layout);
    Matrix<T> probs(X.rows(), layout.n_classes);
    const RowPartition partition = prediction_partition(X, num_samples, layout);
    // Per-piece running sums over the draws, in double so that the mean of
    // many float32 draws loses nothing to the summation.
    std::vector<Matrix<double>> sums(static_cast<size_t>(partition.pieces));
    for_each_draw<T>(X, weights, num_samples, layout, partition,
                     [&](Index piece, Index r0, Index rows, Index s, const auto& P) {
                         if (num_samples == 1) {  // the probabilities themselves
                             probs.middleRows(r0, rows) = P;
                             return;
                         }
                         Matrix<double>& sum = sums[static_cast<size_t>(piece)];
                         if (s == 0)
                             sum = P.template cast<double>();
                         else
                             sum += P.template cast<double>();
                         if (s == num_samples - 1)
                             probs.middleRows(r0, rows) =
                                 (sum / static_cast<double>(num_samples)).template cast<T>();
                     });
    return probs;
}

// A class drawn for each row under each draw.
template <class T, class Rows>
LabelMatrix drawn_labels(const Rows& X, const ConstMatrixMap<T>& weights, Index num_samples,
                         const ClassLayout& layout, Key labels_key, Index* nan_row) {
    check_draws(X.rows(), X.cols(), weights, num_samples, layout);
    checked_product(num_samples, X.rows());
    LabelMatrix labels(num_samples, X.rows());
    const Index K = layout.n_classes;
    const RowPartition partition = prediction_partition(X, num_samples, layout);
    std::vector<ColumnArray<double>> uniforms(static_cast<size_t>(partition.pieces));
    std::vector<Index> first_nan(static_cast<size_t>(partition.pieces), -1);
    for_each_draw<T>(X, weights, num_samples, layout, partition,
                     [&](Index piece, Index r0, Index rows, Index s, const auto& P) {
                         ColumnArray<double>& u = uniforms[static_cast<size_t>(piece)];
                         u.resize(rows);
                         uniform(split_key(labels_key, static_cast<std::uint64_t>(s)),
                                 static_cast<std::uint64_t>(r0), rows, u.data());
                         Index& nan = first_nan[static_cast<size_t>(piece)];
                         for (Index j = 0; j < rows; ++j) {
                             const std::int64_t c = draw_class<T>(&P(j, 0), K, u[j]);
                             labels(s, r0 + j) = c;
                             if (c < 0 && (nan < 0 || r0 + j < nan)) nan = r0 + j;
                         }
                     });
    if (nan_row) *nan_row = lowest_nan_row(first_nan);
    return labels;
}

// Bytes of a prediction's draws, buffers and result on rows cut as `partition`.
template <class T>
double prediction_bytes(Index n, Index d_aug, Index m, Index n_classes, Index num_samples,
                        bool labels, const RowPartition& partition) {
    const double item = sizeof(T);
    const double S = static_cast<double>(num_samples), K = static_cast<double>(n_classes);
    const double rows = static_cast<double>(n), width = static_cast<double>(d_aug);
    const bool draws = labels || num_samples > 1;
    double bytes = draws ? S * static_cast<double>(m) * width * item : 0.0;
    bytes += labels ? S * rows * sizeof(std::int64_t) : rows * K * item;
    const double threads = threads_for(partition.pieces);
    const double block = static_cast<double>(std::min(predict_block, n));
    // per running piece: the predictors of a pass, the probabilities, the row
    // statistic
    const double pass = static_cast<double>(draws_per_pass(num_samples, m) * m);
    bytes += threads * block * (pass + K + 1.0) * item;
    // per piece: the running sums of the probabilities, or the label draws' uniforms
    const double per_piece_row = labels ? sizeof(double) : (S > 1 ? K * sizeof(double) : 0.0);
    bytes += static_cast<double>(partition.pieces) * block * per_piece_row;
    if (draws) {  // draw_weights: the normals of a piece of samples, per running piece
        const Index per_piece = samples_per_piece(num_samples, m, d_aug);
        const double draw_threads = threads_for((num_samples + per_piece - 1) / per_piece);
        bytes += draw_threads * static_cast<double>(per_piece) * m * width * item;
    }
    return bytes;
}

}  // namespace

template <class T>
Matrix<T> predict_proba(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights,
                        Index num_samples, const ClassLayout& layout) {
    return mean_probabilities<T>(DenseRows<T>{X}, weights, num_samples, layout);
}

template <class T>
Matrix<T> predict_proba(const CsrRows<T>& X, const ConstMatrixMap<T>& weights,
                        Index num_samples, const ClassLayout& layout) {
    require_every_column(X);
    return mean_probabilities<T>(SparseRows<T>{X}, weights, num_samples, layout);
}

template <class T>
LabelMatrix sample_labels(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights,
                          Index num_samples, const ClassLayout& layout, Key labels_key,
                          Index* nan_row) {
    return drawn_labels<T>(DenseRows<T>{X}, weights, num_samples, layout, labels_key, nan_row);
}

template <class T>
LabelMatrix sample_labels(const CsrRows<T>& X, const ConstMatrixMap<T>& weights,
                          Index num_samples, const ClassLayout& layout, Key labels_key,
                          Index* nan_row) {
    require_every_column(X);
    return drawn_labels<T>(SparseRows<T>{X}, weights, num_samples, layout, labels_key, nan_row);
}

template <class T>
double predict_bytes(Index n, Index d_aug, Index m, Index n_classes, Index num_samples,
                     bool labels) {
    const RowPartition partition =
        prediction_partition(n, static_cast<double>(d_aug), m, n_classes, num_samples);
    return prediction_bytes<T>(n, d_aug, m, n_classes, num_samples, labels, partition);
}

template <class T>
double csr_predict_bytes(Index n, Index d, Index nnz, Index m, Index n_classes,
                         Index num_samples, bool labels) {
    const double per_row = (static_cast<double>(nnz) + static_cast<double>(n)) /
                           static_cast<double>(std::max<Index>(1, n));
    const RowPartition partition = prediction_partition(n, per_row, m, n_classes, num_samples);
    return csr_rows_bytes<T>(n, d, nnz, false) +
           prediction_bytes<T>(n, d + 1, m, n_classes, num_samples, labels, partition);
}

#define VELTOR_INSTANTIATE(T)                                                                    \
    template Matrix<T> draw_weights<T>(const ConstMatrixMap<T>&, const T*, const Index[3], Key,  \
                                       Index);                                                   \
    template Matrix<T> predict_proba<T>(const ConstMatrixMap<T>&, const ConstMatrixMap<T>&,      \
                                        Index, const ClassLayout&);                              \
    template LabelMatrix sample_labels<T>(const ConstMatrixMap<T>&, const ConstMatrixMap<T>&,    \
                                          Index, const ClassLayout&, Key, Index*);               \
    template Matrix<T> predict_proba<T>(const CsrRows<T>&, const ConstMatrixMap<T>&, Index,      \
                                        const ClassLayout&);                                     \
    template LabelMatrix sample_labels<T>(const CsrRows<T>&, const ConstMatrixMap<T>&, Index,    \
                                          const ClassLayout&, Key, Index*);                      \
    template double predict_bytes<T>(Index, Index, Index, Index, Index, bool);                   \
    template double csr_predict_bytes<T>(Index, Index, Index, Index, Index, Index, bool);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
