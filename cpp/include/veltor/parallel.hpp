// Deterministic parallel loops over a fixed partition of the work.
//
// Work is cut into pieces whose boundaries depend only on the problem size,
// never on the thread count; threads take whole pieces and every reduction
// over pieces runs afterwards in piece order. Results are therefore bitwise
// identical for any number of threads and from run to run.
#pragma once

#include <exception>
#include <mutex>

#include "veltor/types.hpp"

namespace veltor {

// Threads used by the core's parallel loops (default: OpenMP's default, the
// number of cores). Values below 1 are taken as 1.
int num_threads();
void set_num_threads(int threads);

// Calls body(i) for i = 0 .. count-1, spread over num_threads() threads.
// Pieces are handed out one at a time as threads become free, so a thread
// that the system delays does not hold the others up; which thread runs a
// piece never changes what the piece computes.
// An exception thrown by any body is rethrown here after all threads stop.
template <class Body>
void parallel_for(Index count, Body&& body) {
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const int threads = count > 1 ? num_threads() : 1;
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads)
    for (Index i = 0; i < count; ++i) {
        try {
            body(i);
        } catch (...) {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// A fixed cut of n rows into pieces of whole row blocks.
struct RowPartition {
    static constexpr Index block_rows = 128;  // a block of X rows and its products stay in L2
    static constexpr Index max_pieces = 64;   // bounds the per-piece partial sums kept for the reduction

    // At most `piece_limit` pieces (callers that keep one partial result per
    // piece lower it to bound their workspace; it must not depend on threads).
    explicit RowPartition(Index n, Index piece_limit = max_pieces);
    Index begin(Index piece) const;
    Index end(Index piece) const;

    Index rows;
    Index pieces;
    Index blocks_per_piece;
};

}  // namespace veltor
