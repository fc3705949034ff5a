#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "lanes.hpp"
#include "log_sum_exp_cache.hpp"
#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "sparse_passes.hpp"
#include "veltor/diagonal.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/pg.hpp"

namespace veltor {

namespace {

std::string text(Index value) { return std::to_string(value); }

// std::invalid_argument unless `a` has `cols` columns and `rows` rows (or
// one row, when `one_row` is allowed).
template <class T>
void check_shape(const ConstMatrixMap<T>& a, const char* name, Index rows, Index cols,
                 bool one_row = false) {
    require(a.cols() == cols && (a.rows() == rows || (one_row && a.rows() == 1)), [&] {
        return std::string(name) + " has shape " + shape_text(a.rows(), a.cols()) + ", expected " +
               shape_text(rows, cols) + (one_row ? " or " + shape_text(1, cols) : "");
    });
}

// out(k, j) = a(k, columns[j]): the state over the sweeper's coordinates.
template <class T>
Matrix<T> gathered(const ConstMatrixMap<T>& a, const std::vector<std::int64_t>& columns) {
    Matrix<T> out(a.rows(), static_cast<Index>(columns.size()));
    for (Index k = 0; k < a.rows(); ++k)
        for (size_t j = 0; j < columns.size(); ++j)
            out(k, static_cast<Index>(j)) = a(k, static_cast<Index>(columns[j]));
    return out;
}

// The rows' entries column by column (coordinate-wise solves).
template <class T>
struct CsrColumns {
    explicit CsrColumns(const CsrRows<T>& X) : begin(static_cast<size_t>(X.coordinates()) + 1, 0) {
        const Index entries = X.entries();
        rows.resize(static_cast<size_t>(entries));
        values.resize(entries);
        for (Index e = 0; e < entries; ++e) ++begin[static_cast<size_t>(X.indices()[e]) + 1];
        for (size_t j = 1; j < begin.size(); ++j) begin[j] += begin[j - 1];
        std::vector<Index> next(begin.begin(), begin.end() - 1);
        for (Index r = 0; r < X.rows(); ++r)
            for (Index e = X.begin(r); e < X.end(r); ++e) {
                Index& at = next[static_cast<size_t>(X.indices()[e])];
                rows[static_cast<size_t>(at)] = r;
                values[at] = X.values()[e];
                ++at;
            }
    }
    std::vector<Index> begin;
    std::vector<Index> rows;
    Vector<T> values;
};


// log cosh(h) less log 2 for h >= 0, without overflow: h + log1p(exp(-2h)).
inline double log_cosh_less_log2(double h) { return h + std::log1p(std::exp(-2.0 * h)); }

}  // namespace

template <class T>
struct DiagonalSweeper<T>::Parts {
    Parts(CsrRows<T> X, std::vector<std::int64_t> labels, std::vector<T> weights,
          std::vector<std::int64_t> non_ref, bool reference, const ConstMatrixMap<T>& prior_mean,
          const ConstMatrixMap<T>& prior_prec, const ConstMatrixMap<T>& beta_mean,
          const ConstMatrixMap<T>& beta_var, T alpha, const DiagonalSolve& solve,
          Index min_piece_rows);

    Index classes() const { return static_cast<Index>(non_ref.size()); }
    // Sums a pass keeps per piece: A's diagonal, the gradient, and H's
    // diagonal for the Newton step.
    Index sums_per_coordinate() const { return solve.newton ? 3 : 2; }
    void check_state() const;
    T kappa(Index r, std::int64_t target) const {
        const T w = weights.empty() ? T(1) : weights[static_cast<size_t>(r)];
        return ((labels[static_cast<size_t>(r)] == target ? T(1) : T(0)) - T(0.5)) * w;
    }
    void first_pass(Index i, Vector<T>& A_diag, Vector<T>& H_diag, Vector<T>& gradient);
    double product(const Vector<T>& p, const T* prec, const Vector<T>& row_weights, Vector<T>& q);
    void conjugate_gradients(const T* prec, const Vector<T>& diag, const Vector<T>& row_weights,
                             const Vector<T>& residual, Vector<T>& x);
    void coordinate_passes(const T* prec, const T* mu0, const Vector<T>& A_diag, Vector<T>& x);
    bool newton_is_taken(Index i, const Vector<T>& candidate);
    void class_step(Index i);
    void common_shift();
    void sweep();

