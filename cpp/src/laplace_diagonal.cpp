// The diagonal of the joint Laplace covariance of diagonal posteriors, by
// probing (veltor/diagonal.hpp: laplace_variances has the maths).
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "parallel.hpp"
#include "softmax_hessian.hpp"
#include "veltor/diagonal.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/random.hpp"

namespace veltor {

namespace {

std::string text(Index value) { return std::to_string(value); }

template <class T>
void check_arguments(const CsrRows<T>& X, const std::vector<T>& weights,
                     const ConstMatrixMap<T>& mean, const ConstMatrixMap<T>& prior_prec,
                     bool reference) {
    const Index d_aug = X.columns() + 1, m = mean.rows();
    require(mean.cols() == d_aug && m >= 1, [&] {
        return "beta_mean has shape " + shape_text(mean.rows(), mean.cols()) + " for " +
               text(X.columns()) + " features: expected (class rows, " + text(d_aug) + ")";
    });
    require(reference || m >= 2, "without a reference class at least 2 class rows are needed");
    require(prior_prec.cols() == d_aug && (prior_prec.rows() == m || prior_prec.rows() == 1), [&] {
        return "prior_prec has shape " + shape_text(prior_prec.rows(), prior_prec.cols()) +
               ", expected " + shape_text(m, d_aug) + " or " + shape_text(1, d_aug);
    });
    require(weights.empty() || static_cast<Index>(weights.size()) == X.rows(), [&] {
        return "X has " + text(X.rows()) + " rows but the weights have " + text(weights.size());
    });
    for (const T w : weights)
        require(std::isfinite(w) && w >= T(0), "weights must be finite and non-negative");
    require(mean.allFinite(), "the means (beta_mean) must be finite");
    require(prior_prec.allFinite() && (prior_prec.array() > T(0)).all(),
            "the prior precisions must be finite and > 0");
}

// a (m, d + 1) on X's coordinates, transposed: (c, m), entry (j, k) =
// a(k, columns[j]); m = 1 for a prior shared by every class row.
template <class T>
Matrix<T> on_coordinates(const ConstMatrixMap<T>& a, const std::vector<std::int64_t>& columns,
                         Index m) {
    Matrix<T> out(static_cast<Index>(columns.size()), m);
    // along a's rows, which are contiguous (a column of a is not: one cache
    // line per value)
    for (Index k = 0; k < m; ++k) {
        const Index row = a.rows() == 1 ? 0 : k;
        for (Index j = 0; j < out.rows(); ++j)
            out(j, k) = a(row, static_cast<Index>(columns[static_cast<size_t>(j)]));
    }
    return out;
}

// Each coordinate's class rows less their mean: Pi v.
template <class T>
void centre(Matrix<T>& v) {
    v.colwise() -= v.rowwise().mean();
}

template <class T>
double dot(const Matrix<T>& a, const Matrix<T>& b) {
    double sum = 0;
    const T* x = a.data();
    const T* y = b.data();
    for (Index i = 0; i < a.size(); ++i) sum += static_cast<double>(x[i]) * y[i];
    return sum;
}

// P of diagonal.hpp: D^{-1} (each 1 / D made as it is used: no copy of the
// size of D), or the balancing preconditioner that deflates
// the common moves, on (c, m) vectors. With S_j = sum_k P0_jk, Q r has every
// class row equal to a_j = sum_k r_jk / S_j, and H Q r = P0 * a, so
//   z = (I - Q H) D^{-1} (I - H Q) r + Q r:
//   y_jk = (r_jk - P0_jk a_j) / D_jk,   b_j = sum_k P0_jk y_jk / S_j,
//   z_jk = y_jk - b_j + a_j
// (Q H y = Q^T H y needs H Z, which is P0 on Z).
template <class T>
class Preconditioner {
public:
    Preconditioner(const Matrix<T>& D, const SoftmaxHessian<T>& H, bool deflate)
        : D_(D), H_(H), deflate_(deflate) {
        if (!deflate_) return;
        inv_total_.resize(D.rows());
        for (Index j = 0; j < D.rows(); ++j) {
            T total(0);
            for (Index k = 0; k < D.cols(); ++k) total += H.prior_prec(j, k);
            inv_total_[j] = T(1) / total;
        }
    }

