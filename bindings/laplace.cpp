// Laplace covariances of the softmax model's posterior (veltor/laplace.hpp),
// and its expected log-likelihood under a Gaussian posterior
// (veltor/log_likelihood.hpp).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "veltor/errors.hpp"
#include "veltor/laplace.hpp"
#include "veltor/log_likelihood.hpp"

namespace {

// The inputs of a Laplace call with every array's shape checked against the
// others (weights: 0 entries for all 1).
template <class T>
veltor::LaplaceInputs<T> laplace_inputs(const Array2<T>& X, const Array2<T>& beta_mean,
                                        const Array1<T>& weights, const Array3<T>& prior_prec) {
    // n comes from X's rows, and m and d_aug from beta_mean's shape; the checks below compare the
    // other arrays against these.
    const Index n = static_cast<Index>(X.shape(0));
    const Index m = static_cast<Index>(beta_mean.shape(0));
    const Index d_aug = static_cast<Index>(beta_mean.shape(1));
    const Index n_weights = static_cast<Index>(weights.shape(0));
    // An empty sample_weight means every row weighs 1; any other length must equal n, so 100 rows
    // of X with 99 weights raise a message naming 99 and 100.
    veltor::require(n_weights == 0 || n_weights == n, [&] {
        return "sample_weight has " + std::to_string(n_weights) + " entries for " +
               std::to_string(n) + " rows";
    });
    // prior_prec holds one d_aug x d_aug precision per class row of beta_mean: m = 3 and d_aug = 5
    // need (3, 5, 5).
    veltor::require(static_cast<Index>(prior_prec.shape(0)) == m &&
                        static_cast<Index>(prior_prec.shape(1)) == d_aug &&
                        static_cast<Index>(prior_prec.shape(2)) == d_aug,
                    [&] {
                        return "prior_prec must have shape " + veltor::shape_text(m, d_aug, d_aug);
                    });
    // The weights pointer is null when the array is empty, matching the rule that 0 entries mean
    // every weight is 1.
    return {as_matrix(X), as_matrix(beta_mean), n_weights ? weights.data() : nullptr,
            prior_prec.data()};
}

// Each instantiation adds overloads under shared names for float32 and float64 inputs, except the
// functions that take a float64 Hessian: their arguments are the same in both, so the name carries
// the precision instead.
template <class T>
void bind_laplace_of(nb::module_& m) {
    m.def(
        "laplace_hessian",
        [](Array2<T> X, Array2<T> beta_mean, Array1<T> weights, Array3<T> prior_prec,
           bool joint) {
            const veltor::LaplaceInputs<T> inputs =
                laplace_inputs(X, beta_mean, weights, prior_prec);
            // Whatever T is, the Hessian comes back in float64.
            veltor::Matrix<double> H =
                interruptibly([&] { return veltor::laplace_hessian<T>(inputs, joint); });
            return matrix_to_numpy(std::move(H));
        },
        nb::arg("X").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("sample_weight").noconvert(), nb::arg("prior_prec").noconvert(),
        nb::arg("joint"),
        "The Hessian of the negative log posterior at beta_mean, (m d_aug, m d_aug) float64 "
        "(joint False: the per-class blocks alone).");
    m.def(
        "laplace_hessian_blocks",
        [](Array2<T> X, Array2<T> beta_mean, Array1<T> weights, Array3<T> prior_prec) {
            const veltor::LaplaceInputs<T> inputs =
                laplace_inputs(X, beta_mean, weights, prior_prec);
            veltor::Matrix<double> blocks =
                interruptibly([&] { return veltor::laplace_hessian_blocks<T>(inputs); });
            return matrix_to_numpy(std::move(blocks));
        },
        nb::arg("X").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("sample_weight").noconvert(), nb::arg("prior_prec").noconvert(),
        "The Hessian's m diagonal blocks stacked, (m d_aug, d_aug) float64: the per-class "
        "form's matrix without its zeros.");
    m.def(
        "laplace_covariance_factors",
        [](Array2<T> X, Array2<T> beta_mean, Array1<T> weights, Array3<T> prior_prec,
           bool joint) {
            const veltor::LaplaceInputs<T> inputs =
                laplace_inputs(X, beta_mean, weights, prior_prec);
            veltor::Matrix<T> factors = interruptibly(
                [&] { return veltor::laplace_covariance_factors<T>(inputs, joint); });
            // The factors come back stacked, and the shape is rebuilt from beta_mean: m = 3 and
            // d_aug = 5 give (3, 5, 5).
            const size_t rows = static_cast<size_t>(beta_mean.shape(0));
            const size_t d_aug = static_cast<size_t>(beta_mean.shape(1));
            return to_numpy(std::move(factors), {rows, d_aug, d_aug});
        },
        nb::arg("X").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("sample_weight").noconvert(), nb::arg("prior_prec").noconvert(),
        nb::arg("joint"),
        "(m, d_aug, d_aug) lower Cholesky factors of the per-class Laplace covariances at "
        "beta_mean: blocks of the inverse Hessian (joint) or inverses of its blocks.");
    // sizeof(T) == 4 marks float, so this registers laplace_factors_from_hessian32 for float and
    // laplace_factors_from_hessian64 for double; H is float64 in both.
    m.def(
        sizeof(T) == 4 ? "laplace_factors_from_hessian32" : "laplace_factors_from_hessian64",
        [](Array2<double> H, std::int64_t m_rows, std::int64_t d_aug, bool joint) {
            // The copy is taken while the GIL is held and moved into the core, so the core owns
            // the matrix it works on once the GIL is released.
            veltor::Matrix<double> copy = as_matrix(H);  // no other thread can change it
            veltor::Matrix<T> factors = interruptibly([&] {
                return veltor::laplace_factors_from_hessian<T>(std::move(copy), m_rows, d_aug,
                                                               joint);
            });
            // The result shape comes from the m and d_aug arguments as passed.
            return to_numpy(std::move(factors),
                            {static_cast<size_t>(m_rows), static_cast<size_t>(d_aug),
                             static_cast<size_t>(d_aug)});
        },
        nb::arg("H").noconvert(), nb::arg("m"), nb::arg("d_aug"), nb::arg("joint"),
        "(m, d_aug, d_aug) lower Cholesky factors of the Laplace covariances from a Hessian "
        "summed elsewhere, prior included: the whole (m d_aug)^2 matrix (joint) or its m "
        "diagonal blocks stacked, (m d_aug, d_aug); the factors in float32 or float64 by name.");
    m.def(
        sizeof(T) == 4 ? "laplace_inverse_from_hessian32" : "laplace_inverse_from_hessian64",
        [](Array2<double> H, std::int64_t m_rows, std::int64_t d_aug) {
            veltor::Matrix<double> copy = as_matrix(H);  // no other thread can change it
            // LaplaceInverse carries the factors in T and the whole inverse in float64, and both
            // are handed to Python.
            veltor::LaplaceInverse<T> out = interruptibly([&] {
                return veltor::laplace_inverse_from_hessian<T>(std::move(copy), m_rows, d_aug);
            });
            auto factors = to_numpy(std::move(out.factors),
                                    {static_cast<size_t>(m_rows), static_cast<size_t>(d_aug),
                                     static_cast<size_t>(d_aug)});
            return nb::make_tuple(factors, matrix_to_numpy(std::move(out.inverse)));
        },
        nb::arg("H").noconvert(), nb::arg("m"), nb::arg("d_aug"),
        "(factors (m, d_aug, d_aug), H^{-1} float64): the joint Laplace factors from a whole "
        "Hessian, prior included, as laplace_factors_from_hessian gives them, and the whole "
        "inverse.");
    m.def(
        sizeof(T) == 4 ? "laplace_factors_from_inverse32" : "laplace_factors_from_inverse64",
        [](Array2<double> inverse, std::int64_t m_rows, std::int64_t d_aug) {
            // Unlike the two calls above, this copy is not moved: the core reads it through
            // as_matrix, and it lives until this lambda returns.
            const veltor::Matrix<double> copy = as_matrix(inverse);
            veltor::Matrix<T> factors = interruptibly([&] {
                return veltor::laplace_factors_from_inverse<T>(as_matrix(copy), m_rows, d_aug);
            });
            return to_numpy(std::move(factors),
                            {static_cast<size_t>(m_rows), static_cast<size_t>(d_aug),
                             static_cast<size_t>(d_aug)});
        },
        nb::arg("inverse").noconvert(), nb::arg("m"), nb::arg("d_aug"),
        "(m, d_aug, d_aug) lower Cholesky factors of the diagonal blocks of a whole inverse "
        "Hessian: the Laplace covariances.");
}

}  // namespace

