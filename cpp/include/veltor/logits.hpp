// Reference-class logits: an (n, K) matrix whose column ref_class is 0 and
// whose column non_ref[i] is X_aug . beta_mean[i]; and the checks of the class
// bookkeeping and the posterior of a record, which every prediction and the
// update rely on.
#pragma once

#include <cstdint>
#include <vector>

#include "veltor/types.hpp"

namespace veltor {

// Copies non_ref before checking anything, then validates every index against
// n_classes (std::out_of_range) and the shapes against each other
// (std::invalid_argument) before writing anything. A class may be named twice
// and non_ref may name ref_class (whose column ends at 0).
template <class T>
Matrix<T> build_logits(const ConstMatrixMap<T>& X_aug, const ConstMatrixMap<T>& beta_mean,
                       const std::int64_t* non_ref, Index non_ref_count, std::int64_t ref_class,
                       std::int64_t n_classes);

// The class bookkeeping of a posterior record: row i of the posterior belongs
// to class non_ref[i], the reference class's logit is 0. The constructor
// copies non_ref (so that nothing the caller changes afterwards reaches the
// core) and checks, in this order (std::invalid_argument naming the entry):
// ref_class in [0, n_classes); when `every_class`, count == n_classes - 1;
// every entry in [0, n_classes) and not ref_class; no entry twice. With
// every_class the K - 1 entries and ref_class are then each class once.
// Without `reference` there is no reference class (ref_class must be -1 and
// is kept so): every class has a posterior row, and with every_class
// count == n_classes.
struct ClassLayout {
    ClassLayout(const std::int64_t* non_ref, Index count, std::int64_t ref_class,
                std::int64_t n_classes, bool every_class = true, bool reference = true);

    std::vector<std::int64_t> non_ref;
    Index count;
    Index ref_class;
    Index n_classes;
};

// Checks the values of a stored posterior of `m` classes over d_aug
// coordinates: beta_mean (m, d_aug) finite; every factor of `chol` (m
// C-contiguous d_aug x d_aug slices) finite, zero above the diagonal and
// positive on it, so that it is the lower Cholesky factor of a covariance.
// std::invalid_argument naming the first offending entry. O(m d_aug^2).
template <class T>
void check_posterior_values(const ConstMatrixMap<T>& beta_mean, const T* chol);

}  // namespace veltor
