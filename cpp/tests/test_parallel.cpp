// parallel_for: an exception thrown by a body on any thread reaches the
// caller after every thread has stopped, and no index starts after it; a
// team's loops on any number of active threads; the team choice.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

TEST_CASE("a team runs every index once on any number of active threads, loop after loop") {
    ThreadTeam threads(3);
    TeamScope scope(threads);
    for (int round = 0; round < 200; ++round) {
        // quick loops, so that helpers are often late and their offers withdrawn
        threads.set_active(1 + round % 3);
        CHECK(threads.active() == std::min(1 + round % 3, threads.size()));
        std::atomic<int> visits[7] = {};
        parallel_for(7, [&](Index i) { ++visits[i]; }, round % 2 == 1);
        for (auto& v : visits) CHECK(v.load() == 1);
    }
    threads.set_active(0);
    CHECK(threads.active() == 1);
    threads.set_active(99);
    CHECK(threads.active() == threads.size());
}

TEST_CASE("the team choice takes the faster of the team and one thread, and tries the other") {
    SUBCASE("one thread alone never chooses") {
        TeamChoice choice(1);
        for (int k = 0; k < 5; ++k) {
            CHECK(choice.next() == 1);
            choice.took(1, 1.0);
        }
    }
    // loop times by thread count: the team at 2 and 1 thread at 3 units, or the reverse
    for (const bool team_faster : {true, false}) {
        CAPTURE(team_faster);
        TeamChoice choice(2);
        const auto time_of = [&](int threads) { return (threads > 1) == team_faster ? 2.0 : 3.0; };
        // each choice is timed twice first, the team first
        std::vector<int> first;
        for (int k = 0; k < 4; ++k) {
            const int threads = choice.next();
            first.push_back(threads);
            choice.took(threads, time_of(threads));
        }
        CHECK(first == std::vector<int>{2, 2, 1, 1});
        const int better = team_faster ? 2 : 1;
        int tries = 0;
        for (int k = 0; k < 100; ++k) {
            const int threads = choice.next();
            if (threads != better) ++tries;
            choice.took(threads, time_of(threads));
        }
        // the other choice is tried again now and then, less often each time it loses
        CHECK(tries >= 2);
        CHECK(tries <= 5);
    }
    SUBCASE("a machine that turns busy makes one thread the choice") {
        TeamChoice choice(2);
        double team_time = 1.0;
        int last = 0;
        for (int k = 0; k < 200; ++k) {
            if (k == 20) team_time = 5.0;  // the helpers' core taken by other work
            last = choice.next();
            choice.took(last, last > 1 ? team_time : 1.5);
        }
        CHECK(last == 1);
    }
}
