// The private extension module `_core`: NumPy arrays in, new NumPy arrays out.
// It is compiled once per instruction-set level as `_core_<level>`
// (VELTOR_CORE_MODULE); the Python module `_core` loads one of them.
//
// Every function takes C-contiguous arrays of one floating type (float32 or
// float64, one overload each; the Python layer converts beforehand, so no
// implicit copy happens here), releases the GIL while the core computes, and
// returns arrays that own their memory. Core exceptions become Python ones:
// std::invalid_argument -> ValueError, std::out_of_range -> IndexError,
// std::bad_alloc -> MemoryError (by nanobind), and below LinAlgError ->
// numpy.linalg.LinAlgError, std::length_error -> MemoryError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "veltor/errors.hpp"
#include "veltor/learning.hpp"
#include "veltor/logits.hpp"
#include "veltor/parallel.hpp"
#include "veltor/pg.hpp"
#include "veltor/predict.hpp"
#include "veltor/random.hpp"

namespace nb = nanobind;
using veltor::Index;

namespace {

template <class T>
using Array1 = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using Array2 = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using Array3 = nb::ndarray<const T, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

template <class T>
veltor::ConstMatrixMap<T> as_matrix(const Array2<T>& a) {
    return {a.data(), static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1))};
}
template <class T>
veltor::ConstVectorMap<T> as_vector(const Array1<T>& a) {
    return {a.data(), static_cast<Index>(a.shape(0))};
}

// Hands an Eigen object (a Matrix or Vector) to NumPy without copying: the
// array's base capsule owns it.
template <class EigenObject, class Scalar = typename EigenObject::Scalar>
NumpyArray<Scalar> to_numpy(EigenObject&& value, std::initializer_list<size_t> shape) {
    auto owned = std::make_unique<std::decay_t<EigenObject>>(std::forward<EigenObject>(value));
    Scalar* data = owned->data();
    nb::capsule owner(owned.get(), [](void* p) noexcept {
        delete static_cast<std::decay_t<EigenObject>*>(p);
    });
    owned.release();
    return NumpyArray<Scalar>(data, shape, owner);
}

template <class T>
NumpyArray<T> matrix_to_numpy(veltor::Matrix<T>&& m) {
    const size_t rows = static_cast<size_t>(m.rows()), cols = static_cast<size_t>(m.cols());
    return to_numpy(std::move(m), {rows, cols});
}
template <class T>
NumpyArray<T> vector_to_numpy(veltor::Vector<T>&& v) {
    const size_t size = static_cast<size_t>(v.size());
    return to_numpy(std::move(v), {size});
}

