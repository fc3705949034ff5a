// Vector-register kernels over one block of the RowBlocks layout, where a
// register holds one feature of consecutive rows (lanes = rows). Features are
// taken in tiles of `tile` (the last tile is narrower when d is not a multiple):
//   block_psi_var  psi_var = x^T S x = sum_j x_j sum_{k <= j} U_kj x_k, with
//                  U_jj = S_jj, U_kj = S_kj + S_jk (k < j): the upper triangle
//                  only; an optional extra column of U holding weights beta gives
//                  the logits x . beta of the block from the same loads of x
//   block_gram     sum_r omega_r x_r x_r^T over the lower triangle of tiles, one
//                  partial sum per lane
//   block_rhs      sum_r x_r weight_r, one partial sum per lane
// Every loop runs over whole blocks (padding rows are zero and add nothing),
// or, for the last block of a short matrix, over its first `row_end` rows
// (a multiple of the register width): a one-row call then does not pay for
// a whole block of padding.
#pragma once

#include <algorithm>

#include "lanes.hpp"
#include "row_blocks.hpp"
#include "veltor/types.hpp"

namespace veltor {
namespace block_kernels {

constexpr Index tile = 4;       // features per register tile
constexpr Index row_group = 4;  // vector registers of rows per psi_var tile

// Tiles of d features, the last one possibly narrower.
inline Index tile_count(Index d) { return (d + tile - 1) / tile; }
inline Index tile_width(Index d, Index t) { return std::min(tile, d - t * tile); }

// Per-lane partial sums of the gram: tile (tk, tj), tk >= tj, has tile^2
// vectors from gram_slot(tk, tj); entry (p, q) is features (tk tile + p, tj tile + q).
inline Index gram_slot(Index tk, Index tj) { return (tk * (tk + 1) / 2 + tj) * tile * tile; }
inline Index gram_vectors(Index d) { return gram_slot(tile_count(d), 0); }

// U as above, d x d, followed by beta as column d when beta is not null.
template <class T>
Matrix<T> folded_upper(const Eigen::Ref<const Matrix<T>>& S, const T* beta) {
    const Index d = S.rows();
    Matrix<T> U = Matrix<T>::Zero(d, d + (beta ? 1 : 0));
    for (Index k = 0; k < d; ++k) {
        U(k, k) = S(k, k);
        for (Index j = k + 1; j < d; ++j) U(k, j) = S(k, j) + S(j, k);
        if (beta) U(k, d) = beta[k];
    }
    return U;
}

// Columns j0 .. j0+P-1 of U for row_group registers of rows from row v0:
// acc[r][p] = sum_k U(k, j0 + p) x_k, over k <= j0 + p (U is zero below its
// diagonal; the beta column takes every k). Column j < d adds acc x_j to psi;
// when `logits_last`, column j0+P-1 is the logits column (j = d) and is stored
// at logit. Every loop but the one over k has a compile-time length, so the
// accumulators, rows and psi stay in registers.
template <class T, int P, bool logits_last>
inline void psi_tile(const T* x, const Matrix<T>& U, Index j0, Index v0,
                     lanes::Vec<T> (&psi)[row_group], T* logit) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr int R = row_group;
    const Index d = U.rows();
    V acc[R][P];
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p) acc[r][p] = V{};
    const Index k_end = std::min(j0 + P, d);
    for (Index k = 0; k < k_end; ++k) {
        const T* xk = x + k * B + v0;
        const T* u = &U(k, j0);
        V xr[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) xr[r] = lanes::load(xk + r * W);
#pragma GCC unroll 16
        for (int p = 0; p < P; ++p)
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) acc[r][p] += u[p] * xr[r];
    }
#pragma GCC unroll 16
    for (int p = 0; p < P; ++p) {
        if (logits_last && p == P - 1) {
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) lanes::store(logit + v0 + r * W, acc[r][p]);
        } else {
            const T* xj = x + (j0 + p) * B + v0;
#pragma GCC unroll 16
            for (int r = 0; r < R; ++r) psi[r] += acc[r][p] * lanes::load(xj + r * W);
        }
    }
}

