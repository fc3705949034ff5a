// Deterministic parallel loops over a fixed partition of the work.
//
// Work is cut into pieces whose boundaries depend only on the problem size,
// never on the thread count; threads take whole pieces and every reduction
// over pieces runs afterwards in piece order. Results are therefore bitwise
// identical for any number of threads and from run to run.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "veltor/types.hpp"

namespace veltor {

// Threads used by the core's parallel loops (default: the CPUs this process
// may run on). Values below 1 are taken as 1.
int num_threads();
void set_num_threads(int threads);

// Calls body(i) for i = 0 .. count-1 on up to num_threads() threads: the
// calling thread and helpers started for this call. Thread t owns the t-th
// contiguous share of the indices, so that repeated loops over the same data
// find it in the same core's cache; a thread that has finished its share takes
// indices one at a time from the others' (a shared counter per share), so a
// thread that the system delays does not hold the others up. Which thread runs
// an index never changes what it computes. The helpers end with the call: no
// thread outlives it, so nothing spins between calls and a process forked
// afterwards starts clean. An exception thrown by any body is rethrown here
// after all threads stop.
template <class Body>
void parallel_for(Index count, Body&& body) {
    struct alignas(64) Share {
        std::atomic<Index> next;
        Index end;
    };
    const Index shares = std::max<Index>(1, std::min<Index>(num_threads(), count));
    std::unique_ptr<Share[]> share(new Share[shares]);
    for (Index t = 0; t < shares; ++t) {
        share[t].next = t * count / shares;
        share[t].end = (t + 1) * count / shares;
    }
    std::exception_ptr failure;
    std::mutex failure_mutex;
    auto work = [&](Index t) noexcept {
        for (Index s = 0; s < shares; ++s) {
            Share& from = share[(t + s) % shares];
            for (Index i = from.next.fetch_add(1); i < from.end; i = from.next.fetch_add(1)) {
                try {
                    body(i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                }
            }
        }
    };
    std::vector<std::thread> threads;
    for (Index t = 1; t < shares; ++t) {
        try {
            threads.emplace_back(work, t);
        } catch (...) {
            break;  // no thread to be had: the threads already running take the rest
        }
    }
    work(0);
    for (std::thread& thread : threads) thread.join();
    if (failure) std::rethrow_exception(failure);
}

// A fixed cut of n rows into pieces of whole row blocks.
struct RowPartition {
    static constexpr Index block_rows = 128;  // a block of X rows and its products stay in L2
    static constexpr Index max_pieces = 64;   // bounds the per-piece partial sums kept for the reduction

    // At most `piece_limit` pieces (callers that keep one partial result per
    // piece lower it to bound their workspace; it must not depend on threads),
    // each of whole blocks of `block` rows.
    explicit RowPartition(Index n, Index piece_limit = max_pieces, Index block = block_rows);
    Index begin(Index piece) const;
    Index end(Index piece) const;

    Index rows;
    Index block;
    Index pieces;
    Index blocks_per_piece;
};

}  // namespace veltor
