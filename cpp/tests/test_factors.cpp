// Stacks of factorisations (factors.hpp): each matrix of a stack as its own
// factorisation gives it, the inverses and solves against their
// definitions, and the failure of the lowest matrix that has no factor.
#include <doctest/doctest.h>

#include <random>
#include <string>

#include "linalg.hpp"
#include "veltor/errors.hpp"
#include "veltor/factors.hpp"

using namespace veltor;

namespace {

// m well-conditioned symmetric positive definite d x d matrices, stacked.
template <class T>
Matrix<T> spd_stack(Index m, Index d, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Matrix<T> stack(m * d, d);
    for (Index i = 0; i < m; ++i) {
        Matrix<double> A(d, d);
        for (Index r = 0; r < d; ++r)
            for (Index c = 0; c < d; ++c) A(r, c) = normal(generator);
        Matrix<double> S = A * A.transpose() / double(d);
        S.diagonal().array() += 1.0;
        stack.middleRows(i * d, d) = S.cast<T>();
    }
    return stack;
}

template <class T>
ConstMatrixMap<T> view(const Matrix<T>& a) {
    return {a.data(), a.rows(), a.cols()};
}

}  // namespace

TEST_CASE_TEMPLATE("a stack is each matrix's own factorisation, inverse and solve", T, float,
                   double) {
    for (const Index d : {Index(1), Index(7), panels_from + 3}) {
        CAPTURE(d);
        const Index m = 3;
        const Matrix<T> A = spd_stack<T>(m, d, unsigned(d));
        const Matrix<T> L = cholesky_factors<T>(view(A), "matrix");
        const Matrix<T> S = covariances_from_factors<T>(view(L));
        const Matrix<T> P = inverses_from_factors<T>(view(L));
        Matrix<T> b(m, d);
        for (Index i = 0; i < m; ++i) b.row(i) = Vector<T>::LinSpaced(d, T(-1), T(i + 1));
        const Matrix<T> x = solve_with_factors<T>(view(L), view(b));
        for (Index i = 0; i < m; ++i) {
            const auto block = [&](const Matrix<T>& stack) { return stack.middleRows(i * d, d); };
            const Cholesky<T> own = cholesky<T>(block(A), "A");
            CHECK(block(L) == own.L);  // bitwise the factorisation of the matrix alone
            CHECK(block(S) == covariance_from_factor<T>(own.L));
            CHECK(block(P) == inverse_from_factor<T>(own.L));
            CHECK(x.row(i).transpose() == own.solve(b.row(i).transpose()));
        }
    }
}

TEST_CASE_TEMPLATE("the lowest matrix without a factor is named", T, float, double) {
    Matrix<T> A = spd_stack<T>(5, 4, 1);
    A(3 * 4 + 2, 2) = T(-1);  // matrix 3 is not positive definite
    A(4 * 4, 0) = T(-1);      // nor is matrix 4
    CHECK_THROWS_WITH_AS(cholesky_factors<T>(view(A), "covariance"),
                         "covariance 3 is not positive definite", LinAlgError);
    Matrix<T> odd(7, 4);
    odd.setZero();
    CHECK_THROWS_AS(cholesky_factors<T>(view(odd), "covariance"), std::invalid_argument);
    const Matrix<T> wrong(2, 3);
    CHECK_THROWS_AS(solve_with_factors<T>(view(spd_stack<T>(2, 4, 2)), view(wrong)),
                    std::invalid_argument);
}
