#include "veltor/random.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "lanes.hpp"
#include "veltor/errors.hpp"

namespace veltor {

namespace {

// Counters are laid out as (index low word, index high word, extra, stream
// tag): the tag separates the streams that one key feeds (normals, uniforms,
// key splits, seed words), so they never share a block.
enum class Stream : std::uint32_t {
    normal = 0x6e6f726d,   // "norm"
    uniform = 0x756e6966,  // "unif"
    split = 0x73706c74,    // "splt"
    seed = 0x73656564,     // "seed"
    scalar = 0x7363616c,   // "scal": ScalarStream, index in words 0-1, block in word 2
};

Block random_block(Key key, Stream stream, std::uint64_t index, std::uint32_t extra = 0) {
    const auto low = static_cast<std::uint32_t>(index);
    const auto high = static_cast<std::uint32_t>(index >> 32);
    return philox4x32_10({low, high, extra, static_cast<std::uint32_t>(stream)}, key);
}

}  // namespace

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

// One register of doubles, and of 64-bit words holding a 32-bit value each.
using Doubles = lanes::Vec<double>;
using Words = lanes::Vec<std::uint64_t>;
using Signed = lanes::Vec<std::int64_t>;
constexpr int W = lanes::width<double>;

// a * b lane by lane, for words below 2^32: the 64-bit product of their low
// halves (one instruction where the vector unit has it).
inline Words multiply_low(Words a, std::uint32_t b) {
#if defined(__AVX512F__)
    __m512i x;
    std::memcpy(&x, &a, sizeof x);
    x = _mm512_mul_epu32(x, _mm512_set1_epi64(b));
    std::memcpy(&a, &x, sizeof x);
    return a;
#elif defined(__AVX2__)
    __m256i x;
    std::memcpy(&x, &a, sizeof x);
    x = _mm256_mul_epu32(x, _mm256_set1_epi64x(b));
    std::memcpy(&a, &x, sizeof x);
    return a;
#else
    return a * std::uint64_t(b);
#endif
}

// random_block of the consecutive indices first, first + 1, ..., one per lane
// of G registers: the same Philox rounds as philox4x32_10, lane by lane, so
// that every word equals the scalar generator's. G registers at once keep
// several independent chains of multiplications in flight.
template <int G>
struct BlockLanes {
    Words word[4][G];
};

template <int G>
BlockLanes<G> random_blocks_at(Key key, Stream stream, const Words (&index)[G]) {
    constexpr std::uint64_t low = 0xFFFFFFFFu;
    Words c0[G], c1[G], c2[G], c3[G];
    for (int g = 0; g < G; ++g) {
        c0[g] = index[g] & low;
        c1[g] = index[g] >> 32;
        c2[g] = Words{};
        c3[g] = Words{} + static_cast<std::uint64_t>(stream);
    }
    std::uint32_t k0 = key.word[0], k1 = key.word[1];
    for (int round = 0; round < 10; ++round) {
        for (int g = 0; g < G; ++g) {
            const Words p0 = multiply_low(c0[g], 0xD2511F53u);
            const Words p1 = multiply_low(c2[g], 0xCD9E8D57u);
            c0[g] = (p1 >> 32) ^ c1[g] ^ k0;
            c2[g] = (p0 >> 32) ^ c3[g] ^ k1;
            c1[g] = p1 & low;
            c3[g] = p0 & low;
        }
        k0 += 0x9E3779B9u;
        k1 += 0xBB67AE85u;
    }
    BlockLanes<G> out;
    for (int g = 0; g < G; ++g) {
        out.word[0][g] = c0[g];
        out.word[1][g] = c1[g];
        out.word[2][g] = c2[g];
        out.word[3][g] = c3[g];
    }
    return out;
}

template <int G>
BlockLanes<G> random_blocks(Key key, Stream stream, std::uint64_t first) {
    Words index[G];
    for (int g = 0; g < G; ++g)
        for (int l = 0; l < W; ++l) index[g][l] = first + static_cast<std::uint64_t>(g * W + l);
    return random_blocks_at<G>(key, stream, index);
}

// Registers of blocks made together.
constexpr int G = 2;

// A double in [0, 1) from the top 53 bits of two words, per lane.
Doubles unit_lanes(Words high, Words low) {
    const Words bits = ((high >> 5) << 26) | (low >> 6);
    return __builtin_convertvector(__builtin_convertvector(bits, Signed), Doubles) * 0x1.0p-53;
}

Doubles sqrt_lanes(Doubles x) {
#if defined(__AVX512F__)
    __m512d v;
    std::memcpy(&v, &x, sizeof v);
    v = _mm512_sqrt_pd(v);
    std::memcpy(&x, &v, sizeof v);
#elif defined(__AVX__)
    __m256d v;
    std::memcpy(&v, &x, sizeof v);
    v = _mm256_sqrt_pd(v);
    std::memcpy(&x, &v, sizeof v);
#elif defined(__SSE2__)
    __m128d v;
    std::memcpy(&v, &x, sizeof v);
    v = _mm_sqrt_pd(v);
    std::memcpy(&x, &v, sizeof v);
#else
    for (int l = 0; l < W; ++l) x[l] = std::sqrt(x[l]);
#endif
    return x;
}

// log(x) for positive normal x, to about an ulp (fdlibm's e_log.c without its
// special cases): x = 2^k m with m in [sqrt(1/2), sqrt(2)), f = m - 1,
// s = f / (2 + f), log(m) = f - f^2/2 + s (f^2/2 + R(s^2)), ln 2 in two parts.
Doubles log_lanes(Doubles x) {
    constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                     Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                     Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                     Lg7 = 1.479819860511658591e-01;
    constexpr double ln2_hi = 6.93147180369123816490e-01, ln2_lo = 1.90821492927058770002e-10;
    constexpr std::uint64_t mantissa = (std::uint64_t(1) << 52) - 1;
    constexpr std::uint64_t one = std::uint64_t(1023) << 52;
    Words bits;
    std::memcpy(&bits, &x, sizeof bits);
    const Words m_bits = (bits & mantissa) | one;  // m in [1, 2)
    Doubles m;
    std::memcpy(&m, &m_bits, sizeof m);
    const Signed exponent = __builtin_convertvector(bits >> 52, Signed) - 1023;
    Doubles k = __builtin_convertvector(exponent, Doubles);
    const auto above = m > 1.4142135623730951;
    m = above ? m * 0.5 : m;
    k = above ? k + 1.0 : k;
    const Doubles f = m - 1.0;
    const Doubles s = f / (2.0 + f);
    const Doubles z = s * s;
    const Doubles w = z * z;
    const Doubles t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const Doubles t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    const Doubles hfsq = 0.5 * f * f;
    return k * ln2_hi - ((hfsq - (s * (hfsq + (t1 + t2)) + k * ln2_lo)) - f);
}

// sin and cos of 2 pi u for u in [0, 1), to about an ulp: u = q/4 + r with q
// the nearest quarter turn and |r| <= 1/8 (both exact), x = 2 pi r in
// [-pi/4, pi/4], sin x and cos x by musl's kernels, then the quarter turn.
void sincos_turns(Doubles u, Doubles& sin_out, Doubles& cos_out) {
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                     C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                     C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
    constexpr double two_pi = 6.283185307179586476925286766559;
    constexpr double round_magic = 6755399441055744.0;  // 1.5 * 2^52
    const Doubles q = (u * 4.0 + round_magic) - round_magic;
    const Doubles x = (u - q * 0.25) * two_pi;
    const Doubles z = x * x;
    const Doubles w = z * z;
    const Doubles rs = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
    const Doubles sin_x = x + z * x * (S1 + z * rs);
    const Doubles rc = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
    const Doubles hz = 0.5 * z;
    const Doubles one_minus = 1.0 - hz;
    const Doubles cos_x = one_minus + (((1.0 - one_minus) - hz) + z * rc);
    // quarter turn q: (sin, cos) of q pi/2 + x
    const Signed quarter = __builtin_convertvector(q, Signed);
    const auto odd = (quarter & 1) != 0;
    const Doubles s = odd ? cos_x : sin_x;
    const Doubles c = odd ? sin_x : cos_x;
    sin_out = (quarter & 2) != 0 ? -s : s;
    cos_out = ((quarter + 1) & 2) != 0 ? -c : c;
}

// The Box-Muller pairs of blocks first .. first + G W - 1 of the normal
// stream: lane l of register g of z0 and z1 holds numbers 2 p and 2 p + 1,
// p = first + g W + l. r = sqrt(-2 log u1) with u1 in (0, 1] from the block's
// first two words, angle 2 pi u2 with u2 in [0, 1) from its last two.
template <int Groups>
void normal_pairs(const BlockLanes<Groups>& b, Doubles (&z0)[Groups], Doubles (&z1)[Groups]) {
    for (int g = 0; g < Groups; ++g) {
        const Doubles u1 = 1.0 - unit_lanes(b.word[0][g], b.word[1][g]);
        const Doubles u2 = unit_lanes(b.word[2][g], b.word[3][g]);
        const Doubles r = sqrt_lanes(-2.0 * log_lanes(u1));
        Doubles sin_angle, cos_angle;
        sincos_turns(u2, sin_angle, cos_angle);
        z0[g] = r * cos_angle;
        z1[g] = r * sin_angle;
    }
}

// Numbers first .. end - 1 of the normal stream into out, their pairs made
// Groups registers at a time.
template <int Groups, class T>
void normal_range(Key key, std::uint64_t first, std::uint64_t end, T* out) {
    for (std::uint64_t pair = first / 2; 2 * pair < end; pair += Groups * W) {
        Doubles z0[Groups], z1[Groups];
        normal_pairs<Groups>(random_blocks<Groups>(key, Stream::normal, pair), z0, z1);
        for (int g = 0; g < Groups; ++g)
            for (int l = 0; l < W; ++l) {
                const std::uint64_t j = 2 * (pair + static_cast<std::uint64_t>(g * W + l));
                if (j >= first && j < end) out[j - first] = static_cast<T>(z0[g][l]);
                if (j + 1 >= first && j + 1 < end) out[j + 1 - first] = static_cast<T>(z1[g][l]);
            }
    }
}

}  // namespace

