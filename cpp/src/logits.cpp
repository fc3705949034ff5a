#include "veltor/logits.hpp"

#include <string>

#include "veltor/errors.hpp"

namespace veltor {

void check_class_index(std::int64_t index, std::int64_t n_classes, const char* what) {
    if (index < 0 || index >= n_classes)
        throw std::out_of_range(std::string(what) + " " + std::to_string(index) +
                                " is out of range for n_classes " + std::to_string(n_classes));
}

template <class T>
Matrix<T> build_logits(const ConstMatrixMap<T>& X_aug, const ConstMatrixMap<T>& beta_mean,
                       const std::int64_t* non_ref, Index non_ref_count, std::int64_t ref_class,
                       std::int64_t n_classes) {
    require(n_classes >= 0, "n_classes must be >= 0, got " + std::to_string(n_classes));
    require(beta_mean.cols() == X_aug.cols(),
            "X_aug has shape " + shape_text(X_aug.rows(), X_aug.cols()) +
                " but beta_mean has shape " + shape_text(beta_mean.rows(), beta_mean.cols()));
    require(non_ref_count == beta_mean.rows(),
            "beta_mean has shape " + shape_text(beta_mean.rows(), beta_mean.cols()) +
                " but non_ref_classes has shape " + shape_text(non_ref_count));
    for (Index i = 0; i < non_ref_count; ++i)
        check_class_index(non_ref[i], n_classes, "non_ref_classes entry");
    check_class_index(ref_class, n_classes, "ref_class");

    const Index n = X_aug.rows();
    checked_product(n, static_cast<Index>(n_classes));
    Matrix<T> logits = Matrix<T>::Zero(n, static_cast<Index>(n_classes));
    for (Index i = 0; i < non_ref_count; ++i)
        logits.col(static_cast<Index>(non_ref[i])).noalias() = X_aug * beta_mean.row(i).transpose();
    logits.col(static_cast<Index>(ref_class)).setZero();
    return logits;
}

template Matrix<float> build_logits<float>(const ConstMatrixMap<float>&,
                                           const ConstMatrixMap<float>&, const std::int64_t*,
                                           Index, std::int64_t, std::int64_t);
template Matrix<double> build_logits<double>(const ConstMatrixMap<double>&,
                                             const ConstMatrixMap<double>&, const std::int64_t*,
                                             Index, std::int64_t, std::int64_t);

}  // namespace veltor
