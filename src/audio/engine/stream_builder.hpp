// One turn of the audio thread's rebuild loop: choose the host, the output
// device and its configuration, build the render context, open and start
// the output stream (and on the low-latency host the duplex capture),
// publish what was opened, and supervise the running streams until a
// rebuild, a suspension or a stop is requested.
//
// "kv-audio" only; blocks for the life of the streams. The device callbacks
// run on the driver's threads and never wait for this code.
#pragma once

#include <chrono>
#include <memory>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/thread_parker.hpp"
#include "core/util/result.hpp"

namespace kv::core {
struct ObserverState;
struct SessionState;
}  // namespace kv::core

namespace kv::audio {

inline constexpr std::chrono::milliseconds kSupervisionTurn{150};
inline constexpr double kStallLimitMs = 1000.0;
// While a render captures, a block may wait for a late plug-in call up to the
// hang limit (10 s), and a heavy block on a loaded machine can take more than
// a second: that is the render running slower than real time, which it may,
// not a driver that stopped delivering buffers.
inline constexpr double kRenderStallLimitMs = 15000.0;
inline constexpr std::chrono::milliseconds kDuplexFirstWait{300};
inline constexpr std::chrono::milliseconds kDuplexRetryWait{120};
inline constexpr int kDuplexAttempts = 10;
// How long a rebuild waits for the old streams' callbacks to return before
// it reports the audio engine broken and leaves them behind (it then keeps
// polling, so the streams are rebuilt once they do return).
inline constexpr std::chrono::milliseconds kStreamStopLimit{5000};

struct StreamBuildInputs {
    std::shared_ptr<core::SessionState> session;
    std::shared_ptr<core::ObserverState> observer;
    std::shared_ptr<InputCapture> capture;
    std::shared_ptr<ThreadParker> audio_thread;
    std::chrono::milliseconds stream_stop_limit = kStreamStopLimit;
    // Test hook (KV_TEST_LATE_SUSPENSION_CHECK set): the supervision looks
    // at a suspension only after it is lifted again, as when a claim lands
    // before the audio thread's next look. Off in every normal run.
    bool late_suspension_check = false;
};

// `handles` are lent to the stream's render context and are back in
// `handles` when the call returns (success or error), unless a stream's
// callback never returned and the engine stops meanwhile: the context then
// stays with the stream and `handles` stay empty.
[[nodiscard]] core::Status build_and_run_streams(const StreamBuildInputs& in, RenderHandles& handles);

}  // namespace kv::audio
