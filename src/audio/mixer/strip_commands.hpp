// The engine commands that change one strip's settings between blocks
// (fader, trim, time offset, pan, mute, solo, solo-safe, phase, channel
// mode, listen, capture, plug-in bypass, insert layout, insert tuning mode).
// A command naming a track without a strip changes nothing.
#pragma once

#include "audio/engine/audio_command.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {

// Applies `command` when it is a strip command; returns false for every
// other command. `latency_dirty` is set when delay compensation must be
// re-derived. The command's heap parts stay with it for the caller to
// retire. Audio callback thread; no allocation.
bool apply_strip_command_rt(MixerTopology* mixer, AudioCommand& command, bool& latency_dirty) noexcept;

}  // namespace kv::audio
