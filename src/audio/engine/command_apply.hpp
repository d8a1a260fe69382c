// Command application on the audio thread: each drained AudioCommand is
// applied at once and its replaced or consumed heap parts are retired to the
// collector, never freed here.
#pragma once

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

// Applies one command; takes ownership of it. Audio thread; never blocks,
// allocates or frees (what it gives up goes to the collector).
void apply_audio_cmd_rt(RenderContext& ctx, AudioCommand&& command) noexcept;

// Hands every heap-owning part of a command to the collector under its
// retirement kind (texts that own heap memory as kind 29, owned objects
// without a kind of their own as kind 37). Used for commands, or the parts of
// commands, that the audio thread does not keep.
void retire_command_parts_rt(RenderContext& ctx, AudioCommand&& command) noexcept;

}  // namespace kv::audio
