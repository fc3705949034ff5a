#include "veltor/logits.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "parallel.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

std::string text(std::int64_t value) { return std::to_string(value); }

// Shortest text that reads back as the same double ("0.1", "-2.5e-300", "nan").
std::string number_text(double value) {
    char buffer[32];
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(buffer, sizeof buffer, "%.*g", digits, value);
        if (!std::isfinite(value) || std::strtod(buffer, nullptr) == value) break;
    }
    return buffer;
}

std::string entry_text(const char* name, Index i, Index j) {
    return std::string(name) + "[" + text(i) + ", " + text(j) + "]";
}
std::string entry_text(const char* name, Index k, Index i, Index j) {
    return std::string(name) + "[" + text(k) + ", " + text(i) + ", " + text(j) + "]";
}

void check_class_index(std::int64_t index, std::int64_t n_classes, const char* what) {
    if (index < 0 || index >= n_classes)
        throw std::out_of_range(std::string(what) + " " + text(index) +
                                " is out of range for n_classes " + text(n_classes));
}

}  // namespace

template <class T>
Matrix<T> build_logits(const ConstMatrixMap<T>& X_aug, const ConstMatrixMap<T>& beta_mean,
                       const std::int64_t* non_ref_given, Index non_ref_count,
                       std::int64_t ref_class, std::int64_t n_classes) {
    const std::vector<std::int64_t> non_ref(non_ref_given, non_ref_given + non_ref_count);
    require(n_classes >= 0, [&] { return "n_classes must be >= 0, got " + text(n_classes); });
    require(beta_mean.cols() == X_aug.cols(), [&] {
        return "X_aug has shape " + shape_text(X_aug.rows(), X_aug.cols()) +
               " but beta_mean has shape " + shape_text(beta_mean.rows(), beta_mean.cols());
    });
    require(non_ref_count == beta_mean.rows(), [&] {
        return "beta_mean has shape " + shape_text(beta_mean.rows(), beta_mean.cols()) +
               " but non_ref_classes has shape " + shape_text(non_ref_count);
    });
    for (const std::int64_t c : non_ref) check_class_index(c, n_classes, "non_ref_classes entry");
    check_class_index(ref_class, n_classes, "ref_class");

    const Index n = X_aug.rows();
    checked_product(n, static_cast<Index>(n_classes));
    Matrix<T> logits = Matrix<T>::Zero(n, static_cast<Index>(n_classes));
    for (Index i = 0; i < non_ref_count; ++i) {
        interruption_point();
        logits.col(static_cast<Index>(non_ref[i])).noalias() = X_aug * beta_mean.row(i).transpose();
    }
    logits.col(static_cast<Index>(ref_class)).setZero();
    return logits;
}

ClassLayout::ClassLayout(const std::int64_t* non_ref_given, Index count_, std::int64_t ref_class_,
                         std::int64_t n_classes_, bool every_class, bool reference)
    : non_ref(non_ref_given, non_ref_given + count_),
      count(count_),
      ref_class(ref_class_),
      n_classes(n_classes_) {
    const auto entry = [&](Index i) {
        return "non_ref_classes[" + text(i) + "] = " + text(non_ref[static_cast<size_t>(i)]);
    };
    if (reference) {
        require(ref_class >= 0 && ref_class < n_classes, [&] {
            return "ref_class " + text(ref_class) + " is out of range for n_classes " +
                   text(n_classes);
        });
    } else {
        require(ref_class == -1, [&] {
            return "ref_class is " + text(ref_class) + " but there is no reference class (-1)";
        });
    }
    // n_classes >= 1 here when there is a reference, so n_classes - 1 cannot overflow.
    const std::int64_t rows = reference ? n_classes - 1 : n_classes;
    if (every_class)
        require(count == rows, [&] {
            return "non_ref_classes has " + text(count) + " entries but n_classes is " +
                   text(n_classes) + ": expected " + text(rows);
        });
    for (Index i = 0; i < count; ++i) {
        const std::int64_t c = non_ref[static_cast<size_t>(i)];
        require(c >= 0 && c < n_classes,
                [&] { return entry(i) + " is out of range for n_classes " + text(n_classes); });
        require(c != ref_class, [&] { return entry(i) + " is the reference class"; });
    }
    // A repeat: the first entry (in index order) equal to an earlier one.
    std::vector<std::pair<std::int64_t, Index>> sorted(static_cast<size_t>(count));
    for (Index i = 0; i < count; ++i)
        sorted[static_cast<size_t>(i)] = {non_ref[static_cast<size_t>(i)], i};
    std::sort(sorted.begin(), sorted.end());
    Index repeat = count, first = 0;
    size_t run = 0;  // where the run of sorted's current value starts
    for (size_t k = 1; k < sorted.size(); ++k) {
        if (sorted[k].first != sorted[k - 1].first) {
            run = k;
        } else if (k == run + 1 && sorted[k].second < repeat) {
            repeat = sorted[k].second;
            first = sorted[run].second;
        }
    }
    require(repeat == count, [&] {
        return entry(repeat) + " repeats non_ref_classes[" + text(first) + "]";
    });
}