// The per-precision functions are bound first, then expected_log_likelihoods once, since it takes
// only float64 arrays and int64 indices.
void bind_laplace(nb::module_& m) {
    bind_laplace_of<float>(m);
    bind_laplace_of<double>(m);
    m.def(
        "expected_log_likelihoods",
        [](Array2<double> X, Array1<std::int64_t> labels, Array1<std::int64_t> non_ref,
           std::optional<Array1<double>> weights, Array2<double> means, Array3<double> chol,
           Array3<double> normals, Array2<double> shift) {
            const Index n = static_cast<Index>(X.shape(0));
            // weights may be None; when given, it must have one entry per row of X.
            veltor::require(!weights || static_cast<Index>(weights->shape(0)) == n, [&] {
                return "sample_weight has " + std::to_string(weights->shape(0)) +
                       " entries for " + std::to_string(n) + " rows";
            });
            // the indices are copied while the GIL is held: no other thread can change them
            const std::vector<std::int64_t> label_copy(labels.data(),
                                                       labels.data() + labels.shape(0));
            // The non-reference class list is copied for the same reason as the labels.
            const std::vector<std::int64_t> class_copy(non_ref.data(),
                                                       non_ref.data() + non_ref.shape(0));
            // normals (S, m, d_aug) are read in place as S rows of m d_aug columns, one draw per
            // row; checked_product refuses a column count that overflows Index. With S = 200, m =
            // 2 and d_aug = 4 the map is 200 x 8.
            const veltor::ConstMatrixMap<double> draws(
                normals.data(), static_cast<Index>(normals.shape(0)),
                veltor::checked_product(static_cast<Index>(normals.shape(1)),
                                        static_cast<Index>(normals.shape(2))));
            // Each factor in chol must be square, so a (m, 4, 5) stack is refused here, before the
            // core runs.
            veltor::require(static_cast<Index>(chol.shape(1)) == static_cast<Index>(chol.shape(2)),
                            "the covariance factors must be square");
            // The core gives two sums, one at the means and one at the means less shift, and the
            // returned tuple keeps that order.
            const veltor::ExpectedLogLikelihoods out = interruptibly([&] {
                return veltor::expected_log_likelihoods(
                    as_matrix(X), label_copy, class_copy, weights ? weights->data() : nullptr,
                    as_matrix(means), as_stacked_matrix(chol), draws, as_matrix(shift));
            });
            return nb::make_tuple(out.at_means, out.shifted);
        },
        nb::arg("X").noconvert(), nb::arg("labels").noconvert(), nb::arg("non_ref").noconvert(),
        nb::arg("weights").noconvert().none(), nb::arg("means").noconvert(),
        nb::arg("chol").noconvert(), nb::arg("normals").noconvert(),
        nb::arg("shift").noconvert(),
        "(at the means, at the means less `shift`): the Monte Carlo expected log-likelihood "
        "sum_r w_r log p(y_r | x_r, beta) over the draws beta_s = means + chol z_s, normals "
        "(S, m, d_aug); float64.");
}
