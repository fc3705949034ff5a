#include <algorithm>
#include <cmath>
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

template <class T>
double dot(const Vector<T>& a, const Vector<T>& b) {
    double sum = 0;
    for (Index j = 0; j < a.size(); ++j) sum += static_cast<double>(a[j]) * b[j];
    return sum;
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

}  // namespace

template <class T>
struct DiagonalSweeper<T>::Parts {
    Parts(CsrRows<T> X, std::vector<std::int64_t> labels, std::vector<T> weights,
          std::vector<std::int64_t> non_ref, const ConstMatrixMap<T>& prior_mean,
          const ConstMatrixMap<T>& prior_prec, const ConstMatrixMap<T>& beta_mean,
          const ConstMatrixMap<T>& beta_var, T alpha, const DiagonalSolve& solve,
          Index min_piece_rows);

    Index classes() const { return static_cast<Index>(non_ref.size()); }
    void check_state() const;
    void first_pass(Index i, Vector<T>& A_diag, Vector<T>& residual);
    void product(const Vector<T>& p, const T* prec, Vector<T>& q);
    void conjugate_gradients(const T* prec, const Vector<T>& A_diag, Vector<T> residual,
                             Vector<T>& x);
    void coordinate_passes(const T* prec, const T* prior, const Vector<T>& A_diag, Vector<T>& x);
    void class_step(Index i);
    void sweep();

    CsrRows<T> X;
    std::vector<std::int64_t> labels, non_ref, coordinates;
    std::vector<T> weights;
    Matrix<T> prior_mean, prior_prec;  // (m or 1, c)
    Matrix<T> beta_mean, beta_var;     // (m, c)
    T alpha;
    DiagonalSolve solve;
    RowPartition partition;
    std::unique_ptr<LogSumExpCache<T>> cache;  // null until the next sweep builds it
    Vector<T> omega;          // per row: the step's weighted omega_r
    Vector<T> row_gradient;   // per row: kappa_r - omega_r psi_r (coordinate-wise only)
    Matrix<T> piece_sums;     // (pieces, 2c): a pass's per-piece sums
    std::unique_ptr<CsrColumns<T>> columns;  // coordinate-wise only
    bool backward = false;
    Index sweeps = 0;
    Index iterations = 0;
};

