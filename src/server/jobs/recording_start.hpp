// Recording start: after "RECORD" with armed audio tracks, brings the
// schedules up to date, waits for the input stream, works out where the take
// starts once the input latency is taken into account, tells the recorder
// and starts the capture and playback; with punch recording on it also
// starts the punch-out task.
//
// Threads: start_recording_capture and punch_out_task block; each runs on a
// thread of its own (start_recording_task starts one).
#pragma once

#include <chrono>
#include <cstdint>

#include "server/context/app_state.hpp"
#include "server/jobs/render_types.hpp"

namespace kv::core {
struct TempoMap;
}  // namespace kv::core

namespace kv::server {

// The latency in seconds: input latency plus the offset clamped to
// 0..2000 ms.
[[nodiscard]] double recording_latency_secs(float input_latency_secs, double latency_offset_ms) noexcept;

// Where the take starts: the beat played `latency_secs` before
// `position_beats` under `map`, never below 0.
[[nodiscard]] double recording_start_beats(const core::TempoMap& map, double position_beats,
                                           double latency_secs) noexcept;

// Where the transport renders when the input played at `beats` is read:
// `latency_secs` later under `map`.
[[nodiscard]] double beats_read_after(const core::TempoMap& map, double beats, double latency_secs) noexcept;

struct RecordingWait {
    int checks = 100;
    std::chrono::milliseconds interval{50};
};

// The whole start. Gives up when the capture generation or the transport
// status changes meanwhile, and says why: a RECORD stopped before its
// capture began ends with an "ERROR" (nothing was recorded), one replaced
// by a newer capture only with a log line.
void start_recording_capture(const AppState& app, RecordingStartArgs args, RecordingWait wait = {});

// start_recording_capture on a thread of its own.
void start_recording_task(const AppState& app, RecordingStartArgs args);

// Ends the capture once what was played up to the punch-out has been read
// (at the rendered position `capture_until`) and stops the transport after
// the post-roll, or there if the post-roll is shorter, unless the take was
// replaced or stopped first.
void punch_out_task(AppState app, double punch_out, double post_roll, double capture_until, std::uint32_t take_no);

}  // namespace kv::server
