// Reference-class logits: an (n, K) matrix whose column ref_class is 0 and
// whose column non_ref[i] is X_aug . beta_mean[i].
#pragma once

#include <cstdint>

#include "veltor/types.hpp"

namespace veltor {

// Validates every index against n_classes (std::out_of_range) and the shapes
// against each other (std::invalid_argument) before writing anything.
template <class T>
Matrix<T> build_logits(const ConstMatrixMap<T>& X_aug, const ConstMatrixMap<T>& beta_mean,
                       const std::int64_t* non_ref, Index non_ref_count, std::int64_t ref_class,
                       std::int64_t n_classes);

void check_class_index(std::int64_t index, std::int64_t n_classes, const char* what);

}  // namespace veltor