    CsrRows<T> X;
    std::vector<std::int64_t> labels, non_ref, coordinates;
    std::vector<T> weights;
    bool reference;
    Matrix<T> prior_mean, prior_prec;  // (m or 1, c)
    Matrix<T> beta_mean, beta_var;     // (m, c)
    T alpha;
    DiagonalSolve solve;
    RowPartition partition;
    std::unique_ptr<LogSumExpCache<T>> cache;  // null until the next sweep builds it
    // Per row, the step's: omega_r (weighted); the Newton step's curvature
    // (weighted), psi_r, predictor variance and offset; kappa_r - omega_r
    // psi_r for the coordinate-wise solves.
    Vector<T> omega, curvature, psi, psi_var, offset, row_gradient;
    // A step's vectors over the coordinates, kept from step to step (a fresh
    // allocation of this size maps fresh pages: about a millisecond of page
    // faults per class step on the package corpus)
    Vector<T> total, A_diag, H_diag, gradient, x, r, z, p, q;
    Vector<T> rise;  // the common move's rise of every row's logits, over the padded rows
    Matrix<T> piece_sums;  // (pieces, sums_per_coordinate() c): a pass's per-piece sums
    std::unique_ptr<CsrColumns<T>> columns;  // coordinate-wise only
    bool backward = false;
    Index sweeps = 0;
    Index iterations = 0;
};

template <class T>
DiagonalSweeper<T>::Parts::Parts(CsrRows<T> X_, std::vector<std::int64_t> labels_,
                                 std::vector<T> weights_, std::vector<std::int64_t> non_ref_,
                                 bool reference_, const ConstMatrixMap<T>& prior_mean_,
                                 const ConstMatrixMap<T>& prior_prec_,
                                 const ConstMatrixMap<T>& beta_mean_,
                                 const ConstMatrixMap<T>& beta_var_, T alpha_,
                                 const DiagonalSolve& solve_, Index min_piece_rows)
    : X(std::move(X_)),
      labels(std::move(labels_)),
      non_ref(std::move(non_ref_)),
      coordinates(X.coordinate_columns()),
      weights(std::move(weights_)),
      reference(reference_),
      alpha(alpha_),
      solve(solve_),
      // a pass gathers and scatters every entry: 2 multiply-adds or more each
      partition(sparse_partition<T>(
          X.rows(), sums_per_coordinate() * X.coordinates(),
          min_piece_rows > 0 ? min_piece_rows : rows_worth_a_thread(X, 2.0))) {
    const Index n = X.rows(), d_aug = X.columns() + 1, m = classes(), c = X.coordinates();
    require(static_cast<Index>(labels.size()) == n, [&] {
        return "X has " + text(n) + " rows but the labels have " + text(labels.size());
    });
    require(weights.empty() || static_cast<Index>(weights.size()) == n, [&] {
        return "X has " + text(n) + " rows but the weights have " + text(weights.size());
    });
    for (const T w : weights)
        require(std::isfinite(w) && w >= T(0), "weights must be finite and non-negative");
    require(reference || m >= 2, "without a reference class at least 2 class rows are needed");
    require(alpha >= T(0) && alpha <= T(1), "learning_rate must be in (0, 1]");
    require(min_piece_rows >= 0, "min_piece_rows must be >= 0");
    require(solve.iterations >= 0, "the solver's iterations must be >= 0");
    require(solve.tolerance >= 0 && std::isfinite(solve.tolerance),
            "the solver's tolerance must be finite and >= 0");
    require(!(solve.newton && solve.coordinate_wise),
            "the Newton step is solved by conjugate gradients, not coordinate-wise");
    check_shape(prior_mean_, "prior_mean", m, d_aug, true);
    check_shape(prior_prec_, "prior_prec", prior_mean_.rows(), d_aug);
    check_shape(beta_mean_, "beta_mean", m, d_aug, true);
    check_shape(beta_var_, "beta_var", beta_mean_.rows(), d_aug);
    prior_mean = gathered(prior_mean_, coordinates);
    prior_prec = gathered(prior_prec_, coordinates);
    beta_mean = gathered(beta_mean_, coordinates);
    beta_var = gathered(beta_var_, coordinates);
    if (beta_mean.rows() != m) {  // one starting row for every class row
        beta_mean = beta_mean.row(0).replicate(m, 1).eval();
        beta_var = beta_var.row(0).replicate(m, 1).eval();
    }
    require(prior_mean.allFinite(), "the prior means must be finite");
    require(prior_prec.allFinite() && (prior_prec.array() > T(0)).all(),
            "the prior precisions must be finite and > 0");
    check_state();
    omega.setZero(n);
    if (solve.newton) {
        curvature.setZero(n);
        psi.setZero(n);
        psi_var.setZero(n);
        offset.setZero(n);
    }
    piece_sums.resize(partition.pieces, checked_product(sums_per_coordinate(), c));
    if (solve.coordinate_wise) {
        row_gradient.setZero(n);
        columns = std::make_unique<CsrColumns<T>>(X);
    }
}

template <class T>
void DiagonalSweeper<T>::Parts::check_state() const {
    require(beta_mean.allFinite(), "the means (beta_mean) must be finite");
    require(beta_var.allFinite() && (beta_var.array() > T(0)).all(),
            "the variances (beta_var) must be finite and > 0");
}

// The pass that starts class row i's step: the stale class's logits, the
// offsets, omega_r, and the per-piece sums of A's diagonal (sum_r omega_r
// x~_rj^2), of the gradient's data term (sum_r x~_rj (kappa_r - omega_r
// psi_r)) and, for the Newton step, of H's diagonal; then those diagonals
// and the gradient P0 (mu0 - m) + X~^T (kappa - omega psi), which is also
// the residual b - A m of the plain step's equation at the current mean m
// (X~ m - C = psi).
template <class T>
void DiagonalSweeper<T>::Parts::first_pass(Index i, Vector<T>& A_diag, Vector<T>& H_diag,
                                           Vector<T>& gradient) {
    constexpr Index B = RowBlocks<T>::block_rows;
    using Column = BlockColumn<T>;
    const Index c = X.coordinates(), sums = sums_per_coordinate();
    const T* var = beta_var.row(i).data();
    const T* stale = cache->stale_weights();
    T* stale_logits = cache->stale_logits();
    const std::int64_t target = non_ref[static_cast<size_t>(i)];
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    const bool keep_gradient = row_gradient.size() > 0, newton = solve.newton;
    const T eps = machine_eps<T>();
    parallel_for(partition.pieces, [&](Index piece) {
        T* diag_sums = piece_sums.row(piece).data();
        T* gradient_sums = diag_sums + c;
        T* curvature_sums = diag_sums + 2 * c;
        std::fill(diag_sums, diag_sums + sums * c, T(0));
        Column offset_block, psi_block, root, omega_block;
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            const Index rows = std::min(B, stop - r0);
            if (stale)
                for (Index j = 0; j < rows; ++j) stale_logits[r0 + j] = X.dot(r0 + j, stale);
            cache->offsets(i, r0, rows, offset_block.data(), psi_block.data());
            root.setOnes();  // the padding rows' values are never used
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                const T v = X.squares_dot(r, var);  // the predictor's variance
                root[j] = std::sqrt(psi_block[j] * psi_block[j] + v + eps);
                if (newton) {
                    psi_var[r] = v;
                    psi[r] = psi_block[j];
                    offset[r] = offset_block[j];
                }
            }
            expected_omega_lanes(root.data(), omega_block.data(),
                                 round_up(rows, lanes::width<double>));
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                const T w = weights.empty() ? T(1) : weights[static_cast<size_t>(r)];
                const T om = omega_block[j] * w;
                const T g = kappa(r, target) - om * psi_block[j];
                omega[r] = om;
                if (keep_gradient) row_gradient[r] = g;
                T curv(0);
                if (newton) {  // newton_step.hpp: d(omega psi)/dpsi
                    const T c2 = root[j] * root[j];
                    const T e = std::exp(-root[j]);
                    const T sech2 = T(4) * e / ((T(1) + e) * (T(1) + e));  // sech^2(c / 2)
                    const T share = psi_block[j] * psi_block[j] / c2;
                    curv = w * (omega_block[j] * (T(1) - share) + share * sech2 / T(4));
                    curvature[r] = curv;
                }
                for (Index e = X.begin(r); e < X.end(r); ++e) {
                    const T x = values[e];
                    diag_sums[indices[e]] += om * x * x;
                    gradient_sums[indices[e]] += x * g;
                    if (newton) curvature_sums[indices[e]] += curv * x * x;
                }
            }
        }
    }, backward);
    backward = !backward;
    total.resize(sums * c);
    add_piece_sums(piece_sums, sums * c, total.data());
    const Index prior_row = prior_mean.rows() == 1 ? 0 : i;
    const T* mu0 = prior_mean.row(prior_row).data();
    const T* prec = prior_prec.row(prior_row).data();
    const T* mean = beta_mean.row(i).data();
    A_diag.resize(c);
    gradient.resize(c);
    for (Index j = 0; j < c; ++j) {
        A_diag[j] = prec[j] + total[j];
        gradient[j] = prec[j] * (mu0[j] - mean[j]) + total[c + j];
    }
    if (newton) H_diag = Eigen::Map<const Vector<T>>(prec, c) + total.segment(2 * c, c);
    if (!A_diag.allFinite() || !gradient.allFinite())
        throw LinAlgError("the posterior precision or its mean's equation is not finite");
}

