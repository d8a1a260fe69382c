// How many processors this process may use: the processors its affinity mask
// allows, further limited by the CPU quota of its control group. Pools sized
// from the installed processors oversubscribe a process confined to a few
// of them (taskset, a container), and spinning real-time workers then starve
// the very threads they wait for.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kv::platform {

// Pure: the usable count from what the system reports. `affinity` is the
// number of processors in the affinity mask (0: unknown), `quota_cpus` the
// control group's quota in processors (quota over period; none: no limit),
// `installed` the installed count (0: unknown). A fractional quota rounds up:
// 1.5 processors of time still keep two threads busy. Never below 1.
[[nodiscard]] unsigned usable_processors_from(unsigned affinity, std::optional<double> quota_cpus,
                                              unsigned installed) noexcept;

// The quota of a cgroup v2 "cpu.max" text ("max 100000" or "150000 100000"),
// in processors; none for no limit or an unreadable text. Pure.
[[nodiscard]] std::optional<double> parse_cpu_max(std::string_view text) noexcept;

// The usable processors of the calling process, read from the scheduler's
// affinity mask and the process's cgroup v2 quota, once per call (a few
// system calls and small file reads: not for the real-time path).
[[nodiscard]] unsigned usable_processors() noexcept;

// Whether this process may put threads under a real-time policy at all
// (RLIMIT_RTPRIO above 0, or the capability that lifts the limit). Any
// non-real-time thread.
[[nodiscard]] bool realtime_scheduling_permitted() noexcept;

}  // namespace kv::platform
