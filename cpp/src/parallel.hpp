// Deterministic parallel loops over a fixed partition of the work.
//
// Work is cut into pieces whose boundaries depend only on the problem size,
// never on the thread count; threads take whole pieces and every reduction
// over pieces runs afterwards in piece order. Results are therefore bitwise
// identical for any number of threads and from run to run. The thread
// setting itself is public (veltor/threads.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "veltor/interrupt.hpp"
#include "veltor/threads.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Threads for work of `pieces` pieces: min(setting, pieces, CPUs available),
// at least 1. Work of one piece never looks the CPUs up.
int threads_for(Index pieces);

// Helper threads kept for one scope of work made of many short parallel loops
// (the class steps of the sweeps), so that each loop does not pay for starting
// a thread: the helpers wait for the next loop spinning for a short while,
// then asleep, and end when the team is destroyed, so no thread outlives the
// call that made the team.
//
// A loop never waits for a helper that has not started on it: the calling
// thread takes every piece of work left (parallel_for), then withdraws the
// offer from the helpers that have not taken it up. On a busy machine a
// helper the system does not schedule at once would otherwise hold every loop
// up for a time slice.
class ThreadTeam {
public:
    // `threads` counts the calling thread; a thread that cannot be started is
    // done without.
    explicit ThreadTeam(int threads);
    ~ThreadTeam();
    ThreadTeam(const ThreadTeam&) = delete;
    ThreadTeam& operator=(const ThreadTeam&) = delete;

    int size() const { return static_cast<int>(helpers_.size()) + 1; }
    // The threads the next loops run on, from 1 to size() (size() when the
    // team is made); the rest of the helpers stay idle.
    int active() const { return active_; }
    void set_active(int threads) { active_ = std::max(1, std::min(threads, size())); }
    // Calls task(context, t) for t = 0 on the calling thread and offers t =
    // 1 .. active()-1 to the helpers; returns when task(context, 0) has
    // returned and every offer is either withdrawn (the helper had not taken
    // it up) or done. task must not throw, and must leave nothing for the
    // helpers that the calling thread does not do itself if they never come.
    // Called from the thread that made the team only.
    void run(void (*task)(void*, int), void* context);
    // Whether run is under way (a loop nested in a task must not use the team).
    bool running() const { return running_; }

private:
    // What a helper's slot holds for the loop under way.
    enum Slot : int { idle = 0, offered = 1, taken = 2 };

    void helper_loop(int t);

    std::vector<std::thread> helpers_;
    std::unique_ptr<std::atomic<int>[]> slots_;  // one per helper
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<unsigned long> generation_{0};
    std::atomic<bool> stopping_{false};
    void (*task_)(void*, int) = nullptr;
    void* context_ = nullptr;
    int active_ = 1;
    bool running_ = false;  // read and written by the owning thread only
};

// The thread count of a run of like parallel loops (the class steps of
// sweeps), chosen by their times: the team's whole size or the calling thread
// alone, whichever took less in its last few loops. On an idle machine the
// team wins; on a busy one each loop of the team can wait for a helper that
// the system keeps from running, and one thread may win. The other choice is
// tried again now and then, less often each time it loses. Which threads run
// a loop never changes its results (parallel_for).
class TeamChoice {
public:
    explicit TeamChoice(int threads) : threads_(std::max(1, threads)) {}
    int threads() const { return threads_; }
    // The threads for the next loop.
    int next() const;
    // The last loop, run on `threads` threads, took `seconds`.
    void took(int threads, double seconds);

private:
    static constexpr int kept = 3;  // loop times kept per choice
    // The median of a choice's kept times (infinity before any).
    double typical(int choice) const;

    int threads_;
    double times_[2][kept] = {};
    int count_[2] = {0, 0};
    int preferred_ = 1;   // 0: one thread, 1: the team
    int since_try_ = 0;   // loops since the other choice was last tried
    int try_every_ = 8;   // doubled whenever a try loses
};