// q = P0 p + X~^T (row_weights * (X~ p)), one pass over the rows; returns
// p . q, summed in double.
template <class T>
double DiagonalSweeper<T>::Parts::product(const Vector<T>& p, const T* prec,
                                          const Vector<T>& row_weights, Vector<T>& q) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const Index c = X.coordinates();
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    parallel_for(partition.pieces, [&](Index piece) {
        T* sums = piece_sums.row(piece).data();
        std::fill(sums, sums + c, T(0));
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            for (Index r = r0; r < std::min(stop, r0 + B); ++r) {
                const T s = row_weights[r] * X.dot(r, p.data());
                for (Index e = X.begin(r); e < X.end(r); ++e) sums[indices[e]] += values[e] * s;
            }
        }
    }, backward);
    backward = !backward;
    add_piece_sums(piece_sums, c, q.data());
    double pq = 0;
    for (Index j = 0; j < c; ++j) {
        q[j] = prec[j] * p[j] + q[j];
        pq += static_cast<double>(p[j]) * q[j];
    }
    return pq;
}

// Conjugate gradients on M x = y from x, M = P0 + X~^T diag(row_weights) X~
// with diagonal `diag`, preconditioned by it; `residual` is y - M x. At
// most solve.iterations products, fewer once |r| <= tolerance |r_0|.
// Scalars are summed in double.
// Each pass over the coordinates does all that its values allow (with a
// small batch's rows the vectors, not the rows, take most of a step).
template <class T>
void DiagonalSweeper<T>::Parts::conjugate_gradients(const T* prec, const Vector<T>& diag,
                                                    const Vector<T>& row_weights,
                                                    const Vector<T>& residual, Vector<T>& x) {
    const Index c = X.coordinates();
    r.resize(c);
    z.resize(c);
    p.resize(c);
    q.resize(c);
    double rz = 0, rr = 0;
    for (Index j = 0; j < c; ++j) {
        r[j] = residual[j];
        z[j] = r[j] / diag[j];
        p[j] = z[j];
        rz += static_cast<double>(r[j]) * z[j];
        rr += static_cast<double>(r[j]) * r[j];
    }
    const double stop = solve.tolerance * solve.tolerance * rr;
    for (Index it = 0; it < solve.iterations && rr > stop; ++it) {
        const double pq = product(p, prec, row_weights, q);
        if (!(pq > 0) || !std::isfinite(pq)) break;  // rounding has taken over
        const T a = static_cast<T>(rz / pq);
        double rz_next = 0;
        rr = 0;
        for (Index j = 0; j < c; ++j) {
            x[j] += a * p[j];
            r[j] -= a * q[j];
            z[j] = r[j] / diag[j];
            rz_next += static_cast<double>(r[j]) * z[j];
            rr += static_cast<double>(r[j]) * r[j];
        }
        const T b = static_cast<T>(rz_next / rz);
        for (Index j = 0; j < c; ++j) p[j] = z[j] + b * p[j];
        rz = rz_next;
        ++iterations;
    }
}

