// One register of the widest vector unit the build targets, through the
// compiler's vector extension (GCC and Clang): arithmetic operators work lane by
// lane and a scalar operand is broadcast to every lane.
#pragma once

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace veltor::lanes {

#if defined(__AVX512F__)
inline constexpr int vector_bytes = 64;
#elif defined(__AVX__)
inline constexpr int vector_bytes = 32;
#else
inline constexpr int vector_bytes = 16;
#endif

template <class T>
struct Register {
    typedef T type __attribute__((vector_size(vector_bytes)));
};

template <class T>
using Vec = typename Register<T>::type;

template <class T>
inline constexpr int width = vector_bytes / int(sizeof(T));

// Loads and stores at any alignment (one unaligned vector move each).
template <class T>
inline Vec<T> load(const T* from) {
    Vec<T> v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

template <class T>
inline void store(T* to, const Vec<T>& v) {
    std::memcpy(to, &v, sizeof v);
}

// Sum of the lanes, always in lane order (the same rounding on every run).
template <class T>
inline T lane_sum(Vec<T> v) {
    T total = v[0];
    for (int l = 1; l < width<T>; ++l) total += v[l];
    return total;
}

// max(a, b) lane by lane where a NaN in b is skipped (a is never NaN).
template <class T>
inline Vec<T> max_skipping_nan(Vec<T> a, Vec<T> b) {
    return b > a ? b : a;
}

// Whether any lane of a comparison result (each lane all ones or all zeros)
// is set, with one vector test rather than a branch per lane.
template <class Mask>
inline bool any(Mask mask) {
    static_assert(sizeof(Mask) == vector_bytes);
#if defined(__AVX512F__)
    __m512i bits;
    std::memcpy(&bits, &mask, sizeof bits);
    return _mm512_test_epi64_mask(bits, bits) != 0;
#elif defined(__AVX__)
    __m256i bits;
    std::memcpy(&bits, &mask, sizeof bits);
    return !_mm256_testz_si256(bits, bits);
#elif defined(__SSE2__)
    __m128i bits;
    std::memcpy(&bits, &mask, sizeof bits);
    return _mm_movemask_epi8(bits) != 0;
#else
    for (unsigned l = 0; l < sizeof(Mask) / sizeof(mask[0]); ++l)
        if (mask[l]) return true;
    return false;
#endif
}

namespace detail {
template <class T>
struct ExpConstants;

template <>
struct ExpConstants<double> {
    using Int = long long;
    static constexpr int mantissa_bits = 52;
    static constexpr Int bias = 1023;
    // Below lo exp rounds to 0, above hi it overflows to infinity.
    static constexpr double lo = -746.0, hi = 710.0;
    static constexpr double round_magic = 6755399441055744.0;  // 1.5 * 2^52
    static constexpr double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33;
    // 1/k! for k = 13 .. 0: the Taylor polynomial of exp on |r| <= ln2/2 is
    // within 5e-18 of exp(r).
    static constexpr double taylor[] = {
        1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0, 1.0 / 3628800.0,
        1.0 / 362880.0,     1.0 / 40320.0,     1.0 / 5040.0,     1.0 / 720.0,
        1.0 / 120.0,        1.0 / 24.0,        1.0 / 6.0,        0.5,
        1.0,                1.0};
};

template <>
struct ExpConstants<float> {
    using Int = int;
    static constexpr int mantissa_bits = 23;
    static constexpr Int bias = 127;
    static constexpr float lo = -105.0f, hi = 89.0f;
    static constexpr float round_magic = 12582912.0f;  // 1.5 * 2^23
    static constexpr float ln2_hi = 0x1.62e4p-1f, ln2_lo = 0x1.7f7d1cp-20f;
    // 1/k! for k = 7 .. 0: within 6e-9 of exp(r) on |r| <= ln2/2.
    static constexpr float taylor[] = {1.0f / 5040.0f, 1.0f / 720.0f, 1.0f / 120.0f,
                                       1.0f / 24.0f,   1.0f / 6.0f,   0.5f,
                                       1.0f,           1.0f};
};
}  // namespace detail

// exp(x) lane by lane, to about an ulp: x = n ln2 + r with |r| <= ln2/2 (ln2 in
// two parts, so r is exact to well below an ulp), exp(r) by its Taylor
// polynomial, times 2^n in two halves (so that subnormal results and n = 1024
// come out right). exp(0) = 1 exactly; NaN stays NaN; +-inf give inf and 0.
//
// Adding round_magic (1.5 * 2^mantissa_bits) rounds to an integer n held in
// the low mantissa bits: subtracting the constant's bits from the sum's gives
// n as an integer, with integer additions and shifts that every vector level
// has, instead of a float-to-integer conversion (a 64-bit one needs
// AVX-512DQ). The halves are a = n/2 rounded to nearest, b = n - a; both
// products are exact but the last, which rounds once.
//
// exp_each takes N registers at once, each step over all of them, so that the
// N polynomials' chains of dependent multiply-adds are interleaved in the
// instruction stream (one register's exp is latency-bound); every lane's
// operations, and so its result, are exp's.
template <class T, int N>
inline void exp_each(Vec<T> (&x)[N]) {
    using C = detail::ExpConstants<T>;
    using Int = typename C::Int;
    typedef Int IntVec __attribute__((vector_size(vector_bytes)));
    const auto bits = [](Vec<T> v) {
        IntVec i;
        std::memcpy(&i, &v, sizeof i);
        return i;
    };
    const auto power_of_two = [](IntVec k) {  // 2^k for integers k of the exponent's range
        const IntVec exponent = (k + C::bias) << C::mantissa_bits;
        Vec<T> v;
        std::memcpy(&v, &exponent, sizeof v);
        return v;
    };
    const T log2e = T(1.44269504088896340736);
    Vec<T> n_magic[N], r[N], p[N];
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
        x[q] = x[q] < C::lo ? Vec<T>{} + C::lo : x[q];  // a NaN fails both tests and stays
        x[q] = x[q] > C::hi ? Vec<T>{} + C::hi : x[q];
        n_magic[q] = x[q] * log2e + C::round_magic;    // n + round_magic
        const Vec<T> n = n_magic[q] - C::round_magic;  // nearest integer to x log2(e)
        r[q] = (x[q] - n * C::ln2_hi) - n * C::ln2_lo;
        p[q] = Vec<T>{} + C::taylor[0];
    }
    for (unsigned i = 1; i < sizeof(C::taylor) / sizeof(T); ++i)
#pragma GCC unroll 8
        for (int q = 0; q < N; ++q) p[q] = p[q] * r[q] + C::taylor[i];
#pragma GCC unroll 8
    for (int q = 0; q < N; ++q) {
        const Vec<T> n = n_magic[q] - C::round_magic;
        const Vec<T> a_magic = n * T(0.5) + C::round_magic;  // a + round_magic
        const IntVec a = bits(a_magic) - bits(Vec<T>{} + C::round_magic);
        const IntVec b = bits(n_magic[q]) - bits(a_magic);
        x[q] = p[q] * power_of_two(a) * power_of_two(b);
    }
}

template <class T>
inline Vec<T> exp(Vec<T> x) {
    Vec<T> one[1] = {x};
    exp_each<T>(one);
    return one[0];
}

// log(x) lane by lane for double x > 0 (normal), to about two ulps: x = 2^e f
// with f in [sqrt(1/2), sqrt(2)), log f = 2 atanh(z) = 2 (z + z^3/3 + ...)
// with z = (f - 1) / (f + 1), |z| <= 0.172, whose series is summed to its
// 12th term (within 1e-18 of log f), and e ln2 in two parts. NaN stays NaN;
// zero, negative, infinite and subnormal x give wrong finite values (the
// callers' x are sums of exponentials, at least 1). The exponent goes from
// integer to double by adding round_magic's bits and subtracting the
// constant, as in exp.
inline Vec<double> log(Vec<double> x) {
    using Int = long long;
    typedef Int IntVec __attribute__((vector_size(vector_bytes)));
    constexpr Int mantissa = (Int(1) << 52) - 1;
    constexpr Int one = Int(1023) << 52;
    constexpr double round_magic = 6755399441055744.0;  // 1.5 * 2^52
    constexpr double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33;
    IntVec bits;
    std::memcpy(&bits, &x, sizeof bits);
    IntVec e = (bits >> 52) - 1023;
    const IntVec f_bits = (bits & mantissa) | one;  // f in [1, 2)
    Vec<double> f;
    std::memcpy(&f, &f_bits, sizeof f);
    const auto high = f > 1.4142135623730951;  // lanes all ones (-1) where f > sqrt(2)
    f = high ? f * 0.5 : f;
    IntVec carry;
    std::memcpy(&carry, &high, sizeof carry);
    e = e - carry;
    const Vec<double> z = (f - 1.0) / (f + 1.0);
    const Vec<double> w = z * z;
    Vec<double> series = Vec<double>{} + 1.0 / 23.0;
    for (int k = 21; k >= 1; k -= 2) series = series * w + 1.0 / k;
    Int magic_bits;
    std::memcpy(&magic_bits, &round_magic, sizeof magic_bits);
    const IntVec e_magic = e + magic_bits;
    Vec<double> e_real;
    std::memcpy(&e_real, &e_magic, sizeof e_real);
    e_real -= round_magic;
    const Vec<double> result = e_real * ln2_hi + (e_real * ln2_lo + 2.0 * z * series);
    return x != x ? x : result;
}

// exp of `count` values in place (count a multiple of width<T>).
template <class T>
inline void exp_in_place(T* values, long count) {
    for (long i = 0; i < count; i += width<T>) store(values + i, exp<T>(load(values + i)));
}

// The width<double> values of T at `from` as doubles, and back (rounded once).
template <class T>
inline Vec<double> load_wide(const T* from) {
    if constexpr (sizeof(T) == sizeof(double)) {
        return load(from);
    } else {
#if defined(__AVX512F__)
        // one conversion of the whole register: GCC splits the generic one
        // into two halves and an insert under -mtune=skylake-avx512
        const __m512d wide = _mm512_cvtps_pd(_mm256_loadu_ps(from));
        Vec<double> out;
        std::memcpy(&out, &wide, sizeof out);
        return out;
#else
        typedef T Narrow __attribute__((vector_size(width<double> * sizeof(T))));
        Narrow v;
        std::memcpy(&v, from, sizeof v);
        return __builtin_convertvector(v, Vec<double>);
#endif
    }
}

template <class T>
inline void store_narrow(T* to, Vec<double> v) {
    if constexpr (sizeof(T) == sizeof(double)) {
        store(to, v);
    } else {
        typedef T Narrow __attribute__((vector_size(width<double> * sizeof(T))));
        const Narrow narrow = __builtin_convertvector(v, Narrow);
        std::memcpy(to, &narrow, sizeof narrow);
    }
}

}  // namespace veltor::lanes
