// Bounds what the C allocator keeps after the engine lets go of memory.
// glibc gives each contending thread an arena of its own (up to eight per
// processor) and keeps freed pages inside them; a burst of multi-megabyte
// frames or huge note lists spread over a few dozen server threads then
// stays resident long after it was freed. The engine caps the arenas at
// start-up, sends large blocks straight to the system, and returns freed
// pages after a large release, on a thread of its own.
#pragma once

#include <cstddef>

namespace kv::platform {

// Arenas the server's threads share. Its allocating threads (the runtime,
// the blocking pool, jobs) parse commands and build events; they are not
// bound by the allocator, and the audio threads never allocate, so a few
// arenas cost no measurable contention while each extra one could keep
// hundreds of megabytes of freed pages.
inline constexpr int kHeapArenas = 4;

// Blocks of this size and above are mapped from the system and returned to
// it when freed, whatever sizes came before (glibc otherwise raises this
// threshold up to 32 MiB after the first large free, and such blocks then
// stay in an arena).
inline constexpr std::size_t kHeapDirectMapBytes = std::size_t{1} << 20;

// Releases that add up to this much wake the trimmer.
inline constexpr std::size_t kHeapTrimAfterBytes = std::size_t{8} << 20;

// Caps the arenas and fixes the direct-map threshold. Call first thing in
// main, before any other thread exists. A MALLOC_ARENA_MAX or
// GLIBC_TUNABLES set in the environment is left in force.
void bound_heap_retention() noexcept;

// Tells the trimmer that about `bytes` of heap were just freed (a large
// frame handled, a client gone, a large edit undone). Once the released
// bytes reach kHeapTrimAfterBytes, the trimmer returns the allocator's free
// pages to the system shortly after, and once more a little later for what
// the collector and the schedule builder free in the wake of the change.
// Any non-real-time thread; may lock briefly and, the first time, start the
// trimmer thread.
void note_heap_release(std::size_t bytes);

// How many times the trimmer has returned pages to the system.
[[nodiscard]] std::size_t heap_trims() noexcept;

}  // namespace kv::platform
