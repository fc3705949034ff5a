// The prior of a fold-in (veltor/carried.hpp): the class step of (2) given
// the other class rows' current means, in double whatever T.
#include <string>
#include <utility>

#include "linalg.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"

namespace veltor {

// Holds the carried prior's matrices in double, checked and moved in by the constructor; `joint`
// records which of the two precision layouts is stored, and `block` hides the difference.
template <class T>
struct CarriedPrior<T>::Parts {
    // Joint, the full precision couples every pair of class rows. Otherwise only the diagonal
    // blocks are stacked, and no row's prior depends on another row's mean.
    Matrix<double> precision;     // Pi: (m d_aug)^2, or its diagonal blocks (m d_aug, d_aug)
    Matrix<double> balance;       // h = Pi M, (m, d_aug)
    Matrix<double> pg_precision;  // A: (m d_aug, d_aug)
    std::unique_ptr<const PastRows> past;
    Index m, d_aug;
    bool joint;

    // Pi_ik, lower triangle read when i == k.
    auto block(Index i, Index k) const {
        // Without `joint` the column offset is always 0, so any k gives Pi_ii. Callers ask for k
        // != i only when `joint` is set.
        return precision.block(i * d_aug, joint ? k * d_aug : 0, d_aug, d_aug);
    }
    // Rejects means of the wrong shape before casting, so a bad call fails with a message rather
    // than reading out of bounds.
    Matrix<double> means_in_double(const Matrix<T>& means) const {
        require(means.rows() == m && means.cols() == d_aug, [&] {
            return "the means must have shape " + shape_text(m, d_aug) + ", got " +
                   shape_text(means.rows(), means.cols());
        });
        return means.template cast<double>();
    }
};

// Checks shapes and finiteness, and has `past` check itself against m and d_aug, all before
// anything is moved in. Then it factors every diagonal precision block and every Polya-Gamma block
// once; the factors are dropped, so only a failure to factor has an effect.
template <class T>
CarriedPrior<T>::CarriedPrior(Matrix<double> precision, Matrix<double> balance,
                              Matrix<double> pg_precision, std::unique_ptr<const PastRows> past)
    : parts_(std::make_unique<Parts>()) {
    Parts& p = *parts_;
    p.m = balance.rows();
    p.d_aug = balance.cols();
    require(p.m >= 1 && p.d_aug >= 1, "a carried prior needs at least one class row");
    const Index size = checked_product(p.m, p.d_aug);
    // The layout follows from the column count. For m = 2, d_aug = 3, size is 6: a 6 x 6 precision
    // is joint and a 6 x 3 one is block-diagonal. With m = 1 both shapes are d_aug x d_aug and
    // `joint` is true, which is harmless since there are no other rows.
    p.joint = precision.cols() == size;
    require(precision.rows() == size && (p.joint || precision.cols() == p.d_aug), [&] {
        return "the carried precision of " + std::to_string(p.m) + " class rows of " +
               std::to_string(p.d_aug) + " coordinates must have shape " +
               shape_text(size, size) + " or " + shape_text(size, p.d_aug) + ", got " +
               shape_text(precision.rows(), precision.cols());
    });
    require(pg_precision.rows() == size && pg_precision.cols() == p.d_aug, [&] {
        return "the Polya-Gamma precisions must have shape " + shape_text(size, p.d_aug) +
               ", got " + shape_text(pg_precision.rows(), pg_precision.cols());
    });
    require(precision.allFinite() && balance.allFinite() && pg_precision.allFinite(),
            "the carried precisions and balance must be finite");
    if (past) past->check(p.m, p.d_aug);
    p.precision = std::move(precision);
    p.balance = std::move(balance);
    p.pg_precision = std::move(pg_precision);
    p.past = std::move(past);
    for (Index i = 0; i < p.m; ++i) {
        cholesky<double>(p.block(i, i), "the carried precision of class row " + std::to_string(i));
        cholesky<double>(p.pg_precision.middleRows(i * p.d_aug, p.d_aug),
                         "the carried Polya-Gamma precision of class row " + std::to_string(i));
    }
}

template <class T>
CarriedPrior<T>::~CarriedPrior() = default;
template <class T>
CarriedPrior<T>::CarriedPrior(CarriedPrior&&) noexcept = default;

template <class T>
Index CarriedPrior<T>::classes() const {
    return parts_->m;
}
template <class T>
Index CarriedPrior<T>::features() const {
    return parts_->d_aug;
}
template <class T>
bool CarriedPrior<T>::joint() const {
    return parts_->joint;
}
template <class T>
bool CarriedPrior<T>::has_past() const {
    return parts_->past != nullptr;
}

namespace {

// Throws std::out_of_range for a row outside [0, m), before any block is addressed.
void check_row(Index i, Index m) {
    if (i < 0 || i >= m)
        throw std::out_of_range("class row " + std::to_string(i) + " is outside [0, " +
                                std::to_string(m) + ")");
}

}  // namespace

// b = h_i - sum_{k != i} Pi_ik M_k, the balance of row i's prior given the other rows' means. Row
// i's own mean never enters, and without `joint` b is h_i unchanged.
template <class T>
Vector<double> CarriedPrior<T>::conditional_balance(Index i, const Matrix<T>& means) const {
    const Parts& p = *parts_;
    check_row(i, p.m);
    const Matrix<double> M = p.means_in_double(means);
    Vector<double> b = p.balance.row(i).transpose();
    if (p.joint)
        for (Index k = 0; k < p.m; ++k)
            if (k != i) b.noalias() -= p.block(i, k) * M.row(k).transpose();
    return b;
}

// Mirrors the stored lower triangle into a full symmetric matrix before casting to T.
template <class T>
Matrix<T> CarriedPrior<T>::mean_precision(Index i) const {
    check_row(i, parts_->m);
    const Matrix<double> lower = parts_->block(i, i);
    Matrix<double> full = lower.template selfadjointView<Eigen::Lower>();
    return full.template cast<T>();
}

// Refactors Pi_ii on each call and solves Pi_ii mu = b.
template <class T>
Vector<T> CarriedPrior<T>::conditional_mean(Index i, const Matrix<T>& means) const {
    const Vector<double> b = conditional_balance(i, means);
    const Cholesky<double> factor =
        cholesky<double>(parts_->block(i, i), "the carried precision of a class row");
    return factor.solve(b).template cast<T>();
}

// The mean uses precision Pi_ii + gram and balance b + rhs. The covariance is the inverse of A_i +
// gram, so the two precisions differ in their prior part.
template <class T>
Gaussian<T> CarriedPrior<T>::step(Index i, const Matrix<T>& means, const Matrix<T>& covs,
                                  const Matrix<T>& gram, const Vector<T>& rhs) const {
    const Parts& p = *parts_;
    const Index d = p.d_aug;
    check_row(i, p.m);
    require(covs.rows() == p.m * d && covs.cols() == d, [&] {
        return "the covariances must have shape " + shape_text(p.m * d, d) + ", got " +
               shape_text(covs.rows(), covs.cols());
    });
    require(gram.rows() == d && gram.cols() == d && rhs.size() == d, [&] {
        return "the statistics must have shapes " + shape_text(d, d) + " and " + shape_text(d) +
               ", got " + shape_text(gram.rows(), gram.cols()) + " and " + shape_text(rhs.size());
    });
    const Vector<double> b = conditional_balance(i, means);
    Matrix<double> mean_prec = p.block(i, i);
    Matrix<double> cov_prec = p.pg_precision.middleRows(i * d, d);
    const Matrix<double> data = gram.template cast<double>();
    // Only the lower triangles take the data, which are what the factorizations read.
    mean_prec.template triangularView<Eigen::Lower>() += data;
    cov_prec.template triangularView<Eigen::Lower>() += data;
    Vector<double> balance = b + rhs.template cast<double>();
    // With past rows, the bound block C of row i joins the mean precision. The balance gains the
    // gradient row plus C times row i's current mean, so the solve gives (P + C)^{-1}(b + rhs +
    // g_i + C mu_i).
    if (p.past) {
        const PastTerms terms =
            past_terms(*p.past, means.template cast<double>(), covs.template cast<double>(),
                       false, p.joint);
        const auto C = terms.bound.middleRows(i * d, d);
        mean_prec += C;
        balance += terms.gradient.row(i).transpose() +
                   C * means.row(i).transpose().template cast<double>();
        // C tightens the covariance only for class rows flagged as added; other rows keep A_i +
        // gram.
        if (p.past->added[static_cast<size_t>(i)]) cov_prec += C;
    }
    const Cholesky<double> mean_factor = cholesky<double>(mean_prec, "posterior precision");
    const Cholesky<double> cov_factor = cholesky<double>(cov_prec, "posterior precision");
    // All arithmetic stays in double until the cast to T here.
    return {mean_factor.solve(balance).template cast<T>(),
            inverse_from_factor<double>(cov_factor.L).template cast<T>()};
}

// Explicit instantiations for both working precisions.
template class CarriedPrior<float>;
template class CarriedPrior<double>;

}  // namespace veltor
