// A render starts the engine's own instruments from rest: the built-in
// synth, the kick, the drum kit's voices, every track sampler and drum-pad
// sampler, synth engine and orchestra go silent and idle as a new stream
// builds them, and the strips forget which channel each note held. Every
// parameter, patch and routing stays. A live stop only releases the voices
// (transport_events.hpp); this is for a render's set-up and first frame.
//
// Audio thread; allocates and frees nothing (sample references go to the
// collector), but clears every voice's lines, so it runs only where a
// render starts.
#pragma once

namespace kv::audio {

struct RenderContext;

void rest_instruments_rt(RenderContext& ctx) noexcept;

}  // namespace kv::audio
