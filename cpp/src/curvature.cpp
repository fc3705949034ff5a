// The curvature pass (veltor/carried.hpp): what a batch's rows add to the
// carried precisions, J_b, H_b and the Polya-Gamma precisions, in one pass of
// weighted outer products (weighted_grams.hpp, shared with the Laplace
// Hessian).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "weighted_grams.hpp"

namespace veltor {

namespace {

// Per row r and class row i: the logit l_ri = x_r . m_i, the offset o_ri,
// the slope a_ri = d(omega psi) / d psi and omega_ri.
struct VariationalRows {
    // Row r and column i hold the value for sample r and class row i.
    Matrix<double> logits, offsets, slope, omega;  // n x m each
};

// Works chunk by chunk. It computes the logits l = Xa beta^T and the offsets of each row
// (offsets_of_row). Then, for each class row i, it computes the variance v_r = x_r^T S_i x_r, c =
// sqrt(psi^2 + v + eps) with psi = l - o, the expected omega, and the slope, all in double
// whatever T is.
template <class T>
VariationalRows variational_rows(const CurvatureInputs<T>& in, const Matrix<double>& Xa) {
    using weighted::chunk_rows;
    const Index n = Xa.rows(), d_aug = Xa.cols(), m = in.beta_mean.rows();
    VariationalRows out{Matrix<double>(n, m), Matrix<double>(n, m), Matrix<double>(n, m),
                        Matrix<double>(n, m)};
    const Matrix<double> beta = in.beta_mean.template cast<double>();
    const Matrix<double> S = in.beta_cov.template cast<double>();
    const double eps = machine_eps<double>();
    // Rounded up, so a partial last chunk still counts: 1000 rows in chunks of 256 give 4 chunks.
    const Index chunks = (n + chunk_rows - 1) / chunk_rows;
    const Index pieces =
        pieces_for(chunks, static_cast<double>(chunk_rows) * d_aug * d_aug * m);
    parallel_for(pieces, [&](Index piece) {
        // Pieces split on chunk boundaries and r1 is clipped to n; every piece writes its own rows
        // of `out`, so no two threads share an entry.
        const Index r0 = piece * chunks / pieces * chunk_rows;
        const Index r1 = std::min(n, (piece + 1) * chunks / pieces * chunk_rows);
        Matrix<double> XS;
        Vector<double> v, c, omega;
        for (Index c0 = r0; c0 < r1; c0 += chunk_rows) {
            interruption_point();
            const Index rows = std::min(chunk_rows, r1 - c0);
            auto Xc = Xa.middleRows(c0, rows);
            auto l = out.logits.middleRows(c0, rows);
            auto o = out.offsets.middleRows(c0, rows);
            l.noalias() = Xc * beta.transpose();
            for (Index r = 0; r < rows; ++r) offsets_of_row(&l(r, 0), m, &o(r, 0));
            c.resize(rows);
            omega.resize(rows);
            for (Index i = 0; i < m; ++i) {
                // S stacks one d_aug x d_aug covariance per class row. Row r of XS is x_r^T S_i,
                // and its elementwise product with x_r summed across the row gives v_r.
                XS.noalias() = Xc * S.middleRows(i * d_aug, d_aug);
                v = XS.cwiseProduct(Xc).rowwise().sum();
                for (Index r = 0; r < rows; ++r) {
                    const double psi = l(r, i) - o(r, i);
                    // eps keeps c strictly positive even when psi and v are both zero.
                    c[r] = std::sqrt(psi * psi + v[r] + eps);
                }
                pg_expected_omega<double>(c.data(), omega.data(), rows);
                for (Index r = 0; r < rows; ++r) {
                    out.omega(c0 + r, i) = omega[r];
                    out.slope(c0 + r, i) = pg_slope(l(r, i) - o(r, i), c[r], omega[r]);
                }
            }
        }
    });
    return out;
}

// Each job is one d_aug x d_aug block of one of the three results, for class rows i and k.
enum class Part { jacobian, hessian, pg_precision };

struct Job {
    Part part;
    Index i, k;
};

}  // namespace

template <class T>
void CurvatureInputs<T>::check() const {
    const Index n = X.rows(), m = beta_mean.rows(), d_aug = beta_mean.cols();
    // In a joint pass the results are size x size, so the square of size must fit in Index.
    const Index size = class_rows_size(X.cols(), m, d_aug);
    checked_product(size, size);
    require(beta_cov.rows() == size && beta_cov.cols() == d_aug, [&] {
        return "the covariances must have shape " + shape_text(size, d_aug) + ", got " +
               shape_text(beta_cov.rows(), beta_cov.cols());
    });
    require(X.allFinite() && beta_mean.allFinite() && beta_cov.allFinite(),
            "X, the means and the covariances must be finite");
    // When weights is null, no row is weighted and there is nothing to check.
    if (weights)
        for (Index r = 0; r < n; ++r)
            require(std::isfinite(weights[r]) && weights[r] >= T(0),
                    "sample weights must be finite and non-negative");
}

// Returns a byte estimate with every count taken as an 8-byte double. Example: n = 0, m = 2 and
// d_aug = 3 give size 6; in joint mode the result needs 2 * 36 + 18 = 90 doubles.
double curvature_bytes(Index n, Index d_aug, Index m, bool joint) {
    const double rows = static_cast<double>(n), dd = static_cast<double>(d_aug);
    const double mm = static_cast<double>(m);
    const double size = mm * dd;
    const double per_row = dd + mm + 1 + 4 * mm;        // Xa, probabilities, weight, the four terms
    const double result = (joint ? 2 * size * size : 2 * size * dd) + size * dd;
    const double working = 4 * weighted::chunk_rows * dd + mm * dd * dd;  // buffers, S in double
    return 8.0 * (rows * per_row + result + working);
}

template <class T>
Curvature curvature(const CurvatureInputs<T>& in, bool joint) {
    in.check();
    const Index m = in.beta_mean.rows(), d_aug = in.beta_mean.cols();
    const SoftmaxRows rows = softmax_rows<T>(in.X, in.beta_mean, in.weights);
    const VariationalRows terms = variational_rows<T>(in, rows.Xa);
    const Index size = m * d_aug;
    Curvature out{Matrix<double>::Zero(size, joint ? size : d_aug),
                  Matrix<double>::Zero(size, joint ? size : d_aug),
                  Matrix<double>::Zero(size, d_aug)};
    std::vector<Job> jobs;
    for (Index i = 0; i < m; ++i) {
        // In joint mode there is a Jacobian block for every (i, k), Hessian blocks for k <= i
        // only, and one Polya-Gamma block per i: m = 3 gives 9 + 6 + 3 = 18 jobs. Otherwise only
        // the diagonal blocks are made, which is 9 jobs.
        for (Index k = joint ? 0 : i; k < (joint ? m : i + 1); ++k) jobs.push_back({Part::jacobian, i, k});
        for (Index k = joint ? 0 : i; k <= i; ++k) jobs.push_back({Part::hessian, i, k});
        jobs.push_back({Part::pg_precision, i, i});
    }
    weighted_grams(
        rows.Xa, jobs,
        [&](const Job& job, Index r0, Index count, Vector<double>& root) -> double {
            const Eigen::Map<const Vector<double>> w(rows.weights.data() + r0, count);
            auto a = terms.slope.col(job.i).segment(r0, count).array();
            switch (job.part) {
                case Part::hessian:
                    return hessian_roots(rows, {job.i, job.k}, r0, count, root);
                case Part::pg_precision:
                    root = (w.array() * terms.omega.col(job.i).segment(r0, count).array()).sqrt();
                    return 1.0;
                case Part::jacobian:
                    break;
            }
            if (job.i == job.k) {
                // The diagonal Jacobian block weights row r by w_r a_ri.
                root = (w.array() * a).sqrt();
                return 1.0;
            }
            // -w a_ri q_rik, q_rik = exp(l_rk - o_ri): a and q are >= 0
            auto l = terms.logits.col(job.k).segment(r0, count).array();
            auto o = terms.offsets.col(job.i).segment(r0, count).array();
            root = (w.array() * a * (l - o).exp()).sqrt();
            return -1.0;
        },
        [&](const Job& job, const Matrix<double>& block) {
            Matrix<double>& to = job.part == Part::jacobian  ? out.jacobian
                                 : job.part == Part::hessian ? out.hessian
                                                             : out.pg_precision;
            // In joint mode the Jacobian and Hessian blocks go to column k * d_aug. The other
            // results are size x d_aug and stack only the diagonal blocks, so they always start at
            // column 0.
            const Index col = job.part != Part::pg_precision && joint ? job.k * d_aug : 0;
            // Only the lower triangle of the Gram block is used; it is mirrored to fill the
            // symmetric d_aug x d_aug block.
            to.block(job.i * d_aug, col, d_aug, d_aug) =
                block.selfadjointView<Eigen::Lower>();
        });
    if (joint)  // H's blocks above the diagonal, as laplace_hessian mirrors them
        for (Index i = 0; i < m; ++i)
            for (Index k = 0; k < i; ++k)
                out.hessian.block(k * d_aug, i * d_aug, d_aug, d_aug) =
                    out.hessian.block(i * d_aug, k * d_aug, d_aug, d_aug).transpose();
    return out;
}

template struct CurvatureInputs<float>;
template struct CurvatureInputs<double>;
template Curvature curvature<float>(const CurvatureInputs<float>&, bool);
template Curvature curvature<double>(const CurvatureInputs<double>&, bool);

}  // namespace veltor
