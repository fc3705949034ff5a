#include "veltor/parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace veltor {

namespace {
std::atomic<int> configured_threads{0};  // 0: not set, use the CPUs available
thread_local ThreadTeam* current_team = nullptr;

// A short wait inside a spin loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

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

ThreadTeam::ThreadTeam(int threads) {
    for (int t = 1; t < threads; ++t) {
        try {
            helpers_.emplace_back(&ThreadTeam::helper_loop, this, t);
        } catch (...) {
            break;
        }
    }
}

ThreadTeam::~ThreadTeam() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    for (std::thread& helper : helpers_) helper.join();
}

void ThreadTeam::run(void (*task)(void*, int), void* context) {
    running_ = true;
    task_ = task;
    context_ = context;
    pending_.store(static_cast<int>(helpers_.size()), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();
    task(context, 0);
    while (pending_.load(std::memory_order_acquire) != 0) spin_pause();
    running_ = false;
}

void ThreadTeam::helper_loop(int t) {
    // Between loops a helper spins for this long before it sleeps: the serial
    // work between two class steps is far shorter, and waking a sleeping
    // thread can cost more than a small loop itself.
    constexpr auto spin_time = std::chrono::microseconds(500);
    unsigned long seen = 0;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned spins = 1;; ++spins) {
            if (generation_.load(std::memory_order_acquire) != seen ||
                stopping_.load(std::memory_order_acquire))
                break;
            if (spins % 1024 == 0 && std::chrono::steady_clock::now() - start > spin_time) {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [&] {
                    return generation_.load(std::memory_order_acquire) != seen ||
                           stopping_.load(std::memory_order_acquire);
                });
                break;
            }
            spin_pause();
        }
        if (stopping_.load(std::memory_order_acquire)) return;
        seen = generation_.load(std::memory_order_acquire);
        task_(context_, t);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
    }
}

TeamScope::TeamScope(ThreadTeam& team) : previous_(current_team) { current_team = &team; }

TeamScope::~TeamScope() { current_team = previous_; }

ThreadTeam* active_team() { return current_team; }

}  // namespace veltor
