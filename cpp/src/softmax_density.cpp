#include "softmax_density.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace veltor {

namespace {

template <class T>
using V = lanes::Vec<T>;
template <class T>
constexpr Index W = lanes::width<T>;
template <class T>
constexpr Index B = RowBlocks<T>::block_rows;
// A block holds the same number of registers (of block_rows rows) in either precision.
constexpr Index block_vectors = B<double> / W<double>;
static_assert(B<float> / W<float> == block_vectors);
// Blocks per chunk: 256 rows of digits' 65 features in double (512 in
// float) are 133 KB, which stay in the L2 cache between the logits and the
// gradient.
constexpr Index chunk_blocks = 4;
template <class T>
constexpr Index chunk_rows = chunk_blocks * B<T>;
// Register tiles: classes x row vectors for the logits, classes x features for
// the gradient. Classes are cut into tiles of at most max_class_tile, as even
// as they come, so that for up to that many classes every row is loaded once
// per product; each tile's accumulators, with the loads they share, fill the
// vector registers (32 with AVX-512, 16 below it).
constexpr int max_class_tile = lanes::vector_bytes == 64 ? 9 : 3;
constexpr int row_tile = lanes::vector_bytes == 64 ? 2 : 4;
constexpr int feature_tile = lanes::vector_bytes == 64 ? 3 : 4;
static_assert(block_vectors % row_tile == 0, "a block holds whole row tiles");

// Calls f(std::integral_constant<int, C>{}) for C = classes, 1 <= classes <=
// max_class_tile: the tile's size as a compile-time constant.
template <int C = max_class_tile, class F>
void with_class_tile(Index classes, F&& f) {
    if constexpr (C > 1) {
        if (classes < C) return with_class_tile<C - 1>(classes, f);
    }
    f(std::integral_constant<int, C>{});
}

// The class tiles of m classes: tiles of max_class_tile at most, sizes within
// one of each other; f(c0, C) for each, in class order.
template <class F>
void for_class_tiles(Index m, F&& f) {
    const Index tiles = (m + max_class_tile - 1) / max_class_tile;
    for (Index t = 0, c0 = 0; t < tiles; ++t) {
        const Index size = m / tiles + (t < m % tiles ? 1 : 0);
        f(c0, size);
        c0 += size;
    }
}

// Logits of classes c0 .. c0+C-1 for the rows of block b, into row `at` of
// the chunk's buffer: E[c][r] = sum_j beta[c][j] x_j[r], one row tile at a
// time, each feature's rows loaded once for the C classes.
template <int C, class T>
void logits_tile(const RowBlocks<T>& X, Index b, const T* beta, Index c0, Matrix<T>& E,
                 Index at) {
    constexpr Index W = veltor::W<T>;
    const Index d_aug = X.features();
    for (Index v0 = 0; v0 < block_vectors; v0 += row_tile) {
        V<T> acc[C][row_tile];
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 16
            for (int r = 0; r < row_tile; ++r) acc[c][r] = V<T>{};
        for (Index j = 0; j < d_aug; ++j) {
            const T* xj = X.feature(b, j) + v0 * W;
            V<T> x[row_tile];
#pragma GCC unroll 16
            for (int r = 0; r < row_tile; ++r) x[r] = lanes::load(xj + r * W);
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) {
                const T coefficient = beta[(c0 + c) * d_aug + j];
#pragma GCC unroll 16
                for (int r = 0; r < row_tile; ++r) acc[c][r] += coefficient * x[r];
            }
        }
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c)
#pragma GCC unroll 16
            for (int r = 0; r < row_tile; ++r)
                lanes::store(&E(c0 + c, at + (v0 + r) * W), acc[c][r]);
    }
}

// sums[c][j] += sum over the chunk's rows of P[c][r] x_j[r], per lane, for
// classes c0 .. c0+C-1 and features j0 .. j0+J-1 of the chunk's `blocks`
// blocks from b0.
template <int C, int J, class T>
void gradient_tile(const RowBlocks<T>& X, Index b0, Index blocks, const Matrix<T>& P,
                   Index c0, Index j0, std::vector<V<T>>& sums) {
    constexpr Index W = veltor::W<T>;
    const Index d_aug = X.features();
    V<T> acc[C][J];
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 16
        for (int j = 0; j < J; ++j) acc[c][j] = sums[static_cast<size_t>((c0 + c) * d_aug + j0 + j)];
    for (Index k = 0; k < blocks; ++k) {
        for (Index v = 0; v < block_vectors; ++v) {
            V<T> x[J];
#pragma GCC unroll 16
            for (int j = 0; j < J; ++j) x[j] = lanes::load(X.feature(b0 + k, j0 + j) + v * W);
#pragma GCC unroll 16
            for (int c = 0; c < C; ++c) {
                const V<T> p = lanes::load(&P(c0 + c, (k * block_vectors + v) * W));
#pragma GCC unroll 16
                for (int j = 0; j < J; ++j) acc[c][j] += p * x[j];
            }
        }
    }
#pragma GCC unroll 16
    for (int c = 0; c < C; ++c)
#pragma GCC unroll 16
        for (int j = 0; j < J; ++j) sums[static_cast<size_t>((c0 + c) * d_aug + j0 + j)] = acc[c][j];
}