// Gauss-Seidel over the coordinates, solve.iterations passes: coordinate j
// moves by g_j / A_jj, g_j = P0_j (mu0_j - x_j) + sum_r x~_rj s_r the
// gradient's j-th entry, with s_r = kappa_r - omega_r psi_r(x) kept per row
// (row_gradient) and updated along column j.
template <class T>
void DiagonalSweeper<T>::Parts::coordinate_passes(const T* prec, const T* mu0,
                                                  const Vector<T>& A_diag, Vector<T>& x) {
    const Index c = X.coordinates();
    const CsrColumns<T>& cols = *columns;
    for (Index pass = 0; pass < solve.iterations; ++pass) {
        for (Index j = 0; j < c; ++j) {
            if (j % 1024 == 0) interruption_point();
            const Index begin = cols.begin[static_cast<size_t>(j)];
            const Index end = cols.begin[static_cast<size_t>(j) + 1];
            T g = prec[j] * (mu0[j] - x[j]);
            for (Index e = begin; e < end; ++e)
                g += cols.values[e] * row_gradient[cols.rows[static_cast<size_t>(e)]];
            const T step = g / A_diag[j];
            x[j] += step;
            for (Index e = begin; e < end; ++e) {
                const Index r = cols.rows[static_cast<size_t>(e)];
                row_gradient[r] -= omega[r] * cols.values[e] * step;
            }
        }
        ++iterations;
    }
}

