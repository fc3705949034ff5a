#include "veltor/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace veltor {

namespace {
std::atomic<int> configured_threads{0};  // 0: not set, use the CPUs available

// CPUs in this process's affinity mask (what a container or taskset allows),
// falling back to the machine's count.
int available_cpus() {
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) return std::max(1, CPU_COUNT(&mask));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}
}  // namespace

int num_threads() {
    const int configured = configured_threads.load(std::memory_order_relaxed);
    return configured > 0 ? configured : available_cpus();
}

void set_num_threads(int threads) { configured_threads.store(std::max(1, threads)); }

RowPartition::RowPartition(Index n, Index piece_limit, Index block)
    : rows(n), block(std::max<Index>(1, block)) {
    const Index blocks = (n + this->block - 1) / this->block;
    pieces = std::max<Index>(1, std::min({blocks, max_pieces, piece_limit}));
    blocks_per_piece = std::max<Index>(1, (blocks + pieces - 1) / pieces);
    pieces = std::max<Index>(1, (blocks + blocks_per_piece - 1) / blocks_per_piece);
}

Index RowPartition::begin(Index piece) const {
    return std::min(rows, piece * blocks_per_piece * block);
}

Index RowPartition::end(Index piece) const {
    return std::min(rows, (piece + 1) * blocks_per_piece * block);
}

}  // namespace veltor
