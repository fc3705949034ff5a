#include "veltor/predict.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "veltor/errors.hpp"
#include "veltor/parallel.hpp"
#include "veltor/pg.hpp"

namespace veltor {

namespace {

std::string text(Index value) { return std::to_string(value); }

}  // namespace

ClassLayout::ClassLayout(const std::int64_t* non_ref_, Index count_, std::int64_t ref_class_,
                         std::int64_t n_classes_)
    : non_ref(non_ref_), count(count_), ref_class(ref_class_), n_classes(n_classes_) {
    require(n_classes >= 1, "n_classes must be >= 1, got " + text(n_classes));
    require(ref_class >= 0 && ref_class < n_classes,
            "ref_class " + text(ref_class) + " is out of range for n_classes " + text(n_classes));
    // The length is checked before anything of size n_classes is allocated.
    require(count == n_classes - 1, "non_ref_classes has shape " + shape_text(count) +
                                         " but n_classes is " + text(n_classes) + ": expected " +
                                         shape_text(n_classes - 1));
    std::vector<char> seen(static_cast<size_t>(n_classes), 0);
    seen[static_cast<size_t>(ref_class)] = 1;
    for (Index i = 0; i < count; ++i) {
        const std::int64_t c = non_ref[i];
        const std::string entry = "non_ref_classes[" + text(i) + "] = " + text(c);
        require(c >= 0 && c < n_classes,
                entry + " is out of range for n_classes " + text(n_classes));
        require(c != ref_class, entry + " is the reference class");
        require(!seen[static_cast<size_t>(c)], entry + " repeats an earlier entry");
        seen[static_cast<size_t>(c)] = 1;
    }
}

template <class T>
Matrix<T> draw_weights(const ConstMatrixMap<T>& beta_mean, const T* chol, const Index chol_shape[3],
                       Key key, Index num_samples) {
    const Index m = beta_mean.rows(), d_aug = beta_mean.cols();
    require(num_samples >= 0, "num_samples must be >= 0, got " + text(num_samples));
    require(chol_shape[0] == m && chol_shape[1] == d_aug && chol_shape[2] == d_aug,
            "beta_cov_chol has shape " + shape_text(chol_shape[0], chol_shape[1], chol_shape[2]) +
                " but beta_mean has shape " + shape_text(m, d_aug) + ": expected " +
                shape_text(m, d_aug, d_aug));
    const Index rows = checked_product(num_samples, m);
    checked_product(rows, d_aug);

    Matrix<T> weights(rows, d_aug);
    parallel_for(num_samples, [&](Index s) {
        Vector<T> eps(d_aug);
        for (Index k = 0; k < m; ++k) {
            const Index row = s * m + k;
            // eps[s, k, :] is the row-major slice of the (S, K-1, d_aug) normals.
            const std::uint64_t first = static_cast<std::uint64_t>(row * d_aug);
            standard_normal<T>(key, first, d_aug, eps.data());
            const ConstMatrixMap<T> L(chol + k * d_aug * d_aug, d_aug, d_aug);
            weights.row(row).noalias() = beta_mean.row(k) + (L * eps).transpose();
        }
    });
    return weights;
}

namespace {

template <class T>
using RowArrayMap = Eigen::Map<Eigen::Array<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>;
template <class T>
using ColumnArray = Eigen::Array<T, Eigen::Dynamic, 1>;

// Softmax of one row of logits, in place, for rows whose maximum is not
// finite: a row holding a NaN becomes all NaN; a row with +inf logits (a
// predictor that overflowed) gets the limit of the softmax, its mass split
// evenly over the entries equal to the maximum.
template <class T>
void softmax_row_nonfinite(T* row, Index K) {
    Eigen::Map<ColumnArray<T>> z(row, K);
    if (z.isNaN().any()) {
        z.setConstant(std::numeric_limits<T>::quiet_NaN());
        return;
    }
    const T top = z.maxCoeff();
    z = (z == top).template cast<T>();
    z /= z.sum();
}

// Softmax of every row of a (rows, K) row-major block of logits, in place.
// The row maximum is subtracted before exponentiating, so no finite logit
// overflows; a NaN logit makes its row NaN. `stat` is a workspace of at least
// `rows` entries.
template <class T>
void softmax_rows(T* logits, Index rows, Index K, ColumnArray<T>& stat) {
    RowArrayMap<T> z(logits, rows, K);
    auto row_stat = stat.head(rows);
    row_stat = z.rowwise().maxCoeff();
    if (!row_stat.allFinite()) {
        for (Index j = 0; j < rows; ++j) {
            if (std::isfinite(row_stat[j])) {
                z.row(j) = (z.row(j) - row_stat[j]).exp();
                z.row(j) /= z.row(j).sum();
            } else {
                softmax_row_nonfinite(&z(j, 0), K);
            }
        }
        return;
    }
    // whole-block operations, so that the exponentials run on full vectors
    z.colwise() -= row_stat;
    z = z.exp();
    row_stat = z.rowwise().sum();  // NaN where a row holds a NaN
    z.colwise() /= row_stat;
}

// Shapes every draw-based routine relies on.
template <class T>
void check_draws(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights, Index num_samples,
                 const ClassLayout& layout) {
    require(num_samples >= 1, "num_samples must be >= 1, got " + text(num_samples));
    const Index d = X.cols();
    require(weights.cols() == d + 1, "X has shape " + shape_text(X.rows(), d) +
                                         " but the weights have shape " +
                                         shape_text(weights.rows(), weights.cols()) +
                                         ": expected " + text(d + 1) + " columns");
    require(weights.rows() == checked_product(num_samples, layout.count),
            "the weights have shape " + shape_text(weights.rows(), weights.cols()) + " but " +
                text(num_samples) + " draws of " + text(layout.count) + " classes need " +
                text(num_samples * layout.count) + " rows");
    checked_product(X.rows(), layout.n_classes);
}

// Calls body(piece, r0, rows, s, probs) for every block of rows r0 .. r0+rows-1
// and every draw s = 0 .. S-1 in increasing order, probs being the (rows, K)
// class probabilities of the block under draw s. The blocks of one piece of
// the fixed row partition run in order on one thread; pieces run in parallel.
template <class T, class Body>
void for_each_draw(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights, Index num_samples,
                   const ClassLayout& layout, Body&& body) {
    const Index d = X.cols();
    const Index m = layout.count;
    const Index K = layout.n_classes;
    const Index B = RowPartition::block_rows;
    // Draws whose predictors one product computes: wide enough for an
    // efficient product, narrow enough for the buffer to stay in cache.
    const Index draws_per_pass =
        m == 0 ? num_samples : std::max<Index>(1, std::min<Index>(num_samples, 256 / m));
    const RowPartition partition(X.rows());

    parallel_for(partition.pieces, [&](Index piece) {
        Matrix<T> eta(B, draws_per_pass * m);
        Matrix<T> probs(B, K);
        ColumnArray<T> stat(B);
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            const Index rows = std::min(B, stop - r0);
            const auto Xb = X.middleRows(r0, rows);
            for (Index s0 = 0; s0 < num_samples; s0 += draws_per_pass) {
                const Index draws = std::min(draws_per_pass, num_samples - s0);
                const auto W = weights.middleRows(s0 * m, draws * m);
                // eta[j, s*m + k] = x_j . w + bias of class row k under draw s0 + s
                auto E = eta.topLeftCorner(rows, draws * m);
                E.noalias() = Xb * W.leftCols(d).transpose();
                E.rowwise() += W.col(d).transpose();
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

// Class c with probability (p_c + eps) / sum_c' (p_c' + eps), by inverting the
// cumulative sum at u * total; -1 when the probabilities are NaN.
template <class T>
std::int64_t draw_class(const T* p, Index K, double u) {
    const T eps = machine_eps<T>();
    double total = 0;
    for (Index c = 0; c < K; ++c) total += static_cast<double>(p[c] + eps);
    if (std::isnan(total)) return -1;
    const double target = u * total;
    double cumulative = 0;
    for (Index c = 0; c + 1 < K; ++c) {
        cumulative += static_cast<double>(p[c] + eps);
        if (target < cumulative) return c;
    }
    return K - 1;  // also catches a target that rounding left past the last sum
}

}  // namespace

template <class T>
Matrix<T> predict_proba(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights,
                        Index num_samples, const ClassLayout& layout) {
    check_draws(X, weights, num_samples, layout);
    Matrix<T> probs(X.rows(), layout.n_classes);
    // Per-piece running sums over the draws, in double so that the mean of
    // many float32 draws loses nothing to the summation.
    std::vector<Matrix<double>> sums(static_cast<size_t>(RowPartition(X.rows()).pieces));
    for_each_draw<T>(X, weights, num_samples, layout,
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

template <class T>
LabelMatrix sample_labels(const ConstMatrixMap<T>& X, const ConstMatrixMap<T>& weights,
                          Index num_samples, const ClassLayout& layout, const Key* keys) {
    check_draws(X, weights, num_samples, layout);
    checked_product(num_samples, X.rows());
    LabelMatrix labels(num_samples, X.rows());
    const Index K = layout.n_classes;
    std::vector<ColumnArray<double>> uniforms(static_cast<size_t>(RowPartition(X.rows()).pieces));
    for_each_draw<T>(X, weights, num_samples, layout,
                     [&](Index piece, Index r0, Index rows, Index s, const auto& P) {
                         ColumnArray<double>& u = uniforms[static_cast<size_t>(piece)];
                         u.resize(rows);
                         uniform(keys[s], static_cast<std::uint64_t>(r0), rows, u.data());
                         for (Index j = 0; j < rows; ++j)
                             labels(s, r0 + j) = draw_class<T>(&P(j, 0), K, u[j]);
                     });
    return labels;
}

#define VELTOR_INSTANTIATE(T)                                                                    \
    template Matrix<T> draw_weights<T>(const ConstMatrixMap<T>&, const T*, const Index[3], Key,  \
                                       Index);                                                   \
    template Matrix<T> predict_proba<T>(const ConstMatrixMap<T>&, const ConstMatrixMap<T>&,      \
                                        Index, const ClassLayout&);                              \
    template LabelMatrix sample_labels<T>(const ConstMatrixMap<T>&, const ConstMatrixMap<T>&,    \
                                          Index, const ClassLayout&, const Key*);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