// Whether the Newton mean m' does not lower the class's objective
//   f(m) = sum_r w_r (kappa_r psi_r - log cosh(c_r / 2)) - (m - mu0)^T P0 (m - mu0) / 2,
//   psi_r = x~_r . m - C_r,  c_r = sqrt(psi_r^2 + v_r + eps),
// (the step's offsets C_r and predictor variances v_r held fixed) below its
// value at the current mean, beyond f's rounding: 16 eps(T) times
// sum_r w_r (|kappa_r psi_r| + log cosh(c_r / 2)). One pass, in double;
// a candidate whose f is not finite is never taken.
template <class T>
bool DiagonalSweeper<T>::Parts::newton_is_taken(Index i, const Vector<T>& candidate) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const std::int64_t target = non_ref[static_cast<size_t>(i)];
    const double eps = machine_eps<T>();
    // per piece: f's data term at the candidate and at the mean, and the scale
    Matrix<double> sums = Matrix<double>::Zero(partition.pieces, 3);
    parallel_for(partition.pieces, [&](Index piece) {
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            for (Index r = r0; r < std::min(stop, r0 + B); ++r) {
                const double w = weights.empty() ? 1.0 : double(weights[static_cast<size_t>(r)]);
                const double k = (labels[static_cast<size_t>(r)] == target ? 0.5 : -0.5) * w;
                const double moved = double(X.dot(r, candidate.data())) - double(offset[r]);
                const double h_moved = 0.5 * std::sqrt(moved * moved + double(psi_var[r]) + eps);
                const double h_here = 0.5 * std::sqrt(double(psi[r]) * double(psi[r]) +
                                                      double(psi_var[r]) + eps);
                const double lc_moved = w * log_cosh_less_log2(h_moved);
                const double lc_here = w * log_cosh_less_log2(h_here);
                sums(piece, 0) += k * moved - lc_moved;
                sums(piece, 1) += k * double(psi[r]) - lc_here;
                sums(piece, 2) += std::max(std::abs(k * moved) + lc_moved,
                                           std::abs(k * double(psi[r])) + lc_here);
            }
        }
    }, backward);
    backward = !backward;
    Vector<double> total = sums.row(0).transpose();
    for (Index p = 1; p < partition.pieces; ++p) total += sums.row(p).transpose();
    const Index prior_row = prior_mean.rows() == 1 ? 0 : i;
    const T* mu0 = prior_mean.row(prior_row).data();
    const T* prec = prior_prec.row(prior_row).data();
    const T* mean = beta_mean.row(i).data();
    for (Index j = 0; j < X.coordinates(); ++j) {
        const double moved = double(candidate[j]) - double(mu0[j]);
        const double here = double(mean[j]) - double(mu0[j]);
        total[0] -= 0.5 * double(prec[j]) * moved * moved;
        total[1] -= 0.5 * double(prec[j]) * here * here;
    }
    return std::isfinite(total[0]) && total[0] >= total[1] - 16.0 * eps * total[2];
}

