// Philox-4x32-10 against its published known-answer vectors, and the
// vectorised normal stream against the scalar generator it stands for.
#include <doctest/doctest.h>

#include <cmath>
#include <vector>

#include "veltor/random.hpp"

using namespace veltor;

TEST_CASE("Philox-4x32-10 gives the published known answers") {
    struct Vector {
        Block counter;
        Key key;
        Block expected;
    };
    const Vector vectors[] = {
        {{0, 0, 0, 0}, {{0, 0}}, {0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8}},
        {{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
         {{0xFFFFFFFF, 0xFFFFFFFF}},
         {0x408F276D, 0x41C83B0E, 0xA20BC7C6, 0x6D5451FD}},
        {{0x243F6A88, 0x85A308D3, 0x13198A2E, 0x03707344},
         {{0xA4093822, 0x299F31D0}},
         {0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1}},
    };
    for (const Vector& v : vectors) CHECK(philox4x32_10(v.counter, v.key) == v.expected);
}

TEST_CASE("the normal stream is Box-Muller of the scalar generator's blocks, wherever it starts") {
    // number 2b and 2b+1 come from block b of the stream tagged "norm":
    // u1 = 1 - (top 53 bits of words 0, 1), u2 = (top 53 bits of words 2, 3),
    // r = sqrt(-2 log u1), (r cos 2 pi u2, r sin 2 pi u2)
    const Key key{{0x12345678, 0x9abcdef0}};
    const auto unit = [](std::uint32_t high, std::uint32_t low) {
        return static_cast<double>((std::uint64_t(high >> 5) << 26) | (low >> 6)) * 0x1.0p-53;
    };
    const std::uint64_t starts[] = {0, 1, 7, 63, 1000001, (std::uint64_t(1) << 33) + 5};
    for (const std::uint64_t first : starts) {
        CAPTURE(first);
        std::vector<double> z(37);
        standard_normal<double>(key, first, 37, z.data());
        for (std::uint64_t j = first; j < first + 37; ++j) {
            const std::uint64_t b = j / 2;
            const Block w = philox4x32_10({static_cast<std::uint32_t>(b),
                                           static_cast<std::uint32_t>(b >> 32), 0, 0x6e6f726d},
                                          key);
            const double r = std::sqrt(-2 * std::log(1 - unit(w[0], w[1])));
            const double angle = 2 * M_PI * unit(w[2], w[3]);
            const double want = j % 2 == 0 ? r * std::cos(angle) : r * std::sin(angle);
            CHECK(z[j - first] == doctest::Approx(want).epsilon(1e-14));
        }
        std::vector<float> narrow(37);
        standard_normal<float>(key, first, 37, narrow.data());
        for (int j = 0; j < 37; ++j) CHECK(narrow[j] == static_cast<float>(z[j]));
    }
}

TEST_CASE("short stretches and scattered positions give the long stretch's numbers exactly") {
    // a stretch within one register's pairs is made by a register of its
    // own, scattered positions one lane each: the same numbers, bit for bit
    const Key key{{0x0badf00d, 0x600dcafe}};
    const std::uint64_t origin = (std::uint64_t(1) << 33) + 3;
    std::vector<double> whole(200);
    standard_normal<double>(key, origin, 200, whole.data());
    for (const Index count : {1, 2, 3, 15, 16, 17}) {
        for (const std::uint64_t offset : {0, 1, 14, 15, 31, 100}) {
            std::vector<double> part(static_cast<size_t>(count));
            standard_normal<double>(key, origin + offset, count, part.data());
            for (Index j = 0; j < count; ++j) CHECK(part[j] == whole[offset + j]);
        }
    }
    const std::vector<std::uint64_t> offsets = {199, 0, 7, 7, 8, 150, 3, 64, 65, 1, 42, 198};
    std::vector<std::uint64_t> positions;
    for (const std::uint64_t offset : offsets) positions.push_back(origin + offset);
    std::vector<double> at(positions.size());
    std::vector<float> at_narrow(positions.size());
    standard_normal_at<double>(key, positions.data(), static_cast<Index>(positions.size()),
                               at.data());
    standard_normal_at<float>(key, positions.data(), static_cast<Index>(positions.size()),
                              at_narrow.data());
    for (size_t j = 0; j < offsets.size(); ++j) {
        CHECK(at[j] == whole[offsets[j]]);
        CHECK(at_narrow[j] == static_cast<float>(whole[offsets[j]]));
    }
}
