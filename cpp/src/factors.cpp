#include "veltor/factors.hpp"

#include <string>
#include <vector>

#include "linalg.hpp"
#include "parallel.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// The number of d x d matrices in an (m d) x d stack.
template <class T>
Index stacked_count(const ConstMatrixMap<T>& stack) {
    const Index d = stack.cols();
    require(d >= 1 && stack.rows() % d == 0, [&] {
        return "a stack of d x d matrices has a multiple of d rows, got shape " +
               shape_text(stack.rows(), d);
    });
    return stack.rows() / d;
}

// Pieces of m items of `item_work` each, and the items of a piece: a stack
// of small matrices (a one-row fold-in's) is one piece on the calling thread,
// since a helper thread it would start must be joined, which on a busy
// machine waits a time slice for a few microseconds of work.
template <class Body>
void each_in_pieces(Index m, double item_work, Body&& body) {
    const Index pieces = pieces_for(m, item_work);
    parallel_for(pieces, [&](Index piece) {
        for (Index i = piece * m / pieces; i < (piece + 1) * m / pieces; ++i) body(i);
    });
}

// out's matrix i = compute(stack's matrix i), the matrices spread over the
// threads in pieces of d^3 work or more (each one's result depends on it alone).
template <class T, class Compute>
Matrix<T> each_matrix(const ConstMatrixMap<T>& stack, Compute&& compute) {
    const Index m = stacked_count(stack), d = stack.cols();
    Matrix<T> out(stack.rows(), d);
    each_in_pieces(m, static_cast<double>(d) * d * d, [&](Index i) {
        out.middleRows(i * d, d) = compute(i, stack.middleRows(i * d, d));
    });
    return out;
}

}  // namespace

template <class T>
Matrix<T> cholesky_factors(const ConstMatrixMap<T>& stack, const std::string& what) {
    // each matrix's failure kept, so that the lowest is reported whichever
    // thread met one first
    std::vector<std::string> failures(static_cast<size_t>(stacked_count(stack)));
    Matrix<T> factors = each_matrix<T>(stack, [&](Index i, const auto& A) -> Matrix<T> {
        try {
            return cholesky<T>(A, what + " " + std::to_string(i)).L;
        } catch (const LinAlgError& error) {
            failures[static_cast<size_t>(i)] = error.what();
            return Matrix<T>::Zero(A.rows(), A.cols());
        }
    });
    for (const std::string& failure : failures)
        if (!failure.empty()) throw LinAlgError(failure);
    return factors;
}

template <class T>
Matrix<T> covariances_from_factors(const ConstMatrixMap<T>& factors) {
    return each_matrix<T>(factors,
                          [](Index, const auto& L) { return covariance_from_factor<T>(L); });
}

template <class T>
Matrix<T> inverses_from_factors(const ConstMatrixMap<T>& factors) {
    return each_matrix<T>(factors, [](Index, const auto& L) { return inverse_from_factor<T>(L); });
}

template <class T>
Matrix<T> solve_with_factors(const ConstMatrixMap<T>& factors, const ConstMatrixMap<T>& b) {
    const Index m = stacked_count(factors), d = factors.cols();
    require(b.rows() == m && b.cols() == d, [&] {
        return "the right-hand sides have shape " + shape_text(b.rows(), b.cols()) + " for " +
               std::to_string(m) + " factors of order " + std::to_string(d) + ": expected " +
               shape_text(m, d);
    });
    Matrix<T> x(m, d);
    each_in_pieces(m, static_cast<double>(d) * d, [&](Index i) {
        interruption_point();
        const Cholesky<T> factor{factors.middleRows(i * d, d)};
        x.row(i) = factor.solve(b.row(i).transpose()).transpose();
    });
    return x;
}

#define VELTOR_INSTANTIATE(T)                                                                  \
    template Matrix<T> cholesky_factors<T>(const ConstMatrixMap<T>&, const std::string&);     \
    template Matrix<T> covariances_from_factors<T>(const ConstMatrixMap<T>&);                  \
    template Matrix<T> inverses_from_factors<T>(const ConstMatrixMap<T>&);                     \
    template Matrix<T> solve_with_factors<T>(const ConstMatrixMap<T>&, const ConstMatrixMap<T>&);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
