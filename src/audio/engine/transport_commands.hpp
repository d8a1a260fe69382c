// The engine commands that drive the transport, tempo, loop, metronome,
// safety lock and capture target, applied on the audio thread between
// blocks.
#pragma once

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

// Applies `command` when it is one of these; returns false for any other.
// A replaced tempo map is left in the command for the caller to retire.
// Audio thread; allocates and frees nothing.
bool apply_transport_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

// What a Stop (`stop`) or a Pause does once the transport has stopped and
// the output has faded out: every voice released and, for a stop, the
// chains' tails cleared and their holds let go. Audio thread.
void halt_transport_rt(RenderContext& ctx, bool stop) noexcept;

}  // namespace kv::audio
