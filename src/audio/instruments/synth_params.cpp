/*
 * Turns a text key or wave name into a change of one field of SynthParams. Float settings go
 * through a table that pairs each key with its member and limits; the octaves and the LFO
 * destination are whole numbers and have branches of their own. Nothing is kept between calls, and
 * the caller owns the record.
 */
#include "audio/instruments/synth_params.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

struct RangedKey {
  std::string_view key;
  float SynthParams::*field;
  float lo;
  float hi;
};

constexpr std::array<RangedKey, 13> kRangedKeys{{
    {"osc1.level", &SynthParams::osc1_level, 0.0F, 1.0F},
    {"osc2.level", &SynthParams::osc2_level, 0.0F, 1.0F},
    {"osc2.detune", &SynthParams::osc2_detune, -50.0F, 50.0F},
    {"filter.cutoff", &SynthParams::filter_cutoff, 20.0F, 20000.0F},
    {"filter.resonance", &SynthParams::filter_resonance, 0.1F, 18.0F},
    {"amp.attack", &SynthParams::amp_attack, 0.001F, 2.0F},
    {"amp.decay", &SynthParams::amp_decay, 0.001F, 2.0F},
    {"amp.sustain", &SynthParams::amp_sustain, 0.0F, 1.0F},
    {"amp.release", &SynthParams::amp_release, 0.001F, 3.0F},
    {"lfo.rate", &SynthParams::lfo_rate, 0.1F, 12.0F},
    {"lfo.depth", &SynthParams::lfo_depth, 0.0F, 1.0F},
}};

}  // namespace

void set_synth_param(SynthParams& params, std::string_view key, double value) noexcept {
  for (const RangedKey& k : kRangedKeys) {
    if (k.key != key || k.field == nullptr) continue;
    const float v = core::to_f32(value);
    // NaN would pass through std::clamp, so it is stopped here and the old value stays; a cutoff
    // of 50000 is stored as 20000.
    if (!std::isnan(v)) params.*k.field = std::clamp(v, k.lo, k.hi);
    return;
  }
  if (key == "osc1.octave" || key == "osc2.octave") {
    // Cut toward zero, saturating; the voices limit what they can play.
    const std::int32_t octave = core::saturate_cast<std::int32_t>(std::trunc(core::to_f32(value)));
    (key == "osc1.octave" ? params.osc1_octave : params.osc2_octave) = octave;
    return;
  }
  if (key == "lfo.dest") {
    const float v = core::to_f32(value);
    // Limited before the cast to an integer, which is undefined for a float out of range: 300
    // becomes 255, then 2, and NaN gives 0.
    const float byte = std::isnan(v) ? 0.0F : std::trunc(std::clamp(v, 0.0F, 255.0F));
    params.lfo_dest = static_cast<std::uint8_t>(std::min(byte, 2.0F));
  }
}

void set_synth_wave_by_name(SynthParams& params, std::uint8_t osc, std::string_view wave) noexcept {
  const std::uint8_t value = wave == "sine" ? 0 : wave == "square" ? 2 : 1;
  if (osc == 1) params.osc1_wave = value;
  if (osc == 2) params.osc2_wave = value;
}

}  // namespace kv::audio