template <class T>
void standard_normal(Key key, std::uint64_t first, Index count, T* out) {
    require(count >= 0, "negative count of normal numbers");
    if (count == 0) return;
    const std::uint64_t end = first + static_cast<std::uint64_t>(count);
    // Each number's value depends on its pair only, not on the lane or the
    // register it was made in: a stretch within one register's pairs (a
    // scattered coordinate's draw, say) makes that register alone.
    if (end - 2 * (first / 2) <= static_cast<std::uint64_t>(2 * W))
        normal_range<1>(key, first, end, out);
    else
        normal_range<G>(key, first, end, out);
}

void uniform(Key key, std::uint64_t first, Index count, double* out) {
    require(count >= 0, "negative count of uniform numbers");
    for (Index j0 = 0; j0 < count; j0 += G * W) {
        const BlockLanes<G> b =
            random_blocks<G>(key, Stream::uniform, first + static_cast<std::uint64_t>(j0));
        for (int g = 0; g < G; ++g) {
            const Doubles u = unit_lanes(b.word[0][g], b.word[1][g]);
            const Index start = j0 + g * W;
            for (Index l = 0; l < W && start + l < count; ++l) out[start + l] = u[l];
        }
    }
}

double ScalarStream::uniform() {
    if (left_ == 0) {
        words_ = random_block(key_, Stream::scalar, index_, block_++);
        left_ = 2;
    }
    const int w = 2 * (2 - left_--);
    const std::uint64_t bits = (std::uint64_t(words_[w] >> 5) << 26) | (words_[w + 1] >> 6);
    return static_cast<double>(bits) * 0x1.0p-53;
}

template <class T>
void standard_normal_at(Key key, const std::uint64_t* positions, Index count, T* out) {
    require(count >= 0, "negative count of normal numbers");
    // lane l makes the pair of positions[j0 + l]: the same rounds and
    // arithmetic as every lane of standard_normal's, so the same number
    for (Index j0 = 0; j0 < count; j0 += W) {
        const Index lanes = std::min<Index>(W, count - j0);
        Words pair[1] = {Words{}};
        for (Index l = 0; l < lanes; ++l) pair[0][l] = positions[j0 + l] / 2;
        Doubles z0[1], z1[1];
        normal_pairs<1>(random_blocks_at<1>(key, Stream::normal, pair), z0, z1);
        for (Index l = 0; l < lanes; ++l)
            out[j0 + l] = static_cast<T>(positions[j0 + l] % 2 ? z1[0][l] : z0[0][l]);
    }
}

template void standard_normal<float>(Key, std::uint64_t, Index, float*);
template void standard_normal<double>(Key, std::uint64_t, Index, double*);
template void standard_normal_at<float>(Key, const std::uint64_t*, Index, float*);
template void standard_normal_at<double>(Key, const std::uint64_t*, Index, double*);

}  // namespace veltor