template <class T>
void DiagonalSweeper<T>::Parts::class_step(Index i) {
    first_pass(i, A_diag, H_diag, gradient);
    const Index prior_row = prior_mean.rows() == 1 ? 0 : i;
    const T* prec = prior_prec.row(prior_row).data();
    auto mean = beta_mean.row(i);
    auto var = beta_var.row(i);
    x = mean.transpose();
    bool moved = false;
    if (solve.newton && H_diag.allFinite() && (H_diag.array() > T(0)).all()) {
        conjugate_gradients(prec, H_diag, curvature, gradient, x);
        moved = x.allFinite() && newton_is_taken(i, x);
        if (!moved) x = mean.transpose();
    }
    if (!moved) {
        if (columns)
            coordinate_passes(prec, prior_mean.row(prior_row).data(), A_diag, x);
        else
            conjugate_gradients(prec, A_diag, omega, gradient, x);
    }
    if (!x.allFinite()) throw LinAlgError("the posterior mean is not finite");
    const T keep = T(1) - alpha;
    for (Index j = 0; j < X.coordinates(); ++j) {
        mean[j] = keep * mean[j] + alpha * x[j];
        var[j] = keep * var[j] + alpha * (T(1) / A_diag[j]);
    }
    cache->moved(i);
}

// Without a reference class no class's data term changes when every class
// row's mean moves by one vector delta (every psi_r, hence every omega_r,
// stays), so the sum over the class rows of their gradients,
//   sum_i [P0_i (mu0_i - m_i) + X~^T (kappa_i - omega_i psi_i)],
// falls by exactly (sum_i P0_i) delta along that move, and
//   delta = that sum / sum_i P0_i
// zeroes it in one step. Gauss-Seidel over the classes moves along this
// direction only as fast as the prior pulls it back, by about P0 / A per
// sweep: on the package corpus the sweeps' change stayed near 1e-2, 99.9%
// of it a common move of the biases, after hundreds of sweeps. The step is
// zero at the fixed point (every gradient is), so the sweeps keep it. It is
// damped as the class steps are. One pass over the rows: every class's
// offset and predictor variance, O(nnz K).
template <class T>
void DiagonalSweeper<T>::Parts::common_shift() {
    constexpr Index B = RowBlocks<T>::block_rows;
    constexpr Index W = lanes::width<double>;
    const Index m = classes(), c = X.coordinates();
    const Index stale = m - 1;  // the class row moved last: its cached logits are old
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    const T eps = machine_eps<T>();
    parallel_for(partition.pieces, [&](Index piece) {
        T* sums = piece_sums.row(piece).data();
        std::fill(sums, sums + c, T(0));
        const Index padded = round_up(m, W);
        std::vector<T> eta(static_cast<size_t>(m)), expo(static_cast<size_t>(m)),
            psi_k(static_cast<size_t>(m));
        std::vector<T> root(static_cast<size_t>(padded), T(1)), om(static_cast<size_t>(padded));
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            for (Index r = r0; r < std::min(stop, r0 + B); ++r) {
                T top = -std::numeric_limits<T>::infinity();
                for (Index k = 0; k < m; ++k) {
                    eta[k] = k == stale ? X.dot(r, beta_mean.row(k).data()) : cache->logits(k)[r];
                    top = std::max(top, eta[k]);
                }
                T total(0);
                for (Index k = 0; k < m; ++k) total += (expo[k] = std::exp(eta[k] - top));
                for (Index k = 0; k < m; ++k) {
                    // C_k = log sum_{l != k} exp(eta_l): top + log(total - term k), or,
                    // where class k holds nearly all the mass and that difference
                    // loses its digits, summed afresh from the others' own maximum
                    T offset_k;
                    if (total - expo[k] >= total * T(1.0 / 1024)) {
                        offset_k = top + std::log(total - expo[k]);
                    } else {
                        T others_top = -std::numeric_limits<T>::infinity();
                        for (Index l = 0; l < m; ++l)
                            if (l != k) others_top = std::max(others_top, eta[l]);
                        T sum(0);
                        for (Index l = 0; l < m; ++l)
                            if (l != k) sum += std::exp(eta[l] - others_top);
                        offset_k = others_top + std::log(sum);
                    }
                    psi_k[k] = eta[k] - offset_k;
                    const T v = X.squares_dot(r, beta_var.row(k).data());
                    root[k] = std::sqrt(psi_k[k] * psi_k[k] + v + eps);
                }
                pg_expected_omega<T>(root.data(), om.data(), m);
                const T w = weights.empty() ? T(1) : weights[static_cast<size_t>(r)];
                T g(0);  // sum_k (kappa_k - omega_k psi_k), weighted
                for (Index k = 0; k < m; ++k)
                    g += ((labels[static_cast<size_t>(r)] == non_ref[static_cast<size_t>(k)]
                               ? T(1) : T(0)) - T(0.5)) * w - om[k] * w * psi_k[k];
                for (Index e = X.begin(r); e < X.end(r); ++e) sums[indices[e]] += values[e] * g;
            }
        }
    }, backward);
    backward = !backward;
    Vector<T>& delta = x;
    delta.resize(c);
    add_piece_sums(piece_sums, c, delta.data());
    for (Index j = 0; j < c; ++j) {
        T pull(0), prec(0);  // sum_i P0_i (mu0_i - m_i) and sum_i P0_i
        for (Index i = 0; i < m; ++i) {
            const Index prior_row = prior_mean.rows() == 1 ? 0 : i;
            pull += prior_prec(prior_row, j) * (prior_mean(prior_row, j) - beta_mean(i, j));
            prec += prior_prec(prior_row, j);
        }
        delta[j] = alpha * (pull + delta[j]) / prec;
    }
    if (!delta.allFinite()) throw LinAlgError("the classes' common move is not finite");
    beta_mean.rowwise() += delta.transpose();
    rise.setZero(cache->padded_rows());  // every row's logits rise by x~_r . delta
    for (Index row = 0; row < X.rows(); ++row) rise[row] = X.dot(row, delta.data());
    cache->add_to_every_logit(rise.data());
}

