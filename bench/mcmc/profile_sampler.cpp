// The sampler alone, outside Python, for profilers (perf record, valgrind
// --tool=callgrind): reads a problem written by profile_sampler.py or
// sampler_ab.py and runs the PosteriorSampler on it, printing the time (wall
// and the process's CPU), the gradients and the CPU time per gradient, and
// optionally writing the draws (float64, chain after chain). Built and run
// by profile_sampler.py, linked against the core's static library of one
// instruction-set level (which keeps its symbols, unlike the extension
// module), or by sampler_ab.py from a revision's sources.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <vector>

#include "veltor/logits.hpp"
#include "veltor/random.hpp"
#include "veltor/sampling.hpp"
#include "veltor/threads.hpp"

using namespace veltor;

template <class T>
std::vector<T> read(std::ifstream& in, std::int64_t count) {
    std::vector<T> out(static_cast<size_t>(count));
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(count * sizeof(T)));
    return out;
}

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: %s PROBLEM CHAINS WARMUP DRAWS_PER_CHAIN THREADS [JOINT 0/1 [TARGET "
                     "MAX_DEPTH SEED DRAWS_OUT [WARMUP_MAX_DEPTH [FLOAT_DENSITY 0/1]]]]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const auto sizes = read<std::int64_t>(in, 5);  // n, d, m, K, ref_class
    const std::int64_t n = sizes[0], d = sizes[1], m = sizes[2], K = sizes[3];
    const std::int64_t d_aug = d + 1;
    const auto X = read<double>(in, n * d);
    const auto labels = read<std::int64_t>(in, n);
    const auto non_ref = read<std::int64_t>(in, m);
    const auto prior_mean = read<double>(in, m * d_aug);
    const auto prior_prec = read<double>(in, m * d_aug * d_aug);
    const auto mean = read<double>(in, m * d_aug);
    const auto chol = read<double>(in, m * d_aug * d_aug);
    SamplingSettings settings;
    settings.chains = std::atoll(argv[2]);
    settings.warmup = std::atoll(argv[3]);
    settings.draws_per_chain = std::atoll(argv[4]);
    settings.joint_metric = argc < 7 || std::atoi(argv[6]) != 0;
    std::uint32_t seed = 1;
    if (argc >= 11) {
        settings.target_accept = std::atof(argv[7]);
        settings.max_depth = std::atoi(argv[8]);
        seed = static_cast<std::uint32_t>(std::strtoul(argv[9], nullptr, 10));
    }
    if (argc >= 12) settings.warmup_max_depth = std::atoi(argv[11]);
    if (argc >= 13) settings.float_density = std::atoi(argv[12]) != 0;
    set_num_threads(std::atoi(argv[5]));
    const ClassLayout layout(non_ref.data(), m, sizes[4], K);
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    PosteriorSampler sampler(ConstMatrixMap<double>(X.data(), n, d), labels, {}, layout,
                             ConstMatrixMap<double>(prior_mean.data(), m, d_aug),
                             ConstMatrixMap<double>(prior_prec.data(), m * d_aug, d_aug),
                             ConstMatrixMap<double>(mean.data(), m, d_aug),
                             ConstMatrixMap<double>(chol.data(), m * d_aug, d_aug), Key{{seed, 2}},
                             settings);
    const auto built = std::chrono::steady_clock::now();
    sampler.run(settings.warmup + settings.draws_per_chain);
    const auto end = std::chrono::steady_clock::now();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::int64_t gradients = 0, warmup_gradients = 0;
    for (const ChainSummary& s : sampler.summaries()) {
        gradients += s.leapfrog_steps + s.warmup_leapfrog_steps;
        warmup_gradients += s.warmup_leapfrog_steps;
    }
    const double setup = std::chrono::duration<double>(built - start).count();
    const double run = std::chrono::duration<double>(end - built).count();
    std::printf("setup %.3f s, run %.3f s, cpu %.3f s, %lld gradients (warm-up %lld), %.1f us per "
                "gradient per chain, %.1f us CPU per gradient\n",
                setup, run, cpu, static_cast<long long>(gradients),
                static_cast<long long>(warmup_gradients),
                run / static_cast<double>(gradients) * static_cast<double>(settings.chains) * 1e6,
                cpu / static_cast<double>(gradients) * 1e6);
    if (argc >= 11) {
        std::ofstream out(argv[10], std::ios::binary);
        const Matrix<double>& draws = sampler.draws();
        out.write(reinterpret_cast<const char*>(draws.data()),
                  static_cast<std::streamsize>(draws.size() * sizeof(double)));
    }
    return 0;
}