// psi_tile for the last tile of a row group, `width` (1 .. tile) columns wide.
template <class T, bool logits_last>
inline void last_psi_tile(Index width, const T* x, const Matrix<T>& U, Index j0, Index v0,
                          lanes::Vec<T> (&psi)[row_group], T* logit) {
    switch (width) {
        case 1: psi_tile<T, 1, logits_last>(x, U, j0, v0, psi, logit); break;
        case 2: psi_tile<T, 2, logits_last>(x, U, j0, v0, psi, logit); break;
        case 3: psi_tile<T, 3, logits_last>(x, U, j0, v0, psi, logit); break;
        case tile: psi_tile<T, tile, logits_last>(x, U, j0, v0, psi, logit); break;
        default: break;  // no columns
    }
}

// Rows covered by row_group registers.
template <class T>
constexpr Index psi_rows = lanes::width<T> * row_group;

// psi_var (and, when U has the beta column, the logits) of the first `row_end`
// rows (a multiple of psi_rows) of block `x` (feature j at x + j * block_rows).
template <class T>
void block_psi_var(const T* x, const Matrix<T>& U, T* psi_var, T* logit,
                   Index row_end = RowBlocks<T>::block_rows) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr int R = row_group;
    static_assert(B % psi_rows<T> == 0);
    const Index columns = U.cols();
    for (Index v0 = 0; v0 < row_end; v0 += W * R) {
        V psi[R];
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) psi[r] = V{};
        Index j0 = 0;
        for (; j0 + tile < columns; j0 += tile) psi_tile<T, tile, false>(x, U, j0, v0, psi, logit);
        // The last tile, 1 .. tile columns wide, may end with the logits column.
        if (columns > U.rows())
            last_psi_tile<T, true>(columns - j0, x, U, j0, v0, psi, logit);
        else
            last_psi_tile<T, false>(columns - j0, x, U, j0, v0, psi, logit);
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) lanes::store(psi_var + v0 + r * W, psi[r]);
    }
}

// One gram tile: out[p * tile + q] += sum over the block's rows of
// w_p x_{j0+q}, lane by lane, for the band w of P weighted features (w_p at
// w + p * block_rows); on the diagonal (the band is features j0 ..) only q <= p.
template <class T, int P, int Q, bool diagonal, bool partial>
__attribute__((always_inline)) inline void gram_tile(const T* x, const T* w, Index j0,
                                                     lanes::Vec<T>* out, Index row_end) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index end = partial ? row_end : B;
    constexpr auto used = [](Index p, Index q) { return !diagonal || q <= p; };
    V acc[P][Q];
    for (Index p = 0; p < P; ++p)
        for (Index q = 0; q < Q; ++q)
            if (used(p, q)) acc[p][q] = out[p * tile + q];
    const T* xj = x + j0 * B;
    for (Index v = 0; v < end; v += W) {
        V wp[P], xq[Q];
        for (Index p = 0; p < P; ++p) wp[p] = lanes::load(w + p * B + v);
        for (Index q = 0; q < Q; ++q) xq[q] = lanes::load(xj + q * B + v);
        for (Index p = 0; p < P; ++p)
            for (Index q = 0; q < Q; ++q)
                if (used(p, q)) acc[p][q] += wp[p] * xq[q];
    }
    for (Index p = 0; p < P; ++p)
        for (Index q = 0; q < Q; ++q)
            if (used(p, q)) out[p * tile + q] = acc[p][q];
}

