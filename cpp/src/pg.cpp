/*
 * Computes Polya-Gamma expectations and the Gaussian posterior of a binary logistic step.
 * pg_expected_omega runs the lane kernel over whole registers, then over one padded register for
 * the rest. pg_binary_update checks shapes, then makes one statistics pass over Xa using the
 * current mean m and covariance S, and hands the sums to pg_posterior. pg_posterior adds them to
 * the prior and solves with one Cholesky factor.
 */
#include "veltor/pg.hpp"

#include <algorithm>

#include "lanes.hpp"
#include "linalg.hpp"
#include "pg_statistics.hpp"
#include "veltor/errors.hpp"

namespace veltor {

template <class T>
void pg_expected_omega(const T* c, T* out, Index count) {
    constexpr Index W = lanes::width<double>;
    // Rounds count down to whole registers: with W = 4 and count = 10, whole = 8 and two values go
    // through the padded tail.
    const Index whole = count / W * W;
    expected_omega_lanes(c, out, whole);
    // The last values, padded to a register.
    T tail_in[W], tail_out[W];
    // Padding lanes get 1, an ordinary input whose outputs are never copied out; when count is a
    // multiple of W the tail pass copies nothing.
    std::fill(tail_in, tail_in + W, T(1));
    std::copy(c + whole, c + count, tail_in);
    expected_omega_lanes(tail_in, tail_out, W);
    std::copy(tail_out, tail_out + (count - whole), out + whole);
}

template <class T>
Gaussian<T> pg_posterior(const Eigen::Ref<const Vector<T>>& m0,
                         const Eigen::Ref<const Matrix<T>>& prec0,
                         const PgStatistics<T>& stats) {
    Matrix<T> prec = prec0;
    // Only gram's lower triangle is filled, so only prec's lower triangle gets the data part.
    prec.template triangularView<Eigen::Lower>() += stats.gram;
    // This product reads both triangles of prec0, so prec0 must be given whole.
    Vector<T> b = prec0 * m0;
    b += stats.rhs;
    const Cholesky<T> llt = cholesky<T>(prec, "posterior precision");
    Gaussian<T> result;
    result.mean = llt.solve(b);
    // The covariance reuses the factor rather than factoring prec a second time.
    result.cov = inverse_from_factor<T>(llt.L);
    return result;
}

template <class T>
Gaussian<T> pg_binary_update(const ConstMatrixMap<T>& Xa, const ConstVectorMap<T>& z,
                             const ConstVectorMap<T>& offset, const ConstVectorMap<T>& m0,
                             const ConstMatrixMap<T>& prec0, const ConstVectorMap<T>& m,
                             const ConstMatrixMap<T>& S) {
    const Index n = Xa.rows();
    const Index d = Xa.cols();
    // Returns a closure, so the shape message is built by that closure rather than up front; cols
    // = -1 marks a vector.
    const auto disagree = [&](const char* name, Index rows, Index cols = -1) {
        return [=] {
            return "Xa has shape " + shape_text(n, d) + " but " + name + " has shape " +
                   (cols < 0 ? shape_text(rows) : shape_text(rows, cols));
        };
    };
    require(z.size() == n, disagree("z", z.size()));
    require(offset.size() == n, disagree("offset", offset.size()));
    require(m0.size() == d, disagree("m0", m0.size()));
    require(m.size() == d, disagree("m", m.size()));
    require(prec0.rows() == d && prec0.cols() == d, disagree("prec0", prec0.rows(), prec0.cols()));
    require(S.rows() == d && S.cols() == d, disagree("S", S.rows(), S.cols()));

    const T half = T(1) / (T(1) + T(1));
    const RowBlocks<T> blocks(Xa, false);
    const PgStatistics<T> stats =
        accumulate_pg_statistics<T>(blocks, S, nullptr, nullptr, [&](Index r0, Index rows, PgRowTerms<T> terms) {
            for (Index j = 0; j < rows; ++j) {
                const Index r = r0 + j;
                terms.offset[j] = offset[r];
                terms.psi_mean[j] = Xa.row(r).dot(m) - offset[r];
                terms.kappa[j] = z[r] - half;
            }
        });
    return pg_posterior<T>(m0, prec0, stats);
}

#define VELTOR_INSTANTIATE(T)                                                                    \
    template void pg_expected_omega<T>(const T*, T*, Index);                                     \
    template Gaussian<T> pg_posterior<T>(const Eigen::Ref<const Vector<T>>&,                     \
                                         const Eigen::Ref<const Matrix<T>>&,                     \
                                         const PgStatistics<T>&);                                \
    template Gaussian<T> pg_binary_update<T>(                                                    \
        const ConstMatrixMap<T>&, const ConstVectorMap<T>&, const ConstVectorMap<T>&,            \
        const ConstVectorMap<T>&, const ConstMatrixMap<T>&, const ConstVectorMap<T>&,            \
        const ConstMatrixMap<T>&);
// Explicit instantiations for float and double, matching the declarations the header exposes.
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
