// Stacks of symmetric positive definite matrices and their Cholesky factors
// (veltor/factors.hpp), for the estimator's engine: (m, d, d) arrays in,
// new arrays out, without the GIL and interruptibly.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <string>

#include "common.hpp"
#include "veltor/factors.hpp"

namespace {

// An (m, d, d) result handed to NumPy.
template <class T>
NumpyArray<T> stack_to_numpy(veltor::Matrix<T>&& stack) {
    // The core returns the stack as one (m d, d) matrix, so d is its column count and m its row
    // count over d; three 4 x 4 factors give 12 rows / 4 = 3, so the array is shaped (3, 4, 4).
    const size_t d = static_cast<size_t>(stack.cols());
    // With d = 0 the division is skipped and the result is shaped (0, 0, 0).
    const size_t m = d ? static_cast<size_t>(stack.rows()) / d : 0;
    return to_numpy(std::move(stack), {m, d, d});
}

// Instantiated once per precision under the same names; the arrays are taken with noconvert, so a
// call reaches the overload whose element type matches the array as given.
template <class T>
void bind_factors_of(nb::module_& m) {
    m.def(
        "cholesky_factors",
        [](Array3<T> stack, const std::string& what) {
            // The argument keeps the caller's array alive for the whole call, while the core runs
            // inside interruptibly.
            veltor::Matrix<T> factors = interruptibly(
                [&] { return veltor::cholesky_factors<T>(as_stacked_matrix(stack), what); });
            return stack_to_numpy(std::move(factors));
        },
        nb::arg("stack").noconvert(), nb::arg("what"),
        "(m, d, d) lower Cholesky factors of a stack of symmetric positive definite "
        "matrices (lower triangles read); LinAlgError naming `what` and the first matrix "
        "that has none.");
    m.def(
        "covariances_from_factors",
        [](Array3<T> factors) {
            veltor::Matrix<T> covariances = interruptibly(
                [&] { return veltor::covariances_from_factors<T>(as_stacked_matrix(factors)); });
            return stack_to_numpy(std::move(covariances));
        },
        nb::arg("factors").noconvert(), "(m, d, d): L L^T of each lower factor L.");
    m.def(
        "inverses_from_factors",
        [](Array3<T> factors) {
            veltor::Matrix<T> inverses = interruptibly(
                [&] { return veltor::inverses_from_factors<T>(as_stacked_matrix(factors)); });
            return stack_to_numpy(std::move(inverses));
        },
        nb::arg("factors").noconvert(),
        "(m, d, d): (L L^T)^{-1} of each lower factor L, exactly symmetric.");
    m.def(
        "solve_with_factors",
        [](Array3<T> factors, Array2<T> b) {
            veltor::Matrix<T> x = interruptibly([&] {
                // b has one row per factor, so the result is a plain (m, d) matrix and goes out
                // through matrix_to_numpy, not stack_to_numpy.
                return veltor::solve_with_factors<T>(as_stacked_matrix(factors), as_matrix(b));
            });
            return matrix_to_numpy(std::move(x));
        },
        nb::arg("factors").noconvert(), nb::arg("b").noconvert(),
        "(m, d): x_i with L_i L_i^T x_i = b_i for each lower factor L_i and row b_i of b.");
}

}  // namespace

void bind_factors(nb::module_& m) {
    bind_factors_of<float>(m);
    bind_factors_of<double>(m);
}