template <class T>
void bind_kernels(nb::module_& m) {
    m.def(
        "pg_expected_omega",
        [](Array1<T> c) {
            veltor::Vector<T> out(static_cast<Index>(c.shape(0)));
            {
                nb::gil_scoped_release release;
                veltor::pg_expected_omega<T>(c.data(), out.data(), out.size());
            }
            return vector_to_numpy(std::move(out));
        },
        nb::arg("c").noconvert());

    m.def(
        "pg_binary_update",
        [](Array2<T> Xa, Array1<T> z, Array1<T> offset, Array1<T> m0, Array2<T> prec0,
           Array1<T> mean, Array2<T> S) {
            veltor::Gaussian<T> g;
            {
                nb::gil_scoped_release release;
                g = veltor::pg_binary_update<T>(as_matrix(Xa), as_vector(z), as_vector(offset),
                                                as_vector(m0), as_matrix(prec0), as_vector(mean),
                                                as_matrix(S));
            }
            return std::make_pair(vector_to_numpy(std::move(g.mean)),
                                  matrix_to_numpy(std::move(g.cov)));
        },
        nb::arg("Xa").noconvert(), nb::arg("z").noconvert(), nb::arg("offset").noconvert(),
        nb::arg("m0").noconvert(), nb::arg("prec0").noconvert(), nb::arg("m").noconvert(),
        nb::arg("S").noconvert());

    m.def(
        "build_logits",
        [](Array2<T> X_aug, Array2<T> beta_mean, Array1<std::int64_t> non_ref,
           std::int64_t ref_class, std::int64_t n_classes) {
            veltor::Matrix<T> logits;
            {
                nb::gil_scoped_release release;
                logits = veltor::build_logits<T>(as_matrix(X_aug), as_matrix(beta_mean),
                                                 non_ref.data(),
                                                 static_cast<Index>(non_ref.shape(0)),
                                                 ref_class, n_classes);
            }
            return matrix_to_numpy(std::move(logits));
        },
        nb::arg("X_aug").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"));
}

// ---- learning: batch fit and online update -------------------------------

template <class T>
veltor::ConstMatrixMap<T> as_stacked_matrix(const Array3<T>& a) {
    const Index slices = static_cast<Index>(a.shape(0));
    const Index rows = static_cast<Index>(a.shape(1));
    return {a.data(), veltor::checked_product(slices, rows), static_cast<Index>(a.shape(2))};
}

template <class T>
nb::tuple posterior_to_numpy(veltor::FactoredPosterior<T>&& posterior) {
    const size_t m = static_cast<size_t>(posterior.beta_mean.rows());
    const size_t d = static_cast<size_t>(posterior.beta_mean.cols());
    auto mean = matrix_to_numpy(std::move(posterior.beta_mean));
    auto chol = to_numpy(std::move(posterior.beta_cov_chol), {m, d, d});
    return nb::make_tuple(mean, chol);
}

template <class T>
void bind_learning(nb::module_& m) {
    m.def(
        "softmax_fit",
        [](Array2<T> X, Array1<std::int64_t> labels, Array1<std::int64_t> non_ref, double w_loc,
           double w_scale, double b_loc, double b_scale, double learning_rate,
           std::int64_t num_steps) {
            veltor::FactoredPosterior<T> posterior;
            {
                nb::gil_scoped_release release;
                posterior = veltor::fit_posterior<T>(
                    as_matrix(X), labels.data(), static_cast<Index>(labels.shape(0)),
                    non_ref.data(), static_cast<Index>(non_ref.shape(0)),
                    {w_loc, w_scale, b_loc, b_scale}, learning_rate, num_steps);
            }
            return posterior_to_numpy(std::move(posterior));
        },
        nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("w_loc"), nb::arg("w_scale"),
        nb::arg("b_loc"), nb::arg("b_scale"), nb::arg("learning_rate"), nb::arg("num_steps"),
        "Batch fit: (beta_mean, beta_cov_chol) after num_steps sweeps from the prior.");

    m.def(
        "softmax_update",
        [](Array2<T> X, Array1<std::int64_t> labels, Array1<std::int64_t> non_ref,
           Array2<T> beta_mean, Array3<T> beta_cov_chol, double w_loc, double w_scale,
           double b_loc, double b_scale, double learning_rate, std::int64_t num_steps) {
            veltor::FactoredPosterior<T> posterior;
            {
                nb::gil_scoped_release release;
                posterior = veltor::update_posterior<T>(
                    as_matrix(X), labels.data(), static_cast<Index>(labels.shape(0)),
                    non_ref.data(), static_cast<Index>(non_ref.shape(0)), as_matrix(beta_mean),
                    as_stacked_matrix(beta_cov_chol), {w_loc, w_scale, b_loc, b_scale},
                    learning_rate, num_steps);
            }
            return posterior_to_numpy(std::move(posterior));
        },
        nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("beta_cov_chol").noconvert(), nb::arg("w_loc"), nb::arg("w_scale"),
        nb::arg("b_loc"), nb::arg("b_scale"), nb::arg("learning_rate"), nb::arg("num_steps"),
        "Online update: (beta_mean, beta_cov_chol) after num_steps sweeps over the new rows; "
        "classes past the stored rows start at the prior.");
}

// ---- Inference: weight draws, probabilities and label draws -------------------

// Keys travel through Python as uint32 arrays of two words, S keys as (S, 2).
using Words32 = nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using KeyStack = nb::ndarray<const std::uint32_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using SeedArray = nb::ndarray<const std::uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

veltor::Key as_key(const Words32& key) {
    veltor::require(key.shape(0) == 2, "a key is an array of 2 uint32 words, got shape " +
                                           veltor::shape_text(static_cast<Index>(key.shape(0))));
    return veltor::Key{{key(0), key(1)}};
}

NumpyArray<std::uint32_t> key_to_numpy(veltor::Key key) {
    veltor::Vector<std::uint32_t> words(2);
    words << key.word[0], key.word[1];
    return vector_to_numpy(std::move(words));
}

veltor::ClassLayout class_layout(const Array1<std::int64_t>& non_ref, std::int64_t ref_class,
                                 std::int64_t n_classes) {
    return veltor::ClassLayout(non_ref.data(), static_cast<Index>(non_ref.shape(0)), ref_class,
                               n_classes);
}

void bind_random(nb::module_& m) {
    m.def(
        "philox4x32_10",
        [](Words32 counter, Words32 key) {
            veltor::require(counter.shape(0) == 4,
                            "counter must have 4 words, got shape " +
                                veltor::shape_text(static_cast<Index>(counter.shape(0))));
            const veltor::Block block = veltor::philox4x32_10(
                {counter(0), counter(1), counter(2), counter(3)}, as_key(key));
            veltor::Vector<std::uint32_t> words(4);
            words << block[0], block[1], block[2], block[3];
            return vector_to_numpy(std::move(words));
        },
        nb::arg("counter").noconvert(), nb::arg("key").noconvert(),
        "The raw Philox-4x32-10 block of a 4-word counter and a 2-word key (uint32 arrays).");

    m.def(
        "random_key",
        [](SeedArray seed_words) {
            return key_to_numpy(veltor::key_from_seed(seed_words.data(),
                                                      static_cast<Index>(seed_words.shape(0))));
        },
        nb::arg("seed_words").noconvert(),
        "Key of an integer seed given as the little-endian uint64 words of its shortest "
        "two's-complement form.");

    m.def(
        "split_key",
        [](Words32 key, std::int64_t num) {
            const veltor::Key parent = as_key(key);
            veltor::require(num >= 0, "num must be >= 0, got " + std::to_string(num));
            veltor::checked_product(num, 2);
            veltor::Matrix<std::uint32_t> keys(num, 2);
            for (Index i = 0; i < num; ++i) {
                const veltor::Key child = veltor::split_key(parent, static_cast<std::uint64_t>(i));
                keys(i, 0) = child.word[0];
                keys(i, 1) = child.word[1];
            }
            return matrix_to_numpy(std::move(keys));
        },
        nb::arg("key").noconvert(), nb::arg("num"), "(num, 2) independent keys split from key.");

    m.def(
        "standard_normal",
        [](Words32 key, std::int64_t count) {
            const veltor::Key k = as_key(key);
            veltor::require(count >= 0, "count must be >= 0, got " + std::to_string(count));
            veltor::Vector<double> out(static_cast<Index>(count));
            {
                nb::gil_scoped_release release;
                veltor::standard_normal<double>(k, 0, out.size(), out.data());
            }
            return vector_to_numpy(std::move(out));
        },
        nb::arg("key").noconvert(), nb::arg("count"),
        "The first count standard normal numbers of key's stream, float64.");
}

template <class T>
void bind_inference(nb::module_& m) {
    m.def(
        "draw_weights",
        [](Array2<T> beta_mean, Array3<T> beta_cov_chol, Words32 key, std::int64_t num_samples) {
            const veltor::Key k = as_key(key);
            const Index chol_shape[3] = {static_cast<Index>(beta_cov_chol.shape(0)),
                                         static_cast<Index>(beta_cov_chol.shape(1)),
                                         static_cast<Index>(beta_cov_chol.shape(2))};
            veltor::Matrix<T> weights;
            {
                nb::gil_scoped_release release;
                weights = veltor::draw_weights<T>(as_matrix(beta_mean), beta_cov_chol.data(),
                                                  chol_shape, k, num_samples);
            }
            return matrix_to_numpy(std::move(weights));
        },
        nb::arg("beta_mean").noconvert(), nb::arg("beta_cov_chol").noconvert(),
        nb::arg("key").noconvert(), nb::arg("num_samples"));

    m.def(
        "predict_proba",
        [](Array2<T> X, Array2<T> weights, std::int64_t num_samples,
           Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes) {
            veltor::Matrix<T> probs;
            {
                nb::gil_scoped_release release;
                probs = veltor::predict_proba<T>(as_matrix(X), as_matrix(weights), num_samples,
                                                 class_layout(non_ref, ref_class, n_classes));
            }
            return matrix_to_numpy(std::move(probs));
        },
        nb::arg("X").noconvert(), nb::arg("weights").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"));

    m.def(
        "sample_labels",
        [](Array2<T> X, Array2<T> weights, std::int64_t num_samples,
           Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes,
           KeyStack keys) {
            veltor::require(static_cast<std::int64_t>(keys.shape(0)) == num_samples &&
                                keys.shape(1) == 2,
                            "keys has shape " +
                                veltor::shape_text(static_cast<Index>(keys.shape(0)),
                                                   static_cast<Index>(keys.shape(1))) +
                                ": expected (num_samples, 2)");
            std::vector<veltor::Key> draw_keys(keys.shape(0));
            for (size_t s = 0; s < draw_keys.size(); ++s) draw_keys[s] = {{keys(s, 0), keys(s, 1)}};
            veltor::LabelMatrix labels;
            {
                nb::gil_scoped_release release;
                labels = veltor::sample_labels<T>(as_matrix(X), as_matrix(weights), num_samples,
                                                  class_layout(non_ref, ref_class, n_classes),
                                                  draw_keys.data());
            }
            return matrix_to_numpy(std::move(labels));
        },
        nb::arg("X").noconvert(), nb::arg("weights").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        nb::arg("keys").noconvert());
}

PyObject* numpy_linalg_error = nullptr;  // numpy.linalg.LinAlgError, held for the process

}  // namespace

NB_MODULE(VELTOR_CORE_MODULE, m) {
    m.doc() = "Private numerical core of the veltor softmax model.";

    numpy_linalg_error =
        nb::object(nb::module_::import_("numpy.linalg").attr("LinAlgError")).release().ptr();
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const veltor::LinAlgError& e) {
            PyErr_SetString(numpy_linalg_error, e.what());
        } catch (const std::length_error& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });

    bind_kernels<float>(m);
    bind_kernels<double>(m);
    bind_learning<float>(m);
    bind_learning<double>(m);
    bind_inference<float>(m);
    bind_inference<double>(m);
    bind_random(m);

    m.def("num_threads", &veltor::num_threads,
          "Threads used by the core's parallel loops.");
    m.def("set_num_threads", &veltor::set_num_threads, nb::arg("threads"),
          "Set the threads used by the core's parallel loops (results do not depend on it).");
}
