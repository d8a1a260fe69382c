/*
 * Turns a voice name, and optionally a map of named numbers, into a complete SynthPatch. The name
 * selects a row of presets, patch_of widens that row with the values shared by all presets, and
 * overrides are then written over the result through a table of member pointers. Limits are
 * applied in a separate pass after the last override. An unknown name or key is not an error: the
 * name falls back to a general preset and the key is passed over.
 */
#include "audio/instruments/synth_voices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <variant>

#include "core/util/convert.hpp"

namespace kv::audio {
namespace {

// The fields that differ between the named voices, in table order.
struct VoiceRow {
  std::int32_t osc1_octave;
  float osc1_level;
  std::int32_t osc2_octave;
  float osc2_detune;
  float osc2_level;
  float cutoff;
  float resonance;
  float attack;
  float decay;
  float sustain;
  float release;
  float fm_index;
  float morph;
  float unison_detune;
  float damping;
  float stretch;
  float noise;
  float drive;
  float drive_in;
  float grain_density;
  float grain_spread;
  float grain_scatter;
  float grain_spray;
  // Not overridable by key. synth_start_voice divides drive_in by it, so a preset's two values
  // have to be tuned together.
  float level_ref;
  std::uint8_t osc1_wave;
  std::uint8_t osc2_wave;
  std::uint8_t timbre;
};

// The rows are filled by position, so they must follow the field order of VoiceRow. A field
// inserted in the middle would shift the values after it, often without a compile error.
constexpr VoiceRow kSynth{0, 0.7F, 0, 10, 0.45F, 3500, 3, 0.005F, 0.2F, 0.65F, 0.2F, 0, 0.5F, 0, 0.4F, 0, 0,
                          0, 1, 20, 0, 0.2F, 0, 1, 1, 2, 0};
// kSynth with drive added: at the start of a note drive_in / level_ref = 1.333 / 0.824, about
// 1.62, becomes the input gain and its inverse the output gain.
constexpr VoiceRow kSynthVa{0, 0.7F, 0, 10, 0.45F, 3500, 3, 0.005F, 0.2F, 0.65F, 0.2F, 0, 0.5F, 0, 0.4F, 0, 0,
                            0.2F, 1.333F, 20, 0, 0.2F, 0, 0.824F, 1, 2, 0};
constexpr VoiceRow kFallback{0, 0.7F, 0, 8, 0.5F, 4000, 0.9F, 0.005F, 0.18F, 0.7F, 0.18F, 0, 0.5F, 0, 0.4F, 0, 0,
                             0, 1, 20, 0, 0.2F, 0, 1, 1, 1, 0};
constexpr VoiceRow kFm{0, 0.8F, 1, 3, 0.45F, 14000, 0.7F, 0.002F, 0.35F, 0.35F, 0.3F, 3.2F, 0.5F, 0, 0.4F, 0, 0,
                       0, 1, 20, 0, 0.2F, 0, 1, 0, 0, 1};
constexpr VoiceRow kWavetable{0, 0.65F, 0, 14, 0, 5000, 1.6F, 0.01F, 0.4F, 0.8F, 0.35F, 0, 0.55F, 14, 0.4F, 0, 0,
                              0, 1, 20, 0, 0.2F, 0, 1, 1, 1, 2};
// Noise 1 fills the pluck line with pure noise, and damping 0.35 makes the string itself fade in
// about 1.65 s.
constexpr VoiceRow kPluck{0, 0.8F, 0, 5, 0.3F, 9000, 0.7F, 0.001F, 8, 1, 0.25F, 0, 0.5F, 0, 0.35F, 0.1F, 1,
                          0, 1, 20, 0, 0.2F, 0, 4.47F, 1, 2, 3};
constexpr VoiceRow kAdditive{0, 0.7F, 1, 0, 0, 12000, 0.7F, 0.03F, 0.5F, 0.9F, 0.5F, 0, 0.2F, 0, 0.4F, 0, 0,
                             0, 1, 20, 0, 0.2F, 0, 1, 0, 0, 2};
constexpr VoiceRow kGranular{0, 0.7F, -1, 6, 0, 12000, 0.7F, 0.3F, 0.6F, 0.85F, 0.5F, 0, 0.5F, 0, 0.4F, 0, 0,
                             0, 1, 12, 3, 0.3F, 0.1F, 2.82F, 0, 1, 4};
constexpr VoiceRow kKick{-1, 0.9F, -2, 0, 0.55F, 800, 1.5F, 0.001F, 0.35F, 0, 0.12F, 0, 0.5F, 0, 0.4F, 0, 0,
                         0, 1, 20, 0, 0.2F, 0, 1, 0, 0, 5};
// Differs from kKick in the last value alone: timbre 0 instead of 5.
constexpr VoiceRow kDrum{-1, 0.9F, -2, 0, 0.55F, 800, 1.5F, 0.001F, 0.35F, 0, 0.12F, 0, 0.5F, 0, 0.4F, 0, 0,
                         0, 1, 20, 0, 0.2F, 0, 1, 0, 0, 0};

// Several names may point at one row, so a change to the row is heard under all of them.
struct VoiceName {
  std::string_view name;
  const VoiceRow* row;
};

// Names are compared whole, so the order does not matter. The array size has to match the number
// of entries: a larger one would leave an entry with an empty name and a null row, which an empty
// voice name would then match.
constexpr std::array<VoiceName, 19> kVoiceNames{{
    {"synth", &kSynth},
    {"synth-va", &kSynthVa},
    {"synth-fm", &kFm},
    {"lab-fm", &kFm},
    {"synth-wt", &kWavetable},
    {"synth-wavetable", &kWavetable},
    {"synth-hyperpro", &kWavetable},
    {"lab-wt", &kWavetable},
    {"synth-ks", &kPluck},
    {"synth-karplus", &kPluck},
    {"lab-ks", &kPluck},
    {"synth-add", &kAdditive},
    {"synth-additive", &kAdditive},
    {"lab-add", &kAdditive},
    {"synth-gran", &kGranular},
    {"synth-granular", &kGranular},
    {"lab-gran", &kGranular},
    {"synth-kick", &kKick},
    {"synth-drum", &kDrum},
}};

// Fields that no preset varies get their constants here, so adding one to VoiceRow also means
// replacing its constant in this function.
SynthPatch patch_of(const VoiceRow& r) {
  SynthPatch p;
  p.osc1_octave = r.osc1_octave;
  p.osc1_level = r.osc1_level;
  p.osc2_octave = r.osc2_octave;
  p.osc2_detune = r.osc2_detune;
  p.osc2_level = r.osc2_level;
  p.cutoff = r.cutoff;
  p.resonance = r.resonance;
  p.attack = r.attack;
  p.decay = r.decay;
  p.sustain = r.sustain;
  p.release = r.release;
  // Multipliers of 1 leave the cutoff alone, and synth_start_voice then marks the filter envelope
  // as off. An override has to move at least one of them for the envelope to be heard.
  p.filter_env_start = 1.0F;
  p.filter_env_peak = 1.0F;
  p.filter_env_sustain = 1.0F;
  p.filter_attack = 0.001F;
  p.filter_decay = 0.001F;
  p.fm_ratio = 1.0F;
  p.fm_index = r.fm_index;
  p.fm_feedback = 0.0F;
  p.morph = r.morph;
  p.unison_detune = r.unison_detune;
  p.damping = r.damping;
  p.stretch = r.stretch;
  p.noise = r.noise;
  p.sub_level = 0.0F;
  p.drive = r.drive;
  p.drive_in = r.drive_in;
  p.grain_ms = 60.0F;
  p.grain_density = r.grain_density;
  p.grain_spread = r.grain_spread;
  p.grain_scatter = r.grain_scatter;
  p.grain_position = 0.0F;
  p.grain_scan = 1.0F;
  p.grain_spray = r.grain_spray;
  p.grain_window = 0.5F;
  p.grain_reverse = 0.0F;
  p.grain_pitch = 0.0F;
  p.grain_level_rnd = 0.0F;
  p.level_ref = r.level_ref;
  p.osc1_wave = r.osc1_wave;
  p.osc2_wave = r.osc2_wave;
  p.timbre = r.timbre;
  return p;
}

using FieldRef = std::variant<float SynthPatch::*, std::int32_t SynthPatch::*, std::uint8_t SynthPatch::*>;

// Ties a key to the patch field it sets. The variant records the field's type, which selects the
// conversion in apply_override and the limit in clamp_field.
struct OverrideKey {
  std::string_view key;
  FieldRef field;
  float lo;  // float fields only; octaves and bytes have fixed rules
  float hi;
};

// The overridable fields in the order the overrides are applied.
const std::array<OverrideKey, 41> kOverrideKeys{{
    {"osc1_wave", &SynthPatch::osc1_wave, 0, 2},
    {"osc1_octave", &SynthPatch::osc1_octave, -4, 4},
    {"osc1_level", &SynthPatch::osc1_level, 0, 1},
    {"osc2_wave", &SynthPatch::osc2_wave, 0, 2},
    {"osc2_octave", &SynthPatch::osc2_octave, -4, 4},
    {"osc2_detune", &SynthPatch::osc2_detune, -1200, 1200},
    {"osc2_level", &SynthPatch::osc2_level, 0, 1},
    {"cutoff", &SynthPatch::cutoff, 20, 20000},
    {"resonance", &SynthPatch::resonance, 0.1F, 20},
    {"attack", &SynthPatch::attack, 0.001F, 10},
    {"decay", &SynthPatch::decay, 0.001F, 10},
    {"sustain", &SynthPatch::sustain, 0, 1},
    {"release", &SynthPatch::release, 0.001F, 10},
    {"filter_env_start", &SynthPatch::filter_env_start, 0.01F, 50},
    {"filter_env_peak", &SynthPatch::filter_env_peak, 0.01F, 50},
    {"filter_env_sustain", &SynthPatch::filter_env_sustain, 0.01F, 50},
    {"filter_attack", &SynthPatch::filter_attack, 0.001F, 10},
    {"filter_decay", &SynthPatch::filter_decay, 0.001F, 10},
    {"timbre", &SynthPatch::timbre, 0, 5},
    {"fm_ratio", &SynthPatch::fm_ratio, 0.01F, 64},
    {"fm_index", &SynthPatch::fm_index, 0, 24},
    {"fm_feedback", &SynthPatch::fm_feedback, 0, 0.95F},
    {"morph", &SynthPatch::morph, 0, 1},
    {"unison_detune", &SynthPatch::unison_detune, 0, 100},
    {"damping", &SynthPatch::damping, 0, 0.99F},
    {"stretch", &SynthPatch::stretch, 0, 1},
    {"noise", &SynthPatch::noise, 0, 1},
    {"sub_level", &SynthPatch::sub_level, 0, 1},
    {"drive", &SynthPatch::drive, 0, 1},
    {"drive_in", &SynthPatch::drive_in, 0.05F, 20},
    {"grain_ms", &SynthPatch::grain_ms, 2, 500},
    {"grain_density", &SynthPatch::grain_density, 0.5F, 120},
    {"grain_spread", &SynthPatch::grain_spread, 0, 24},
    {"grain_scatter", &SynthPatch::grain_scatter, 0, 1},
    {"grain_position", &SynthPatch::grain_position, 0, 1},
    {"grain_scan", &SynthPatch::grain_scan, -4, 4},
    {"grain_spray", &SynthPatch::grain_spray, 0, 1},
    {"grain_window", &SynthPatch::grain_window, 0, 1},
    {"grain_reverse", &SynthPatch::grain_reverse, 0, 1},
    {"grain_pitch", &SynthPatch::grain_pitch, -48, 48},
    {"grain_level_rnd", &SynthPatch::grain_level_rnd, 0, 1},
}};

void apply_override(SynthPatch& p, const OverrideKey& k, double v) {
  // The lambda is compiled once for each member type, and the branch for that type decides how the
  // double is converted.
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(p.*member)>;
        if constexpr (std::is_same_v<M, float>) {
          p.*member = core::to_f32(v);
        } else if constexpr (std::is_same_v<M, std::int32_t>) {
          // Fractions are cut towards zero, so 1.9 gives 1 and -1.9 gives -1. Saturating keeps a
          // huge value at the end of the integer range, from where clamp_field brings it to ±4.
          p.*member = core::saturate_cast<std::int32_t>(std::trunc(v));
        } else {
          // Limited before the cast because converting a double that does not fit the byte is
          // undefined. 300 becomes 255 here, and clamp_field then treats it as out of range.
          p.*member = static_cast<std::uint8_t>(std::trunc(std::clamp(v, 0.0, 255.0)));
        }
      },
      k.field);
}

