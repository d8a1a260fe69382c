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

}  // namespace kv::server