// Makes parallel_for calls of this thread run on `team` while it lives.
class TeamScope {
public:
    explicit TeamScope(ThreadTeam& team);
    ~TeamScope();
    TeamScope(const TeamScope&) = delete;
    TeamScope& operator=(const TeamScope&) = delete;

private:
    ThreadTeam* previous_;
};

// The team of the innermost TeamScope of this thread, or null.
ThreadTeam* active_team();

// Calls body(i) for i = 0 .. count-1 on up to threads_for(count) threads:
// the calling thread and helpers (the active team's, else threads started for
// this call). Thread t owns the t-th contiguous share of the indices, so that
// repeated loops over the same data find it in the same core's cache; a
// thread that has finished its share takes indices one at a time from the
// others' (a shared counter per share), so a thread that the system delays
// does not hold the others up. Which thread runs an index never changes what
// it computes. With `backward`, every share is run from its end: the same
// indices per thread in the opposite order, so that a loop following a
// forward one over the same data starts with what that left in the cache.
// No thread outlives the call or the team, so nothing spins between calls and
// a process forked afterwards starts clean. An exception thrown by any body
// (Interrupted from an interruption_point included) is rethrown here after
// all threads stop; once one is thrown, no thread starts another index.
// Helpers check the calling thread's Interruption, which is also checked
// before every index.
template <class Body>
void parallel_for(Index count, Body&& body, bool backward = false) {
    struct alignas(64) Share {
        std::atomic<Index> next;
        Index begin, end;
    };
    ThreadTeam* team = active_team();
    const Index threads = team ? team->active() : threads_for(count);
    const Index shares = std::max<Index>(1, std::min<Index>(threads, count));
    std::unique_ptr<Share[]> share(new Share[shares]);
    for (Index t = 0; t < shares; ++t) {
        share[t].begin = t * count / shares;
        share[t].next = share[t].begin;
        share[t].end = (t + 1) * count / shares;
    }
    Interruption* interruption = current_interruption();
    std::exception_ptr failure;
    std::mutex failure_mutex;
    std::atomic<bool> failed{false};
    auto work = [&](Index t) noexcept {
        if (t >= shares) return;
        InterruptionScope scope(interruption);
        for (Index s = 0; s < shares; ++s) {
            Share& from = share[(t + s) % shares];
            for (Index i = from.next.fetch_add(1); i < from.end; i = from.next.fetch_add(1)) {
                if (failed.load(std::memory_order_relaxed)) return;
                try {
                    if (interruption) interruption->check();
                    body(backward ? from.begin + from.end - 1 - i : i);
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failure_mutex);
                    if (!failure) failure = std::current_exception();
                    failed.store(true, std::memory_order_relaxed);
                }
            }
        }
    };
    if (team && shares > 1 && !team->running()) {
        using Work = decltype(work);
        team->run([](void* context, int t) { (*static_cast<Work*>(context))(t); }, &work);
    } else {
        std::vector<std::thread> helpers;
        for (Index t = 1; t < shares; ++t) {
            try {
                helpers.emplace_back(work, t);
            } catch (...) {
                break;  // no thread to be had: the threads already running take the rest
            }
        }
        work(0);
        for (std::thread& helper : helpers) helper.join();
    }
    if (failure) std::rethrow_exception(failure);
}

// Work of about this many multiply-adds (or steps as costly) is worth a thread
// of its own: starting a helper thread and handing it work takes tens of
// microseconds, and a helper the system does not schedule at once (another
// process holds the other cores) keeps the call waiting for a time slice,
// milliseconds, before it can be joined.
inline constexpr double min_piece_work = 1 << 19;

// Pieces for `count` items of `item_work` each: as many as keep every piece
// at min_piece_work or more, between 1 and `count`. It depends on the sizes
// only, never on the thread count.
inline Index pieces_for(Index count, double item_work) {
    const double pieces = static_cast<double>(count) * item_work / min_piece_work;
    const bool fewer = pieces < static_cast<double>(count);
    return std::max<Index>(1, fewer ? static_cast<Index>(pieces) : count);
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
