// Prints the x86-64 levels this machine's CPU and operating system run, as a
// CMake list, read as the package's _cpu module reads them: CMakeLists.txt
// builds the highest for VELTOR_LEVELS=cpu. try_run compiles one source
// file, so the reading is included whole.
#include <cstdio>

#include "../cpp/src/cpu.cpp"

int main() {
    const char* separator = "";
    for (const std::string& level : veltor::cpu_info().levels) {
        std::printf("%s%s", separator, level.c_str());
        separator = ";";
    }
    return 0;
}
