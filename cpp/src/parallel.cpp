#include "veltor/parallel.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>

namespace veltor {

namespace {
std::atomic<int> configured_threads{0};  // 0: not set, use OpenMP's default
}

int num_threads() {
    const int configured = configured_threads.load(std::memory_order_relaxed);
    return configured > 0 ? configured : std::max(1, omp_get_max_threads());
}

void set_num_threads(int threads) { configured_threads.store(std::max(1, threads)); }

RowPartition::RowPartition(Index n, Index piece_limit) : rows(n) {
    const Index blocks = (n + block_rows - 1) / block_rows;
    pieces = std::max<Index>(1, std::min({blocks, max_pieces, piece_limit}));
    blocks_per_piece = std::max<Index>(1, (blocks + pieces - 1) / pieces);
    pieces = std::max<Index>(1, (blocks + blocks_per_piece - 1) / blocks_per_piece);
}

Index RowPartition::begin(Index piece) const {
    return std::min(rows, piece * blocks_per_piece * block_rows);
}

Index RowPartition::end(Index piece) const {
    return std::min(rows, (piece + 1) * blocks_per_piece * block_rows);
}

}  // namespace veltor
