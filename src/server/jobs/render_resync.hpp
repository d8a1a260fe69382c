// What a fresh render context is given again: a stream (re)start builds the
// audio thread's context from scratch, so everything the session holds that
// the audio side keeps is sent once more through the jobs and commands an
// edit uses. The schedule builder runs the job for the render-state bit;
// the other bits rebuild the topology, clip players, schedules and monitor
// routes as after an edit.
//
// Threads: any non-real-time thread; never waits.
#pragma once

#include <cstdint>

#include "server/context/app_state.hpp"

namespace kv::server {

// The tempo map (SetBpm without tempo points, else SetTempoMap), the time
// signature, the loop (left alone while a render holds the slot: the render
// switched it off and brings it back when it ends), the last metronome
// setting, the master effect record and the safety lock, sent under the
// session lock so an edit that follows always lands after them.
void resend_render_state(const AppState& app);

// The signature word the audio thread takes: 0 becomes 1, larger values
// saturate at 65535.
[[nodiscard]] std::uint16_t signature_word(std::uint32_t v) noexcept;

}  // namespace kv::server
