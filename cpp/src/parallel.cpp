#include "parallel.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace veltor {

namespace {
std::atomic<int> configured_threads{0};  // 0: every CPU available
thread_local ThreadTeam* current_team = nullptr;
thread_local Interruption* current_interruption_ = nullptr;

// A short wait inside a spin loop.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Whole CPUs of a quota of `quota` microseconds per `period`, rounded up; 0
// for no quota.
int quota_cpus(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return static_cast<int>(std::min<long long>(max_threads, (quota + period - 1) / period));
}

// The lower of two limits where 0 means none.
int tighter(int a, int b) { return a == 0 ? b : (b == 0 ? a : std::min(a, b)); }

// `path` ("/a/b") and each of its ancestors up to the root ("/a", ""), calling
// limit(dir) for each; the tightest limit found.
template <class Limit>
int tightest_up_the_tree(std::string path, Limit&& limit) {
    if (path == "/") path.clear();
    int found = 0;
    for (;;) {
        found = tighter(found, limit(path));
        if (path.empty()) return found;
        const auto slash = path.rfind('/');
        path.erase(slash == std::string::npos ? 0 : slash);
    }
}

long long read_number(const std::string& file) {
    std::ifstream in(file);
    long long value = 0;
    return in >> value ? value : 0;
}
}  // namespace

int cgroup_cpu_limit(const std::string& root) {
    std::ifstream cgroups(root + "/proc/self/cgroup");
    int limit = 0;
    std::string line;
    while (std::getline(cgroups, line)) {
        // "hierarchy-id:controllers:path"; cgroup v2 has id 0 and no controllers
        const auto first = line.find(':'), second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        if (controllers.empty()) {
            limit = tighter(limit, tightest_up_the_tree(path, [&](const std::string& dir) {
                std::ifstream in(root + "/sys/fs/cgroup" + dir + "/cpu.max");
                std::string quota;
                long long period = 0;
                if (!(in >> quota >> period) || quota == "max") return 0;
                try {
                    return quota_cpus(std::stoll(quota), period);
                } catch (const std::exception&) {
                    return 0;
                }
            }));
            continue;
        }
        std::istringstream names(controllers);
        std::string name;
        bool cpu = false;
        while (std::getline(names, name, ',')) cpu = cpu || name == "cpu";
        if (!cpu) continue;
        // v1: the hierarchy is mounted at cpu,cpuacct (or cpu); inside a
        // container the process's own cgroup may be the mount's root.
        for (const std::string& mount : {controllers, std::string("cpu")}) {
            const std::string base = root + "/sys/fs/cgroup/" + mount;
            limit = tighter(limit, tightest_up_the_tree(path, [&](const std::string& dir) {
                return quota_cpus(read_number(base + dir + "/cpu.cfs_quota_us"),
                                  read_number(base + dir + "/cpu.cfs_period_us"));
            }));
        }
    }
    return limit;
}

int available_cpus() {
    // The quota is read once: it is set from outside and seldom changes, and
    // reading it costs file reads. The affinity mask is asked every time.
    static const int quota = cgroup_cpu_limit("");
    int cpus = 0;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) cpus = CPU_COUNT(&mask);
    if (cpus < 1) cpus = static_cast<int>(std::thread::hardware_concurrency());
    return std::max(1, tighter(std::min(cpus, max_threads), quota));
}

int num_threads() {
    const int configured = configured_threads.load(std::memory_order_relaxed);
    return configured > 0 ? configured : available_cpus();
}

std::string thread_count_error(const std::string& got) {
    return "the thread count must be -1 (every available CPU) or from 1 to " +
           std::to_string(max_threads) + ", got " + got;
}

void set_num_threads(std::int64_t threads) {
    if (threads != -1 && (threads < 1 || threads > max_threads))
        throw std::invalid_argument(thread_count_error(std::to_string(threads)));
    configured_threads.store(threads == -1 ? 0 : static_cast<int>(threads));
}

int threads_for(Index pieces) {
    if (pieces <= 1) return 1;
    const int configured = configured_threads.load(std::memory_order_relaxed);
    const Index wanted = configured > 0 ? std::min<Index>(configured, pieces) : pieces;
    if (wanted <= 1) return 1;
    return static_cast<int>(std::min<Index>(wanted, available_cpus()));
}

