// One register of the widest vector unit the build targets, through the
// compiler's vector extension (GCC and Clang): arithmetic operators work lane by
// lane and a scalar operand is broadcast to every lane.
#pragma once

#include <cstring>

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

}  // namespace veltor::lanes