// gradient_tile over every feature of one class tile: whole feature tiles,
// then the rest.
template <int C, class T>
void gradient_tiles(const RowBlocks<T>& X, Index b0, Index blocks, const Matrix<T>& P,
                    Index c0, std::vector<V<T>>& sums) {
    const Index d_aug = X.features();
    Index j0 = 0;
    for (; j0 + feature_tile <= d_aug; j0 += feature_tile)
        gradient_tile<C, feature_tile>(X, b0, blocks, P, c0, j0, sums);
    for (; j0 < d_aug; ++j0) gradient_tile<C, 1>(X, b0, blocks, P, c0, j0, sums);
}

// The logits of every class for block b.
template <class T>
void block_logits(const RowBlocks<T>& X, Index b, const T* beta, Index m, Matrix<T>& E,
                  Index at) {
    for_class_tiles(m, [&](Index c0, Index C) {
        with_class_tile(C, [&](auto tile) { logits_tile<decltype(tile)::value>(X, b, beta, c0, E, at); });
    });
}

// gradient_tiles for every class tile.
template <class T>
void chunk_gradient(const RowBlocks<T>& X, Index b0, Index blocks, const Matrix<T>& P, Index m,
                    std::vector<V<T>>& sums) {
    for_class_tiles(m, [&](Index c0, Index C) {
        with_class_tile(C, [&](auto tile) { gradient_tiles<decltype(tile)::value>(X, b0, blocks, P, c0, sums); });
    });
}

// The softmax of every row of the chunk's logits E (m x rows, rows a multiple
// of softmax_vectors W), the reference class's logit 0 included: E becomes w p
// (the weighted probabilities), and w (top + log s) is added to lse, s the
// row's sum of exp(logit - top), top its largest logit (at least the
// reference's 0). softmax_vectors registers of rows at a time, their exps
// interleaved (lanes::exp_each).
constexpr int softmax_vectors = 4;
static_assert(block_vectors % softmax_vectors == 0, "a block holds whole softmax groups");

// In float, each row's top + log s is taken in double.
template <class T>
void weighted_softmax(Matrix<T>& E, Index m, Index rows, const T* weights,
                      const double* weights_wide, V<double>& lse) {
    constexpr int N = softmax_vectors;
    constexpr Index W = veltor::W<T>;
    for (Index v = 0; v < rows; v += N * W) {
        V<T> top[N], sum[N], e[N];
        for (int q = 0; q < N; ++q) top[q] = V<T>{};
        for (Index c = 0; c < m; ++c)
            for (int q = 0; q < N; ++q) {
                const V<T> logit = lanes::load(&E(c, v + q * W));
                top[q] = logit > top[q] ? logit : top[q];  // a NaN logit is skipped here and caught below
            }
        for (int q = 0; q < N; ++q) sum[q] = -top[q];
        lanes::exp_each<T>(sum);
        for (Index c = 0; c < m; ++c) {
            for (int q = 0; q < N; ++q) e[q] = lanes::load(&E(c, v + q * W)) - top[q];
            lanes::exp_each<T>(e);
            for (int q = 0; q < N; ++q) {
                sum[q] += e[q];
                lanes::store(&E(c, v + q * W), e[q]);
            }
        }
        for (int q = 0; q < N; ++q) {
            const V<T> w = lanes::load(weights + v + q * W);
            if constexpr (std::is_same_v<T, double>) {
                lse += w * (top[q] + lanes::log(sum[q]));
            } else {
                T tops[W], sums[W];
                lanes::store(tops, top[q]);
                lanes::store(sums, sum[q]);
                for (Index h = 0; h < W; h += veltor::W<double>)
                    lse += lanes::load(weights_wide + v + q * W + h) *
                           (lanes::load_wide(tops + h) + lanes::log(lanes::load_wide(sums + h)));
            }
            const V<T> scale = w / sum[q];
            for (Index c = 0; c < m; ++c)
                lanes::store(&E(c, v + q * W), lanes::load(&E(c, v + q * W)) * scale);
        }
    }
}

// X's rows with their trailing 1 in T's blocks (in float through a rounded copy).
template <class T>
RowBlocks<T> blocks_of(const Matrix<double>& X) {
    if constexpr (std::is_same_v<T, double>) {
        return RowBlocks<double>(ConstMatrixMap<double>(X.data(), X.rows(), X.cols()), true);
    } else {
        const Matrix<T> rounded = X.cast<T>();
        return RowBlocks<T>(ConstMatrixMap<T>(rounded.data(), X.rows(), X.cols()), true);
    }
}

}  // namespace

