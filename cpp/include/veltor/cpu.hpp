// The processor this process runs on: which x86-64 instruction-set levels it
// and the operating system support, and what it is. Compiled for the
// baseline x86-64 level, so that asking never needs more than the answer.
#pragma once

#include <string>
#include <vector>

namespace veltor {

struct CpuInfo {
    std::string vendor;  // "GenuineIntel", "AuthenticAMD", ...; empty off x86-64
    int family = 0;      // display family and model (base + extended)
    int model = 0;
    std::string name;    // the brand string
    // The x86-64 psABI levels usable here, lowest first ("x86-64",
    // "x86-64-v2", "x86-64-v3", "x86-64-v4"); empty off x86-64.
    std::vector<std::string> levels;
};

CpuInfo cpu_info();

}  // namespace veltor
