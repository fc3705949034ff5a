#include "veltor/random.hpp"

#include <cmath>

#include "veltor/errors.hpp"

namespace veltor {

Key key_from_seed(const std::uint64_t* words, Index count) {
    require(count >= 1, "a seed needs at least one word");
    Key key{{static_cast<std::uint32_t>(words[0]), static_cast<std::uint32_t>(words[0] >> 32)}};
    for (Index i = 1; i < count; ++i) {
        const Block b = random_block(key, Stream::seed, words[i], static_cast<std::uint32_t>(i));
        key = Key{{b[0], b[1]}};
    }
    return key;
}

Key split_key(Key key, std::uint64_t index) {
    const Block b = random_block(key, Stream::split, index);
    return Key{{b[0], b[1]}};
}

namespace {

// The Box-Muller pair of block `pair`: r = sqrt(-2 log u1) with u1 in (0, 1],
// angle 2 pi u2 with u2 in [0, 1).
inline void normal_pair(Key key, std::uint64_t pair, double& z0, double& z1) {
    constexpr double two_pi = 6.283185307179586476925286766559;
    const Block b = random_block(key, Stream::normal, pair);
    const double u1 = 1.0 - unit_interval(b[0], b[1]);
    const double angle = two_pi * unit_interval(b[2], b[3]);
    const double r = std::sqrt(-2.0 * std::log(u1));
    z0 = r * std::cos(angle);
    z1 = r * std::sin(angle);
}

}  // namespace

template <class T>
void standard_normal(Key key, std::uint64_t first, Index count, T* out) {
    require(count >= 0, "negative count of normal numbers");
    double z0, z1;
    Index j = 0;
    if (count > 0 && first % 2 == 1) {  // leading odd number: second of its pair
        normal_pair(key, first / 2, z0, z1);
        out[j++] = static_cast<T>(z1);
    }
    for (; j + 1 < count; j += 2) {
        normal_pair(key, (first + static_cast<std::uint64_t>(j)) / 2, z0, z1);
        out[j] = static_cast<T>(z0);
        out[j + 1] = static_cast<T>(z1);
    }
    if (j < count) {  // trailing number: first of its pair
        normal_pair(key, (first + static_cast<std::uint64_t>(j)) / 2, z0, z1);
        out[j] = static_cast<T>(z0);
    }
}

void uniform(Key key, std::uint64_t first, Index count, double* out) {
    require(count >= 0, "negative count of uniform numbers");
    for (Index j = 0; j < count; ++j) {
        const Block b = random_block(key, Stream::uniform, first + static_cast<std::uint64_t>(j));
        out[j] = unit_interval(b[0], b[1]);
    }
}

template void standard_normal<float>(Key, std::uint64_t, Index, float*);
template void standard_normal<double>(Key, std::uint64_t, Index, double*);

}  // namespace veltor
