// The capture and punch state of the transport as the server side sees it:
// the recorder's shared record, read and written without a lock by the
// dispatcher, the recording and render starts, the watchers they start and
// the audio thread.
#pragma once

#include <atomic>
#include <limits>

#include "audio/recorder/recorder.hpp"

namespace kv::server {

using EngineFlags = audio::RecorderShared;

// Ends any capture and punch and disarms a render's capture window (the
// capture generation is left alone): a render window left armed would hold
// every later recording to a range that has passed. Any non-real-time
// thread.
inline void clear_capture_flags(EngineFlags& flags) noexcept {
    flags.capture_running.store(0, std::memory_order_release);
    flags.punch_enabled.store(0, std::memory_order_release);
    flags.record_from_beats.store(-std::numeric_limits<double>::infinity(), std::memory_order_release);
    flags.render_armed.store(0, std::memory_order_release);
}

}  // namespace kv::server
