// Changing the built-in synth's instrument-wide settings by name, as the
// dispatcher does for SET_SYNTH_PARAM and SET_SYNTH_WAVE before it sends
// the whole record to the audio thread. Any thread; pure.
#pragma once

#include <cstdint>
#include <string_view>

#include "audio/instruments/synth_patch.hpp"

namespace kv::audio {

// One field by its dotted key ("filter.cutoff"), the value converted to f32
// and limited to the key's range; unknown keys change nothing.
void set_synth_param(SynthParams& params, std::string_view key, double value) noexcept;

// "sine" 0, "square" 2, any other name 1 (saw), stored as oscillator 1's
// or 2's wave; any other oscillator changes nothing.
void set_synth_wave_by_name(SynthParams& params, std::uint8_t osc, std::string_view wave) noexcept;

}  // namespace kv::audio
