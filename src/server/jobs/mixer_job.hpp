// The mixer topology job (dirty bit 4): compiles the session's tracks into
// a MixerTopology off the session lock and sends it to the audio thread as
// one replacement; after a send it publishes the server's mixer view and
// the meter row names.
//
// Threads: any non-real-time thread (the schedule builder, the recording
// start's batch); takes the session lock only to copy the tracks.
#pragma once

#include "server/context/app_state.hpp"

namespace kv::server {

void build_mixer_topology_job(const AppState& app);

// Whether a mixer topology built by this job has been sent (or waits for a
// retry) but the audio thread does not run it yet. Strip settings (fader,
// pan, mute, ...) go to the audio thread on the priority channel, which it
// drains before the general channel that carries the topology: a setting
// sent now would reach the old topology and then be replaced by the new
// one, built from the session before the setting. While this holds they are
// sent on the general channel, behind the topology. Any thread.
[[nodiscard]] bool mixer_install_pending(const AppState& app) noexcept;

}  // namespace kv::server
