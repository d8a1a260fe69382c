// Handing effect chains to the audio thread: the rate chains are built at,
// a whole chain mounted for a track (and the track marked as mounted once
// the audio thread's channel took it), or a new record for a mounted one.
#pragma once

#include <cstdint>
#include <string>

#include "audio/engine/audio_command.hpp"
#include "core/fxparams/fx_params.hpp"
#include "core/session/session_state.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The stream rate when it is at least 8000 Hz, else 48000. Takes the
// session lock.
[[nodiscard]] float fx_chain_rate(const AppState& app);

// Builds a whole chain from `params` at `rate` and offers it without
// waiting. Accepted: the track joins EngineState.mounted_fx_tracks.
// Refused: counted, logged, the track stays unmounted so the next edit
// builds again. Returns whether the chain was taken. Server threads only;
// never called under the session lock.
bool mount_track_fx_chain(const AppState& app, const std::string& track_id, const core::FxParams& params,
                          float rate);

// A mounted track's chain takes a copy of `params`; any other track gets a
// whole chain.
void update_or_mount_track_fx(const AppState& app, const std::string& track_id, bool mounted,
                              const core::FxParams& params);

// The keys held for harmonizers that follow MIDI notes, kept process-wide
// so that a chain mounted while they are held (a track's first edit, every
// chain after a stream rebuild) starts with them instead of silence until
// the next key. Any thread.
void hold_harmonizer_key(std::uint8_t note, bool on);
void release_harmonizer_keys();

// After a stream rebuild every chain of the old stream is gone: forgets the
// mounted tracks, sends the master record, and mounts a chain at the new
// rate for every track with a record (parked on the audio thread until the
// new mixer arrives).
void remount_fx_chains(core::SessionState& session, const audio::AudioCommandSenders& commands);

}  // namespace kv::server
