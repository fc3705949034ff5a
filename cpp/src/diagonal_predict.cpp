/*
 * Computes class probabilities and sampled class labels for CSR rows under a model whose class
 * rows have independent Gaussian weights, each with a per-coordinate mean and variance.
 * diagonal_predict_proba takes each block of rows and finds, per class row, the mean logit and its
 * standard deviation. With one sample it takes the softmax of the mean logits. Otherwise it
 * averages the softmax over S draws of mean + sd * normal. diagonal_sample_labels works one chunk
 * of draws at a time: it first draws whole weight vectors over the coordinates X uses, then
 * computes each row's logits, softmax and class. A reference class, when present, keeps a zero
 * logit, and diagonal_predict_bytes estimates the memory both paths need.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "softmax.hpp"
#include "veltor/diagonal.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

std::string text(Index value) { return std::to_string(value); }

// prediction_partition builds its pieces with this as the block size, so the row loops step by
// whole blocks of it from each piece's start.
constexpr Index predict_block = RowPartition::block_rows;
// Cost of one standard normal number, in multiply-adds.
constexpr double normal_work = 16;
// Normal numbers a row's pass of draws makes at once (predict_proba), and
// weights a chunk of draws holds (labels): buffers that stay in cache.
constexpr Index pass_normals = 4096;
// That is 4194304 weights per chunk.
constexpr Index chunk_weights = Index(1) << 22;
// Used coordinates closer than this share one run of normal numbers: the
// generator makes them 32 at a time. A run spanning no more than this (a
// scattered coordinate, say) is drawn number by number with the other short
// runs (standard_normal_at) instead of as a stretch of its own.
constexpr Index run_gap = 32;

template <class T>
void check_prediction(const CsrRows<T>& X, const ConstMatrixMap<T>& mean,
                      const ConstMatrixMap<T>* var, Index num_samples,
                      const ClassLayout& layout) {
    require(num_samples >= 1, [&] { return "num_samples must be >= 1, got " + text(num_samples); });
    const Index d_aug = X.columns() + 1;
    // The mean and variance rows are read by coordinate directly, so X must carry every column
    // plus one extra coordinate, d_aug = columns + 1.
    require(X.coordinates() == d_aug, "predictions read every column of X (no compact copy)");
    require(mean.rows() == layout.count && mean.cols() == d_aug, [&] {
        return "beta_mean has shape " + shape_text(mean.rows(), mean.cols()) + " but X has " +
               text(X.columns()) + " columns and the record " + text(layout.count) +
               " class rows: expected " + shape_text(layout.count, d_aug);
    });
    // The variances are checked only when a caller passes them, which diagonal_predict_proba does
    // only when num_samples > 1.
    if (var)
        require(var->rows() == mean.rows() && var->cols() == d_aug, [&] {
            return "beta_var has shape " + shape_text(var->rows(), var->cols()) +
                   " but beta_mean has shape " + shape_text(mean.rows(), mean.cols());
        });
    // The result is discarded, so the call serves only as a check on n times K, the size of the
    // probability matrix.
    checked_product(X.rows(), layout.n_classes);
}

// Per-row work of a prediction, in multiply-adds.
template <class T>
double row_work(const CsrRows<T>& X, Index m, Index K, Index num_samples) {
    // This is the average number of entries per row; max(1, rows) keeps an empty X from dividing
    // by zero.
    const double entries = static_cast<double>(X.entries()) / std::max<Index>(1, X.rows());
    const double S = static_cast<double>(num_samples);
    // Each class costs one dot for the mean, plus one for the variance when sampling, and each
    // draw costs m normals and the softmax. For example, 10 entries, m = 3, S = 4 and K = 4 give
    // 10*3*2 + 4*(48 + 16) = 316.
    return entries * m * (num_samples > 1 ? 2.0 : 1.0) + S * (m * normal_work + 4.0 * K);
}

RowPartition prediction_partition(Index n, double per_row) {
    // This is a ceiling division, so a partial last block counts as a whole one: n = 2.5 blocks'
    // rows gives 3.
    const Index blocks = (n + predict_block - 1) / predict_block;
    return RowPartition(n, pieces_for(blocks, per_row * predict_block), predict_block);
}

// The coordinates X's rows use, in increasing order.
template <class T>
std::vector<Index> used_coordinates(const CsrRows<T>& X) {
    const Index d_aug = X.coordinates(), entries = X.entries();
    std::vector<Index> used;
    // With few entries, sorting and deduplicating them costs less than a d_aug-wide mask. For
    // example, 900 entries against d_aug = 8000 takes the sort. Either branch yields the same
    // sorted, distinct list.
    if (entries < d_aug / 8) {
        used.assign(X.indices(), X.indices() + entries);
        std::sort(used.begin(), used.end());
        used.erase(std::unique(used.begin(), used.end()), used.end());
    } else {
        std::vector<char> seen(static_cast<size_t>(d_aug), 0);
        for (Index e = 0; e < entries; ++e) seen[static_cast<size_t>(X.indices()[e])] = 1;
        for (Index j = 0; j < d_aug; ++j)
            if (seen[static_cast<size_t>(j)]) used.push_back(j);
    }
    return used;
}

}  // namespace

template <class T>
Matrix<T> diagonal_predict_proba(const CsrRows<T>& X, const ConstMatrixMap<T>& mean,
                                 const ConstMatrixMap<T>& var, Index num_samples,
                                 const ClassLayout& layout, Key key) {
    const bool draws = num_samples > 1;
    check_prediction(X, mean, draws ? &var : nullptr, num_samples, layout);
    const Index n = X.rows(), m = layout.count, K = layout.n_classes, S = num_samples;
    // Row r's normals start at ((r S + s) m), so n * S * m must fit before any index is formed.
    if (draws) checked_product(checked_product(n, S), std::max<Index>(1, m));
    Matrix<T> probs(n, K);
    // This is the number of draws per pass, sized so a row's normals stay within pass_normals. For
    // example, m = 10 and S = 1000 give min(1000, 409) = 409. For m = 5000 the quotient is 0, so
    // one draw is taken per pass.
    const Index per_pass = std::max<Index>(1, std::min(S, pass_normals / std::max<Index>(1, m)));
    const RowPartition partition = prediction_partition(n, row_work(X, m, K, S));
    parallel_for(partition.pieces, [&](Index piece) {
        // The buffers are sized to min(block, n), so an input smaller than a block does not
        // allocate a full one.
        const Index block = std::min(predict_block, n);
        Matrix<T> mu(block, m), sd(draws ? block : 0, m), normals(draws ? block : 0, per_pass * m);
        Matrix<T> z(block, K);
        Matrix<double> sum(draws ? block : 0, K);
        ColumnArray<T> stat(block);
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += predict_block) {
            interruption_point();
            const Index rows = std::min(predict_block, stop - r0);
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                for (Index k = 0; k < m; ++k) {
                    mu(j, k) = X.dot(r, mean.row(k).data());
                    if (!draws) continue;
                    // The predictor's standard deviation is sqrt(sum_j x_rj^2 var_kj), with the
                    // coordinates treated as independent.
                    sd(j, k) = std::sqrt(X.squares_dot(r, var.row(k).data()));
                }
            }
            auto Z = z.topRows(rows);
            const bool reference = layout.ref_class >= 0;
            // The reference column holds a zero logit. The softmax writes over it in place, which
            // is why the draw loop zeroes it again.
            if (reference) Z.col(layout.ref_class).setZero();
            if (!draws) {
                // non_ref maps class row k to its column in the K outputs.
                for (Index k = 0; k < m; ++k) Z.col(layout.non_ref[static_cast<size_t>(k)]) = mu.col(k).head(rows);
                softmax_rows<T>(Z.data(), rows, K, stat);
                probs.middleRows(r0, rows) = Z;
                continue;
            }
            sum.topRows(rows).setZero();
            for (Index s0 = 0; s0 < S; s0 += per_pass) {
                interruption_point();
                const Index count = std::min(per_pass, S - s0);
                // The offset depends only on the global row and draw, not on the piece or
                // per_pass, so the result is the same under any partition. For example, S = 4, m =
                // 3, row 2 and s0 = 0 start at 24.
                for (Index j = 0; j < rows; ++j)  // row r's normals (r S + s) m + k
                    standard_normal<T>(key, static_cast<std::uint64_t>(((r0 + j) * S + s0) * m),
                                       count * m, normals.row(j).data());
                for (Index s = 0; s < count; ++s) {
                    if (reference) Z.col(layout.ref_class).setZero();  // the softmax overwrote it
                    for (Index k = 0; k < m; ++k)
                        Z.col(layout.non_ref[static_cast<size_t>(k)]) =
                            mu.col(k).head(rows) +
                            sd.col(k).head(rows).cwiseProduct(normals.col(s * m + k).head(rows));
                    softmax_rows<T>(Z.data(), rows, K, stat);
                    // The sum is kept in double across all S draws and divided by S only at the
                    // end.
                    sum.topRows(rows) += Z.template cast<double>();
                }
            }
            probs.middleRows(r0, rows) =
                (sum.topRows(rows) / static_cast<double>(S)).template cast<T>();
        }
    });
    return probs;
}

template <class T>
Matrix<std::int64_t> diagonal_sample_labels(const CsrRows<T>& X, const ConstMatrixMap<T>& mean,
                                            const ConstMatrixMap<T>& var, Index num_samples,
                                            const ClassLayout& layout, Key weights_key,
                                            Key labels_key, Index* nan_row) {
    check_prediction(X, mean, &var, num_samples, layout);
    const Index n = X.rows(), m = layout.count, K = layout.n_classes, S = num_samples;
    const Index d_aug = X.coordinates();
    // These calls only check sizes. The weight normals' index ((s m + k) d_aug + j) spans S * m *
    // d_aug, and labels holds S * n entries.
    checked_product(checked_product(S, std::max<Index>(1, m)), d_aug);
    checked_product(S, n);
    Matrix<std::int64_t> labels(S, n);

    // The draws' weights are made for the coordinates X uses only; position
    // holds each one's place among them (read only at used coordinates).
    const std::vector<Index> used = used_coordinates(X);
    const Index u = static_cast<Index>(used.size());
    std::unique_ptr<std::int32_t[]> position(new std::int32_t[static_cast<size_t>(d_aug)]);
    for (Index a = 0; a < u; ++a) position[static_cast<size_t>(used[a])] = static_cast<std::int32_t>(a);
    std::vector<Index> run_starts;  // runs of used coordinates made from one stretch of normals
    for (Index a = 0; a < u; ++a)
        if (a == 0 || used[a] - used[a - 1] >= run_gap) run_starts.push_back(a);
    run_starts.push_back(u);

    // This is the number of draws whose weights fit in chunk_weights. For example, m = 3 and u =
    // 1000 give 4194304 / 3000 = 1398, capped at S and raised to at least 1.
    const Index per_chunk = std::max<Index>(1, std::min(S, chunk_weights / std::max<Index>(1, m * u)));
    Matrix<T> W(per_chunk * m, u);
    // The weights are already drawn when the rows are scored, so row work is counted as for a
    // single sample.
    const RowPartition partition = prediction_partition(n, row_work(X, m, K, 1));
    // Each piece records its lowest flagged row here, with -1 meaning none, so no piece writes
    // another's slot.
    std::vector<Index> first_nan(static_cast<size_t>(partition.pieces), -1);
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    for (Index s0 = 0; s0 < S; s0 += per_chunk) {
        const Index draws = std::min(per_chunk, S - s0);
        // W(s m + k, a) = mean_k + sqrt(var_k) eps at coordinate used[a] of draw s0 + s
        const Index items = draws * m;
        // Each item is one (draw, class) pair needing u normals.
        const Index pieces = pieces_for(items, static_cast<double>(u) * normal_work);
        parallel_for(pieces, [&](Index piece) {
            std::vector<T> eps;
            std::vector<std::uint64_t> positions;  // of the short runs' coordinates
            std::vector<Index> places;             // their places a among the used ones
            const auto weight = [&](Index item, Index k, Index a, T e) {
                const Index j = used[a];
                W(item, a) = mean(k, j) + std::sqrt(var(k, j)) * e;
            };
            // Items are split evenly by integer division: piece p takes [p items / pieces, (p+1)
            // items / pieces).
            for (Index item = piece * items / pieces; item < (piece + 1) * items / pieces; ++item) {
                interruption_point();
                const Index s = item / m, k = item % m;
                // Each (draw, class) pair owns a d_aug-long stretch of normal indices, and
                // coordinate j's number sits at base + j on both the long-run path and the
                // short-run path.
                const auto base = static_cast<std::uint64_t>(((s0 + s) * m + k) * d_aug);
                positions.clear();
                places.clear();
                for (size_t run = 0; run + 1 < run_starts.size(); ++run) {
                    const Index a0 = run_starts[run], a1 = run_starts[run + 1];
                    const Index first = used[a0], span = used[a1 - 1] - first + 1;
                    // For example, a run {40, 41} spans 2 and is gathered for the shared call. A
                    // run from 0 to 100 spans 101 and is drawn as one stretch, and the numbers at
                    // unused coordinates inside it are skipped.
                    if (span <= run_gap) {  // drawn with the other short runs' below
                        for (Index a = a0; a < a1; ++a) {
                            positions.push_back(base + static_cast<std::uint64_t>(used[a]));
                            places.push_back(a);
                        }
                        continue;
                    }
                    eps.resize(static_cast<size_t>(span));
                    standard_normal<T>(weights_key, base + static_cast<std::uint64_t>(first),
                                       span, eps.data());
                    for (Index a = a0; a < a1; ++a)
                        weight(item, k, a, eps[static_cast<size_t>(used[a] - first)]);
                }
                // All the short runs' numbers are drawn together at their exact positions.
                eps.resize(positions.size());
                standard_normal_at<T>(weights_key, positions.data(),
                                      static_cast<Index>(positions.size()), eps.data());
                for (size_t g = 0; g < positions.size(); ++g) weight(item, k, places[g], eps[g]);
            }
        });
        // This pass runs after the one above has filled W for the whole chunk, because each of its
        // rows reads every class's full weight row.
        parallel_for(partition.pieces, [&](Index piece) {
            const Index block = std::min(predict_block, n);
            Matrix<T> z(block, K);
            ColumnArray<T> stat(block);
            std::vector<double> uniforms(static_cast<size_t>(block));
            Index& nan = first_nan[static_cast<size_t>(piece)];
            const Index stop = partition.end(piece);
            for (Index r0 = partition.begin(piece); r0 < stop; r0 += predict_block) {
                const Index rows = std::min(predict_block, stop - r0);
                for (Index s = 0; s < draws; ++s) {
                    interruption_point();
                    auto Z = z.topRows(rows);
                    if (layout.ref_class >= 0) Z.col(layout.ref_class).setZero();
                    for (Index k = 0; k < m; ++k) {
                        const T* w = W.row(s * m + k).data();
                        const Index c = layout.non_ref[static_cast<size_t>(k)];
                        for (Index j = 0; j < rows; ++j) {
                            T logit(0);
                            for (Index e = X.begin(r0 + j); e < X.end(r0 + j); ++e)
                                logit += values[e] * w[position[static_cast<size_t>(indices[e])]];
                            Z(j, c) = logit;
                        }
                    }
                    softmax_rows<T>(Z.data(), rows, K, stat);
                    // The uniforms are keyed by the global draw and offset by the row, so a (draw,
                    // row) label does not depend on the chunking or the partition.
                    uniform(split_key(labels_key, static_cast<std::uint64_t>(s0 + s)),
                            static_cast<std::uint64_t>(r0), rows, uniforms.data());
                    for (Index j = 0; j < rows; ++j) {
                        const std::int64_t label = draw_class<T>(&Z(j, 0), K, uniforms[static_cast<size_t>(j)]);
                        labels(s0 + s, r0 + j) = label;
                        // A negative label from draw_class flags the row, and only the lowest such
                        // row per piece is kept.
                        if (label < 0 && (nan < 0 || r0 + j < nan)) nan = r0 + j;
                    }
                }
            }
        });
    }
    // lowest_nan_row combines the per-piece results into one row for the caller.
    if (nan_row) *nan_row = lowest_nan_row(first_nan);
    return labels;
}

template <class T>
double diagonal_predict_bytes(Index n, Index d, Index nnz, Index m, Index n_classes,
                              Index num_samples, bool labels) {
    const double item = sizeof(T), K = static_cast<double>(n_classes);
    const double S = static_cast<double>(num_samples), rows = static_cast<double>(n);
    const double block = static_cast<double>(std::min(predict_block, n));
    double bytes = csr_rows_bytes<T>(n, d, nnz, false);
    // A huge per-row cost asks the partition for as many pieces as it allows, which gives the
    // largest thread count.
    const double threads = threads_for(prediction_partition(n, 1e9).pieces);
    if (labels) {
        // The count of used coordinates is bounded by the smaller of d and nnz, plus the extra
        // coordinate.
        const double u = static_cast<double>(std::min(d, nnz)) + 1.0;
        const double weights = std::min(S * m * u, std::max(static_cast<double>(chunk_weights), m * u));
        // The terms are, in order: the int64 labels, W, the int32 position array, used and
        // run_starts, and per thread a block's logits and uniforms.
        bytes += S * rows * 8.0 + weights * item + (static_cast<double>(d) + 1.0) * 4.0 +
                 2.0 * u * 8.0 + threads * block * (K * item + 8.0);
    } else {
        const double per_pass = std::min(S, static_cast<double>(pass_normals) / std::max<Index>(1, m));
        // The terms are the probabilities, then per thread a block's mean, sd and logit buffers,
        // the normals of one pass and the double sums.
        bytes += rows * K * item +
                 threads * block * ((3.0 * m + per_pass * m + K + 1.0) * item + K * 8.0);
    }
    return bytes;
}

#define VELTOR_INSTANTIATE(T)                                                                    \
    template Matrix<T> diagonal_predict_proba<T>(const CsrRows<T>&, const ConstMatrixMap<T>&,    \
                                                 const ConstMatrixMap<T>&, Index,                \
                                                 const ClassLayout&, Key);                       \
    template Matrix<std::int64_t> diagonal_sample_labels<T>(                                     \
        const CsrRows<T>&, const ConstMatrixMap<T>&, const ConstMatrixMap<T>&, Index,            \
        const ClassLayout&, Key, Key, Index*);                                                   \
    template double diagonal_predict_bytes<T>(Index, Index, Index, Index, Index, Index, bool);
// The three functions are instantiated for float and double only.
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
