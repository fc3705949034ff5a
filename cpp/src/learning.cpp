/*
 * Fits and updates per-class Gaussian posteriors over augmented coefficients by running sweeps
 * over the rows [X | 1]. fit_posterior starts every class at a diagonal prior and, after the
 * sweeps, replaces each covariance block with its lower Cholesky factor. update_posterior instead
 * resumes from stored means and covariance factors, appends prior-initialised classes when the
 * class list has grown, and returns the swept state as it stands. In both paths the start builds
 * the state and sweep kind, run_sweeps changes that state in place, and the result then takes it
 * by move. learning_bytes and sweep_pieces size the work in advance, and the templates are
 * instantiated here for float and double.
 */
#include "veltor/learning.hpp"

#include <memory>
#include <string>
#include <utility>

#include "linalg.hpp"
#include "row_blocks.hpp"
#include "sweep.hpp"
#include "sweep_start.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// The prior over d_aug augmented coordinates in S (prior_diagonal), with
// prec as a matrix and cov = prec^{-1} solved through the Cholesky factor of
// prec. LinAlgError when prec is not positive definite in S (a zero,
// infinite or NaN reciprocal).
template <class S>
struct DiagonalPrior {
    // mean is w_loc on each feature coordinate and b_loc on the last, bias, coordinate.
    Vector<S> mean;
    // The diagonal precision stored as a full matrix, so it can be factored and passed on as a
    // ClassPrior.
    Matrix<S> prec;
    // The inverse of prec: with w_scale = 2, prec 0.25 gives cov 4.
    Matrix<S> cov;
};

template <class S>
DiagonalPrior<S> diagonal_prior(Index d_aug, const PriorScales& scales) {
    PriorDiagonal<S> diagonal = prior_diagonal<S>(d_aug, scales);
    DiagonalPrior<S> prior;
    prior.mean = std::move(diagonal.mean);
    prior.prec = diagonal.prec.asDiagonal();
    prior.cov = inverse_from_factor<S>(cholesky<S>(prior.prec, "prior precision").L);
    return prior;
}

// [X | 1] in the layout of the sweeps, refusing non-finite values.
template <class T>
RowBlocks<T> augmented_rows(const ConstMatrixMap<T>& X) {
    require(X.allFinite(), "X must contain only finite values");
    // The true argument adds the constant column of the augmented rows.
    return RowBlocks<T>(X, true);
}

// m = 3 gives "3 non-reference classes".
std::string class_count_text(Index m) { return std::to_string(m) + " non-reference classes"; }

}  // namespace

template <class T>
PriorDiagonal<T> prior_diagonal(Index d_aug, const PriorScales& scales) {
    require(d_aug >= 1, "the prior needs at least the bias coordinate");
    const Index d = d_aug - 1;
    // A scale of 0 makes the precision infinite, and diagonal_prior then rejects it. With w_scale
    // = 0.5, w_prec = 4.
    const double w_prec = 1.0 / (scales.w_scale * scales.w_scale);
    const double b_prec = 1.0 / (scales.b_scale * scales.b_scale);

    PriorDiagonal<T> prior{Vector<T>(d_aug), Vector<T>(d_aug)};
    // With d_aug = 1 there are no feature coordinates, and only the bias entry is set.
    prior.mean.head(d).setConstant(static_cast<T>(scales.w_loc));
    prior.mean[d] = static_cast<T>(scales.b_loc);
    prior.prec.head(d).setConstant(static_cast<T>(w_prec));
    prior.prec[d] = static_cast<T>(b_prec);
    return prior;
}

template <class T>
SweepStart<T> fit_start(Index d_aug, Index m, const PriorScales& scales) {
    require(m >= 0, "negative class count");
    const DiagonalPrior<T> prior = diagonal_prior<T>(d_aug, scales);
    // Every class starts at the prior.
    SweepState<T> state{Matrix<T>(m, d_aug), Matrix<T>(checked_product(m, d_aug), d_aug)};
    for (Index i = 0; i < m; ++i) {
        state.beta_mean.row(i) = prior.mean.transpose();
        state.beta_cov.middleRows(i * d_aug, d_aug) = prior.cov;
    }
    return {std::move(state),
            std::make_unique<FixedPriorSweep<T>>(ClassPrior<T>{prior.mean, prior.prec})};
}

template <class T>
FactoredPosterior<T> fit_result(SweepState<T>&& state, const std::int64_t* non_ref) {
    const Index d = state.beta_mean.cols();
    FactoredPosterior<T> result{std::move(state.beta_mean), std::move(state.beta_cov)};
    for (Index i = 0; i < result.beta_mean.rows(); ++i) {
        interruption_point();
        // slice is a view, so each class's covariance block is overwritten in place by its lower
        // factor. non_ref must have at least one entry per class row for the message.
        auto slice = result.beta_cov_chol.middleRows(i * d, d);
        slice = cholesky<T>(slice, "final covariance of class " + std::to_string(non_ref[i])).L;
    }
    return result;
}

