#include "veltor/cpu.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace veltor {

#if defined(__x86_64__)

namespace {

struct Registers {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// CPUID leaf/subleaf, zeros for a leaf the processor does not have.
Registers cpuid(unsigned leaf, unsigned subleaf = 0) {
    Registers r;
    const unsigned top = __get_cpuid_max(leaf & 0x80000000u, nullptr);
    if (top >= leaf) __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
    return r;
}

// XCR0: the register state the operating system saves on a context switch.
// Only read when CPUID says XGETBV is usable (OSXSAVE).
std::uint64_t xcr0() {
    unsigned lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t(hi) << 32) | lo;
}

bool bit(unsigned word, int b) { return (word >> b) & 1u; }

}  // namespace

CpuInfo cpu_info() {
    CpuInfo info;
    const Registers vendor = cpuid(0);
    char text[13] = {};
    std::memcpy(text, &vendor.ebx, 4);
    std::memcpy(text + 4, &vendor.edx, 4);
    std::memcpy(text + 8, &vendor.ecx, 4);
    info.vendor = text;

    const Registers one = cpuid(1), seven = cpuid(7), ext = cpuid(0x80000001u);
    const int base_family = (one.eax >> 8) & 0xf, base_model = (one.eax >> 4) & 0xf;
    info.family = base_family + (base_family == 0xf ? int((one.eax >> 20) & 0xff) : 0);
    info.model = base_model + (base_family == 0x6 || base_family == 0xf
                                   ? int((one.eax >> 16) & 0xf) << 4 : 0);

    char brand[49] = {};
    for (unsigned i = 0; i < 3; ++i) {
        const Registers r = cpuid(0x80000002u + i);
        std::memcpy(brand + 16 * i, &r, 16);
    }
    info.name = brand;
    const auto first = info.name.find_first_not_of(' ');
    info.name.erase(0, first == std::string::npos ? info.name.size() : first);

    // Feature lists of the levels as the x86-64 psABI defines them; each level
    // includes the ones before it.
    const bool v2 = bit(one.ecx, 0) && bit(one.ecx, 9) && bit(one.ecx, 13) &&
                    bit(one.ecx, 19) && bit(one.ecx, 20) && bit(one.ecx, 23) &&
                    bit(ext.ecx, 0);  // SSE3 SSSE3 CX16 SSE4.1 SSE4.2 POPCNT LAHF
    const bool os_saves = bit(one.ecx, 27);  // OSXSAVE: XGETBV may be used
    const std::uint64_t state = os_saves ? xcr0() : 0;
    const bool ymm_state = (state & 0x6) == 0x6;    // SSE and AVX registers
    const bool zmm_state = (state & 0xe6) == 0xe6;  // and the AVX-512 ones
    const bool v3 = v2 && ymm_state && bit(one.ecx, 12) && bit(one.ecx, 22) &&
                    bit(one.ecx, 28) && bit(one.ecx, 29) && bit(seven.ebx, 3) &&
                    bit(seven.ebx, 5) && bit(seven.ebx, 8) &&
                    bit(ext.ecx, 5);  // FMA MOVBE AVX F16C BMI1 AVX2 BMI2 LZCNT
    const bool v4 = v3 && zmm_state && bit(seven.ebx, 16) && bit(seven.ebx, 17) &&
                    bit(seven.ebx, 28) && bit(seven.ebx, 30) &&
                    bit(seven.ebx, 31);  // AVX512F DQ CD BW VL
    info.levels.push_back("x86-64");
    if (v2) info.levels.push_back("x86-64-v2");
    if (v3) info.levels.push_back("x86-64-v3");
    if (v4) info.levels.push_back("x86-64-v4");
    return info;
}

#else

CpuInfo cpu_info() { return {}; }

#endif

}  // namespace veltor
