#include "veltor/checksum.hpp"

#include <array>
#include <cstring>

#if defined(__SSE4_2__)
#include <nmmintrin.h>
#define VELTOR_CRC32C_INSTRUCTION 1
#elif defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#define VELTOR_CRC32C_INSTRUCTION 1
#endif

namespace veltor {
namespace {

// The polynomial, bit-reflected: bit 31 is the coefficient of x^0.
constexpr std::uint32_t polynomial = 0x82F63B78u;

inline std::uint64_t load_little_endian(const unsigned char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return word;
}

#if defined(VELTOR_CRC32C_INSTRUCTION)

inline std::uint32_t step_byte(std::uint32_t crc, unsigned char byte) {
#if defined(__SSE4_2__)
    return _mm_crc32_u8(crc, byte);
#else
    return __crc32cb(crc, byte);
#endif
}

inline std::uint32_t step_word(std::uint32_t crc, std::uint64_t word) {
#if defined(__SSE4_2__)
    return static_cast<std::uint32_t>(_mm_crc32_u64(crc, word));
#else
    return __crc32cd(crc, word);
#endif
}

// a * b modulo the polynomial, both bit-reflected.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
        if (a & bit) product ^= b;
        b = (b & 1u) ? (b >> 1) ^ polynomial : b >> 1;
    }
    return product;
}

// x^(8 n) modulo the polynomial: the register's factor over n zero bytes.
constexpr std::uint32_t x_power_8n(std::size_t n) {
    std::uint32_t result = 1u << 31, base = 1u << 23;  // 1 and x^8
    for (; n != 0; n >>= 1) {
        if (n & 1) result = multiply(result, base);
        base = multiply(base, base);
    }
    return result;
}

// The instruction takes 3 cycles and can start every cycle: three streams
// over consecutive stretches run at once (three times one stream's speed),
// and are joined as the register is linear: crc(A B) = crc(A) x^(8|B|) +
// crc_from_zero(B).
constexpr std::size_t stretch = 4096;
constexpr std::uint32_t over_stretch = x_power_8n(stretch);

std::uint32_t update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    for (; size >= 3 * stretch; size -= 3 * stretch, data += 3 * stretch) {
        std::uint32_t a = crc, b = 0, c = 0;
        for (std::size_t i = 0; i < stretch; i += 8) {
            a = step_word(a, load_little_endian(data + i));
            b = step_word(b, load_little_endian(data + stretch + i));
            c = step_word(c, load_little_endian(data + 2 * stretch + i));
        }
        crc = multiply(multiply(a, over_stretch) ^ b, over_stretch) ^ c;
    }
    for (; size >= 8; size -= 8, data += 8) crc = step_word(crc, load_little_endian(data));
    for (; size > 0; --size) crc = step_byte(crc, *data++);
    return crc;
}

#else

// Tables of the slicing-by-8 method: table[k][b] is the register's change for
// byte b followed by k zero bytes, so eight bytes are folded in by eight
// look-ups.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> table{};
    constexpr Tables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (polynomial & (0u - (crc & 1u)));
            table[0][b] = crc;
        }
        for (std::size_t k = 1; k < 8; ++k)
            for (std::size_t b = 0; b < 256; ++b)
                table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFFu];
    }
};
constexpr Tables tables;

std::uint32_t update(std::uint32_t crc, const unsigned char* data, std::size_t size) {
    const auto& t = tables.table;
    for (; size >= 8; size -= 8, data += 8) {
        const std::uint64_t x = load_little_endian(data) ^ crc;
        crc = t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^
              t[4][(x >> 24) & 0xFF] ^ t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^
              t[1][(x >> 48) & 0xFF] ^ t[0][x >> 56];
    }
    for (; size > 0; --size) crc = (crc >> 8) ^ t[0][(crc ^ *data++) & 0xFFu];
    return crc;
}

#endif

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept {
    return ~update(~crc, data, size);
}

}  // namespace veltor
