// A render starts the engine's own instruments from rest: the built-in
// synth, the kick, the drum kit's voices, every track sampler and drum-pad
// sampler, synth engine and orchestra go silent and idle as a new stream
// builds them, and the strips forget which channel each note held. Every
// value a command set (parameters, patches, seats, controllers, routing)
// stays as a stop leaves it. A live stop only releases the voices
// (transport_events.hpp); this is for a render's set-up and first frame.
//
// Audio thread; allocates and frees nothing (sample references go to the
// collector). The work follows what sounded: only the synth-engine and
// orchestra voices that started a note since their last rest, and the
// synth engines' racks that ran, are rested. That part is owed rather than
// done at once: each block rests a bounded share of it, and a voice still
// owed is rested before it starts a note (a rack before it runs), so what
// the render hears is the same whichever block does the work.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;

// Work of the owed rest one block does, in the synth voices' rest units
// (synth::hyper_voice_rest_units): about a fifth of a millisecond, so that
// with the one item that may overrun it a block's share stays well under
// half a millisecond (bench/audio/instrument_rest_bench.cpp).
inline constexpr std::uint32_t kInstrumentRestUnitsPerBlock = 64;

void rest_instruments_rt(RenderContext& ctx) noexcept;
// One block's share of the owed rest, at most `budget` units (and at least
// one item while anything is owed); true when nothing is owed any more.
bool continue_instrument_rest_rt(RenderContext& ctx,
                                 std::uint32_t budget = kInstrumentRestUnitsPerBlock) noexcept;

}  // namespace kv::audio
