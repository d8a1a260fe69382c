// Two drum voices rendered side by side. A voice's chain (shaper, saturator,
// compressor, EQ bands) is a long run of steps that each wait on the one
// before; taking two voices' stages in turn lets the processor overlap
// them. Audio thread; no allocation.
#pragma once

#include "dsp/drum/drum_voice.hpp"

namespace kv::dsp {

struct DrumSamplePair {
    float first = 0.0f;
    float second = 0.0f;
};

// render_drum_voice_sample(a) and render_drum_voice_sample(b), the same
// samples to the bit; `a` and `b` are different voices.
[[nodiscard]] DrumSamplePair render_drum_voice_pair(DrumVoice& a, DrumVoice& b) noexcept;

}  // namespace kv::dsp
