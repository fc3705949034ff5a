// How many threads one call of the core uses.
//
// Work is cut into pieces whose boundaries depend only on the problem size,
// never on the thread count, and partial results are combined in a fixed
// order, so results are bitwise identical for any number of threads.
#pragma once

#include <cstdint>
#include <string>

namespace veltor {

// The thread setting: the most threads one call of the core uses. -1 (the
// default) stands for every CPU available to the process; otherwise a count
// from 1 to max_threads. A call uses min(setting, pieces of its work, CPUs
// available), so a setting above the CPU count costs nothing.
inline constexpr int max_threads = 1 << 16;
// The setting as a count (-1 resolved to the CPUs available).
int num_threads();
// std::invalid_argument for anything but -1 or 1 .. max_threads.
void set_num_threads(std::int64_t threads);
// The message of that refusal for a value shown as `got`.
std::string thread_count_error(const std::string& got);

// CPUs this process may run on: its affinity mask (what taskset or a container
// allows), lowered to its cgroup's CPU quota.
int available_cpus();

// The CPU quota of this process's cgroup in whole CPUs, rounded up, or 0 when
// there is none: cgroup v2's cpu.max, or v1's cpu.cfs_quota_us over
// cpu.cfs_period_us, of the process's cgroup and each of its ancestors, as
// /proc/self/cgroup names them. Files are looked up under `root` ("" for the
// system's own; a test may give a directory that mimics them).
int cgroup_cpu_limit(const std::string& root);

}  // namespace veltor
