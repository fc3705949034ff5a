#include "veltor/checksum.hpp"

#include <array>

#if defined(__SSE4_2__)
#include <nmmintrin.h>
#elif defined(__ARM_FEATURE_CRC32)
#include <arm_acle.h>
#endif

namespace veltor {
namespace {

#if !defined(__SSE4_2__) && !defined(__ARM_FEATURE_CRC32)
constexpr std::uint32_t reflected_polynomial = 0x82F63B78u;

// Tables of the slicing-by-8 method: table[k][b] is the CRC of byte b
// followed by k zero bytes, so eight bytes are folded in by eight look-ups.
struct Tables {
    std::array<std::array<std::uint32_t, 256>, 8> table{};
    constexpr Tables() {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t crc = b;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (reflected_polynomial & (0u - (crc & 1u)));
            table[0][b] = crc;
        }
        for (std::size_t k = 1; k < 8; ++k)
            for (std::size_t b = 0; b < 256; ++b)
                table[k][b] = (table[k - 1][b] >> 8) ^ table[0][table[k - 1][b] & 0xFFu];
    }
};
constexpr Tables tables;
#endif

// One byte, by the CRC's definition where no instruction does it.
inline std::uint32_t step_byte(std::uint32_t crc, unsigned char byte) {
#if defined(__SSE4_2__)
    return _mm_crc32_u8(crc, byte);
#elif defined(__ARM_FEATURE_CRC32)
    return __crc32cb(crc, byte);
#else
    return (crc >> 8) ^ tables.table[0][(crc ^ byte) & 0xFFu];
#endif
}

// Eight bytes, read as a little-endian word (the CRC is reflected).
inline std::uint32_t step_word(std::uint32_t crc, std::uint64_t word) {
#if defined(__SSE4_2__)
    return static_cast<std::uint32_t>(_mm_crc32_u64(crc, word));
#elif defined(__ARM_FEATURE_CRC32)
    return __crc32cd(crc, word);
#else
    const std::uint64_t x = word ^ crc;
    const auto& t = tables.table;
    return t[7][x & 0xFF] ^ t[6][(x >> 8) & 0xFF] ^ t[5][(x >> 16) & 0xFF] ^
           t[4][(x >> 24) & 0xFF] ^ t[3][(x >> 32) & 0xFF] ^ t[2][(x >> 40) & 0xFF] ^
           t[1][(x >> 48) & 0xFF] ^ t[0][x >> 56];
#endif
}

inline std::uint64_t load_little_endian(const unsigned char* p) {
    std::uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | p[i];  // compiles to one load
    return word;
}

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept {
    crc = ~crc;
    while (size > 0 && reinterpret_cast<std::uintptr_t>(data) % 8 != 0) {
        crc = step_byte(crc, *data++);
        --size;
    }
    for (; size >= 8; size -= 8, data += 8) crc = step_word(crc, load_little_endian(data));
    for (; size > 0; --size) crc = step_byte(crc, *data++);
    return ~crc;
}

}  // namespace veltor
