// Sweeps run one at a time, with the state read or replaced between them:
// what an outer solver (a stopping rule, extrapolation, progress) drives.
//
// A sweeper holds fixed rows (features, zero-based labels, row weights), one
// fixed Gaussian prior per non-reference class row, and the state (means and
// covariances) that damped Gauss-Seidel sweeps move. Its class step is the
// batch sweep's (class_step.hpp: the statistics pass over the row blocks with
// the log-sum-exp cache's offsets, the Polya-Gamma posterior, the damping),
// with what the batch fit leaves at its defaults:
//
// - row weights w_r scale each row's omega_r and kappa_r, so weight 2 is the
//   row given twice and weight 0 the row removed;
// - the prior of class row i is its own (a batch fit gives every class the
//   same diagonal prior; a sound online update gives each class the
//   posterior stored before the update);
// - the offset log sum_{k != i} exp(logit_k) is the other classes' own
//   log-sum-exp where p_i nears 1, where logZ + log(1 - p_i) loses its
//   digits (log_sum_exp_cache.hpp), so the sweeps have a fixed point there
//   too rather than a cycle;
// - optionally the mean moves by the safeguarded Newton step
//   (newton_step.hpp), which has the same fixed point.
//
// The covariances are kept as covariances (not factors), as in the batch fit.
//
// A sweeper of a stream's fold-in takes a carried prior instead of one
// Gaussian per class row (veltor/carried.hpp): class row i's step is then the
// carried one, its prior conditioned on the other rows' current means, and the
// Newton step (when asked for) takes that conditional prior; with rows seen
// before an added class row, every step is the carried prior's plain step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "veltor/csr.hpp"
#include "veltor/carried.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
class Sweeper {
public:
    // X (n, d); labels (n) zero-based class indices, only compared with
    // non_ref (m); weights (n) finite and >= 0, or empty for all 1;
    // prior_mean (m, d + 1) and prior_prec (m * (d + 1), d + 1), one slice
    // per class row; beta_mean and beta_cov likewise, the starting state;
    // alpha in [0, 1], the damping weight of the new value; min_piece_rows
    // (>= 1) the fewest rows a piece of a pass takes (statistics_partition):
    // the results depend on it (by rounding) but not on the thread count.
    // Everything is copied, and X's copy is checked for finite values.
    // std::invalid_argument when shapes or values do not fit.
    Sweeper(const ConstMatrixMap<T>& X, std::vector<std::int64_t> labels,
            std::vector<T> weights, std::vector<std::int64_t> non_ref,
            const ConstMatrixMap<T>& prior_mean, const ConstMatrixMap<T>& prior_prec,
            const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov, T alpha,
            bool newton, Index min_piece_rows = 1024);
    // The same over sparse rows (csr.hpp; a copy that is not compact), whose
    // values must be finite. With sparse_gram, each class step's statistics
    // take O(nnz_r^2) per row from the row's entries (sparse_statistics.hpp;
    // no Newton step there); without, the rows are laid out in the dense
    // blocks (n x (d + 1) values) and the sweeps are those of dense X.
    Sweeper(CsrRows<T> X, bool sparse_gram, std::vector<std::int64_t> labels,
            std::vector<T> weights, std::vector<std::int64_t> non_ref,
            const ConstMatrixMap<T>& prior_mean, const ConstMatrixMap<T>& prior_prec,
            const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov, T alpha,
            bool newton, Index min_piece_rows = 1024);
    // The same with a carried prior (its classes() must equal m and its
    // features() d + 1) in place of the per-class priors, over dense or
    // sparse rows.
    Sweeper(const ConstMatrixMap<T>& X, std::vector<std::int64_t> labels,
            std::vector<T> weights, std::vector<std::int64_t> non_ref,
            std::shared_ptr<const CarriedPrior<T>> carried, const ConstMatrixMap<T>& beta_mean,
            const ConstMatrixMap<T>& beta_cov, T alpha, bool newton, Index min_piece_rows = 1024);
    Sweeper(CsrRows<T> X, bool sparse_gram, std::vector<std::int64_t> labels,
            std::vector<T> weights, std::vector<std::int64_t> non_ref,
            std::shared_ptr<const CarriedPrior<T>> carried, const ConstMatrixMap<T>& beta_mean,
            const ConstMatrixMap<T>& beta_cov, T alpha, bool newton, Index min_piece_rows = 1024);
    ~Sweeper();
    Sweeper(const Sweeper&) = delete;
    Sweeper& operator=(const Sweeper&) = delete;

    // One sweep over every class row in order, on the core's threads;
    // interruptible (every class step and row block is an
    // interruption_point). On any failure (LinAlgError naming the class and
    // the sweep, Interrupted) the state is left as it was before the call.
    void sweep();
    // Replaces the state (shapes as the constructor's).
    void set_state(const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov);

    const Matrix<T>& beta_mean() const;  // (m, d + 1)
    const Matrix<T>& beta_cov() const;   // (m * (d + 1), d + 1)
    Index sweeps() const;                // sweeps run

    // Makes the calls of one sweeper exclusive: a second thread's call fails
    // (std::runtime_error) instead of racing the first.
    std::unique_lock<std::mutex> exclusive();

private:
    struct Parts;
    // The parts over sparse rows, with per-class priors or a carried one.
    static std::unique_ptr<Parts> sparse_parts(
        CsrRows<T> X, bool sparse_gram, std::vector<std::int64_t> labels, std::vector<T> weights,
        std::vector<std::int64_t> non_ref, const ConstMatrixMap<T>* prior_mean,
        const ConstMatrixMap<T>* prior_prec, std::shared_ptr<const CarriedPrior<T>> carried,
        const ConstMatrixMap<T>& beta_mean, const ConstMatrixMap<T>& beta_cov, T alpha,
        bool newton, Index min_piece_rows);
    std::unique_ptr<Parts> parts_;
    std::mutex busy_;
};

// Whether the sparse gram's pass over the rows of X costs less than the
// dense blocks' pass: sum_r nnz_r^2 against n (d + 1)^2 products, weighed
// by their measured speeds (bench/sparse/gram_crossover.py).
template <class T>
bool sparse_gram_pays(const CsrRows<T>& X);

// Bytes a Sweeper over CSR rows of n rows, d columns and nnz entries with m
// class rows allocates, its copy of the rows included (the dense blocks'
// layout too, without sparse_gram). A double, so that no size overflows.
template <class T>
double csr_sweeper_bytes(Index n, Index d, Index nnz, Index m, bool sparse_gram,
                         Index min_piece_rows = 1024);

}  // namespace veltor