template <class T>
SweepStart<T> update_start(Index features, Index m, const ConstMatrixMap<T>& beta_mean,
                           const ConstMatrixMap<T>& beta_cov_chol, const PriorScales& scales) {
    const Index m_stored = beta_mean.rows();
    const Index d = beta_mean.cols();
    require(d >= 1, [&] {
        return "beta_mean must have at least one column (the bias), got shape " +
               shape_text(m_stored, d);
    });
    // d counts the bias, so X must have exactly d - 1 columns.
    require(features == d - 1, [&] {
        return "X has " + std::to_string(features) + " feature columns but the model has " +
               std::to_string(d - 1);
    });
    require(beta_cov_chol.rows() == checked_product(m_stored, d) && beta_cov_chol.cols() == d,
            [&] {
                return "beta_cov_chol must have shape " + shape_text(m_stored, d, d) +
                       " to match beta_mean " + shape_text(m_stored, d);
            });
    // New classes can only be appended after the stored ones; a shorter class list is refused.
    require(m >= m_stored, [&] {
        return "the class list has " + class_count_text(m) + " but beta_mean has " +
               std::to_string(m_stored) + " rows";
    });

    SweepState<T> state{Matrix<T>(m, d), Matrix<T>(checked_product(m, d), d)};
    state.beta_mean.topRows(m_stored) = beta_mean;
    // Unlike fit_start, these blocks are Cholesky factors, and update_posterior returns them
    // unchanged as factors.
    state.beta_cov.topRows(m_stored * d) = beta_cov_chol;
    if (m > m_stored) {
        // Added classes start at the prior, computed in double and rounded to T.
        const DiagonalPrior<double> prior = diagonal_prior<double>(d, scales);
        const Vector<T> mean = prior.mean.cast<T>();
        // The added classes get the factor of the prior covariance, computed in double and then
        // cast, so float models start from the same prior.
        const Matrix<T> factor = cholesky<double>(prior.cov, "prior covariance").L.cast<T>();
        for (Index i = m_stored; i < m; ++i) {
            state.beta_mean.row(i) = mean.transpose();
            state.beta_cov.middleRows(i * d, d) = factor;
        }
    }
    return {std::move(state), std::make_unique<CurrentPosteriorSweep<T>>()};
}

template <class T>
FactoredPosterior<T> fit_posterior(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                                   Index n_labels, const std::int64_t* non_ref, Index m,
                                   const PriorScales& scales, double learning_rate,
                                   Index num_steps) {
    require(m >= 0, "negative class count");
    // Building the rows checks X for finite values before any sweep runs.
    const RowBlocks<T> X_aug = augmented_rows<T>(X);
    SweepStart<T> start = fit_start<T>(X_aug.features(), m, scales);
    run_sweeps<T>(X_aug, labels, n_labels, non_ref, m, *start.kind,
                  static_cast<T>(learning_rate), num_steps, start.state);
    return fit_result<T>(std::move(start.state), non_ref);
}

template <class T>
FactoredPosterior<T> update_posterior(const ConstMatrixMap<T>& X, const std::int64_t* labels,
                                      Index n_labels, const std::int64_t* non_ref, Index m,
                                      const ConstMatrixMap<T>& beta_mean,
                                      const ConstMatrixMap<T>& beta_cov_chol,
                                      const PriorScales& scales, double learning_rate,
                                      Index num_steps) {
    // The start is checked before X is augmented, so shape errors come before the finiteness
    // check.
    SweepStart<T> start = update_start<T>(X.cols(), m, beta_mean, beta_cov_chol, scales);
    const RowBlocks<T> X_aug = augmented_rows<T>(X);
    run_sweeps<T>(X_aug, labels, n_labels, non_ref, m, *start.kind,
                  static_cast<T>(learning_rate), num_steps, start.state);
    return {std::move(start.state.beta_mean), std::move(start.state.beta_cov)};
}

template <class T>
double learning_bytes(Index n, Index d, Index m) {
    const Index d_aug = d + 1;
    // n is rounded up to a whole number of blocks, since the sweeps store full blocks.
    const double rows = static_cast<double>((n + RowBlocks<T>::block_rows - 1) /
                                            RowBlocks<T>::block_rows * RowBlocks<T>::block_rows);
    // Per class this counts one mean row plus a d_aug-by-d_aug covariance: with d = 2, m = 3 and
    // double, that is 3 * 3 * 4 * 8 = 288 bytes. The arithmetic is in double, so it cannot
    // overflow Index.
    const double state = static_cast<double>(m) * static_cast<double>(d_aug) *
                         static_cast<double>(d_aug + 1) * sizeof(T);
    return rows * static_cast<double>(d_aug) * sizeof(T) + state + sweep_bytes<T>(n, d_aug, m);
}

template <class T>
Index sweep_pieces(Index n, Index d_aug) {
    return statistics_partition<T>(n, d_aug).pieces;
}

// The templates are defined only in this file, so each entry point is instantiated here for float
// and double.
#define VELTOR_INSTANTIATE(T)                                                                 \
    template PriorDiagonal<T> prior_diagonal<T>(Index, const PriorScales&);                   \
    template SweepStart<T> fit_start<T>(Index, Index, const PriorScales&);                    \
    template FactoredPosterior<T> fit_result<T>(SweepState<T>&&, const std::int64_t*);       \
    template SweepStart<T> update_start<T>(Index, Index, const ConstMatrixMap<T>&,            \
                                           const ConstMatrixMap<T>&, const PriorScales&);     \
    template double learning_bytes<T>(Index, Index, Index);                                   \
    template Index sweep_pieces<T>(Index, Index);                                             \
    template FactoredPosterior<T> fit_posterior<T>(const ConstMatrixMap<T>&,                  \
                                                   const std::int64_t*, Index,                \
                                                   const std::int64_t*, Index,                \
                                                   const PriorScales&, double, Index);        \
    template FactoredPosterior<T> update_posterior<T>(                                        \
        const ConstMatrixMap<T>&, const std::int64_t*, Index, const std::int64_t*, Index,     \
        const ConstMatrixMap<T>&, const ConstMatrixMap<T>&, const PriorScales&, double, Index);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