void clamp_field(SynthPatch& p, const OverrideKey& k) {
  std::visit(
      [&](auto member) {
        using M = std::remove_reference_t<decltype(p.*member)>;
        if constexpr (std::is_same_v<M, float>) {
          p.*member = std::clamp(p.*member, k.lo, k.hi);
        } else if constexpr (std::is_same_v<M, std::int32_t>) {
          // The limits are written out here and for the bytes below; lo and hi in the table are
          // not read for them, so changing the table alone has no effect on these fields.
          p.*member = std::clamp(p.*member, std::int32_t{-4}, std::int32_t{4});
        } else if (member == &SynthPatch::timbre) {
          // A timbre selects an engine and has no nearest neighbour, so 7 goes back to 0, whereas
          // a wave of 7 becomes 2.
          if (p.timbre >= 6) p.timbre = 0;
        } else {
          p.*member = std::min<std::uint8_t>(p.*member, 2);
        }
      },
      k.field);
}

}  // namespace

SynthPatch synth_patch_for_voice(std::string_view voice_name) {
  // Whatever follows the first colon is ignored: "synth-fm:x" looks up "synth-fm". Without a
  // colon, find returns npos and the whole name is kept.
  const std::string_view name = voice_name.substr(0, voice_name.find(':'));
  for (const VoiceName& v : kVoiceNames) {
    if (v.name == name) return patch_of(*v.row);
  }
  // An empty name ends up here as well, since no entry has one.
  return patch_of(kFallback);
}

SynthPatch synth_patch_with_params(std::string_view voice_name, const std::map<std::string, double>& overrides) {
  SynthPatch p = synth_patch_for_voice(voice_name);
  for (const OverrideKey& k : kOverrideKeys) {
    // The search runs from the table to the map, so a key the table lacks is never looked at. The
    // map needs a std::string as its key, hence the temporary.
    const auto it = overrides.find(std::string(k.key));
    // NaN and infinities are skipped, leaving the preset's value in place; a finite value that is
    // too large, such as a cutoff of 50000, is taken and then limited to 20000.
    if (it != overrides.end() && std::isfinite(it->second)) apply_override(p, k, it->second);
  }
  // Covers every listed field, overridden or not, so presets pass through the same limits here.
  // synth_patch_for_voice on its own returns them unlimited.
  for (const OverrideKey& k : kOverrideKeys) clamp_field(p, k);
  return p;
}

}  // namespace kv::audio
