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
//
// A computation that runs without the GIL can be interrupted: the calling
// thread briefly takes the GIL back about every 25 ms to run the
// interpreter's signal handlers, and when one raises (KeyboardInterrupt on
// Ctrl-C, an alarm's exception) the core stops its threads and that
// exception is raised here; nothing is returned.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "predictions.hpp"
#include "records.hpp"
#include "veltor/checksum.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/learning.hpp"
#include "veltor/logits.hpp"
#include "veltor/threads.hpp"
#include "veltor/pg.hpp"
#include "veltor/predict.hpp"
#include "veltor/random.hpp"

namespace {

// ---- Kernels --------------------------------------------------------------------

template <class T>
void bind_kernels(nb::module_& m) {
    m.def(
        "pg_expected_omega",
        [](Array1<T> c) {
            // The output has exactly as many entries as c, and the kernel is given out.size() as
            // the count for both buffers. An empty c gives an empty result, and the kernel is
            // called with a count of 0.
            veltor::Vector<T> out(static_cast<Index>(c.shape(0)));
            {
                // The GIL is released only inside this brace scope, so it is held again before
                // vector_to_numpy builds the Python array. This kernel is not run through
                // interruptibly, so no interruption point is set up for it.
                nb::gil_scoped_release release;
                veltor::pg_expected_omega<T>(c.data(), out.data(), out.size());
            }
            return vector_to_numpy(std::move(out));
        },
        nb::arg("c").noconvert());

    // The core returns one Gaussian, and nanobind's pair caster turns the pair into a Python tuple
    // (mean vector, covariance matrix). The Python keyword for the `mean` parameter is "m", not
    // "mean".
    m.def(
        "pg_binary_update",
        [](Array2<T> Xa, Array1<T> z, Array1<T> offset, Array1<T> m0, Array2<T> prec0,
           Array1<T> mean, Array2<T> S) {
            // The lambda captures the seven arrays by reference. They stay alive because they are
            // parameters of the enclosing function, which does not return until interruptibly
            // does.
            veltor::Gaussian<T> g = interruptibly([&] {
                return veltor::pg_binary_update<T>(as_matrix(Xa), as_vector(z), as_vector(offset),
                                                   as_vector(m0), as_matrix(prec0),
                                                   as_vector(mean), as_matrix(S));
            });
            // g's two members are moved out because g is not used again after this point.
            return std::make_pair(vector_to_numpy(std::move(g.mean)),
                                  matrix_to_numpy(std::move(g.cov)));
        },
        nb::arg("Xa").noconvert(), nb::arg("z").noconvert(), nb::arg("offset").noconvert(),
        nb::arg("m0").noconvert(), nb::arg("prec0").noconvert(), nb::arg("m").noconvert(),
        nb::arg("S").noconvert());

    // non_ref reaches the core as a bare pointer plus its own length, so the core learns the class
    // count only from non_ref.shape(0). ref_class and n_classes are plain Python ints and need no
    // noconvert.
    m.def(
        "build_logits",
        [](Array2<T> X_aug, Array2<T> beta_mean, Array1<std::int64_t> non_ref,
           std::int64_t ref_class, std::int64_t n_classes) {
            veltor::Matrix<T> logits = interruptibly([&] {
                return veltor::build_logits<T>(as_matrix(X_aug), as_matrix(beta_mean),
                                               non_ref.data(),
                                               static_cast<Index>(non_ref.shape(0)), ref_class,
                                               n_classes);
            });
            return matrix_to_numpy(std::move(logits));
        },
        nb::arg("X_aug").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"));
}

// ---- The posterior record -----------------------------------------------------------

void bind_class_layout(nb::module_& m) {
    // This function has no float array argument, so it is not templated and one definition serves
    // both dtypes. class_layout is called only for the exception it throws on a bad list; its
    // result is discarded.
    m.def(
        "check_class_layout",
        [](Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes,
           bool every_class) { class_layout(non_ref, ref_class, n_classes, every_class); },
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        nb::arg("every_class"),
        "Checks a record's class list (logits.hpp: ClassLayout) without its posterior; "
        "ValueError naming the first offending entry.");
}

// The checks run in a fixed order: shapes, then the class list, then the values. The value check
// receives only beta_cov_chol's raw pointer, so it relies on the shape check having proved that
// the pointer covers rows·d_aug·d_aug entries.
template <class T>
void bind_record(nb::module_& m) {
    m.def(
        "check_posterior",
        [](Array2<T> beta_mean, Array3<T> beta_cov_chol, Array1<std::int64_t> non_ref,
           std::int64_t ref_class, std::int64_t n_classes, bool every_class) {
            // rows and d_aug come from beta_mean alone, and every other array is measured against
            // them. For example, a (3, 5) beta_mean requires 3 class entries and a (3, 5, 5)
            // beta_cov_chol.
            const Index rows = static_cast<Index>(beta_mean.shape(0));
            const Index d_aug = static_cast<Index>(beta_mean.shape(1));
            // The shape check comes first, so a shape mismatch is refused before any class entry
            // or value is read.
            veltor::require(static_cast<Index>(non_ref.shape(0)) == rows &&
                                static_cast<Index>(beta_cov_chol.shape(0)) == rows &&
                                static_cast<Index>(beta_cov_chol.shape(1)) == d_aug &&
                                static_cast<Index>(beta_cov_chol.shape(2)) == d_aug,
                            "beta_mean, beta_cov_chol and non_ref_classes disagree in shape");
            // Unlike the prediction path, this call passes every_class to class_layout.
            class_layout(non_ref, ref_class, n_classes, every_class);
            // The same lambda serves both branches below. The threshold is 2^20 = 1,048,576 factor
            // entries. For example, 10 classes with d_aug 300 give 900,000 entries, which are
            // checked with the GIL held. 12 classes give 1,080,000 entries, which go through
            // interruptibly.
            const auto check = [&] {
                veltor::check_posterior_values<T>(as_matrix(beta_mean), beta_cov_chol.data());
            };
            // A small posterior is checked in microseconds, less than releasing the GIL costs.
            if (beta_cov_chol.size() < (size_t(1) << 20))
                check();
            else
                interruptibly(check);
        },
        nb::arg("beta_mean").noconvert(), nb::arg("beta_cov_chol").noconvert(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        nb::arg("every_class"),
        "Checks a record's posterior (logits.hpp: ClassLayout and check_posterior_values); "
        "ValueError naming the first offending entry. A large posterior's values are checked "
        "without the GIL, interruptibly.");
}

// ---- learning: batch fit and online update -------------------------------

template <class T>
nb::tuple prior_to_numpy(std::int64_t d_aug, const veltor::PriorScales& scales) {
    // T fixes the dtype of both returned arrays. The tuple is (mean, precision diagonal), each of
    // length d_aug.
    veltor::PriorDiagonal<T> prior = veltor::prior_diagonal<T>(d_aug, scales);
    return nb::make_tuple(vector_to_numpy(std::move(prior.mean)),
                          vector_to_numpy(std::move(prior.prec)));
}

// No array argument exists to choose an overload from, so the float64 flag picks the dtype at run
// time instead.
void bind_prior(nb::module_& m) {
    m.def(
        "diagonal_prior",
        [](std::int64_t d_aug, double w_loc, double w_scale, double b_loc, double b_scale,
           bool float64) {
            // Brace initialisation fills PriorScales in declaration order. The same order, w_loc,
            // w_scale, b_loc, b_scale, is repeated in softmax_fit and softmax_update.
            const veltor::PriorScales scales{w_loc, w_scale, b_loc, b_scale};
            return float64 ? prior_to_numpy<double>(d_aug, scales)
                           : prior_to_numpy<float>(d_aug, scales);
        },
        nb::arg("d_aug"), nb::arg("w_loc"), nb::arg("w_scale"), nb::arg("b_loc"),
        nb::arg("b_scale"), nb::arg("float64"),
        "(mean, precision diagonal) of a fresh class's prior over d_aug coordinates (bias "
        "last), float64 or float32, as every fit builds it (learning.hpp: prior_diagonal).");
}

// Both functions return the same (beta_mean, beta_cov_chol) pair through posterior_to_numpy. They
// differ only in whether a stored posterior is passed as the starting point.
template <class T>
void bind_learning(nb::module_& m) {
    m.def(
        "softmax_fit",
        [](Array2<T> X, Array1<std::int64_t> labels, Array1<std::int64_t> non_ref, double w_loc,
           double w_scale, double b_loc, double b_scale, double learning_rate,
           std::int64_t num_steps) {
            // The class list is copied into a std::vector while the GIL is still held. The core
            // then reads this copy's buffer, not non_ref's.
            const std::vector<std::int64_t> classes(non_ref.data(),
                                                    non_ref.data() + non_ref.shape(0));
            // labels is passed as a pointer with its own length, separately from X. The core
            // receives the row count of labels and the rows of X as two independent values.
            veltor::FactoredPosterior<T> posterior = interruptibly([&] {
                return veltor::fit_posterior<T>(
                    as_matrix(X), labels.data(), static_cast<Index>(labels.shape(0)),
                    classes.data(), static_cast<Index>(classes.size()),
                    {w_loc, w_scale, b_loc, b_scale}, learning_rate, num_steps);
            });
            return posterior_to_numpy(std::move(posterior));
        },
        nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("w_loc"), nb::arg("w_scale"),
        nb::arg("b_loc"), nb::arg("b_scale"), nb::arg("learning_rate"), nb::arg("num_steps"),
        "Batch fit: (beta_mean, beta_cov_chol) after num_steps sweeps from the prior.");

    // The stored posterior comes in as a matrix of means and a stack of factor matrices. The
    // docstring allows non_ref to list more classes than beta_mean has rows; those extra classes
    // start at the prior.
    m.def(
        "softmax_update",
        [](Array2<T> X, Array1<std::int64_t> labels, Array1<std::int64_t> non_ref,
           Array2<T> beta_mean, Array3<T> beta_cov_chol, double w_loc, double w_scale,
           double b_loc, double b_scale, double learning_rate, std::int64_t num_steps) {
            // This is the same copy of the class list as in softmax_fit, taken before the GIL is
            // released.
            const std::vector<std::int64_t> classes(non_ref.data(),
                                                    non_ref.data() + non_ref.shape(0));
            veltor::FactoredPosterior<T> posterior = interruptibly([&] {
                return veltor::update_posterior<T>(
                    as_matrix(X), labels.data(), static_cast<Index>(labels.shape(0)),
                    classes.data(), static_cast<Index>(classes.size()), as_matrix(beta_mean),
                    as_stacked_matrix(beta_cov_chol), {w_loc, w_scale, b_loc, b_scale},
                    learning_rate, num_steps);
            });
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

NumpyArray<std::uint32_t> key_to_numpy(veltor::Key key) {
    // The result is a length-2 uint32 array holding word[0] and then word[1]. This is the same
    // layout that split_key and standard_normal accept as a key.
    veltor::Vector<std::uint32_t> words(2);
    words << key.word[0], key.word[1];
    return vector_to_numpy(std::move(words));
}

void bind_random(nb::module_& m) {
    // seed is taken as an untyped handle, so any Python object reaches seed_key unconverted.
    m.def(
        "random_key", [](nb::handle seed) { return key_to_numpy(seed_key(seed)); },
        nb::arg("seed"), "The key (2 uint32 words) of an integer seed.");

    m.def(
        "split_key",
        [](Words32 key, std::int64_t num) {
            const veltor::Key parent = as_key(key);
            // The message lambda runs only when the check fails, so a valid num builds no string.
            veltor::require(num >= 0,
                            [&] { return "num must be >= 0, got " + std::to_string(num); });
            // The call is made only for its check on num·2, the entry count of the matrix
            // allocated next; its result is discarded.
            veltor::checked_product(num, 2);
            veltor::Matrix<std::uint32_t> keys(num, 2);
            // Row i is split_key(parent, i), so each row depends only on the parent key and its
            // index. For example, num = 3 gives the children 0, 1 and 2, and num = 5 gives those
            // same three rows followed by children 3 and 4.
            for (Index i = 0; i < num; ++i) {
                const veltor::Key child = veltor::split_key(parent, static_cast<std::uint64_t>(i));
                keys(i, 0) = child.word[0];
                keys(i, 1) = child.word[1];
            }
            return matrix_to_numpy(std::move(keys));
        },
        nb::arg("key").noconvert(), nb::arg("num"), "(num, 2) independent keys split from key.");

    // This function is not templated; its output is float64 whatever dtype the caller works in.
    m.def(
        "standard_normal",
        [](Words32 key, std::int64_t count) {
            const veltor::Key k = as_key(key);
            veltor::require(count >= 0,
                            [&] { return "count must be >= 0, got " + std::to_string(count); });
            // The output is allocated while the GIL is held, before interruptibly runs, so an
            // allocation failure is raised without entering the core.
            veltor::Vector<double> out(static_cast<Index>(count));
            interruptibly([&] {
                // a piece of numbers at a time, each piece an interruption point
                constexpr Index piece = 1 << 16;
                // Each piece passes its first index as the stream offset, so the pieces together
                // cover positions 0 to count−1 in order. For example, count = 150,000 gives pieces
                // at 0, 65,536 and 131,072, of lengths 65,536, 65,536 and 18,928.
                for (Index first = 0; first < out.size(); first += piece) {
                    // The check runs before each piece is filled. When count is 0, the loop body
                    // never runs and no check is made.
                    veltor::interruption_point();
                    veltor::standard_normal<double>(k, static_cast<std::uint64_t>(first),
                                                    std::min(piece, out.size() - first),
                                                    out.data() + first);
                }
            });
            return vector_to_numpy(std::move(out));
        },
        nb::arg("key").noconvert(), nb::arg("count"),
        "The first count standard normal numbers of key's stream, float64.");
}

// A C-contiguous array viewing `data`, which the caller keeps alive.
template <class T, size_t N>
nb::ndarray<const T, nb::ndim<N>, nb::c_contig, nb::device::cpu> array_view(
    const T* data, const size_t (&shape)[N]) {
    // The empty handle passed as owner ties no Python object to the view. The view aliases data
    // for as long as the caller keeps it alive.
    return {data, N, shape, nb::handle()};
}

// A prediction from a record's posterior: compute(X, beta_mean, beta_cov_chol,
// num_samples, the checked class layout, the seed's key), as two functions.
//
// `name` takes a posterior its caller has copied and checked.
//
// `name`_stored takes the record itself and does the caller's part in the
// same call when the record is the plain kind a fit stores (records.hpp)
// and small: the means copied (and the factors, when the call draws from
// them) while the GIL is held, so that no other thread can change what the
// core reads, then the classes and values checked as check_posterior checks
// them. The seed is the record's rng_seed when `seed` is None. It returns
// None, having computed nothing, for any other record, for a record the
// checks refuse or whose shapes disagree with each other or with X's width,
// and for a call that would allocate more than max_bytes or check 2^20
// factor entries or more: the general path then reads the record and names
// what is wrong, asks the system for memory, or checks the values without
// the GIL.
template <class T, class Compute>
void def_prediction(nb::module_& m, const char* name, bool labels, Compute compute,
                    const char* doc) {
    // This general path trusts its caller for the posterior's shapes and values. It checks only
    // the class layout, then turns seed into a key, and hands both to compute.
    m.def(
        name,
        [compute](Array2<T> X, Array2<T> beta_mean, Array3<T> beta_cov_chol,
                  std::int64_t num_samples, Array1<std::int64_t> non_ref, std::int64_t ref_class,
                  std::int64_t n_classes, nb::handle seed) {
            // The layout is built before seed_key is called, so a bad class list is reported
            // before the seed is examined.
            const veltor::ClassLayout layout = class_layout(non_ref, ref_class, n_classes);
            return compute(X, beta_mean, beta_cov_chol, num_samples, layout, seed_key(seed));
        },
        nb::arg("X").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("beta_cov_chol").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        nb::arg("seed"), doc);

    m.def(
        (std::string(name) + "_stored").c_str(),
        [compute, labels](Array2<T> X, nb::handle params, std::int64_t num_samples,
                          nb::handle seed, double max_bytes) -> nb::object {
            // If any of these reads returns false, the function returns None at once, leaving the
            // record for the general path.
            RecordClasses classes;
            Array2<T> beta_mean;
            Array3<T> beta_cov_chol;
            if (!read_classes(params, seed, classes) ||
                !read_entry(params, "beta_mean", beta_mean) ||
                !read_entry(params, "beta_cov_chol", beta_cov_chol))
                return nb::none();
            const size_t rows = beta_mean.shape(0), d_aug = beta_mean.shape(1);
            // The check d_aug < 1 must come before X.shape(1) != d_aug − 1. With d_aug = 0, the
            // unsigned subtraction would wrap to the largest size_t. With d_aug = 5, X must have 4
            // columns.
            if (d_aug < 1 || classes.non_ref.shape(0) != rows || beta_cov_chol.shape(0) != rows ||
                beta_cov_chol.shape(1) != d_aug || beta_cov_chol.shape(2) != d_aug ||
                X.shape(1) != d_aug - 1 || beta_cov_chol.size() >= (size_t(1) << 20))
                return nb::none();
            // A probability prediction from one sample reads only the means. For example, predict
            // with num_samples = 1 copies only beta_mean, while predict_labels always copies the
            // factors as well.
            const bool factors = labels || num_samples > 1;
            // The byte count is computed in double, so a huge array cannot wrap as an integer
            // product could. For example, float with a (3, 5) mean and a (3, 5, 5) factor stack
            // gives 4·(15 + 75) = 360 bytes.
            const double copied = static_cast<double>(sizeof(T)) *
                                  static_cast<double>(beta_mean.size() +
                                                      (factors ? beta_cov_chol.size() : 0));
            const double bytes = copied + veltor::predict_bytes<T>(
                                              static_cast<Index>(X.shape(0)),
                                              static_cast<Index>(d_aug), static_cast<Index>(rows),
                                              classes.n_classes, num_samples, labels);
            // The comparison is written as !(bytes <= max_bytes) so that a NaN on either side also
            // returns None, because every comparison with NaN is false.
            if (!(bytes <= max_bytes)) return nb::none();
            // The means are copied while the GIL is held. compute reads this copy through
            // mean_view, never the record's buffer.
            const std::vector<T> mean(beta_mean.data(), beta_mean.data() + beta_mean.size());
            std::vector<T> chol;
            if (factors)
                chol.assign(beta_cov_chol.data(), beta_cov_chol.data() + beta_cov_chol.size());
            const size_t mean_shape[2] = {rows, d_aug}, chol_shape[3] = {rows, d_aug, d_aug};
            const Array2<T> mean_view = array_view(mean.data(), mean_shape);
            // When no factors are needed, chol_view is the record's own array, which compute
            // leaves unread.
            const Array3<T> chol_view =
                factors ? array_view(chol.data(), chol_shape) : beta_cov_chol;
            // The layout can only be built inside the lambda given to passes, so it is held in an
            // optional. It is dereferenced only after passes has returned true.
            std::optional<veltor::ClassLayout> layout;
            // the stored factors are read here, with the GIL held; without
            // it, only their copy (a plug-in prediction reads no factors)
            if (!passes([&] {
                    layout.emplace(class_layout(classes.non_ref, classes.ref_class,
                                                classes.n_classes));
                    // The means checked are the copied ones, which are exactly the values compute
                    // will receive.
                    veltor::check_posterior_values<T>(as_matrix(mean_view),
                                                      beta_cov_chol.data());
                }))
                return nb::none();
            // Wrapping the result in nb::object lets this lambda return either a prediction or the
            // None returned on the early paths above.
            return nb::cast(
                compute(X, mean_view, chol_view, num_samples, *layout, classes.key));
        },
        nb::arg("X").noconvert(), nb::arg("params"), nb::arg("num_samples"),
        nb::arg("seed").none(), nb::arg("max_bytes"),
        "As the function without _stored, from a small record as stored (read, copied and "
        "checked here; the record's rng_seed when seed is None); None when the general path "
        "must take the call.");
}

template <class T>
void bind_inference(nb::module_& m) {
    // The key words are parsed while the GIL is held. Only the draw itself runs inside
    // interruptibly.
    m.def(
        "draw_weights",
        [](Array2<T> beta_mean, Array3<T> beta_cov_chol, Words32 key, std::int64_t num_samples) {
            const veltor::Key k = as_key(key);
            veltor::Matrix<T> weights = interruptibly(
                [&] { return draw_weights(beta_mean, beta_cov_chol, k, num_samples); });
            return matrix_to_numpy(std::move(weights));
        },
        nb::arg("beta_mean").noconvert(), nb::arg("beta_cov_chol").noconvert(),
        nb::arg("key").noconvert(), nb::arg("num_samples"));

    // The class layout is checked with the GIL held, before the computation starts. A bad list
    // raises before any core work begins.
    m.def(
        "predict_proba",
        [](Array2<T> X, Array2<T> weights, std::int64_t num_samples,
           Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes) {
            const veltor::ClassLayout layout = class_layout(non_ref, ref_class, n_classes);
            veltor::Matrix<T> probs = interruptibly([&] {
                return veltor::predict_proba<T>(as_matrix(X), as_matrix(weights), num_samples,
                                                layout);
            });
            return matrix_to_numpy(std::move(probs));
        },
        nb::arg("X").noconvert(), nb::arg("weights").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"));

    m.def(
        "sample_labels",
        [](Array2<T> X, Array2<T> weights, std::int64_t num_samples,
           Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes,
           Words32 labels_key) {
            const veltor::ClassLayout layout = class_layout(non_ref, ref_class, n_classes);
            const veltor::Key key = as_key(labels_key);
            // nan_row starts at −1, and the core writes the lowest row with NaN probabilities into
            // it through the pointer. It is returned as the second element of the pair.
            Index nan_row = -1;
            veltor::LabelMatrix labels = interruptibly([&] {
                return veltor::sample_labels<T>(as_matrix(X), as_matrix(weights), num_samples,
                                                layout, key, &nan_row);
            });
            return std::make_pair(matrix_to_numpy(std::move(labels)), nan_row);
        },
        nb::arg("X").noconvert(), nb::arg("weights").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        nb::arg("labels_key").noconvert(),
        "(labels (S, n), the lowest row with NaN probabilities or -1); sample s draws its "
        "labels with key s of a split of labels_key.");

    // One call per prediction: the posterior draws from the seed, then the
    // probabilities or labels (predictions.hpp).
    def_prediction<T>(
        m, "predict", false,
        [](const Array2<T>& X, const Array2<T>& beta_mean, const Array3<T>& beta_cov_chol,
           std::int64_t num_samples, const veltor::ClassLayout& layout, veltor::Key key) {
            // Passing false as the labels flag means the _stored variant copies factors only when
            // num_samples > 1.
            return posterior_probabilities(as_matrix(X), beta_mean, beta_cov_chol, num_samples,
                                           layout, key);
        },
        "(n, K) probabilities: at the posterior mean for one sample, else the mean over "
        "num_samples weight draws from the seed's key.");

    def_prediction<T>(
        m, "predict_labels", true,
        [](const Array2<T>& X, const Array2<T>& beta_mean, const Array3<T>& beta_cov_chol,
           std::int64_t num_samples, const veltor::ClassLayout& layout, veltor::Key key) {
            // Passing true as the labels flag means the _stored variant always copies the factors
            // and counts them against max_bytes.
            return posterior_labels(as_matrix(X), beta_mean, beta_cov_chol, num_samples, layout,
                                    key);
        },
        "(labels (S, n), the lowest row with NaN probabilities or -1): labels drawn under "
        "num_samples weight draws from the seed's key.");
}

// ---- Memory and threads ------------------------------------------------------------

void bind_resources(nb::module_& m) {
    // The float64 flag picks the element type, because the byte count depends on it.
    m.def(
        "learning_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t m_rows, bool float64) {
            return float64 ? veltor::learning_bytes<double>(n, d, m_rows)
                           : veltor::learning_bytes<float>(n, d, m_rows);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("m"), nb::arg("float64"),
        "Bytes a fit or update of n rows, d features and m posterior rows allocates in the core.");
    m.def(
        "predict_bytes",
        [](std::int64_t n, std::int64_t d_aug, std::int64_t m_rows, std::int64_t n_classes,
           std::int64_t num_samples, bool labels, bool float64) {
            return float64 ? veltor::predict_bytes<double>(n, d_aug, m_rows, n_classes,
                                                           num_samples, labels)
                           : veltor::predict_bytes<float>(n, d_aug, m_rows, n_classes,
                                                          num_samples, labels);
        },
        nb::arg("n"), nb::arg("d_aug"), nb::arg("m"), nb::arg("n_classes"),
        nb::arg("num_samples"), nb::arg("labels"), nb::arg("float64"),
        "Bytes a prediction allocates in the core, its result included.");

    // The function is bound directly. nb::sig fixes the signature Python shows for it.
    m.def("num_threads", &veltor::num_threads, nb::sig("def num_threads() -> int"),
          "The most threads one call of the core uses (by default every CPU available).");
    m.def(
        "set_num_threads",
        [](nb::handle threads) {
            // the refusal names the value as given, an integer however large
            nb::object index = nb::steal(PyNumber_Index(threads.ptr()));
            // PyNumber_Index accepts ints and objects with __index__, but not floats or None. Its
            // error is cleared so that the TypeError raised here, built from the object's repr,
            // replaces it.
            if (!index) {
                PyErr_Clear();
                const std::string shown = nb::repr(threads).c_str();
                throw nb::type_error(veltor::thread_count_error(shown).c_str());
            }
            // Outside the long long range, this call sets overflow to ±1 and returns −1 without
            // raising. For example, 2**70 gives overflow = 1 and a ValueError that shows the full
            // integer.
            int overflow = 0;
            const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
            // A −1 counts as an error only when a Python error is pending. The valid value −1,
            // meaning every CPU, therefore passes through.
            if (value == -1 && PyErr_Occurred()) throw nb::python_error();
            if (overflow)
                throw nb::value_error(veltor::thread_count_error(nb::str(index).c_str()).c_str());
            // The converted value is passed on unchanged, including −1.
            veltor::set_num_threads(value);
        },
        // None reaches the check, which refuses it with the message any other non-integer gets
        nb::arg("threads").none(), nb::sig("def set_num_threads(threads: int) -> None"),
        "Set the most threads one call of the core uses: -1 for every CPU available to the "
        "process, or a count from 1 to 65536 (results do not depend on it); anything else, "
        "None included, is refused (TypeError for what is not an integer, ValueError for a "
        "count out of range). A call never uses more threads than it has pieces of work or "
        "than there are CPUs.");
    // The float64 flag picks the element type, so the piece count is computed for the right dtype.
    m.def(
        "sweep_pieces",
        [](std::int64_t n, std::int64_t d_aug, bool float64) {
            return float64 ? veltor::sweep_pieces<double>(n, d_aug)
                           : veltor::sweep_pieces<float>(n, d_aug);
        },
        nb::arg("n"), nb::arg("d_aug"), nb::arg("float64"),
        "Pieces of rows the sweeps' pass over n rows of d_aug features is cut into (the most "
        "threads it can use).");
    // Both functions are bound directly to the core, with no argument conversion in between.
    m.def("available_cpus", &veltor::available_cpus,
          "CPUs this process may use: its affinity mask, lowered to its cgroup's CPU quota.");
    m.def("cgroup_cpu_limit", &veltor::cgroup_cpu_limit, nb::arg("root"),
          "The cgroup CPU quota in whole CPUs (0: none), from the files under root.");
}

// ---- Model files -----------------------------------------------------------------

void bind_checksum(nb::module_& m) {
    // The checksum runs over data.shape(0) bytes. The result of one call can be passed back as crc
    // to continue over the next block.
    m.def(
        "crc32c",
        [](nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu> data,
           std::uint32_t crc) {
            // The guard lasts until the lambda returns, so only the integer result is converted
            // after the GIL is retaken.
            nb::gil_scoped_release release;
            return veltor::crc32c(crc, data.data(), data.shape(0));
        },
        nb::arg("data").noconvert(), nb::arg("crc") = 0,
        "CRC-32C of the bytes (a 1-d uint8 array), continuing from crc (0 to start).");
}

// The pointer holds a reference taken with release(), which is never given back, so the exception
// type stays alive while the module is loaded.
PyObject* numpy_linalg_error = nullptr;  // numpy.linalg.LinAlgError, held for the process

}  // namespace

// These are declarations only. Each function is called once at the end of NB_MODULE.
void bind_sweeper(nb::module_& m);  // sweeper.cpp
void bind_laplace(nb::module_& m);        // laplace.cpp
void bind_sparse(nb::module_& m);         // sparse.cpp
void bind_partitioned(nb::module_& m);    // partitioned.cpp
void bind_carried(nb::module_& m);        // carried.cpp
void bind_sampling(nb::module_& m);       // sampling.cpp
void bind_factors(nb::module_& m);        // factors.cpp

NB_MODULE(VELTOR_CORE_MODULE, m) {
    m.doc() = "Private numerical core of the veltor softmax model.";

    // The error type is looked up before the translator is registered, because the translator
    // reads this pointer.
    numpy_linalg_error =
        nb::object(nb::module_::import_("numpy.linalg").attr("LinAlgError")).release().ptr();
    // Rethrowing is how the stored exception's type is tested. An exception neither catch matches
    // propagates out of the translator, and nanobind's own translations then handle it.
    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const veltor::LinAlgError& e) {
            PyErr_SetString(numpy_linalg_error, e.what());
        } catch (const std::length_error& e) {
            PyErr_SetString(PyExc_MemoryError, e.what());
        }
    });

    // Each templated binder registers its float overload before its double one. With noconvert, an
    // array matches only the overload of its own dtype.
    bind_kernels<float>(m);
    bind_kernels<double>(m);
    // The functions without a float array argument are registered once, with no float and double
    // pair.
    bind_class_layout(m);
    bind_record<float>(m);
    bind_record<double>(m);
    bind_prior(m);
    bind_learning<float>(m);
    bind_learning<double>(m);
    bind_inference<float>(m);
    bind_inference<double>(m);
    bind_random(m);
    bind_resources(m);
    bind_checksum(m);
    bind_sweeper(m);
    bind_laplace(m);
    bind_partitioned(m);
    bind_carried(m);
    bind_sampling(m);
    bind_factors(m);
    bind_sparse(m);
}