// Adds the block's products (omega x) x^T to the per-lane gram tiles of the
// lower triangle, one band of `tile` rows of tiles at a time: the band's
// weighted features omega * x_k are formed in a small buffer that stays in the
// L1 cache with the block, rather than a weighted copy of the whole block.
// Meanwhile asks for the same features of block `next` (when not null) to be
// brought into the L2 cache (not L1, which holds this block), a line for each
// line of the band. With `partial`, only the first row_end rows (a multiple of
// the register width) are visited. Only the bands tk_begin .. tk_end - 1 are
// added (every band: block_gram); each tile's sums do not depend on the others.
// Always inlined, as block_gram was before it took a range of bands: the
// one-thread pass then compiles to the same arithmetic, and keeps its bits.
template <class T, bool partial = false>
__attribute__((always_inline)) inline void block_gram_bands(const T* x, const T* omega, Index d,
                                                            lanes::Vec<T>* gram_lanes,
                                                            const T* next, Index row_end,
                                                            Index tk_begin, Index tk_end) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index end = partial ? row_end : B;
    alignas(64) T band[tile * B];
    const T* ahead = next ? next : x;  // prefetching the block itself is harmless
    for (Index tk = tk_begin; tk < tk_end; ++tk) {
        const Index height = tile_width(d, tk);
        const Index k0 = tk * tile;
        for (Index p = 0; p < height; ++p) {
            const Index feature = (k0 + p) * B;
            for (Index v = 0; v < end; v += W) {
                __builtin_prefetch(ahead + feature + v, 0, 2);
                const V weighted = lanes::load(x + feature + v) * lanes::load(omega + v);
                lanes::store(band + p * B + v, weighted);
            }
        }
        for (Index tj = 0; tj <= tk; ++tj) {
            const Index j0 = tj * tile;
            V* out = gram_lanes + gram_slot(tk, tj);
            const bool diagonal = tj == tk;
            if (height == tile) {
                diagonal ? gram_tile<T, tile, tile, true, partial>(x, band, j0, out, end)
                         : gram_tile<T, tile, tile, false, partial>(x, band, j0, out, end);
                continue;
            }
            // The last band of tiles: a narrow height, and as narrow on its diagonal.
            switch (height) {
                case 1:
                    diagonal ? gram_tile<T, 1, 1, true, partial>(x, band, j0, out, end)
                             : gram_tile<T, 1, tile, false, partial>(x, band, j0, out, end);
                    break;
                case 2:
                    diagonal ? gram_tile<T, 2, 2, true, partial>(x, band, j0, out, end)
                             : gram_tile<T, 2, tile, false, partial>(x, band, j0, out, end);
                    break;
                default:
                    diagonal ? gram_tile<T, 3, 3, true, partial>(x, band, j0, out, end)
                             : gram_tile<T, 3, tile, false, partial>(x, band, j0, out, end);
                    break;
            }
        }
    }
}

template <class T, bool partial = false>
void block_gram(const T* x, const T* omega, Index d, lanes::Vec<T>* gram_lanes, const T* next,
                Index row_end = RowBlocks<T>::block_rows) {
    block_gram_bands<T, partial>(x, omega, d, gram_lanes, next, row_end, 0, tile_count(d));
}

// Adds the sums x_k . weight over the block's first row_end rows (a multiple
// of the register width), lane by lane, to rhs_lanes[k], for the features k
// of k_begin .. k_end - 1 (k_begin a multiple of tile; every feature:
// block_rhs): four features at a time, each weight register loaded once for
// the four. Always inlined, as block_gram_bands.
template <class T>
__attribute__((always_inline)) inline void block_rhs_features(
    const T* x, const T* weight, Index k_begin, Index k_end, lanes::Vec<T>* rhs_lanes,
    Index row_end = RowBlocks<T>::block_rows) {
    using V = lanes::Vec<T>;
    constexpr Index W = lanes::width<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    Index k0 = k_begin;
    for (; k0 + tile <= k_end; k0 += tile) {
        V acc[tile];
        for (Index p = 0; p < tile; ++p) acc[p] = rhs_lanes[k0 + p];
        for (Index v = 0; v < row_end; v += W) {
            const V w = lanes::load(weight + v);
            for (Index p = 0; p < tile; ++p) acc[p] += lanes::load(x + (k0 + p) * B + v) * w;
        }
        for (Index p = 0; p < tile; ++p) rhs_lanes[k0 + p] = acc[p];
    }
    for (; k0 < k_end; ++k0) {
        V acc = rhs_lanes[k0];
        for (Index v = 0; v < row_end; v += W)
            acc += lanes::load(x + k0 * B + v) * lanes::load(weight + v);
        rhs_lanes[k0] = acc;
    }
}

template <class T>
void block_rhs(const T* x, const T* weight, Index d, lanes::Vec<T>* rhs_lanes,
               Index row_end = RowBlocks<T>::block_rows) {
    block_rhs_features<T>(x, weight, 0, d, rhs_lanes, row_end);
}

}  // namespace block_kernels
}  // namespace veltor
