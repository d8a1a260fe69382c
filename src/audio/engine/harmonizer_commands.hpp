// Held-note commands for the harmonizers on the audio thread: a note on or
// off reaches the harmonizer of every chain of its track; "all notes off"
// empties every track chain's list.
#pragma once

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

// Applies HarmonizerNote and ClearHarmonizerNotes; returns false for any
// other command. Plain values: nothing to retire. Audio thread; allocates
// and frees nothing.
bool apply_harmonizer_cmd_rt(RenderContext& ctx, const AudioCommand& command) noexcept;

}  // namespace kv::audio
