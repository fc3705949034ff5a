// The factorisations of the class steps in both their forms (axpy loops below
// panels_from, panels of Eigen's blocked products from there on) against
// their definitions, and their failures.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <random>

#include "linalg.hpp"

using namespace veltor;

namespace {

// A well-conditioned symmetric positive definite matrix.
template <class T>
Matrix<T> spd(Index d, unsigned seed) {
    // Built in double and cast afterwards, so the float and double cases factor the same matrix.
    // Adding 1 to the diagonal of the positive semidefinite A A^T / d keeps every eigenvalue at
    // least 1.
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Matrix<double> A(d, d);
    for (Index i = 0; i < d; ++i)
        for (Index j = 0; j < d; ++j) A(i, j) = normal(generator);
    Matrix<double> S = A * A.transpose() / double(d);
    S.diagonal().array() += 1.0;
    return S.cast<T>();
}

template <class T>
T tolerance(Index d) {
    // The tolerance grows with size: for float at d = 100 it is 20 * 100 * 1.19e-7, about 2.4e-4.
    return T(20) * T(d) * machine_eps<T>();
}

}  // namespace

TEST_CASE_TEMPLATE("both forms of the factorisation and the inverse agree with their definitions",
                   T, float, double) {
    // These sizes cover both sides of panels_from, so both paths meet the same matrices.
    for (const Index d : {Index(1), Index(5), Index(31), Index(33), Index(100), panels_from - 1,
                          panels_from, Index(200), Index(257)}) {
        CAPTURE(d);
        const Matrix<T> A = spd<T>(d, unsigned(d));
        const Matrix<T> identity = Matrix<T>::Identity(d, d);
        const Cholesky<T> rows = cholesky_in_rows<T>(A, "A");
        const Cholesky<T> panels = cholesky_in_panels<T>(A, "A");
        for (const Matrix<T>* L : {&rows.L, &panels.L}) {
            // Both forms must leave the strict upper triangle exactly zero.
            CHECK(L->template triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0));
            CHECK((*L * L->transpose() - A).cwiseAbs().maxCoeff() <= tolerance<T>(d));
            CHECK((covariance_from_factor<T>(*L) - *L * L->transpose()).cwiseAbs().maxCoeff() <=
                  tolerance<T>(d));
        }
        for (const Matrix<T>& inverse :
             {inverse_from_factor_in_rows<T>(rows.L), inverse_from_factor_in_panels<T>(rows.L)}) {
            // The inverse must come out exactly symmetric, not merely close.
            CHECK((inverse - inverse.transpose()).cwiseAbs().maxCoeff() == T(0));
            CHECK((inverse * A - identity).cwiseAbs().maxCoeff() <= tolerance<T>(d));
        }
        const Vector<T> b = Vector<T>::LinSpaced(d, T(-1), T(1));
        CHECK((A * rows.solve(b) - b).cwiseAbs().maxCoeff() <= tolerance<T>(d));
    }
}

TEST_CASE_TEMPLATE("a matrix that is not positive definite or not finite is refused", T, float,
                   double) {
    // d = 3 and panels_from + 5 put a refusal on each side of panels_from.
    for (const Index d : {Index(3), panels_from + 5}) {
        CAPTURE(d);
        Matrix<T> indefinite = spd<T>(d, 1);
        indefinite(d - 1, d - 1) = -1;
        CHECK_THROWS_WITH_AS(cholesky<T>(indefinite, "the precision"),
                             "the precision is not positive definite", LinAlgError);
        Matrix<T> nan = spd<T>(d, 2);
        // The NaN goes in the lower triangle, which is read, so it is refused with its own
        // message.
        nan(d - 1, 0) = std::numeric_limits<T>::quiet_NaN();
        CHECK_THROWS_WITH_AS(cholesky<T>(nan, "the precision"),
                             "the precision contains non-finite values", LinAlgError);
        // the upper triangle is not read
        Matrix<T> upper = spd<T>(d, 3);
        upper(0, d - 1) = std::numeric_limits<T>::quiet_NaN();
        CHECK(cholesky<T>(upper, "A").L.allFinite());
    }
}