template <class T>
void DiagonalSweeper<T>::Parts::sweep() {
    Index i = 0;
    try {
        ThreadTeam team(threads_for(partition.pieces));
        TeamScope scope(team);
        if (!cache)
            cache = std::make_unique<LogSumExpCache<T>>(
                X.rows(), beta_mean, csr_logits<T>(X, beta_mean), true, reference);
        for (; i < classes(); ++i) {
            interruption_point();
            class_step(i);  // writes class row i only once it has succeeded
        }
        if (!reference) common_shift();
    } catch (const LinAlgError& e) {
        cache.reset();
        const std::string where =
            i < classes() ? "class " + text(non_ref[static_cast<size_t>(i)]) + ", " : "";
        throw LinAlgError(where + "sweep " + text(sweeps + 1) + ": " + e.what());
    } catch (...) {
        cache.reset();  // its logits may be part-way
        throw;
    }
    ++sweeps;
}

template <class T>
DiagonalSweeper<T>::DiagonalSweeper(CsrRows<T> X, std::vector<std::int64_t> labels,
                                    std::vector<T> weights, std::vector<std::int64_t> non_ref,
                                    bool reference, const ConstMatrixMap<T>& prior_mean,
                                    const ConstMatrixMap<T>& prior_prec,
                                    const ConstMatrixMap<T>& beta_mean,
                                    const ConstMatrixMap<T>& beta_var, T alpha,
                                    const DiagonalSolve& solve, Index min_piece_rows)
    : parts_(std::make_unique<Parts>(std::move(X), std::move(labels), std::move(weights),
                                     std::move(non_ref), reference, prior_mean, prior_prec,
                                     beta_mean, beta_var, alpha, solve, min_piece_rows)) {}

