// The hand-over from RECORD to the recording start: which armed tracks to
// capture, where the take starts and its punch range. The recording start
// opens the capture of the armed inputs, starts the transport, marks the
// capture active and, for a punched take, starts the punch-out watch.
//
// Audio capture is not part of this engine yet: the start says so to every
// client and rolls the transport without capture, so MIDI takes that the
// client records itself still work and nobody believes audio is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/context/app_state.hpp"

namespace kv::server {

struct RecordingStart {
    std::vector<std::string> armed_track_ids;  // track order
    double latency_offset_ms = 0.0;
    double bpm = 120.0;  // at least 1
    double record_start_beats = 0.0;
    bool punch = false;
    double punch_in_beats = 0.0;
    double punch_out_beats = 0.0;
    double post_roll_beats = 0.0;
    std::uint32_t capture_generation = 0;
};

// Starts the recording task detached. Never waits. Dispatcher tasks.
void start_recording_task(const AppState& app, RecordingStart start);

}  // namespace kv::server
