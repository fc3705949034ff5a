// Stopping a long computation from outside (Ctrl-C, a timeout).
//
// The caller of a long core call makes an Interruption around a poll function
// and installs it on its thread with an InterruptionScope. The core then calls
// interruption_point() between small pieces of its work (row blocks, class
// steps, samples). On the thread that made the Interruption this runs the poll
// function about every `interval`; when the poll says stop, a flag is raised
// and Interrupted is thrown. On any other thread it only reads the flag.
// Parallel loops hand the caller's Interruption to their helper threads and
// take no new piece once any thread has failed, so an interrupted call
// unwinds, with every helper joined, within a piece of work and an interval.
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

namespace veltor {

// Thrown where a computation stops because its Interruption asked it to.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "the computation was interrupted"; }
};

class Interruption {
public:
    using Clock = std::chrono::steady_clock;
    // `poll(context)` returns true to stop; it runs on the constructing thread
    // only, and must not throw.
    using Poll = bool (*)(void* context) noexcept;

    Interruption(Poll poll, void* context,
                 Clock::duration interval = std::chrono::milliseconds(25));
    Interruption(const Interruption&) = delete;
    Interruption& operator=(const Interruption&) = delete;

    // Throws Interrupted once the computation is to stop; on the constructing
    // thread, polls when an interval has passed since the last poll.
    void check() {
        if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
        if (std::this_thread::get_id() == owner_ && --countdown_ <= 0) poll_if_due();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }

private:
    void poll_if_due();

    std::atomic<bool> stopped_{false};
    Poll poll_;
    void* context_;
    Clock::duration interval_;
    std::thread::id owner_;
    Clock::time_point next_poll_;
    Clock::time_point last_read_;
    // The owner's checks until its next clock read. The stride (at most 1024)
    // adapts so that the clock is read about every 0.1 to 1 ms however fine
    // the pieces between checks are.
    int countdown_ = 1;
    int stride_ = 1;
};

// Makes `interruption` (may be null) the one interruption_point() checks on
// this thread while the scope lives.
class InterruptionScope {
public:
    explicit InterruptionScope(Interruption* interruption) noexcept;
    ~InterruptionScope();
    InterruptionScope(const InterruptionScope&) = delete;
    InterruptionScope& operator=(const InterruptionScope&) = delete;

private:
    Interruption* previous_;
};

// The Interruption of the innermost scope of this thread, or null.
Interruption* current_interruption() noexcept;

inline void interruption_point() {
    if (Interruption* interruption = current_interruption()) interruption->check();
}

}  // namespace veltor
