// The cabinet responses and amplifier models of a track's guitar kind live
// only in the audio thread's chain; the server keeps what SET_GUITAR_IR and
// SET_GUITAR_NAM sent (EngineState.guitar_sources) so that a chain mounted
// anew (a new stream, another rate) gets them back.
#pragma once

#include <string>

#include "audio/engine/audio_command.hpp"
#include "core/session/session_state.hpp"

namespace kv::server {

// Sends the track's last cabinet responses and amplifier models again,
// built at `rate`, after a whole chain was mounted for it (the commands
// follow the mount on the same channel). Sends nothing when a newer
// SET_GUITAR_IR or SET_GUITAR_NAM for the track was handled meanwhile: that
// one reaches the new chain itself. Server threads; never called under the
// session lock.
void resend_guitar_objects(core::SessionState& session, const audio::AudioCommandSenders& commands,
                           const std::string& track_id, float rate);

// The same with the session lock already held by the caller (the remount
// after a stream start, which reads, builds and sends under it).
void send_guitar_objects_locked(const core::EngineState& state, const audio::AudioCommandSenders& commands,
                                const std::string& track_id, float rate);

}  // namespace kv::server