Interruption::Interruption(Poll poll, void* context, Clock::duration interval)
    : poll_(poll),
      context_(context),
      interval_(interval),
      owner_(std::this_thread::get_id()),
      next_poll_(Clock::now() + interval),
      last_read_(Clock::now()) {}

void Interruption::poll_if_due() {
    // Read the clock about every 0.1 to 1 ms: double the stride while checks
    // come faster, and start again from every check after a long gap.
    const Clock::time_point now = Clock::now();
    const Clock::duration since = now - last_read_;
    last_read_ = now;
    if (since < std::chrono::microseconds(100))
        stride_ = std::min(stride_ * 2, 1024);
    else if (since > std::chrono::milliseconds(1))
        stride_ = 1;
    countdown_ = stride_;
    if (now < next_poll_) return;
    next_poll_ = now + interval_;
    if (poll_(context_)) {
        stopped_.store(true, std::memory_order_relaxed);
        throw Interrupted();
    }
}

InterruptionScope::InterruptionScope(Interruption* interruption) noexcept
    : previous_(current_interruption_) {
    current_interruption_ = interruption;
}

InterruptionScope::~InterruptionScope() { current_interruption_ = previous_; }

Interruption* current_interruption() noexcept { return current_interruption_; }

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
    const int helpers = std::max(0, threads - 1);
    slots_.reset(new std::atomic<int>[static_cast<size_t>(helpers) + 1]);
    for (int t = 0; t <= helpers; ++t) slots_[t].store(idle, std::memory_order_relaxed);
    for (int t = 1; t <= helpers; ++t) {
        try {
            helpers_.emplace_back(&ThreadTeam::helper_loop, this, t);
        } catch (...) {
            break;
        }
    }
    active_ = size();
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
    // Every slot is idle here: the last loop waited for each offer it made.
    for (int t = 1; t < active_; ++t) slots_[t].store(offered, std::memory_order_release);
    if (active_ > 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            generation_.fetch_add(1, std::memory_order_release);
        }
        wake_.notify_all();
    }
    task(context, 0);
    for (int t = 1; t < active_; ++t) {
        int expected = offered;
        if (slots_[t].compare_exchange_strong(expected, idle, std::memory_order_acq_rel))
            continue;  // not taken up: withdrawn
        while (slots_[t].load(std::memory_order_acquire) != idle) spin_pause();
    }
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
        // Take the offer up unless the calling thread withdrew it meanwhile.
        int expected = offered;
        if (!slots_[t].compare_exchange_strong(expected, taken, std::memory_order_acq_rel))
            continue;
        task_(context_, t);
        slots_[t].store(idle, std::memory_order_release);
    }
}

double TeamChoice::typical(int choice) const {
    static_assert(kept == 3);
    const double* t = times_[choice];
    switch (std::min(count_[choice], kept)) {
        case 0: return std::numeric_limits<double>::infinity();
        case 1: return t[0];
        case 2: return std::min(t[0], t[1]);  // the lower of two: one slow loop is not typical
        default: return std::max(std::min(t[0], t[1]), std::min(std::max(t[0], t[1]), t[2]));
    }
}

int TeamChoice::next() const {
    if (threads_ == 1) return 1;
    // Each choice is timed twice first, the team first.
    for (int choice : {1, 0})
        if (count_[choice] < 2) return choice ? threads_ : 1;
    const int choice = since_try_ >= try_every_ ? 1 - preferred_ : preferred_;
    return choice ? threads_ : 1;
}

void TeamChoice::took(int threads, double seconds) {
    if (threads_ == 1) return;
    const int choice = threads > 1 ? 1 : 0;
    times_[choice][count_[choice] % kept] = seconds;
    ++count_[choice];
    if (count_[0] < 2 || count_[1] < 2) return;
    const int best = typical(1) <= typical(0) ? 1 : 0;
    if (choice != preferred_) {  // a try of the other choice
        since_try_ = 0;
        if (best == choice) {
            preferred_ = choice;
            try_every_ = 8;
        } else {
            try_every_ = std::min(2 * try_every_, 256);
        }
        return;
    }
    ++since_try_;
    preferred_ = best;
}

TeamScope::TeamScope(ThreadTeam& team) : previous_(current_team) { current_team = &team; }

TeamScope::~TeamScope() { current_team = previous_; }

ThreadTeam* active_team() { return current_team; }

}  // namespace veltor