template <class T>
DiagonalSweeper<T>::~DiagonalSweeper() = default;

template <class T>
void DiagonalSweeper<T>::sweep() {
    parts_->sweep();
}

template <class T>
void DiagonalSweeper<T>::set_state(const ConstMatrixMap<T>& beta_mean,
                                   const ConstMatrixMap<T>& beta_var) {
    const Index m = parts_->classes(), c = parts_->X.coordinates();
    check_shape(beta_mean, "beta_mean", m, c);
    check_shape(beta_var, "beta_var", m, c);
    // the sweeper's own variances (new means alone) are kept, not copied
    const bool own_var = beta_var.data() == parts_->beta_var.data();
    Matrix<T> mean_before = std::move(parts_->beta_mean), var_before;
    parts_->beta_mean = beta_mean;
    if (!own_var) {
        var_before = std::move(parts_->beta_var);
        parts_->beta_var = beta_var;
    }
    try {
        parts_->check_state();
    } catch (...) {
        parts_->beta_mean = std::move(mean_before);
        if (!own_var) parts_->beta_var = std::move(var_before);
        throw;
    }
    parts_->cache.reset();  // the logits of the new means are computed by the next sweep
}

template <class T>
const std::vector<std::int64_t>& DiagonalSweeper<T>::coordinates() const {
    return parts_->coordinates;
}

template <class T>
const Matrix<T>& DiagonalSweeper<T>::beta_mean() const {
    return parts_->beta_mean;
}

template <class T>
const Matrix<T>& DiagonalSweeper<T>::beta_var() const {
    return parts_->beta_var;
}

template <class T>
Index DiagonalSweeper<T>::sweeps() const {
    return parts_->sweeps;
}

template <class T>
Index DiagonalSweeper<T>::solver_iterations() const {
    return parts_->iterations;
}

template <class T>
std::unique_lock<std::mutex> DiagonalSweeper<T>::exclusive() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock()) throw std::runtime_error("the sweeper is in use by another thread");
    return lock;
}

template <class T>
double diagonal_sweeper_bytes(Index n, Index d, Index nnz, Index m, bool shared_prior,
                              const DiagonalSolve& solve, Index min_piece_rows) {
    const double item = sizeof(T);
    const Index used = std::min(d, nnz) + 1;
    const double c = static_cast<double>(used);
    const double rows = static_cast<double>(n), classes = static_cast<double>(m);
    const double entries = static_cast<double>(nnz) + rows;
    const double sums = solve.newton ? 3.0 : 2.0;
    // at most as many pieces as with min_piece_rows rows each (any, for 0)
    const Index pieces =
        sparse_partition<T>(n, static_cast<Index>(sums) * used, min_piece_rows).pieces;
    double bytes = csr_rows_bytes<T>(n, d, nnz, true);
    // the cache, and its logits made before it takes them
    bytes += LogSumExpCache<T>::bytes(n, m) + classes * rows * item;
    // the state and the priors; the gathered coordinates
    bytes += (2.0 * classes + 2.0 * (shared_prior ? 1.0 : classes)) * c * item + c * 8.0;
    // per row values (omega; the Newton step's four); the pieces' sums; the
    // step's vectors (diagonals, gradient, x, z, p, q, the sums' total)
    bytes += (solve.newton ? 5.0 : 1.0) * rows * item +
             (static_cast<double>(pieces) + 1.0) * sums * c * item + 9.0 * c * item;
    if (solve.coordinate_wise) bytes += rows * item + entries * (item + 8.0) + (c + 1.0) * 16.0;
    return bytes;
}

template class DiagonalSweeper<float>;
template class DiagonalSweeper<double>;
template double diagonal_sweeper_bytes<float>(Index, Index, Index, Index, bool,
                                              const DiagonalSolve&, Index);
template double diagonal_sweeper_bytes<double>(Index, Index, Index, Index, bool,
                                               const DiagonalSolve&, Index);

}  // namespace veltor
