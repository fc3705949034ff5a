// What the bindings of predictions share: random keys as NumPy arrays of
// two uint32 words, a record's class layout, copied and checked, and the
// predictions from a posterior's means and factors with the seed's key, for
// dense and CSR rows alike.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "common.hpp"
#include "veltor/errors.hpp"
#include "veltor/logits.hpp"
#include "veltor/predict.hpp"
#include "veltor/random.hpp"

namespace {

// Keys travel through Python as uint32 arrays of two words.
using Words32 = nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

veltor::Key as_key(const Words32& key) {
    veltor::require(key.shape(0) == 2, [&] {
        return "a key is an array of 2 uint32 words, got shape " +
               veltor::shape_text(static_cast<Index>(key.shape(0)));
    });
    return veltor::Key{{key(0), key(1)}};
}

// A record's class list, copied and checked (logits.hpp).
veltor::ClassLayout class_layout(const Array1<std::int64_t>& non_ref, std::int64_t ref_class,
                                 std::int64_t n_classes, bool every_class = true) {
    return veltor::ClassLayout(non_ref.data(), static_cast<Index>(non_ref.shape(0)), ref_class,
                               n_classes, every_class);
}

template <class T>
veltor::Matrix<T> draw_weights(const Array2<T>& beta_mean, const Array3<T>& beta_cov_chol,
                               veltor::Key key, std::int64_t num_samples) {
    const Index chol_shape[3] = {static_cast<Index>(beta_cov_chol.shape(0)),
                                 static_cast<Index>(beta_cov_chol.shape(1)),
                                 static_cast<Index>(beta_cov_chol.shape(2))};
    return veltor::draw_weights<T>(as_matrix(beta_mean), beta_cov_chol.data(), chol_shape, key,
                                   num_samples);
}

// (n, K) probabilities of `rows` (a dense matrix or CSR rows): at the
// posterior mean for one sample (no draw; the key is unused), else the mean
// over num_samples weight draws from the key. Without the GIL.
template <class T, class Rows>
NumpyArray<T> posterior_probabilities(const Rows& rows, const Array2<T>& beta_mean,
                                      const Array3<T>& beta_cov_chol, std::int64_t num_samples,
                                      const veltor::ClassLayout& layout, veltor::Key key) {
    veltor::Matrix<T> probs = interruptibly([&] {
        if (num_samples == 1)
            return veltor::predict_proba<T>(rows, as_matrix(beta_mean), 1, layout);
        const veltor::Matrix<T> weights = draw_weights(beta_mean, beta_cov_chol, key, num_samples);
        return veltor::predict_proba<T>(rows, as_matrix(weights), num_samples, layout);
    });
    return matrix_to_numpy(std::move(probs));
}

// (labels (S, n), the lowest row with NaN probabilities or -1) of `rows`:
// the weights drawn from the first key of a split of `key`, the labels from
// the second. Without the GIL.
template <class T, class Rows>
std::pair<NumpyArray<std::int64_t>, Index> posterior_labels(
    const Rows& rows, const Array2<T>& beta_mean, const Array3<T>& beta_cov_chol,
    std::int64_t num_samples, const veltor::ClassLayout& layout, veltor::Key key) {
    Index nan_row = -1;
    veltor::LabelMatrix labels = interruptibly([&] {
        const veltor::Matrix<T> weights =
            draw_weights(beta_mean, beta_cov_chol, veltor::split_key(key, 0), num_samples);
        return veltor::sample_labels<T>(rows, as_matrix(weights), num_samples, layout,
                                        veltor::split_key(key, 1), &nan_row);
    });
    return {matrix_to_numpy(std::move(labels)), nan_row};
}

}  // namespace
