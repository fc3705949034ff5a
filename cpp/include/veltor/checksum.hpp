// CRC-32C (Castagnoli polynomial 0x1EDC6F41, reflected, initial value and
// final XOR 0xFFFFFFFF), the checksum of iSCSI, ext4 and Btrfs: it detects
// every error of up to 3 bits and every burst of up to 32 bits in a buffer.
// The model files store one per entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace veltor {

// The CRC-32C of `size` bytes at `data`, continuing from `crc` (the CRC-32C
// of the bytes before them; 0 to start), so that the checksum of a buffer
// can be computed piece by piece.
std::uint32_t crc32c(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept;

}  // namespace veltor
