// Vector-register kernels over one block of the RowBlocks layout, where a
// register holds one feature of consecutive rows (lanes = rows):
//   block_logits   eta = x . beta for every row of the block
//   block_psi_var  x^T S x = sum_j x_j sum_{k <= j} U_kj x_k for every row, with
//                  U_jj = S_jj, U_kj = S_kj + S_jk (k < j): the upper triangle only
//   block_gram     sum_r w_r x_r^T in feature tiles, one partial sum per lane
// Every loop runs over whole blocks (padding rows are zero) and whole tiles
// (padding features are zero).
#pragma once

#include "lanes.hpp"
#include "veltor/row_blocks.hpp"
#include "veltor/types.hpp"

namespace veltor {

namespace block_kernels {

// Features per register tile: the padded feature count is a multiple of it.
constexpr Index tile = RowBlocks<double>::feature_multiple;
static_assert(RowBlocks<float>::feature_multiple == tile);
constexpr Index row_group = 4;  // vector registers of rows per psi_var tile

// eta[r] = sum_{j < d} beta[j] x_j[r] for the block_rows rows of block `x`.
template <class T>
void block_logits(const T* x, const T* beta, Index d, T* eta) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    V acc[B / W] = {};
    for (Index j = 0; j < d; ++j)
        for (Index v = 0; v < B / W; ++v) acc[v] += beta[j] * lanes::load(x + j * B + v * W);
    for (Index v = 0; v < B / W; ++v) lanes::store(eta + v * W, acc[v]);
}

// The upper triangle U of S folded as above, zero-padded to dp x dp.
template <class T>
Matrix<T> folded_upper(const Eigen::Ref<const Matrix<T>>& S, Index dp) {
    const Index d = S.rows();
    Matrix<T> U = Matrix<T>::Zero(dp, dp);
    for (Index k = 0; k < d; ++k) {
        U(k, k) = S(k, k);
        for (Index j = k + 1; j < d; ++j) U(k, j) = S(k, j) + S(j, k);
    }
    return U;
}

// psi_var of the block_rows rows of block `x` (feature j at x + j * block_rows).
template <class T>
void block_psi_var(const T* x, const Matrix<T>& U, T* psi_var) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr Index R = row_group;
    static_assert(B % (W * R) == 0);
    const Index dp = U.rows();
    for (Index v0 = 0; v0 < B; v0 += W * R) {
        V psi[R] = {};
        for (Index j0 = 0; j0 < dp; j0 += tile) {
            // acc[r][p] = sum_{k <= j0 + p} U(k, j0 + p) x_k  (U is zero below its diagonal)
            V acc[R][tile] = {};
            for (Index k = 0; k < j0 + tile; ++k) {
                const T* xk = x + k * B + v0;
                const T* u = &U(k, j0);
                V xr[R];
                for (Index r = 0; r < R; ++r) xr[r] = lanes::load(xk + r * W);
                for (Index p = 0; p < tile; ++p)
                    for (Index r = 0; r < R; ++r) acc[r][p] += u[p] * xr[r];
            }
            for (Index p = 0; p < tile; ++p)
                for (Index r = 0; r < R; ++r)
                    psi[r] += acc[r][p] * lanes::load(x + (j0 + p) * B + v0 + r * W);
        }
        for (Index r = 0; r < R; ++r) lanes::store(psi_var + v0 + r * W, psi[r]);
    }
}

// Adds the block's omega-weighted products to the per-lane gram tiles:
// tile (tk, tj), tk >= tj, at gram_lanes + (tk (tk + 1) / 2 + tj) * tile^2, entry (p, q)
// for features (tk * tile + p, tj * tile + q). `wx` holds omega * x in the block layout.
template <class T>
void block_gram(const T* x, const T* wx, Index dp, lanes::Vec<T>* gram_lanes) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index tiles = dp / tile;
    for (Index tk = 0; tk < tiles; ++tk) {
        for (Index tj = 0; tj <= tk; ++tj) {
            V* out = gram_lanes + (tk * (tk + 1) / 2 + tj) * tile * tile;
            V acc[tile][tile];
            for (Index p = 0; p < tile; ++p)
                for (Index q = 0; q < tile; ++q) acc[p][q] = out[p * tile + q];
            const T* w = wx + tk * tile * B;
            const T* xj = x + tj * tile * B;
            for (Index v = 0; v < B; v += W) {
                V wp[tile], xq[tile];
                for (Index p = 0; p < tile; ++p) wp[p] = lanes::load(w + p * B + v);
                for (Index q = 0; q < tile; ++q) xq[q] = lanes::load(xj + q * B + v);
                for (Index p = 0; p < tile; ++p)
                    for (Index q = 0; q < tile; ++q) acc[p][q] += wp[p] * xq[q];
            }
            for (Index p = 0; p < tile; ++p)
                for (Index q = 0; q < tile; ++q) out[p * tile + q] = acc[p][q];
        }
    }
}

}  // namespace block_kernels

}  // namespace veltor
