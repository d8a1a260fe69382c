// Installing a cabinet impulse-response pair or an amplifier model into a
// track's guitar kind on the audio thread.
#pragma once

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

// Applies SetGuitarIr, SetGuitarNam and the pedal board's SetGuitarBoardReplace
// (the board swapped in, or removed) and SetGuitarBoardUpdate (its
// parameters applied in place) to the first chain of the track's
// strip: the pair's responses go into amp A's (rig 0) or amp B's cabinet
// slots, the model into that amp's model slot (its latency joins the
// chain's), and what they replace stays in the command, which the caller
// retires. Without the track or a chain nothing changes. Returns false for
// any other command. Audio thread; allocates and frees nothing.
bool apply_guitar_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept;

}  // namespace kv::audio
