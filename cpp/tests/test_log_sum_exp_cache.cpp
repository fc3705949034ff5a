// The offsets of the class steps kept by LogSumExpCache against a direct
// computation in long double, through moves of the classes: ordinary rows,
// rows whose class probability nears one (the formula as written, with the
// eps floor), and moves of a class by far more than the drift allowance
// (its exponentials would overflow or vanish without a fresh shift); and, in
// a cache made with exact_near_one, the other classes' own log-sum-exp.
#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "log_sum_exp_cache.hpp"
#include "row_blocks.hpp"

using namespace veltor;

namespace {

template <class T>
struct Problem {
    Matrix<T> X;          // (n, d)
    Matrix<T> beta_mean;  // (m, d + 1)
};

template <class T>
Problem<T> problem(Index n, Index d, Index m, double scale, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Problem<T> p{Matrix<T>(n, d), Matrix<T>(m, d + 1)};
    for (Index r = 0; r < n; ++r)
        for (Index j = 0; j < d; ++j) p.X(r, j) = static_cast<T>(normal(generator));
    for (Index k = 0; k < m; ++k)
        for (Index j = 0; j <= d; ++j) p.beta_mean(k, j) = static_cast<T>(scale * normal(generator));
    return p;
}

// The logit of class row k on row r, as the cache's pass computes it up to rounding.
template <class T>
long double logit(const Problem<T>& p, Index k, Index r) {
    const Index d = p.X.cols();
    long double sum = p.beta_mean(k, d);
    for (Index j = 0; j < d; ++j) sum += (long double)p.X(r, j) * p.beta_mean(k, j);
    return sum;
}

// log Z and the share of the other classes, 1 - p_i, of class row i on row
// r, directly in long double.
struct Direct {
    long double logZ;
    long double rest;  // sum_{k != i} exp(logit_k) / Z
};

template <class T>
Direct direct(const Problem<T>& p, Index i, Index r) {
    const Index m = p.beta_mean.rows();
    long double top = 0;
    for (Index k = 0; k < m; ++k) top = std::max(top, logit(p, k, r));
    long double sum = std::exp(-top), others = std::exp(-top);
    for (Index k = 0; k < m; ++k) {
        const long double term = std::exp(logit(p, k, r) - top);
        sum += term;
        if (k != i) others += term;
    }
    return {top + std::log(sum), others / sum};
}

// Refreshes the stale logits of class row k as a statistics pass would.
template <class T>
void refresh(LogSumExpCache<T>& cache, const Problem<T>& p, Index k) {
    T* logits = cache.stale_logits();
    for (Index r = 0; r < p.X.rows(); ++r) logits[r] = static_cast<T>(logit(p, k, r));
}

// The offsets of class row i on every row against logZ + log(max(1 - p_i, eps)):
// - where 1 - p_i is not small, to a few ulps of the result's size;
// - near p_i = 1, within what the cancellation in 1 - p_i allows, about
//   eps (1 + |log Z|) / (1 - p_i);
// - where 1 - p_i < eps / 8, p_i rounds to 1 in T and the eps floor gives
//   logZ + log(eps) (the other classes' own log-sum-exp lies far below);
// between the last two only that the offset is finite and below log Z.
template <class T>
void check_offsets(LogSumExpCache<T>& cache, const Problem<T>& p, Index i,
                   const RowBlocks<T>& X_aug, int& floored, int& near_one) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const long double eps = machine_eps<T>();
    std::vector<T> offset(B), psi_mean(B);
    for (Index r0 = 0; r0 < X_aug.rows(); r0 += B) {
        const Index rows = std::min(B, X_aug.rows() - r0);
        cache.offsets(i, r0, rows, offset.data(), psi_mean.data());
        for (Index j = 0; j < rows; ++j) {
            const Direct e = direct(p, i, r0 + j);
            const long double eta_i = logit(p, i, r0 + j);
            const long double ulps = 8 * eps * (1 + std::abs(e.logZ) + std::abs(eta_i));
            const long double cancellation = 8 * eps * (1 + std::abs(e.logZ)) / e.rest;
            CAPTURE(r0 + j);
            CAPTURE(e.rest);
            REQUIRE(std::isfinite(offset[j]));
            CHECK(std::abs(psi_mean[j] - (eta_i - offset[j])) <= ulps);
            if (e.rest < eps / 8) {
                ++floored;
                CHECK(std::abs(offset[j] - (e.logZ + std::log(eps))) <= ulps);
            } else if (cancellation < 0.1) {
                near_one += e.rest < 1.0L / 1024;
                CHECK(std::abs(offset[j] - (e.logZ + std::log(e.rest))) <= ulps + cancellation);
            } else {
                CHECK(offset[j] <= e.logZ + ulps);
            }
        }
    }
}

}  // namespace

