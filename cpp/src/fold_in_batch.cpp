// A small batch folded in by Newton steps in the batch's logits
// (veltor/carried.hpp): the fold-in's m n unknowns instead of the sweeps'
// m d_aug, so that a few rows take a few small steps.
#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "linalg.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/laplace.hpp"
#include "veltor/pg.hpp"
#include "weighted_grams.hpp"

namespace veltor {

namespace {

// A^{-1} B for a square A by its LU factors (partial pivoting); LinAlgError
// when A is singular or the result is not finite.
Matrix<double> lu_solved(const Matrix<double>& A, const Matrix<double>& B, const char* what) {
    const Eigen::PartialPivLU<Matrix<double>> lu(A);
    Matrix<double> X = lu.solve(B);
    if (!X.allFinite()) throw LinAlgError(std::string(what) + " is singular");
    return X;
}

// block += sum_r coef[r] x_r x_r^T over the rows of Xa, a row of the block at
// a time.
void add_weighted_gram(Eigen::Ref<Matrix<double>> block, const Matrix<double>& Xa,
                       const Vector<double>& coef) {
    for (Index r = 0; r < Xa.rows(); ++r) {
        if (coef[r] == 0.0) continue;
        for (Index a = 0; a < Xa.cols(); ++a) block.row(a) += (coef[r] * Xa(r, a)) * Xa.row(r);
    }
}

// Pi^{-1} h and Y = Pi^{-1} B: Pi whole by its inverse (`inverse`; when
// empty, computed from Pi's LU factors if `keep`, else the LU factors solve:
// Pi is not symmetric), or block by block by the Cholesky factors of its
// diagonal blocks (lower triangle read, as the carried prior reads them).
void solve_precision(const Matrix<double>& precision, Matrix<double>& inverse, bool keep,
                     const Matrix<double>& balance, const Matrix<double>& Xa,
                     Matrix<double>& start, Matrix<double>& Y) {
    const Index m = balance.rows(), d_aug = balance.cols(), n = Xa.rows();
    const Index size = m * d_aug;
    Matrix<double> rhs = Matrix<double>::Zero(size, m * n + 1);
    for (Index i = 0; i < m; ++i) {
        rhs.block(i * d_aug, i * n, d_aug, n) = Xa.transpose();
        rhs.block(i * d_aug, m * n, d_aug, 1) = balance.row(i).transpose();
    }
    Matrix<double> solved(size, m * n + 1);
    if (precision.cols() == size && inverse.size() == 0 && !keep) {
        solved = lu_solved(precision, rhs, "the carried precision");
    } else if (precision.cols() == size) {
        if (inverse.size() == 0)
            inverse = lu_solved(precision, Matrix<double>::Identity(size, size),
                                "the carried precision");
        solved.noalias() = inverse * rhs;
        if (!solved.allFinite()) throw LinAlgError("the carried precision's solves are not finite");
    } else {
        for (Index i = 0; i < m; ++i) {
            interruption_point();
            const Cholesky<double> factor =
                cholesky<double>(precision.middleRows(i * d_aug, d_aug),
                                 "the carried precision of class row " + std::to_string(i));
            const auto L = factor.L.triangularView<Eigen::Lower>();
            auto block = solved.middleRows(i * d_aug, d_aug);
            block = L.solve(rhs.middleRows(i * d_aug, d_aug));
            L.transpose().solveInPlace(block);
        }
        if (!solved.allFinite())
            throw LinAlgError("the carried precision's solves are not finite");
    }
    start.resize(m, d_aug);
    for (Index i = 0; i < m; ++i)
        start.row(i) = solved.block(i * d_aug, m * n, d_aug, 1).transpose();
    Y = solved.leftCols(m * n);
}

template <class T>
ConstMatrixMap<T> as_map(const Matrix<T>& a) {
    return ConstMatrixMap<T>(a.data(), a.rows(), a.cols());
}

// The batch's state at q: logits t (n x m), offsets, psi, v from the previous
// omega, and omega, a and s = z - 1/2 - omega psi (n x m each).
struct RowTerms {
    Matrix<double> logits, offsets, psi, v, omega, slope, s;
};

// (Pi + B D B^T)^{-1} by Woodbury's identity from G = Pi^{-1}, Y = G B, C =
// B^T G B and D (the batch's term of Pi, J_b = B D B^T, of rank m n):
// G - Y (I + D C)^{-1} D B^T G; empty when the small system cannot be solved.
Matrix<double> precision_inverse_after(Matrix<double> G, const Matrix<double>& Y,
                                       const Matrix<double>& C, const Matrix<double>& D,
                                       const Matrix<double>& Xa) {
    const Index d_aug = Xa.cols(), n = Xa.rows(), m = D.rows() / n;
    Matrix<double> BtG(m * n, G.cols());  // row (k r): x_r^T G's rows of class row k
    for (Index k = 0; k < m; ++k)
        BtG.middleRows(k * n, n).noalias() = Xa * G.middleRows(k * d_aug, d_aug);
    Matrix<double> inner = D * C;
    inner.diagonal().array() += 1.0;
    try {
        const Matrix<double> right = lu_solved(inner, D * BtG, "I + D C");
        G.noalias() -= Y * right;
    } catch (const LinAlgError&) {
        return Matrix<double>();
    }
    if (!G.allFinite()) return Matrix<double>();
    return G;
}

}  // namespace

template <class T>
FoldedBatch fold_in_batch(const BatchRows<T>& rows, Matrix<double> precision,
                          const Matrix<double>& balance, Matrix<double> pg_precision,
                          Matrix<double> hessian, Matrix<double> inverse,
                          Matrix<double> precision_inverse, bool keep_precision_inverse,
                          double tol, Index max_iter) {
    const Index n = rows.X.rows(), d_aug = balance.cols(), m = rows.m;
    const Index size = class_rows_size(rows.X.cols(), m, d_aug);
    require(balance.rows() == m, [&] {
        return "the balance must have shape " + shape_text(m, d_aug) + ", got " +
               shape_text(balance.rows(), balance.cols());
    });
    require(precision.rows() == size && (precision.cols() == size || precision.cols() == d_aug),
            [&] {
                return "the carried precision must have shape " + shape_text(size, size) +
                       " or " + shape_text(size, d_aug) + ", got " +
                       shape_text(precision.rows(), precision.cols());
            });
    require(hessian.rows() == precision.rows() && hessian.cols() == precision.cols(), [&] {
        return "the carried Hessian must have the precision's shape " +
               shape_text(precision.rows(), precision.cols()) + ", got " +
               shape_text(hessian.rows(), hessian.cols());
    });
    require(pg_precision.rows() == size && pg_precision.cols() == d_aug, [&] {
        return "the Polya-Gamma precisions must have shape " + shape_text(size, d_aug) +
               ", got " + shape_text(pg_precision.rows(), pg_precision.cols());
    });
    require(n >= 1, "a batch needs at least one row");
    require(tol > 0 && std::isfinite(tol), "tol must be a finite number > 0");
    require(max_iter >= 1, "max_iter must be >= 1");
    require(inverse.size() == 0 ||
                (precision.cols() == size && inverse.rows() == size && inverse.cols() == size),
            [&] { return "H^{-1} must have shape " + shape_text(size, size); });
    require(precision_inverse.size() == 0 ||
                (precision.cols() == size && precision_inverse.rows() == size &&
                 precision_inverse.cols() == size),
            [&] { return "Pi^{-1} must have shape " + shape_text(size, size); });
    // (Pi, h, A and H^{-1} reach every result through solves and factorisations
    // that refuse what is not finite; H is only added to)
    require(rows.X.allFinite(), "X must be finite");
    const Index unknowns = checked_product(m, n);
    checked_product(size, unknowns + 1);
    checked_product(unknowns, unknowns);

    // The rows with their trailing 1, weights, and z_ri.
    Matrix<double> Xa(n, d_aug);
    Xa.leftCols(d_aug - 1) = rows.X.template cast<double>();
    Xa.col(d_aug - 1).setOnes();
    Vector<double> w = Vector<double>::Ones(n);
    Matrix<double> z = Matrix<double>::Zero(n, m);
    for (Index r = 0; r < n; ++r) {
        if (rows.weights) w[r] = static_cast<double>(rows.weights[r]);
        require(std::isfinite(w[r]) && w[r] >= 0.0,
                "sample weights must be finite and non-negative");
        for (Index i = 0; i < m; ++i) z(r, i) = rows.labels[r] == rows.classes[i] ? 1.0 : 0.0;
    }

    // Pi^{-1} h, Y, C = B^T Y ((i r) ordered i n + r), t0; K_i's factors.
    Matrix<double> start, Y;
    solve_precision(precision, precision_inverse, keep_precision_inverse, balance, Xa, start, Y);
    interruption_point();
    Matrix<double> C(unknowns, unknowns);
    for (Index k = 0; k < m; ++k)
        C.middleRows(k * n, n).noalias() = Xa * Y.middleRows(k * d_aug, d_aug);
    const Matrix<double> t0 = Xa * start.transpose();  // n x m
    std::vector<Matrix<double>> K(static_cast<size_t>(m));
    for (Index i = 0; i < m; ++i) {
        const Cholesky<double> factor =
            cholesky<double>(pg_precision.middleRows(i * d_aug, d_aug),
                             "the carried Polya-Gamma precision of class row " + std::to_string(i));
        const Matrix<double> half =
            factor.L.triangularView<Eigen::Lower>().solve(Xa.transpose());  // L^{-1} Xa^T
        K[static_cast<size_t>(i)] = half.transpose() * half;
    }

    const double eps = machine_eps<double>();
    RowTerms terms{Matrix<double>(n, m), Matrix<double>(n, m), Matrix<double>(n, m),
                   Matrix<double>(n, m), Matrix<double>::Zero(n, m), Matrix<double>(n, m),
                   Matrix<double>(n, m)};
    Vector<double> q = Vector<double>::Zero(unknowns);
    // The terms at q, v from the omega held in `terms` (zero at first: S_i = A_i^{-1}).
    const auto evaluate = [&] {
        for (Index i = 0; i < m; ++i)
            for (Index r = 0; r < n; ++r) terms.logits(r, i) = t0(r, i) + C.row(i * n + r).dot(q);
        for (Index r = 0; r < n; ++r) offsets_of_row(&terms.logits(r, 0), m, &terms.offsets(r, 0));
        terms.psi = terms.logits - terms.offsets;
        for (Index i = 0; i < m; ++i) {  // v = diag(K (I + W K)^{-1}), W = diag(w omega)
            const Matrix<double>& Ki = K[static_cast<size_t>(i)];
            const Vector<double> root = (w.array() * terms.omega.col(i).array()).sqrt();
            Matrix<double> inner = root.asDiagonal() * Ki * root.asDiagonal();
            inner.diagonal().array() += 1.0;
            const Eigen::LLT<Matrix<double>> llt(inner);
            const Matrix<double> half = llt.matrixL().solve(root.asDiagonal() * Ki);
            terms.v.col(i) = Ki.diagonal() - half.colwise().squaredNorm().transpose();
        }
        Vector<double> c(n), omega(n);
        for (Index i = 0; i < m; ++i) {
            for (Index r = 0; r < n; ++r) {
                const double psi = terms.psi(r, i);
                c[r] = std::sqrt(psi * psi + std::max(terms.v(r, i), 0.0) + eps);
            }
            pg_expected_omega<double>(c.data(), omega.data(), n);
            for (Index r = 0; r < n; ++r) {
                const double psi = terms.psi(r, i);
                terms.omega(r, i) = omega[r];
                terms.slope(r, i) = pg_slope(psi, c[r], omega[r]);
                terms.s(r, i) = z(r, i) - 0.5 - omega[r] * psi;
            }
        }
    };

    FoldedBatch out;
    Matrix<double> jacobian(unknowns, unknowns);
    Vector<double> residual(unknowns), move(size);
    const auto means_of = [&](const Vector<double>& unknown) {
        Matrix<double> M = start;
        const Vector<double> change = Y * unknown;
        for (Index i = 0; i < m; ++i) M.row(i) += change.segment(i * d_aug, d_aug).transpose();
        return M;
    };
    for (Index step = 1; step <= max_iter; ++step) {
        interruption_point();
        evaluate();
        for (Index i = 0; i < m; ++i)
            for (Index r = 0; r < n; ++r) residual[i * n + r] = q[i * n + r] - w[r] * terms.s(r, i);
        // I + D C: row (i r) of D C is w_r a_ri sum_k dpsi_ri / dt_rk C_(k r)
        for (Index i = 0; i < m; ++i)
            for (Index r = 0; r < n; ++r) {
                const double scale = w[r] * terms.slope(r, i);
                auto row = jacobian.row(i * n + r);
                row = scale * C.row(i * n + r);
                for (Index k = 0; k < m; ++k)
                    if (k != i)
                        row -= scale * std::exp(terms.logits(r, k) - terms.offsets(r, i)) *
                               C.row(k * n + r);
                jacobian(i * n + r, i * n + r) += 1.0;
            }
        const Vector<double> delta = -lu_solved(jacobian, residual, "a Newton step's Jacobian");
        q += delta;
        move.noalias() = Y * delta;
        out.steps = step;
        const double top = means_of(q).cwiseAbs().maxCoeff();
        out.change = move.cwiseAbs().maxCoeff() / (top > 0 ? top : 1.0);
        if (out.change < tol) {
            out.converged = true;
            break;
        }
    }
    // The covariances at the final means (omega from them, v from the last
    // step's), then the terms at those means and covariances.
    evaluate();
    out.means = means_of(q);
    out.covs.resize(size, d_aug);
    out.pg_precision = std::move(pg_precision);
    for (Index i = 0; i < m; ++i) {
        add_weighted_gram(out.pg_precision.middleRows(i * d_aug, d_aug), Xa,
                          w.cwiseProduct(terms.omega.col(i)));
        const Cholesky<double> factor = cholesky<double>(
            out.pg_precision.middleRows(i * d_aug, d_aug), "posterior precision");
        out.covs.middleRows(i * d_aug, d_aug) = inverse_from_factor<double>(factor.L);
    }
    evaluate();
    // J_b[i, k] = sum_r w_r a_ri (delta_ik - (1 - delta_ik) q_rik) x_r x_r^T,
    // H_b[i, k] = sum_r w_r p_ri (delta_ik - p_rk) x_r x_r^T (Pi's layout)
    Matrix<double> probs(n, m);
    for (Index r = 0; r < n; ++r) {
        const double top = std::max(0.0, terms.logits.row(r).maxCoeff());
        probs.row(r) = (terms.logits.row(r).array() - top).exp();
        probs.row(r) /= std::exp(-top) + probs.row(r).sum();
    }
    const bool joint = precision.cols() == size;
    out.precision = std::move(precision);
    out.hessian = std::move(hessian);
    Vector<double> jac(n), hes(n);
    // J_b = B D B^T: D's entry ((i r), (k r)) is row r's coefficient of block (i, k)
    Matrix<double> D = Matrix<double>::Zero(joint ? unknowns : 0, joint ? unknowns : 0);
    for (Index i = 0; i < m; ++i) {
        interruption_point();
        for (Index k = joint ? 0 : i; k < (joint ? m : i + 1); ++k) {
            for (Index r = 0; r < n; ++r) {
                const double share =
                    i == k ? 1.0 : -std::exp(terms.logits(r, k) - terms.offsets(r, i));
                jac[r] = w[r] * terms.slope(r, i) * share;
                hes[r] = w[r] * probs(r, i) * ((i == k ? 1.0 : 0.0) - probs(r, k));
                if (joint) D(i * n + r, k * n + r) = jac[r];
            }
            const Index col = joint ? k * d_aug : 0;
            add_weighted_gram(out.precision.block(i * d_aug, col, d_aug, d_aug), Xa, jac);
            add_weighted_gram(out.hessian.block(i * d_aug, col, d_aug, d_aug), Xa, hes);
        }
    }
    if (precision_inverse.size() > 0)
        out.precision_inverse = precision_inverse_after(std::move(precision_inverse), Y, C, D, Xa);
    if (inverse.size() == 0) return out;
    const Matrix<T> means = out.means.template cast<T>();
    try {
        Matrix<double> roots = hessian_roots<T>(rows.X, rows.weights, as_map(means));
        out.inverse = inverse_after_low_rank(std::move(inverse), roots);
        out.laplace_factors =
            laplace_factors_from_inverse<T>(as_map(out.inverse), m, d_aug).template cast<double>();
    } catch (const LinAlgError&) {
        out.inverse.resize(0, 0);
        out.laplace_factors.resize(0, 0);
    }
    return out;
}

template FoldedBatch fold_in_batch<float>(const BatchRows<float>&, Matrix<double>,
                                          const Matrix<double>&, Matrix<double>, Matrix<double>,
                                          Matrix<double>, Matrix<double>, bool, double,
                                          Index);
template FoldedBatch fold_in_batch<double>(const BatchRows<double>&, Matrix<double>,
                                           const Matrix<double>&, Matrix<double>, Matrix<double>,
                                           Matrix<double>, Matrix<double>, bool, double,
                                           Index);

}  // namespace veltor