namespace {

// Whether p[0 .. n) are all finite (x - x is 0 for a finite x, NaN for an
// infinity or NaN) and whether they are all zero: branch-free passes that
// the compiler vectorises.
template <class T>
bool all_finite(const T* p, Index n) {
    bool finite = true;
    for (Index j = 0; j < n; ++j) finite &= (p[j] - p[j] == T(0));
    return finite;
}
template <class T>
bool all_zero(const T* p, Index n) {
    bool zero = true;
    for (Index j = 0; j < n; ++j) zero &= (p[j] == T(0));
    return zero;
}

// Whether a d x d row-major slice is a lower Cholesky factor: finite below
// the diagonal, finite and positive on it, zero above it. The finite check
// runs over the whole slice in one vectorised pass (a zero is finite).
template <class T>
bool is_lower_factor(const T* slice, Index d) {
    bool sound = all_finite(slice, d * d);
    for (Index i = 0; i < d; ++i) {
        const T* row = slice + i * d;
        sound &= (row[i] > T(0)) & all_zero(row + i + 1, d - i - 1);
    }
    return sound;
}

// Factors checked per piece of parallel work: about 2^20 entries (a piece's
// pass takes a fraction of a millisecond), so that a small posterior is
// checked on the calling thread alone.
Index factors_per_piece(Index d) { return std::max<Index>(1, (Index(1) << 20) / std::max<Index>(1, d * d)); }

}  // namespace

template <class T>
void check_posterior_values(const ConstMatrixMap<T>& beta_mean, const T* chol) {
    const Index m = beta_mean.rows(), d = beta_mean.cols();
    const ConstMatrixMap<T> factors(chol, m * d, d);  // slice k is rows k*d .. k*d+d-1
    // One pass tells whether everything is sound; only when something is
    // not are the entries searched, check by check, for the first offender.
    if (!all_finite(beta_mean.data(), m * d)) {
        for (Index i = 0; i < m; ++i)
            for (Index j = 0; j < d; ++j)
                require(std::isfinite(beta_mean(i, j)), [&] {
                    return entry_text("beta_mean", i, j) + " = " +
                           number_text(beta_mean(i, j)) + " is not finite";
                });
    }
    const Index per_piece = factors_per_piece(d);
    std::atomic<bool> sound{true};
    parallel_for((m + per_piece - 1) / per_piece, [&](Index piece) {
        const Index end = std::min(m, (piece + 1) * per_piece);
        for (Index k = piece * per_piece; k < end; ++k)
            if (!is_lower_factor(chol + k * d * d, d)) sound.store(false, std::memory_order_relaxed);
    });
    if (sound.load()) return;
    const auto factor_entry = [&](Index k, Index i, Index j) {
        return entry_text("beta_cov_chol", k, i, j) + " = " + number_text(factors(k * d + i, j));
    };
    for (Index k = 0; k < m; ++k)
        for (Index i = 0; i < d; ++i)
            for (Index j = 0; j < d; ++j)
                require(std::isfinite(factors(k * d + i, j)),
                        [&] { return factor_entry(k, i, j) + " is not finite"; });
    for (Index k = 0; k < m; ++k)
        for (Index i = 0; i + 1 < d; ++i)
            for (Index j = i + 1; j < d; ++j)
                require(factors(k * d + i, j) == T(0), [&] {
                    return factor_entry(k, i, j) +
                           " lies above the diagonal, but a Cholesky factor is lower "
                           "triangular (scipy.linalg.cholesky returns the upper factor unless "
                           "called with lower=True)";
                });
    for (Index k = 0; k < m; ++k)
        for (Index i = 0; i < d; ++i)
            require(factors(k * d + i, i) > T(0), [&] {
                return factor_entry(k, i, i) +
                       " is not positive, but the diagonal of a Cholesky factor is positive";
            });
}

#define VELTOR_INSTANTIATE(T)                                                                     \
    template Matrix<T> build_logits<T>(const ConstMatrixMap<T>&, const ConstMatrixMap<T>&,        \
                                       const std::int64_t*, Index, std::int64_t, std::int64_t);  \
    template void check_posterior_values<T>(const ConstMatrixMap<T>&, const T*);
VELTOR_INSTANTIATE(float)
VELTOR_INSTANTIATE(double)
#undef VELTOR_INSTANTIATE

}  // namespace veltor