TEST_CASE_TEMPLATE("offsets agree with a direct log-sum-exp through moves of the classes", T,
                   float, double) {
    struct Case {
        const char* name;
        double scale;     // size of the weights: of the logits
        double moved_by;  // how far a moved class's bias shifts its logits
    };
    // exp overflows T beyond this; a term this far below the shift vanishes
    const double range = std::log(std::numeric_limits<T>::max());
    const Case cases[] = {
        {"ordinary rows", 1.0, 0.5},
        {"rows near p_i = 1 and at the eps floor", 25.0, 1.0},
        {"classes rising beyond the range of exp", 1.0, 1.5 * range},
        {"dominant classes falling beyond the range of exp", 30.0, -3 * range},
    };
    for (const Case& c : cases) {
        CAPTURE(std::string(c.name));
        // 300 rows: several blocks, a short last one
        Problem<T> p = problem<T>(300, 3, 4, c.scale, 7);
        const RowBlocks<T> X_aug(ConstMatrixMap<T>(p.X.data(), p.X.rows(), p.X.cols()), true);
        LogSumExpCache<T> cache(X_aug, p.beta_mean);
        int floored = 0, near_one = 0;
        for (Index i = 0; i < 4; ++i) check_offsets(cache, p, i, X_aug, floored, near_one);
        // a sweep of moves: a class's bias shifts, the next pass brings its
        // logits in, and the next class's offsets are checked
        for (Index k = 0; k < 4; ++k) {
            p.beta_mean(k, 3) += static_cast<T>(c.moved_by);
            cache.moved(k);
            refresh(cache, p, k);
            check_offsets(cache, p, (k + 1) % 4, X_aug, floored, near_one);
        }
        if (c.scale > 10) {  // the large weights reach both rules for p_i near 1
            CHECK(floored > 0);
            CHECK(near_one > 0);
        }
    }
}

// With exact_near_one, the offsets are the other classes' own log-sum-exp,
// log(sum_{k != i} exp(logit_k) + 1), to a few ulps of the logits' size on
// every row, those whose p_i rounds to 1 in T included (where the formula as
// written gives logZ + log(eps)).
TEST_CASE_TEMPLATE("exact offsets hold however near p_i is to 1", T, float, double) {
    constexpr Index B = RowBlocks<T>::block_rows;
    const long double eps = machine_eps<T>();
    for (const double scale : {1.0, 25.0, 60.0}) {
        CAPTURE(scale);
        Problem<T> p = problem<T>(300, 3, 4, scale, 11);
        const RowBlocks<T> X_aug(ConstMatrixMap<T>(p.X.data(), p.X.rows(), p.X.cols()), true);
        LogSumExpCache<T> cache(X_aug, p.beta_mean, true);
        int floored = 0;
        std::vector<T> offset(B), psi_mean(B);
        for (Index step = 0; step < 8; ++step) {
            const Index i = step % 4;
            if (step >= 4) {  // class row i - 1 moves first, as in a sweep
                const Index k = (i + 3) % 4;
                p.beta_mean(k, 3) += static_cast<T>(2);
                cache.moved(k);
                refresh(cache, p, k);
            }
            for (Index r0 = 0; r0 < X_aug.rows(); r0 += B) {
                const Index rows = std::min(B, X_aug.rows() - r0);
                cache.offsets(i, r0, rows, offset.data(), psi_mean.data());
                for (Index j = 0; j < rows; ++j) {
                    const Direct e = direct(p, i, r0 + j);
                    const long double expected = e.logZ + std::log(e.rest);
                    floored += e.rest < eps / 8;
                    CAPTURE(r0 + j);
                    CAPTURE(e.rest);
                    CHECK(std::abs(offset[j] - expected) <=
                          16 * eps * (1 + std::abs(expected) + std::abs(e.logZ)));
                }
            }
        }
        if (scale > 10) CHECK(floored > 0);  // rows where the formula as written floors
    }
}
