// The real-time guard: in builds with KV_RT_GUARD, any allocation or free on
// a thread marked real-time aborts the program with a message, so a test
// that renders blocks proves the render path allocation-free. Without the
// option the marks cost nothing and nothing is checked.
//
// Under AddressSanitizer the check uses the sanitizer's allocation hooks
// (which see malloc, free and operator new/delete alike). Without the
// sanitizer it replaces the global operator new/delete and, with glibc,
// interposes malloc, calloc, realloc and free; other C allocation calls
// (aligned_alloc, posix_memalign, memalign) and other C libraries are not
// caught there, so the sanitizer build is the one that proves a path.
#pragma once

namespace kv::core {

// True when this build checks allocations on real-time threads.
[[nodiscard]] bool rt_guard_enabled() noexcept;

// Marks / unmarks the calling thread as real-time. Nesting is counted.
void rt_guard_enter() noexcept;
void rt_guard_leave() noexcept;
[[nodiscard]] bool rt_guard_thread_marked() noexcept;

// Marks the calling thread for the scope's lifetime.
class RtGuardScope {
 public:
  RtGuardScope() noexcept { rt_guard_enter(); }
  ~RtGuardScope() { rt_guard_leave(); }
  RtGuardScope(const RtGuardScope&) = delete;
  RtGuardScope& operator=(const RtGuardScope&) = delete;
};

}  // namespace kv::core
