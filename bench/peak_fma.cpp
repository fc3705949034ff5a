// Peak multiply-add rate of one instruction-set level: every thread runs
// independent chains acc = acc * a + b on the level's widest vector registers
// (one fused multiply-add each where the level has FMA, a multiply and an add
// otherwise). Compiled by bench/bench.py (isa) once per level:
//
//   c++ -O2 -std=c++17 -march=<level> -ffp-contract=fast -pthread peak_fma.cpp
//   ./a.out <threads> <seconds>
//
// Prints one line per precision and chain count:
//   <float|double> <chains> <threads> <scalar multiply-adds per second> <the same per CPU second>
// The last is the rate per second of the threads' own CPU time, times the
// thread count: what the threads reach while they run, which a busy machine
// lowers far less than the first (it compares with the CPU time of a fit).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../cpp/src/lanes.hpp"

namespace lanes = veltor::lanes;

// `rounds` rounds of `chains` independent multiply-adds; returns their sum,
// which the callers keep, so that nothing is optimised away.
template <class T, int chains>
__attribute__((noinline)) T chain_rounds(long rounds) {
    using V = lanes::Vec<T>;
    V acc[chains];
    for (int c = 0; c < chains; ++c) acc[c] = V{} + T(c);
    const V a = V{} + T(0.999999), b = V{} + T(1e-6);
    for (long i = 0; i < rounds; ++i) {
#pragma GCC unroll 32
        for (int c = 0; c < chains; ++c) acc[c] = acc[c] * a + b;
    }
    V total{};
    for (int c = 0; c < chains; ++c) total += acc[c];
    return lanes::lane_sum<T>(total);
}

// The CPU time of the calling thread.
double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Rates {
    double wall = 0, cpu = 0;
};

// Scalar multiply-adds per second of `threads` threads together, by the
// wall clock and by the threads' CPU time (best runs of each).
template <class T, int chains>
Rates rate(int threads, double seconds) {
    static volatile T sink = 0;
    long rounds = 1 << 16;
    for (;;) {  // grow the work until one run takes a tenth of the time asked
        const auto start = std::chrono::steady_clock::now();
        sink = sink + chain_rounds<T, chains>(rounds);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (took > seconds / 10) break;
        rounds *= 2;
    }
    Rates best;
    const double work = double(threads) * rounds * chains * lanes::width<T>;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        std::vector<std::thread> team;
        std::vector<T> sums(threads);
        std::vector<double> cpu(threads);
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&, t] {
                const double c0 = thread_seconds();
                sums[t] = chain_rounds<T, chains>(rounds);
                cpu[t] = thread_seconds() - c0;
            });
        for (auto& thread : team) thread.join();
        for (const T sum : sums) sink = sink + sum;
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        double slowest = 0;
        for (const double c : cpu) slowest = c > slowest ? c : slowest;
        if (work / took > best.wall) best.wall = work / took;
        if (slowest > 0 && work / slowest > best.cpu) best.cpu = work / slowest;
    }
    return best;
}

template <class T, int chains>
void report_one(const char* name, int threads, double seconds) {
    const Rates r = rate<T, chains>(threads, seconds);
    std::printf("%s %d %d %.6g %.6g\n", name, chains, threads, r.wall, r.cpu);
    std::fflush(stdout);
}

template <class T, int... chains>
void report(const char* name, int threads, double seconds) {
    (report_one<T, chains>(name, threads, seconds), ...);
}

int main(int argc, char** argv) {
    const int threads = argc > 1 ? std::atoi(argv[1]) : 1;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
    // Enough chains to cover the multiply-add latency times the units, on any
    // level; the best count depends on the CPU and the register file.
    report<double, 8, 10, 12, 16, 24>("double", threads, seconds);
    report<float, 8, 10, 12, 16, 24>("float", threads, seconds);
}
