// parallel_for: an exception thrown by a body on any thread reaches the
// caller after every thread has stopped, and no index starts after it.
#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "parallel.hpp"

using namespace veltor;

namespace {

struct Outcome {
    std::string message;  // of the exception parallel_for threw, or empty
    int running_after;    // bodies still running when parallel_for returned
    int started;          // bodies started in all
};

// parallel_for over `count` indices whose body at `failing` throws after the
// other threads have started theirs; each body takes a millisecond.
Outcome run(Index count, Index failing) {
    std::atomic<int> running{0}, started{0};
    Outcome outcome{};
    try {
        parallel_for(count, [&](Index i) {
            ++started;
            ++running;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --running;
            if (i == failing) throw std::runtime_error("index " + std::to_string(i));
        });
    } catch (const std::runtime_error& e) {
        outcome.message = e.what();
    }
    outcome.running_after = running.load();
    outcome.started = started.load();
    return outcome;
}

}  // namespace

TEST_CASE("an exception from any index reaches the caller with every thread stopped") {
    // A team of four threads whatever the CPUs, and threads started per call.
    for (const bool team : {true, false}) {
        for (const Index failing : {Index(0), Index(37), Index(99)}) {
            CAPTURE(team);
            CAPTURE(failing);
            Outcome outcome;
            if (team) {
                ThreadTeam threads(4);
                TeamScope scope(threads);
                REQUIRE(threads.size() == 4);
                outcome = run(100, failing);
            } else {
                outcome = run(100, failing);
            }
            CHECK(outcome.message == "index " + std::to_string(failing));
            CHECK(outcome.running_after == 0);
            // after the failure each thread finishes at most the index it had begun
            if (failing == 0) CHECK(outcome.started < 100);
        }
    }
}

TEST_CASE("a loop without failure runs every index once") {
    ThreadTeam threads(3);
    TeamScope scope(threads);
    std::atomic<int> visits[50] = {};
    parallel_for(50, [&](Index i) { ++visits[i]; });
    for (auto& v : visits) CHECK(v.load() == 1);
}