template <class T>
SoftmaxDensity<T>::SoftmaxDensity(const Matrix<double>& X, const std::vector<Index>& label_row,
                                  const Vector<double>& weights, Matrix<double> prior_mean,
                                  Matrix<double> prior_prec)
    : X_(blocks_of<T>(X)),
      prior_mean_(std::move(prior_mean)), prior_prec_(std::move(prior_prec)) {
    const Index n = X.rows(), d = X.cols(), m = prior_mean_.rows(), d_aug = d + 1;
    weights_.setZero(X_.blocks() * B<T>);
    weights_.head(n) = weights;
    weights_rounded_ = weights_.cast<T>();
    label_sums_.setZero(m, d_aug);
    for (Index r = 0; r < n; ++r) {
        const Index i = label_row[static_cast<size_t>(r)];
        if (i < 0) continue;
        label_sums_.row(i).head(d) += weights[r] * X.row(r);
        label_sums_(i, d) += weights[r];
    }
    bool diagonal = true;
    for (Index i = 0; i < m && diagonal; ++i) {
        const auto block = prior_prec_.middleRows(i * d_aug, d_aug);
        diagonal = (block - Matrix<double>(block.diagonal().asDiagonal())).cwiseAbs().maxCoeff() == 0;
    }
    if (diagonal) {
        prior_diagonal_.resize(m, d_aug);
        for (Index i = 0; i < m; ++i)
            prior_diagonal_.row(i) = prior_prec_.middleRows(i * d_aug, d_aug).diagonal().transpose();
    }
}

template <class T>
double SoftmaxDensity<T>::multiply_adds() const {
    return 2.0 * static_cast<double>(rows()) * static_cast<double>(features()) *
           static_cast<double>(classes());
}

template <class T>
double SoftmaxDensity<T>::value_and_gradient(const double* beta, double* grad,
                                             DensityWork<T>& work) const {
    const Index m = classes(), d_aug = features();
    const ConstMatrixMap<double> Bm(beta, m, d_aug);
    MatrixMap<double> G(grad, m, d_aug);
    Matrix<T>& E = work.probs;
    if (E.rows() != m || E.cols() != chunk_rows<T>) E.resize(m, chunk_rows<T>);
    work.sums.assign(static_cast<size_t>(m * d_aug), V<T>{});
    const T* coefficients = nullptr;
    if constexpr (std::is_same_v<T, double>) {
        coefficients = beta;
    } else {
        work.beta = Bm.template cast<T>();
        coefficients = work.beta.data();
    }
    V<double> lse = V<double>{};
    for (Index b0 = 0; b0 < X_.blocks(); b0 += chunk_blocks) {
        const Index blocks = std::min(chunk_blocks, X_.blocks() - b0);
        for (Index k = 0; k < blocks; ++k) block_logits(X_, b0 + k, coefficients, m, E, k * B<T>);
        weighted_softmax(E, m, blocks * B<T>, weights_rounded_.data() + b0 * B<T>,
                         weights_.data() + b0 * B<T>, lse);
        chunk_gradient(X_, b0, blocks, E, m, work.sums);
    }
    // log likelihood: sum_i beta_i . t_i - sum_r w_r lse_r; gradient t - P X
    // (P X's lanes added in double, in lane order)
    double value = Bm.cwiseProduct(label_sums_).sum() - lanes::lane_sum<double>(lse);
    for (Index i = 0; i < m; ++i)
        for (Index j = 0; j < d_aug; ++j) {
            const V<T>& lanes_ij = work.sums[static_cast<size_t>(i * d_aug + j)];
            double total = lanes_ij[0];
            for (Index l = 1; l < W<T>; ++l) total += lanes_ij[l];
            G(i, j) = label_sums_(i, j) - total;
        }
    if (prior_diagonal_.size() > 0) {
        for (Index i = 0; i < m; ++i)
            for (Index j = 0; j < d_aug; ++j) {
                const double diff = Bm(i, j) - prior_mean_(i, j);
                const double pulled = prior_diagonal_(i, j) * diff;
                value -= 0.5 * diff * pulled;
                G(i, j) -= pulled;
            }
        return value;
    }
    work.diff.resize(d_aug);
    for (Index i = 0; i < m; ++i) {
        work.diff = (Bm.row(i) - prior_mean_.row(i)).transpose();
        const auto P0 = prior_prec_.middleRows(i * d_aug, d_aug);
        for (Index j = 0; j < d_aug; ++j) {
            const double pulled = P0.row(j).dot(work.diff);
            value -= 0.5 * work.diff[j] * pulled;
            G(i, j) -= pulled;
        }
    }
    return value;
}

template class SoftmaxDensity<double>;
template class SoftmaxDensity<float>;

}  // namespace veltor
