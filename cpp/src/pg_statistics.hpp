// The fused, row-blocked pass that every Polya-Gamma class update is made of.
//
// One pass over the row blocks computes, block by block, each row's predictor
// mean and variance, its Polya-Gamma expectation omega, and accumulates the
// data part of the natural parameters:
//   gram = sum_r omega_r x_r x_r^T   (lower triangle only)
//   rhs  = sum_r x_r (kappa_r + omega_r offset_r)
// Nothing of size n x n or n x d beyond one block is ever formed. The gram
// and rhs keep one partial sum per vector lane (block_kernels.hpp), added
// across the lanes in lane order once per piece of rows.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "block_kernels.hpp"
#include "lanes.hpp"
#include "parallel.hpp"
#include "row_blocks.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/pg.hpp"
#include "veltor/types.hpp"

namespace veltor {

inline Index round_up(Index value, Index multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

// tanh(h) / h = sum_i t_i h^(2i): the Taylor coefficients of tanh(h) / h, used for
// |h| < 1/4, where h^2 < 1/16 and the terms fall by a factor below 40 each.
inline constexpr double tanh_ratio_series[] = {
    1.0,
    -1.0 / 3.0,
    2.0 / 15.0,
    -17.0 / 315.0,
    62.0 / 2835.0,
    -1382.0 / 155925.0,
    21844.0 / 6081075.0,
    -929569.0 / 638512875.0,
    6404582.0 / 10854718875.0,
    -443861162.0 / 1856156927625.0,
    18888466084.0 / 194896477400625.0,
};

template <class T>
struct PgStatistics {
    Matrix<T> gram;  // lower triangle holds sum omega x x^T
    Vector<T> rhs;
};

// Row terms of one block, filled by the caller: for rows r0 .. r0+rows-1,
// psi_mean[j] = x.m - offset, offset[j], kappa[j] = z - 1/2.
template <class T>
struct PgRowTerms {
    T* psi_mean;
    T* offset;
    T* kappa;
};

// Per-row terms of one block, fixed-size so that whole-block array
// expressions stay on the stack.
template <class T>
using BlockColumn = Eigen::Array<T, RowBlocks<T>::block_rows, 1>;

// pg_expected_omega (pg.hpp) of count values, count a multiple of
// lanes::width<double>: one register of doubles at a time, the series only
// where some lane is below 1/2 and the exponential only where some is not.
template <class T>
inline void expected_omega_lanes(const T* c, T* out, Index count) {
    using V = lanes::Vec<double>;
    constexpr Index W = lanes::width<double>;
    constexpr int terms = sizeof(tanh_ratio_series) / sizeof(double);
    const V floor = V{} + double(std::numeric_limits<T>::epsilon());
    for (Index i = 0; i < count; i += W) {
        V x = lanes::load_wide(c + i);
        x = x < floor ? floor : x;  // a NaN fails the test and stays
        const auto small = x < 0.5;
        V omega{};
        if (lanes::any(small)) {
            const V h2 = (0.5 * x) * (0.5 * x);
            V ratio = V{} + tanh_ratio_series[terms - 1];
            for (int t = terms - 2; t >= 0; --t) ratio = ratio * h2 + tanh_ratio_series[t];
            omega = 0.25 * ratio;
        }
        if (lanes::any(~small)) {
            const V e = lanes::exp<double>(-x);
            omega = small ? omega : (1.0 - e) / ((1.0 + e) * (2.0 * x));
        }
        lanes::store_narrow(out + i, omega);
    }
}

// The row weights of the Newton mean step's curvature and gradient
// (newton_step.hpp) for one block, from the statistics pass's values before
// any row weight w (null: 1):
//   curvature = w (omega (1 - s) + s sech^2(c / 2) / 4),  s = psi^2 / c^2,
//   slope     = w (kappa - omega psi),
// with c^2 = psi^2 + psi_var + eps; zero past the block's `rows` real rows.
template <class T>
inline void newton_row_weights(const BlockColumn<T>& psi, const BlockColumn<T>& psi_var,
                               const BlockColumn<T>& omega, const BlockColumn<T>& kappa,
                               const T* w, Index rows, BlockColumn<T>& curvature,
                               BlockColumn<T>& slope) {
    using Column = BlockColumn<T>;
    const Column c2 = psi * psi + psi_var + machine_eps<T>();
    const Column e = (-c2.sqrt()).exp();
    const Column sech2 = T(4) * e / ((T(1) + e) * (T(1) + e));  // sech^2(c / 2)
    const Column share = psi * psi / c2;
    curvature = omega * (T(1) - share) + share * sech2 / T(4);
    slope = kappa - omega * psi;
    if (w) {
        const Eigen::Map<const Column> weights(w);
        curvature *= weights;
        slope *= weights;
    }
    curvature.tail(Column::RowsAtCompileTime - rows).setZero();
    slope.tail(Column::RowsAtCompileTime - rows).setZero();
}

// Scalars of one piece's partial sums: the gram's tiles (gram_slot layout),
// then the rhs.
inline Index statistics_piece_scalars(Index d) { return block_kernels::gram_vectors(d) + d; }

// The fixed cut of the statistics pass's rows, which depends on n and d only
// (so the sums, added in piece order, are the same for any thread count):
// pieces of whole blocks of at least min_rows rows (1024 by default), so that adding up a piece's
// partial sums stays small against its products; at most max_pieces; and at
// most as many as keep the pieces' sums within a workspace of 2^22 scalars,
// but never fewer than 8 for want of workspace, so that wide problems (d in
// the thousands, whose gram alone outgrows the workspace) still spread over
// up to 8 threads. Eight pieces' sums are no more than one running thread's
// lane sums (statistics_bytes).
template <class T>
RowPartition statistics_partition(Index n, Index d, Index min_rows = 1024) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index workspace = Index(1) << 22;
    const Index blocks = (n + B - 1) / B;
    const Index min_blocks = std::max<Index>(1, min_rows / B);
    const Index for_workspace = std::max<Index>(8, workspace / statistics_piece_scalars(d));
    return RowPartition(n, std::min(for_workspace, std::max<Index>(1, blocks / min_blocks)), B);
}

// Bytes accumulate_pg_statistics allocates for n rows of d features on
// `threads` threads: each running piece's lane sums (a vector register per
// scalar of its sums), every piece's sums kept for the reduction, U and the
// result (d x d each), and a shared piece's row weights (two sets of two per
// padded row, shared_products).
template <class T>
double statistics_bytes(Index n, Index d, int threads) {
    const RowPartition partition = statistics_partition<T>(n, d);
    const double scalars = static_cast<double>(statistics_piece_scalars(d));
    const double running = static_cast<double>(std::min<Index>(threads, partition.pieces));
    const double shared = partition.pieces == 1 ? 4.0 * static_cast<double>(round_up(
                                                            n, RowBlocks<T>::block_rows))
                                                : 0.0;
    return running * scalars * static_cast<double>(sizeof(lanes::Vec<T>)) +
           (static_cast<double>(partition.pieces) + 1) * scalars * sizeof(T) +
           3.0 * static_cast<double>(d) * static_cast<double>(d + 1) * sizeof(T) +
           shared * sizeof(T);
}

// Per-row values of one block that a caller of the statistics pass may keep
// (each null or an array over the padded rows, written at r0 .. r0+rows-1):
// the predictor's mean and variance, the offset and omega, before any row
// weight. Row weights (null: 1), over the padded rows with zeros past n,
// scale each row's omega and kappa: weight 2 is the row given twice.
// min_piece_rows sets the cut of the rows (statistics_partition): fewer rows
// a piece spread a small problem over more threads.
template <class T>
struct PgRowOptions {
    const T* row_weights = nullptr;
    Index min_piece_rows = 1024;
    T* kept_psi_mean = nullptr;
    T* kept_psi_var = nullptr;
    T* kept_offset = nullptr;
    T* kept_omega = nullptr;
};

// The one piece of a pass shared by the threads: the gram's bands of tiles
// (block_kernels.hpp) in `groups` runs of about equal work, the first band
// of run g at bands[g] (bands[groups] = the band count). The cut depends on
// d only.
inline std::vector<Index> band_runs(Index d, Index groups) {
    const Index tiles = block_kernels::tile_count(d), total = tiles * (tiles + 1) / 2;
    std::vector<Index> bands{0};
    Index done = 0;  // tiles in the bands so far: band tk has tk + 1
    for (Index tk = 0; tk + 1 < tiles; ++tk) {
        done += tk + 1;
        if (done * groups >= static_cast<Index>(bands.size()) * total) bands.push_back(tk + 1);
    }
    bands.push_back(tiles);
    return bands;
}

// Runs of a shared piece's bands, and of its blocks for the row weights.
inline constexpr Index shared_runs = 4;

// Whether a pass over n rows of d features cut by `partition`, with `sets`
// sets of sums, shares its one piece among the threads (shared_products):
// one piece of at least two blocks, and enough products (as many as four
// pieces of min_piece_work) to pay for the threads' hand-overs. It depends
// on the sizes only.
template <class T>
bool shares_one_piece(const RowPartition& partition, Index d, int sets) {
    const double products = static_cast<double>(partition.rows) * static_cast<double>(d) *
                            static_cast<double>(d) * (sets + 1) / 2;
    return partition.pieces == 1 && partition.rows > RowBlocks<T>::block_rows &&
           products >= 4 * min_piece_work;
}

// Pieces of work of the statistics pass over n rows of d features with
// `sets` sets of sums: the rows' pieces, or the runs of a shared piece.
// Threads beyond it would be idle.
template <class T>
Index statistics_work_pieces(Index n, Index d, Index min_piece_rows, int sets) {
    const RowPartition partition = statistics_partition<T>(n, d, min_piece_rows);
    return shares_one_piece<T>(partition, d, sets) ? shared_runs : partition.pieces;
}

// The lane sums of the one piece of weighted_product_sets (per set: gram
// tiles, then rhs), as the piece's own loop makes them, shared by the
// threads of the active team, from the row weights of every block kept in
// `weights` (a_s of set s at s, b_s at sets + s, times blocks * block_rows,
// over the padded rows; weighted_product_sets fills them in runs of blocks,
// each row's its own): the gram's bands of tiles and the rhs's features of
// the same bands in runs (band_runs), each run going through every block in
// order. Every tile and rhs entry is then summed over the same rows in the
// same order as in the piece's loop, so the sums are the same bit for bit,
// on any thread count.
template <class T, int sets>
std::vector<lanes::Vec<T>> shared_products(const RowBlocks<T>& X, const std::vector<T>& weights) {
    using V = lanes::Vec<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr Index tile = block_kernels::tile;
    const Index n = X.rows(), d = X.features(), blocks = (n + B - 1) / B;
    const Index gram_vectors = block_kernels::gram_vectors(d);
    const Index set_vectors = statistics_piece_scalars(d);
    const auto row_weights = [&](int s, bool slope, Index block) {
        return weights.data() + ((slope ? sets + s : s) * blocks + block) * B;
    };
    const std::vector<Index> bands = band_runs(d, shared_runs);
    std::vector<V> lane_sums(sets * set_vectors, V{});
    parallel_for(static_cast<Index>(bands.size()) - 1, [&](Index run) {
        const Index tk_begin = bands[run], tk_end = bands[run + 1];
        const Index k_begin = tk_begin * tile, k_end = std::min(d, tk_end * tile);
        for (Index block = 0; block < blocks; ++block) {
            interruption_point();
            const Index rows = std::min(B, n - block * B);
            const T* x = X.feature(block, 0);
            for (int s = 0; s < sets; ++s) {
                V* gram_lanes = lane_sums.data() + s * set_vectors;
                V* rhs_lanes = gram_lanes + gram_vectors;
                const T* a = row_weights(s, false, block);
                const T* b = row_weights(s, true, block);
                if (rows == B) {
                    const T* next = block + 1 == blocks || s > 0 ? nullptr : x + d * B;
                    block_kernels::block_gram_bands<T>(x, a, d, gram_lanes, next, B, tk_begin,
                                                       tk_end);
                    block_kernels::block_rhs_features<T>(x, b, k_begin, k_end, rhs_lanes);
                } else {
                    const Index end = round_up(rows, lanes::width<T>);
                    block_kernels::block_gram_bands<T, true>(x, a, d, gram_lanes, nullptr, end,
                                                             tk_begin, tk_end);
                    block_kernels::block_rhs_features<T>(x, b, k_begin, k_end, rhs_lanes, end);
                }
            }
        }
    });
    return lane_sums;
}

// For s < sets: sum_r a_sr x_r x_r^T (lower triangle) and sum_r b_sr x_r over
// the rows of X, the fixed-order sums of the statistics pass. `block_weights(r0,
// rows, x, a, b)` fills the BlockColumns a[s] and b[s] of the block starting at
// row r0 (`rows` real rows, feature j at x + j * block_rows) and must leave
// zeros past the real rows; it is called from several threads at once for
// different blocks. The sets share the pass, so a second set's products find
// the block in the L1 cache. `backward` runs each thread's pieces in the
// opposite order (parallel_for); the result is the same. Every block is an
// interruption_point. The rows are cut by statistics_partition(n, d,
// min_piece_rows).
template <class T, int sets, class BlockWeights>
std::array<PgStatistics<T>, sets> weighted_product_sets(const RowBlocks<T>& X,
                                                        BlockWeights&& block_weights,
                                                        bool backward, Index min_piece_rows) {
    using V = lanes::Vec<T>;
    using Column = BlockColumn<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr Index tile = block_kernels::tile;
    const Index n = X.rows();
    const Index d = X.features();
    const Index gram_vectors = block_kernels::gram_vectors(d);

    // Each piece keeps its partial sums lane by lane (per set: gram tiles,
    // then rhs) and adds up the lanes of each when it ends, in lane order;
    // the pieces' sums are then added in piece order.
    const Index set_vectors = statistics_piece_scalars(d);
    const Index piece_vectors = sets * set_vectors;
    const RowPartition partition = statistics_partition<T>(n, d, min_piece_rows);
    std::vector<std::vector<T>> piece_sums(partition.pieces);
    const auto piece_total = [&](const std::vector<V>& lane_sums) {
        std::vector<T> sums(piece_vectors);
        for (Index v = 0; v < piece_vectors; ++v) sums[v] = lanes::lane_sum<T>(lane_sums[v]);
        return sums;
    };

    // One piece on a team of threads is shared, with the same sums: the
    // loop below keeps its row weights, in runs of blocks, then
    // shared_products adds up the products. (The loop is the one place that
    // computes row weights, shared or not.)
    const ThreadTeam* team = active_team();
    const bool shared = team && !team->running() && team->active() > 1 &&
                        shares_one_piece<T>(partition, d, sets);
    const Index blocks = (n + B - 1) / B;
    const Index loops = shared ? std::min(blocks, shared_runs) : partition.pieces;
    std::vector<T> kept(shared ? static_cast<size_t>(2 * sets * blocks * B) : 0);
    parallel_for(loops, [&](Index piece) {
        Column a[sets], b[sets];
        std::vector<V> lane_sums(shared ? 0 : piece_vectors, V{});
        const Index begin = shared ? piece * blocks / loops * B : partition.begin(piece);
        const Index stop =
            shared ? std::min(n, (piece + 1) * blocks / loops * B) : partition.end(piece);
        for (Index r0 = begin; r0 < stop; r0 += B) {
            interruption_point();
            const Index rows = std::min(B, stop - r0);
            const T* x = X.feature(r0 / B, 0);
            block_weights(r0, rows, x, a, b);
            if (shared) {
                for (int s = 0; s < sets; ++s) {
                    std::copy(a[s].data(), a[s].data() + B,
                              kept.data() + (s * blocks + r0 / B) * B);
                    std::copy(b[s].data(), b[s].data() + B,
                              kept.data() + ((sets + s) * blocks + r0 / B) * B);
                }
                continue;
            }

            const bool last = r0 + B >= stop;
            for (int s = 0; s < sets; ++s) {
                V* gram_lanes = lane_sums.data() + s * set_vectors;
                V* rhs_lanes = gram_lanes + gram_vectors;
                if (rows == B) {
                    // the next block is asked for once, with the first set
                    const T* next = last || s > 0 ? nullptr : x + d * B;
                    block_kernels::block_gram<T>(x, a[s].data(), d, gram_lanes, next);
                    block_kernels::block_rhs<T>(x, b[s].data(), d, rhs_lanes);
                } else {
                    const Index end = round_up(rows, lanes::width<T>);
                    block_kernels::block_gram<T, true>(x, a[s].data(), d, gram_lanes, nullptr,
                                                       end);
                    block_kernels::block_rhs<T>(x, b[s].data(), d, rhs_lanes, end);
                }
            }
        }
        if (!shared) piece_sums[piece] = piece_total(lane_sums);
    }, backward);
    if (shared) piece_sums[0] = piece_total(shared_products<T, sets>(X, kept));

    // Fixed-order reduction over the pieces.
    std::vector<T> total = std::move(piece_sums[0]);
    for (Index p = 1; p < partition.pieces; ++p)
        for (Index v = 0; v < piece_vectors; ++v) total[v] += piece_sums[p][v];
    std::array<PgStatistics<T>, sets> stats;
    for (int s = 0; s < sets; ++s) {
        const T* set_total = total.data() + s * set_vectors;
        stats[s] = {Matrix<T>::Zero(d, d), Vector<T>(d)};
        for (Index k = 0; k < d; ++k) {
            for (Index j = 0; j <= k; ++j) {
                const Index slot = block_kernels::gram_slot(k / tile, j / tile);
                stats[s].gram(k, j) = set_total[slot + (k % tile) * tile + j % tile];
            }
            stats[s].rhs[k] = set_total[gram_vectors + k];
        }
    }
    return stats;
}

// The one set of weighted_product_sets: `block_weights(r0, rows, x, a, b)`
// fills the BlockColumns a and b.
template <class T, class BlockWeights>
PgStatistics<T> accumulate_weighted_products(const RowBlocks<T>& X, BlockWeights&& block_weights,
                                             bool backward = false,
                                             Index min_piece_rows = 1024) {
    using Column = BlockColumn<T>;
    return std::move(weighted_product_sets<T, 1>(
        X,
        [&](Index r0, Index rows, const T* x, Column* a, Column* b)
            __attribute__((always_inline)) { block_weights(r0, rows, x, a[0], b[0]); },
        backward, min_piece_rows)[0]);
}

// `fill_rows(r0, rows, PgRowTerms<T>)` must be safe to call from several threads
// at once for disjoint row ranges; r0 is the first row of a block, rows <=
// block_rows, and the terms arrays hold block_rows zeros on entry (the caller
// may fill the padding rows too: they are given zero weight). `S` is the
// current covariance, used for psi_var = x^T S x.
//
// When `beta` is not null, the same pass also computes the logits x . beta
// (d weights) of every row into logits[0 .. blocks * block_rows), each block's
// before fill_rows is called for it. `backward` runs each thread's pieces in
// the opposite order (parallel_for); the result is the same. `options` adds
// row weights and keeps row values (PgRowOptions). Every block is an
// interruption_point.
//
// With sets = 2 the same pass also gives, as the second set of sums, the data
// part of the Newton mean step's curvature and gradient (newton_step.hpp):
// gram = sum_r curvature_r x_r x_r^T and rhs = sum_r slope_r x_r
// (newton_row_weights), so that the step needs no pass of its own.
template <class T, int sets, class FillRows>
std::array<PgStatistics<T>, sets> pg_statistics_sets(const RowBlocks<T>& X,
                                                     const Eigen::Ref<const Matrix<T>>& S,
                                                     const T* beta, T* logits,
                                                     FillRows&& fill_rows, bool backward,
                                                     const PgRowOptions<T>& options) {
    static_assert(sets == 1 || sets == 2);
    using Column = BlockColumn<T>;
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index d = X.features();
    require(S.rows() == d && S.cols() == d, [&] {
        return "the covariance has shape " + shape_text(S.rows(), S.cols()) + " for " +
               std::to_string(d) + " features";
    });
    const Matrix<T> U = block_kernels::folded_upper<T>(S, beta);
    const auto keep = [](T* to, Index r0, Index rows, const Column& values) {
        if (to) std::copy(values.data(), values.data() + rows, to + r0);
    };

    return weighted_product_sets<T, sets>(
        X,
        [&](Index r0, Index rows, const T* x, Column* a, Column* b)
            __attribute__((always_inline)) {
            Column& omega = a[0];
            Column& weight = b[0];
            Column psi_mean, offset, kappa, psi_var;
            // A short last block is visited up to its last register of real rows.
            const Index psi_end = std::min(B, round_up(rows, block_kernels::psi_rows<T>));
            block_kernels::block_psi_var<T>(x, U, psi_var.data(), beta ? logits + r0 : nullptr,
                                            psi_end);
            psi_var.tail(B - psi_end).setZero();
            psi_mean.setZero();
            offset.setZero();
            kappa.setZero();
            fill_rows(r0, rows, PgRowTerms<T>{psi_mean.data(), offset.data(), kappa.data()});

            const Column c = (psi_mean.square() + psi_var + machine_eps<T>()).sqrt();  // sqrt(E[psi^2])
            // Padding rows (zero features) must add nothing, whatever their
            // terms; the registers past the last real row are not computed.
            const Index omega_end = std::min(B, round_up(rows, lanes::width<double>));
            expected_omega_lanes(c.data(), omega.data(), omega_end);
            omega.tail(B - rows).setZero();
            keep(options.kept_psi_mean, r0, rows, psi_mean);
            keep(options.kept_psi_var, r0, rows, psi_var);
            keep(options.kept_offset, r0, rows, offset);
            keep(options.kept_omega, r0, rows, omega);
            const T* w = options.row_weights ? options.row_weights + r0 : nullptr;
            if constexpr (sets == 2)
                newton_row_weights<T>(psi_mean, psi_var, omega, kappa, w, rows, a[1], b[1]);
            if (w) {
                const Eigen::Map<const Column> row_weights(w);
                omega *= row_weights;
                kappa *= row_weights;
            }
            weight = kappa + omega * offset;
            weight.tail(B - rows).setZero();
        },
        backward, options.min_piece_rows);
}

// The statistics pass alone (pg_statistics_sets with one set).
template <class T, class FillRows>
PgStatistics<T> accumulate_pg_statistics(const RowBlocks<T>& X,
                                         const Eigen::Ref<const Matrix<T>>& S, const T* beta,
                                         T* logits, FillRows&& fill_rows, bool backward = false,
                                         const PgRowOptions<T>& options = {}) {
    return std::move(pg_statistics_sets<T, 1>(X, S, beta, logits,
                                              std::forward<FillRows>(fill_rows), backward,
                                              options)[0]);
}

// Gaussian from the prior (m0, prec0) and the data statistics:
// prec = prec0 + gram, b = prec0 m0 + rhs, mean = prec^{-1} b, cov = prec^{-1},
// both solved with one Cholesky factor of prec.
template <class T>
Gaussian<T> pg_posterior(const Eigen::Ref<const Vector<T>>& m0,
                         const Eigen::Ref<const Matrix<T>>& prec0,
                         const PgStatistics<T>& stats);

}  // namespace veltor
