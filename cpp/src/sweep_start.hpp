// Where the sweeps of a batch fit and of an online update start, and what a
// fit returns at the end: shared by the sweeps over rows held in memory
// (learning.cpp) and those whose statistics come from elsewhere
// (partitioned.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "sweep.hpp"
#include "veltor/learning.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
struct SweepStart {
    SweepState<T> state;
    std::unique_ptr<SweepKind<T>> kind;
};

// The batch fit: m classes at the prior of d_aug augmented features, with
// the prior fixed for every step. std::invalid_argument for m < 0 or d_aug <
// 1, LinAlgError when the prior's precision is not positive definite in T.
template <class T>
SweepStart<T> fit_start(Index d_aug, Index m, const PriorScales& scales);

// The fit's result: the state's covariances factorised, LinAlgError naming
// the class non_ref[i] whose final covariance is not positive definite.
template <class T>
FactoredPosterior<T> fit_result(SweepState<T>&& state, const std::int64_t* non_ref);

// The online update of a posterior stored as (beta_mean, beta_cov_chol) for
// rows of `features` features, grown to m class rows (added rows start at the
// prior); each step's prior is the class's current posterior. Checks the
// shapes against each other (std::invalid_argument).
template <class T>
SweepStart<T> update_start(Index features, Index m, const ConstMatrixMap<T>& beta_mean,
                           const ConstMatrixMap<T>& beta_cov_chol, const PriorScales& scales);

}  // namespace veltor
