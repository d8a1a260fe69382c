// The processors the calling thread may use, and a mask of the first of
// them alone: tests that put competing threads on one processor (a
// real-time thread beside the one it must not starve) pin them with it.
// Header only.
#pragma once

#include <sched.h>

#include <optional>

namespace kv::test {

struct ProcessorMasks {
  cpu_set_t allowed;  // the calling thread's affinity now
  cpu_set_t first;    // the lowest-numbered processor of `allowed` alone
};

// None when the affinity cannot be read or allows nothing.
inline std::optional<ProcessorMasks> processor_masks() noexcept {
  ProcessorMasks m{};
  CPU_ZERO(&m.allowed);
  if (::sched_getaffinity(0, sizeof m.allowed, &m.allowed) != 0) return std::nullopt;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &m.allowed)) continue;
    CPU_ZERO(&m.first);
    CPU_SET(cpu, &m.first);
    return m;
  }
  return std::nullopt;
}

}  // namespace kv::test