    void apply(const Matrix<T>& r, Matrix<T>& z) const {
        if (!deflate_) {
            z = r.cwiseProduct(D_.cwiseInverse());
            return;
        }
        z.resize(r.rows(), r.cols());
        const Index m = r.cols();
        for (Index j = 0; j < r.rows(); ++j) {
            const T a = r.row(j).sum() * inv_total_[j];
            T b(0);
            for (Index k = 0; k < m; ++k) {
                const T prec = H_.prior_prec(j, k);
                z(j, k) = (r(j, k) - prec * a) * (T(1) / D_(j, k));
                b += prec * z(j, k);
            }
            b *= inv_total_[j];
            for (Index k = 0; k < m; ++k) z(j, k) += a - b;
        }
    }

private:
    const Matrix<T>& D_;
    const SoftmaxHessian<T>& H_;
    Vector<T> inv_total_;
    bool deflate_;
};

}  // namespace

template <class T>
LaplaceVariances<T> laplace_variances(const CsrRows<T>& X, const std::vector<T>& weights,
                                      const ConstMatrixMap<T>& mean,
                                      const ConstMatrixMap<T>& prior_prec, bool reference,
                                      const LaplaceProbing& probing) {
    check_arguments(X, weights, mean, prior_prec, reference);
    require(probing.probes >= 0, "the probes must be >= 0");
    require(probing.iterations >= 1, "the solves need at least one iteration");
    require(std::isfinite(probing.tolerance) && probing.tolerance >= 0,
            "the solves' tolerance must be finite and >= 0");
    const Index m = mean.rows(), c = X.coordinates(), size = checked_product(c, m);
    const std::vector<std::int64_t> columns = X.coordinate_columns();
    SoftmaxHessian<T> H(X, weights, on_coordinates(mean, columns, m), reference,
                        on_coordinates(prior_prec, columns, prior_prec.rows()));
    ThreadTeam team(threads_for(H.pieces()));
    TeamScope scope(team);
    const Matrix<T> D = H.diagonal();
    if (!D.allFinite()) throw LinAlgError("the Hessian's diagonal is not finite");
    const Preconditioner<T> P(D, H, !reference);

    // Without a reference class the variances are those of the centred
    // class rows (veltor/diagonal.hpp), Pi H^{-1} Pi = Pi D^{-1} Pi + Pi (H^{-1}
    // - P) Pi (Pi Q = Q Pi = 0), probed with Pi v.
    const bool centred = !reference;
    const bool coloured = probing.coloured;
    const Index probes = coloured ? std::min(probing.probes, size) : probing.probes;
    const T K = static_cast<T>(m);
    const T share = centred ? K / (K - T(1)) : T(1);  // veltor/diagonal.hpp
    LaplaceVariances<T> result;
    result.var.resize(m, mean.cols());
    // a coordinate no row uses: H is P0 there, so its prior variance, or
    // centred K / (K - 1) diag(Pi P0^{-1} Pi) (the prior variance when the
    // prior is shared)
    for (Index k = 0; k < m; ++k)
        result.var.row(k) = prior_prec.row(prior_prec.rows() == 1 ? 0 : k).cwiseInverse();
    if (centred && prior_prec.rows() > 1) {
        const Vector<T> mean_var = result.var.colwise().mean().transpose();
        for (Index k = 0; k < m; ++k)
            result.var.row(k) = share * ((T(1) - T(2) / K) * result.var.row(k) +
                                         mean_var.transpose() / K);
    }
    // The probes' sum of v * (H^{-1} - P) v, kept where the estimate goes
    // (result.var at the coordinates' columns: those values are written last).
    const auto summed = [&](Index j, Index k) -> T& {
        return result.var(k, static_cast<Index>(columns[static_cast<size_t>(j)]));
    };
    if (probes > 0)
        for (Index k = 0; k < m; ++k)
            for (Index j = 0; j < c; ++j) summed(j, k) = T(0);
    // Probe s's signs, made a chunk of uniforms at a time (the stream's
    // numbers first .. first + count: the same whatever the chunks):
    // signs(s, f) calls f(i, sign) for every coordinate i = j m + k... of the
    // probe (coloured: those of probe s alone).
    constexpr Index chunk = 4096;
    std::vector<double> uniforms(static_cast<size_t>(std::min(size, chunk)));
    const auto signs = [&](Index s, auto&& f) {
        const Key key = coloured ? probing.key
                                 : split_key(probing.key, static_cast<std::uint64_t>(s));
        for (Index i0 = 0; i0 < size; i0 += chunk) {
            const Index count = std::min(chunk, size - i0);
            uniform(key, static_cast<std::uint64_t>(i0), count, uniforms.data());
            for (Index i = i0; i < i0 + count; ++i) {
                if (coloured && i % probes != s) continue;
                f(i, uniforms[static_cast<size_t>(i - i0)] < 0.5 ? T(-1) : T(1));
            }
        }
    };
    // The probe u = v (centred: Pi v) is made again where it is read, never
    // kept beside the solve's four vectors; q holds H p, and P r once r has
    // moved by it (the preconditioned residual z of conjugate gradients).
    Matrix<T> x, r, p, q;
    const auto probe = [&](Index s, Matrix<T>& out, bool centring) {
        out.setZero(c, m);
        signs(s, [&](Index i, T sign) { out.data()[i] = sign; });
        if (centring) centre(out);
    };
    Index products = 0;
    for (Index s = 0; s < probes; ++s) {
        interruption_point();
        probe(s, r, centred);  // u, in r
        // conjugate gradients on H x = u from x0 = P u, preconditioned by P
        const double stop = probing.tolerance * probing.tolerance * dot(r, r);
        P.apply(r, x);
        H.product(x, q);
        ++products;
        r -= q;
        P.apply(r, q);
        p = q;
        double rz = dot(r, q), rr = dot(r, r);
        for (Index it = 0; it < probing.iterations && rr > stop; ++it) {
            interruption_point();
            H.product(p, q);
            ++products;
            const double pq = dot(p, q);
            if (!(pq > 0) || !std::isfinite(pq)) break;  // rounding has taken over
            const T a = static_cast<T>(rz / pq);
            x += a * p;
            r -= a * q;
            P.apply(r, q);
            const double rz_next = dot(r, q);
            p = q + static_cast<T>(rz_next / rz) * p;
            rz = rz_next;
            rr = dot(r, r);
        }
        probe(s, q, centred);  // u
        P.apply(q, r);
        x -= r;  // (H^{-1} - P) u
        if (centred) centre(x);
        probe(s, q, false);  // v
        const Matrix<T>& v = q;
        for (Index k = 0; k < m; ++k)  // along the result's rows
            for (Index j = 0; j < c; ++j) summed(j, k) += v(j, k) * x(j, k);
    }
    const double weight = coloured ? 1.0 : 1.0 / static_cast<double>(std::max<Index>(probes, 1));
    const auto P0 = [&](Index j, Index k) { return H.prior_prec(j, k); };
    // the control variate's diagonal and the bounds of the exact one: with a
    // reference class 1 / D and [1 / D, 1 / P0]; centred, diag(Pi D^{-1} Pi)
    // and [(1 - 1/K)^2 / e^T Pi H Pi e, diag(Pi P0^{-1} Pi)] (Cauchy-Schwarz
    // with e the unit vector; H >= P0), e^T Pi H Pi e = D - 2 P0 / K + S / K^2
    // as every row of H's (j, .) block sums to P0 (no data term on Z); per
    // coordinate, sum_k 1 / D, sum_k 1 / P0 and S = sum_k P0
    Matrix<T> over_classes(c, 3);
    for (Index j = 0; j < c; ++j) {
        T inv_sum(0), prior_inv_sum(0), total(0);
        for (Index k = 0; k < m; ++k) {
            inv_sum += T(1) / D(j, k);
            prior_inv_sum += T(1) / P0(j, k);
            total += P0(j, k);
        }
        over_classes.row(j) << inv_sum, prior_inv_sum, total;
    }
    bool finite = true;
    for (Index k = 0; k < m; ++k) {  // along the result's rows
        for (Index j = 0; j < c; ++j) {
            T base = T(1) / D(j, k), lowest = base, highest = T(1) / P0(j, k);
            if (centred) {
                const T inv_sum = over_classes(j, 0), prior_inv_sum = over_classes(j, 1);
                const T keep = T(1) - T(2) / K;
                base = keep / D(j, k) + inv_sum / (K * K);
                const T kept = (T(1) - T(1) / K) * (T(1) - T(1) / K);
                lowest = kept / (D(j, k) - T(2) * P0(j, k) / K + over_classes(j, 2) / (K * K));
                highest = keep / P0(j, k) + prior_inv_sum / (K * K);
            }
            const double sum = probes > 0 ? static_cast<double>(summed(j, k)) : 0.0;
            const T value = static_cast<T>(base + weight * sum);
            T& out = summed(j, k);
            out = std::min(std::max(value, lowest), highest) * share;
            finite = finite && std::isfinite(out);
        }
    }
    if (!finite) throw LinAlgError("the Laplace variances are not finite");
    result.products = products;
    return result;
}

template <class T>
Matrix<T> softmax_hessian_product(const CsrRows<T>& X, const std::vector<T>& weights,
                                  const ConstMatrixMap<T>& mean,
                                  const ConstMatrixMap<T>& prior_prec, bool reference,
                                  const ConstMatrixMap<T>& V) {
    check_arguments(X, weights, mean, prior_prec, reference);
    require(V.rows() == mean.rows() && V.cols() == mean.cols(), [&] {
        return "V has shape " + shape_text(V.rows(), V.cols()) + " but beta_mean " +
               shape_text(mean.rows(), mean.cols());
    });
    const Index m = mean.rows();
    const std::vector<std::int64_t> columns = X.coordinate_columns();
    SoftmaxHessian<T> H(X, weights, on_coordinates(mean, columns, m), reference,
                        on_coordinates(prior_prec, columns, prior_prec.rows()));
    Matrix<T> product;
    H.product(on_coordinates(V, columns, m), product);
    Matrix<T> out(m, V.cols());
    for (Index k = 0; k < m; ++k)  // a coordinate no row uses: P0 v
        out.row(k) = prior_prec.row(prior_prec.rows() == 1 ? 0 : k).cwiseProduct(V.row(k));
    for (size_t j = 0; j < columns.size(); ++j)
        for (Index k = 0; k < m; ++k)
            out(k, static_cast<Index>(columns[j])) = product(static_cast<Index>(j), k);
    return out;
}

template <class T>
double laplace_variances_bytes(Index n, Index d, Index nnz, Index m) {
    const double item = sizeof(T);
    const Index c = std::min(d, nnz) + 1;
    const double size = static_cast<double>(c) * static_cast<double>(m);
    double bytes = csr_rows_bytes<T>(n, d, nnz, true) + softmax_hessian_bytes<T>(n, c, m);
    // the gathered means (while the Hessian is made), D, the solve's four
    // vectors; a chunk of uniforms; the columns and three sums over the
    // classes per coordinate; the result, which holds the probes' sums too
    bytes += 6.0 * size * item + 4096.0 * 8.0 + static_cast<double>(c) * (8.0 + 3.0 * item) +
             static_cast<double>(m) * (static_cast<double>(d) + 1.0) * item;
    return bytes;
}

#define VELTOR_INSTANTIATE(T)                                                                  \
    template LaplaceVariances<T> laplace_variances<T>(                                         \
        const CsrRows<T>&, const std::vector<T>&, const ConstMatrixMap<T>&,                     \
        const ConstMatrixMap<T>&, bool, const LaplaceProbing&);                                 \
    template Matrix<T> softmax_hessian_product<T>(                                             \
        const CsrRows<T>&, const std::vector<T>&, const ConstMatrixMap<T>&,                     \
        const ConstMatrixMap<T>&, bool, const ConstMatrixMap<T>&);                              \
    template double laplace_variances_bytes<T>(Index, Index, Index, Index);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
