// EngineFlags: the capture and punch state of the transport, shared without
// a lock between the dispatcher, the recording start, the render start and
// the watchers they start. Every field is an atomic read and written by any
// non-real-time thread; increments are atomic read-modify-write operations.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::server {

struct EngineFlags {
    // Raised by PLAY, PAUSE, STOP and by a RECORD that starts a capture; a
    // capture task or watcher started under an older value stops acting.
    std::atomic<std::uint32_t> capture_generation{0};
    std::atomic<double> punch_in_beats{0.0};
    std::atomic<double> punch_out_beats{0.0};
    std::atomic<std::uint8_t> capture_wanted{0};  // set by the armed-input job
    std::atomic<std::uint8_t> capture_active{0};  // a recording or render capture runs
    std::atomic<std::uint8_t> punch_active{0};    // the recording is limited to the punch range
};

// Clears capture_active and punch_active (the capture generation is left
// alone). Any thread.
inline void clear_capture_flags(EngineFlags& flags) noexcept {
    flags.capture_active.store(0, std::memory_order_release);
    flags.punch_active.store(0, std::memory_order_release);
}

}  // namespace kv::server
