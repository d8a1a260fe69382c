// Who may call into a hosted plug-in's audio functions now: its audio side,
// for each `process` call (held until the call has come back, a late one
// included), or the plug-in host thread, while it parks the instance to
// bring it back to rest before a render (plugin_reset.hpp). Neither waits
// on the other: a parked instance's blocks pass without it. One word per
// instance, the same for CLAP and VST3.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::plugins {

inline constexpr std::uint8_t kPluginFree = 0;
inline constexpr std::uint8_t kPluginProcessing = 1;
inline constexpr std::uint8_t kPluginParked = 2;

// The audio side takes the plug-in for its call: false while the host
// thread has it parked. Real-time.
inline bool enter_processing_rt(std::atomic<std::uint8_t>& access) noexcept {
  std::uint8_t free = kPluginFree;
  return access.compare_exchange_strong(free, kPluginProcessing, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

// Gives the plug-in back, by whoever took it. Real-time.
inline void leave_processing_rt(std::atomic<std::uint8_t>& access) noexcept {
  access.store(kPluginFree, std::memory_order_release);
}

}  // namespace kv::plugins
