// The engine clock: monotonic milliseconds since one engine-wide start
// instant. Transport time stamps and the plug-in host heartbeat share it.
//
// Threads: any, the audio thread included; lock-free, never allocates.
#pragma once

#include <cstdint>

namespace kv::core {

// Fixes the start instant if nothing has fixed it yet; later calls do
// nothing. Start-up calls it right after reading the command line.
void engine_clock_start() noexcept;

// Milliseconds (with fractions) since the start instant. The first use
// fixes the instant when engine_clock_start has not run.
[[nodiscard]] double engine_clock_ms() noexcept;

// The same clock as a whole number of milliseconds (fractions dropped),
// for heartbeats and deadlines kept in unsigned counters.
[[nodiscard]] std::uint64_t engine_clock_ms_u64() noexcept;

}  // namespace kv::core
