// lanes::exp, the vectorised exponential of the log-sum-exp and the softmax,
// against std::exp at the edges of the range: underflow to subnormals and
// zero, overflow to infinity, NaN and infinities.
#include <doctest/doctest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "lanes.hpp"

using namespace veltor;

namespace {

// exp of each value, one register at a time (the last one padded).
template <class T>
std::vector<T> vector_exp(const std::vector<T>& x) {
    constexpr int W = lanes::width<T>;
    std::vector<T> padded(x);
    padded.resize((x.size() + W - 1) / W * W, T(0));
    for (size_t i = 0; i < padded.size(); i += W)
        lanes::store(padded.data() + i, lanes::exp<T>(lanes::load(padded.data() + i)));
    padded.resize(x.size());
    return padded;
}

// Distance in units in the last place (of the nearer representable neighbour spacing).
template <class T>
double ulps(T got, T want) {
    if (got == want) return 0;
    const T spacing = std::nextafter(want, std::numeric_limits<T>::infinity()) - want;
    return std::abs(static_cast<double>(got) - static_cast<double>(want)) / spacing;
}

template <class T>
struct Edges;

template <>
struct Edges<double> {
    // normal results down to the smallest normal (-708.39), subnormal ones
    // below, the last subnormal at -744.44, zero from -745.14; overflow from 709.79
    static std::vector<double> values() {
        return {0.0,     -0.0,    1.0,     -1.0,    1e-300,  -1e-300, 0.5 * std::log(2.0),
                -708.0,  -708.39, -708.5,  -720.0,  -740.0,  -744.0,  -744.44, -745.0,
                -745.2,  -746.0,  -1000.0, 700.0,   709.0,   709.78,  709.79,  710.0,
                1000.0,  88.7,    -87.3,   -103.0,  1e-10};
    }
};

template <>
struct Edges<float> {
    // normal results down to -87.34, subnormal ones below, zero from -103.97;
    // overflow from 88.73
    static std::vector<float> values() {
        return {0.0f,   -0.0f,   1.0f,    -1.0f,   1e-30f, -1e-30f, 0.5f * std::log(2.0f),
                -87.0f, -87.34f, -87.5f,  -90.0f,  -95.0f, -100.0f, -103.0f, -103.9f,
                -104.0f, -105.0f, -200.0f, 80.0f,  88.0f,  88.72f,  88.73f,  89.0f,
                200.0f, 1e-10f};
    }
};

}  // namespace

TEST_CASE_TEMPLATE("exp at the edges of the range agrees with std::exp", T, float, double) {
    const std::vector<T> x = Edges<T>::values();
    const std::vector<T> got = vector_exp(x);
    for (size_t i = 0; i < x.size(); ++i) {
        const T want = std::exp(x[i]);
        CAPTURE(x[i]);
        CAPTURE(got[i]);
        CAPTURE(want);
        if (std::isinf(want)) {
            CHECK(got[i] == want);
        } else if (want < std::numeric_limits<T>::min()) {
            // subnormal or zero: within one step of the subnormal spacing
            CHECK(std::abs(got[i] - want) <= std::numeric_limits<T>::denorm_min());
        } else {
            CHECK(ulps(got[i], want) <= 1.0);
        }
    }
}

TEST_CASE_TEMPLATE("exp of NaN is NaN and of the infinities is infinity and zero", T, float, double) {
    const T inf = std::numeric_limits<T>::infinity();
    const std::vector<T> got = vector_exp<T>({std::numeric_limits<T>::quiet_NaN(), inf, -inf});
    CHECK(std::isnan(got[0]));
    CHECK(got[1] == inf);
    CHECK(got[2] == T(0));
}

TEST_CASE_TEMPLATE("exp stays within an ulp over its whole range", T, float, double) {
    // a dense sweep from the underflow to the overflow threshold
    const T lo = std::log(std::numeric_limits<T>::min()), hi = std::log(std::numeric_limits<T>::max());
    std::vector<T> x;
    for (int i = 0; i <= 20000; ++i) x.push_back(lo + (hi - lo) * T(i) / T(20000));
    const std::vector<T> got = vector_exp(x);
    double worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps(got[i], std::exp(x[i])));
    CHECK(worst <= 1.0);
}

TEST_CASE_TEMPLATE("exp_each gives exp's bits register by register", T, float, double) {
    // four registers at once, over the whole range and its edges
    constexpr int W = lanes::width<T>, N = 4;
    const T lo = std::log(std::numeric_limits<T>::min()), hi = std::log(std::numeric_limits<T>::max());
    std::vector<T> x = {std::numeric_limits<T>::quiet_NaN(), std::numeric_limits<T>::infinity(),
                        -std::numeric_limits<T>::infinity(), T(0), T(-800), T(800)};
    for (int i = 0; i <= 4000; ++i) x.push_back(lo + (hi - lo) * T(i) / T(4000));
    x.resize((x.size() + N * W - 1) / (N * W) * (N * W), T(1));
    const std::vector<T> want = vector_exp(x);
    for (size_t i = 0; i < x.size(); i += N * W) {
        lanes::Vec<T> group[N];
        for (int q = 0; q < N; ++q) group[q] = lanes::load(x.data() + i + q * W);
        lanes::exp_each<T>(group);
        for (int q = 0; q < N; ++q)
            for (int l = 0; l < W; ++l) {
                const T got = group[q][l], expected = want[i + q * W + l];
                CHECK((std::memcmp(&got, &expected, sizeof got) == 0 ||
                       (std::isnan(got) && std::isnan(expected))));
            }
    }
}

TEST_CASE("log stays within two ulps of std::log over the sums of exponentials") {
    // the softmax's row sums lie in [1, K]; also far outside, and around the
    // cut at sqrt(2) and the powers of two
    std::vector<double> x = {1.0, 1.0 + 1e-15, std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 2.0),
                             2.0, std::nextafter(2.0, 0.0), 3.0, 10.0, 1e-300, 1e300, 0.1, 0.75};
    for (int i = 0; i < 100000; ++i) x.push_back(1.0 + 99.0 * i / 100000.0);
    constexpr int W = lanes::width<double>;
    x.resize((x.size() + W - 1) / W * W, 1.0);
    double worst = 0;
    for (size_t i = 0; i < x.size(); i += W) {
        double out[W];
        lanes::store(out, lanes::log(lanes::load(x.data() + i)));
        for (int l = 0; l < W; ++l) worst = std::max(worst, ulps(out[l], std::log(x[i + l])));
    }
    CHECK(worst <= 2.0);
    double nan_in[W], nan_out[W];
    for (int l = 0; l < W; ++l) nan_in[l] = std::nan("");
    lanes::store(nan_out, lanes::log(lanes::load(nan_in)));
    CHECK(std::isnan(nan_out[0]));
}