template <class T>
DiagonalSweeper<T>::Parts::Parts(CsrRows<T> X_, std::vector<std::int64_t> labels_,
                                 std::vector<T> weights_, std::vector<std::int64_t> non_ref_,
                                 const ConstMatrixMap<T>& prior_mean_,
                                 const ConstMatrixMap<T>& prior_prec_,
                                 const ConstMatrixMap<T>& beta_mean_,
                                 const ConstMatrixMap<T>& beta_var_, T alpha_,
                                 const DiagonalSolve& solve_, Index min_piece_rows)
    : X(std::move(X_)),
      labels(std::move(labels_)),
      non_ref(std::move(non_ref_)),
      coordinates(X.coordinate_columns()),
      weights(std::move(weights_)),
      alpha(alpha_),
      solve(solve_),
      partition(sparse_partition<T>(X.rows(), 2 * X.coordinates(), std::max<Index>(1, min_piece_rows))) {
    const Index n = X.rows(), d_aug = X.columns() + 1, m = classes(), c = X.coordinates();
    require(static_cast<Index>(labels.size()) == n, [&] {
        return "X has " + text(n) + " rows but the labels have " + text(labels.size());
    });
    require(weights.empty() || static_cast<Index>(weights.size()) == n, [&] {
        return "X has " + text(n) + " rows but the weights have " + text(weights.size());
    });
    for (const T w : weights)
        require(std::isfinite(w) && w >= T(0), "weights must be finite and non-negative");
    require(alpha >= T(0) && alpha <= T(1), "learning_rate must be in (0, 1]");
    require(min_piece_rows >= 1, "min_piece_rows must be >= 1");
    require(solve.iterations >= 0, "the solver's iterations must be >= 0");
    require(solve.tolerance >= 0 && std::isfinite(solve.tolerance),
            "the solver's tolerance must be finite and >= 0");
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
    piece_sums.resize(partition.pieces, checked_product(2, c));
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
// x~_rj^2) and of the gradient's data term (sum_r x~_rj (kappa_r - omega_r
// psi_r)); then A's diagonal and the residual of A m = b at the current
// mean m, which is that gradient: b - A m = P0 (mu0 - m) + X~^T (kappa -
// omega psi), since X~ m - C = psi.
template <class T>
void DiagonalSweeper<T>::Parts::first_pass(Index i, Vector<T>& A_diag, Vector<T>& residual) {
    constexpr Index B = RowBlocks<T>::block_rows;
    using Column = BlockColumn<T>;
    const Index c = X.coordinates();
    const T* var = beta_var.row(i).data();
    const T* stale = cache->stale_weights();
    T* stale_logits = cache->stale_logits();
    const std::int64_t target = non_ref[static_cast<size_t>(i)];
    const T half = T(1) / (T(1) + T(1));
    const T* values = X.values();
    const std::int32_t* indices = X.indices();
    const bool keep_gradient = row_gradient.size() > 0;
    parallel_for(partition.pieces, [&](Index piece) {
        T* diag_sums = piece_sums.row(piece).data();
        T* gradient_sums = diag_sums + c;
        std::fill(diag_sums, diag_sums + 2 * c, T(0));
        Column offset, psi_mean, root, omega_block;
        const Index stop = partition.end(piece);
        for (Index r0 = partition.begin(piece); r0 < stop; r0 += B) {
            interruption_point();
            const Index rows = std::min(B, stop - r0);
            if (stale)
                for (Index j = 0; j < rows; ++j) stale_logits[r0 + j] = X.dot(r0 + j, stale);
            cache->offsets(i, r0, rows, offset.data(), psi_mean.data());
            root.setOnes();  // the padding rows' values are never used
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                T psi_var(0);  // sum_j x~_rj^2 v_j
                for (Index e = X.begin(r); e < X.end(r); ++e)
                    psi_var += values[e] * values[e] * var[indices[e]];
                root[j] = std::sqrt(psi_mean[j] * psi_mean[j] + psi_var + machine_eps<T>());
            }
            expected_omega_lanes(root.data(), omega_block.data(),
                                 round_up(rows, lanes::width<double>));
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                const T w = weights.empty() ? T(1) : weights[static_cast<size_t>(r)];
                const T om = omega_block[j] * w;
                const T kappa = ((labels[static_cast<size_t>(r)] == target ? T(1) : T(0)) - half) * w;
                const T g = kappa - om * psi_mean[j];
                omega[r] = om;
                if (keep_gradient) row_gradient[r] = g;
                for (Index e = X.begin(r); e < X.end(r); ++e) {
                    const T x = values[e];
                    diag_sums[indices[e]] += om * x * x;
                    gradient_sums[indices[e]] += x * g;
                }
            }
        }
    }, backward);
    backward = !backward;
    Vector<T> total(2 * c);
    add_piece_sums(piece_sums, 2 * c, total.data());
    const Index prior_row = prior_mean.rows() == 1 ? 0 : i;
    const T* mu0 = prior_mean.row(prior_row).data();
    const T* prec = prior_prec.row(prior_row).data();
    const T* mean = beta_mean.row(i).data();
    A_diag.resize(c);
    residual.resize(c);
    for (Index j = 0; j < c; ++j) {
        A_diag[j] = prec[j] + total[j];
        residual[j] = prec[j] * (mu0[j] - mean[j]) + total[c + j];
    }
    if (!A_diag.allFinite() || !residual.allFinite())
        throw LinAlgError("the posterior precision or its mean's equation is not finite");
}

// q = A p = P0 p + X~^T (omega * (X~ p)), one pass over the rows.
template <class T>
void DiagonalSweeper<T>::Parts::product(const Vector<T>& p, const T* prec, Vector<T>& q) {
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
                const T s = omega[r] * X.dot(r, p.data());
                for (Index e = X.begin(r); e < X.end(r); ++e) sums[indices[e]] += values[e] * s;
            }
        }
    }, backward);
    backward = !backward;
    add_piece_sums(piece_sums, c, q.data());
    for (Index j = 0; j < c; ++j) q[j] = prec[j] * p[j] + q[j];
}

