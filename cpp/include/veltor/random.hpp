// Keyed, counter-based random numbers: Philox-4x32-10.
//
// Philox (Salmon, Moraes, Dror and Shaw, "Parallel random numbers: as easy as
// 1, 2, 3", SC'11) maps a 128-bit counter and a 64-bit key to 128 random bits
// by ten rounds of two 32x32->64-bit multiplications, with the key bumped by
// Weyl constants between rounds. Every number the core draws is a pure
// function of its key and its own counter, so draws can be made in any order
// on any thread and always come out bitwise the same.
//
#pragma once

#include <array>
#include <cstdint>

#include "veltor/types.hpp"

namespace veltor {

struct Key {
    std::uint32_t word[2];
};

using Block = std::array<std::uint32_t, 4>;

inline Block philox4x32_10(Block c, Key key) {
    constexpr std::uint32_t multiplier0 = 0xD2511F53u, multiplier1 = 0xCD9E8D57u;
    constexpr std::uint32_t weyl0 = 0x9E3779B9u, weyl1 = 0xBB67AE85u;
    std::uint32_t k0 = key.word[0], k1 = key.word[1];
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t p0 = static_cast<std::uint64_t>(multiplier0) * c[0];
        const std::uint64_t p1 = static_cast<std::uint64_t>(multiplier1) * c[2];
        const std::uint32_t hi0 = static_cast<std::uint32_t>(p0 >> 32);
        const std::uint32_t lo0 = static_cast<std::uint32_t>(p0);
        const std::uint32_t hi1 = static_cast<std::uint32_t>(p1 >> 32);
        const std::uint32_t lo1 = static_cast<std::uint32_t>(p1);
        c = {hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0};
        k0 += weyl0;
        k1 += weyl1;
    }
    return c;
}

// The key of an integer seed given as the little-endian 64-bit words of its
// shortest two's-complement form (one word for seeds in the int64 range).
// The first word is the key itself; each further word is absorbed by one
// Philox block keyed with the key so far. Distinct seeds give distinct word
// lists, so seeds differ in key unless two blocks collide.
Key key_from_seed(const std::uint64_t* words, Index count);

// Key `index` of a split of `key` into several: independent of each other and
// of every stream of `key` itself.
Key split_key(Key key, std::uint64_t index);

// out[j] = standard normal number first + j of the stream of `key`, for
// j = 0 .. count-1. Numbers 2b and 2b+1 are the Box-Muller pair made from
// block b (two 53-bit uniforms); they are computed in double and rounded to T,
// so the float32 stream is the float64 stream rounded.
template <class T>
void standard_normal(Key key, std::uint64_t first, Index count, T* out);

// out[j] = standard normal number positions[j] of the stream of `key`, for
// j = 0 .. count-1: standard_normal's numbers at scattered positions, one
// pair made per number (for stretches too short to make whole registers of).
template <class T>
void standard_normal_at(Key key, const std::uint64_t* positions, Index count, T* out);

// out[j] = uniform number first + j of the stream of `key`, in [0, 1), for
// j = 0 .. count-1 (number i comes from the first two words of block i).
void uniform(Key key, std::uint64_t first, Index count, double* out);

// Uniform numbers drawn one at a time, for samplers that use a varying count
// of them (NUTS's directions and choices of states): stream `index` of `key`
// is its own sequence, never shared with the other streams of the key above.
// Its block j gives two 53-bit uniforms (words 0-1, then 2-3); the same key
// and index always give the same sequence.
class ScalarStream {
public:
    ScalarStream(Key key, std::uint64_t index) : key_(key), index_(index) {}

    // In [0, 1).
    double uniform();

private:
    Key key_;
    std::uint64_t index_;
    std::uint32_t block_ = 0;  // blocks used
    int left_ = 0;             // uniforms of words_ not yet used
    Block words_{};
};

}  // namespace veltor