// Conjugate gradients on A x = b from x, preconditioned with A's diagonal,
// `residual` being b - A x: at most solve.iterations products, fewer once
// |r| <= tolerance |r_0|. Scalars are summed in double.
template <class T>
void DiagonalSweeper<T>::Parts::conjugate_gradients(const T* prec, const Vector<T>& A_diag,
                                                    Vector<T> r, Vector<T>& x) {
    const Index c = X.coordinates();
    Vector<T> z = r.cwiseQuotient(A_diag);
    Vector<T> p = z, q(c);
    double rz = dot(r, z), rr = dot(r, r);
    const double stop = solve.tolerance * solve.tolerance * rr;
    for (Index it = 0; it < solve.iterations && rr > stop; ++it) {
        product(p, prec, q);
        const double pq = dot(p, q);
        if (!(pq > 0) || !std::isfinite(pq)) break;  // rounding has taken over
        const T a = static_cast<T>(rz / pq);
        x += a * p;
        r -= a * q;
        z = r.cwiseQuotient(A_diag);
        const double rz_next = dot(r, z);
        p = z + static_cast<T>(rz_next / rz) * p;
        rz = rz_next;
        rr = dot(r, r);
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

template <class T>
void DiagonalSweeper<T>::Parts::class_step(Index i) {
    Vector<T> A_diag, residual;
    first_pass(i, A_diag, residual);
    const Index prior_row = prior_mean.rows() == 1 ? 0 : i;
    const T* prec = prior_prec.row(prior_row).data();
    auto mean = beta_mean.row(i);
    auto var = beta_var.row(i);
    Vector<T> x = mean.transpose();
    if (columns)
        coordinate_passes(prec, prior_mean.row(prior_row).data(), A_diag, x);
    else
        conjugate_gradients(prec, A_diag, std::move(residual), x);
    if (!x.allFinite()) throw LinAlgError("the posterior mean is not finite");
    const T keep = T(1) - alpha;
    for (Index j = 0; j < X.coordinates(); ++j) {
        mean[j] = keep * mean[j] + alpha * x[j];
        var[j] = keep * var[j] + alpha * (T(1) / A_diag[j]);
    }
    cache->moved(i);
}

template <class T>
void DiagonalSweeper<T>::Parts::sweep() {
    Index i = 0;
    try {
        ThreadTeam team(threads_for(partition.pieces));
        TeamScope scope(team);
        if (!cache)
            cache = std::make_unique<LogSumExpCache<T>>(X.rows(), beta_mean,
                                                        csr_logits<T>(X, beta_mean), true);
        for (; i < classes(); ++i) {
            interruption_point();
            class_step(i);  // writes class row i only once it has succeeded
        }
    } catch (const LinAlgError& e) {
        cache.reset();
        throw LinAlgError("class " + text(non_ref[static_cast<size_t>(i)]) + ", sweep " +
                          text(sweeps + 1) + ": " + e.what());
    } catch (...) {
        cache.reset();  // its logits may be part-way
        throw;
    }
    ++sweeps;
}

template <class T>
DiagonalSweeper<T>::DiagonalSweeper(CsrRows<T> X, std::vector<std::int64_t> labels,
                                    std::vector<T> weights, std::vector<std::int64_t> non_ref,
                                    const ConstMatrixMap<T>& prior_mean,
                                    const ConstMatrixMap<T>& prior_prec,
                                    const ConstMatrixMap<T>& beta_mean,
                                    const ConstMatrixMap<T>& beta_var, T alpha,
                                    const DiagonalSolve& solve, Index min_piece_rows)
    : parts_(std::make_unique<Parts>(std::move(X), std::move(labels), std::move(weights),
                                     std::move(non_ref), prior_mean, prior_prec, beta_mean,
                                     beta_var, alpha, solve, min_piece_rows)) {}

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
    Matrix<T> mean_before = std::move(parts_->beta_mean), var_before = std::move(parts_->beta_var);
    parts_->beta_mean = beta_mean;
    parts_->beta_var = beta_var;
    try {
        parts_->check_state();
    } catch (...) {
        parts_->beta_mean = std::move(mean_before);
        parts_->beta_var = std::move(var_before);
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
                              bool coordinate_wise, Index min_piece_rows) {
    const double item = sizeof(T);
    const double c = static_cast<double>(std::min(d, nnz)) + 1.0;
    const double rows = static_cast<double>(n), classes = static_cast<double>(m);
    const double entries = static_cast<double>(nnz) + rows;
    const Index pieces =
        sparse_partition<T>(n, 2 * (std::min(d, nnz) + 1), std::max<Index>(1, min_piece_rows))
            .pieces;
    double bytes = csr_rows_bytes<T>(n, d, nnz, true);
    bytes += LogSumExpCache<T>::bytes(n, m);
    // the state, a sweep's copy of it, the priors; the gathered coordinates
    bytes += (4.0 * classes + 2.0 * (shared_prior ? 1.0 : classes)) * c * item + c * 8.0;
    // per row omega; per piece 2c sums; the step's vectors (A's diagonal,
    // the residual, x, z, p, q, the sums' total)
    bytes += rows * item + static_cast<double>(pieces) * 2.0 * c * item + 8.0 * c * item;
    if (coordinate_wise) bytes += rows * item + entries * (item + 8.0) + (c + 1.0) * 16.0;
    return bytes;
}

template class DiagonalSweeper<float>;
template class DiagonalSweeper<double>;
template double diagonal_sweeper_bytes<float>(Index, Index, Index, Index, bool, bool, Index);
template double diagonal_sweeper_bytes<double>(Index, Index, Index, Index, bool, bool, Index);

}  // namespace veltor
