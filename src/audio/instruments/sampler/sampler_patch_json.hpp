// The sampler patch as the front end sends it ("sampler" of SET_SAMPLER and
// SET_DRUM_SAMPLE): either top-level single-zone keys or a list of zones,
// plus patch-wide envelopes, filter, LFOs, tuning and loop settings. Read
// from an already parsed JSON value, object or array form, by the mount
// jobs each time they mount; the records keep absence where null is allowed.
//
// Threads: any non-real-time thread; allocates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/util/result.hpp"

namespace kv::audio {

struct FilterJson {
  std::string type;  // "bp", "hp", "notch", "peak"; anything else low-pass
  float cutoff = 8000.0F;
  float resonance = 0.9F;
  float env_amount = 0.0F;
  float drive = 0.0F;
};

struct LfoJson {
  std::string wave;  // "triangle", "square", "sawtooth"; anything else sine
  float rate = 5.0F;
  float depth = 0.0F;
  std::string target;  // "pitch", "amp", "pan"; anything else the cutoff
};

struct FilterEnvJson {
  float attack = 0.0F;
  float decay = 0.0F;
  float sustain = 0.0F;
  float release = 0.0F;
  float amount = 0.0F;
};

struct PitchEnvJson {
  float amount = 0.0F;
  float decay = 0.0F;
};

struct ZoneJson {
  std::string asset_hash;
  std::int32_t root_note = 60;
  std::int32_t low_note = 0;
  std::int32_t high_note = 127;
  std::int32_t low_vel = 1;
  std::int32_t high_vel = 127;
  std::optional<std::string> group;
  std::optional<float> gain;
  std::optional<std::string> exclusive_group;
  std::optional<float> xfade_vel;
  std::optional<float> region_start;
  std::optional<float> region_end;
  std::optional<bool> reverse;
};

struct SamplerPatchJson {
  std::optional<std::string> asset_hash;
  std::int32_t root_note = 60;
  std::int32_t low_note = 0;
  std::int32_t high_note = 127;
  float release = 0.08F;
  std::optional<float> attack;
  std::optional<float> hold;
  std::optional<float> decay;
  std::optional<float> sustain;
  float gain = 1.0F;
  std::optional<FilterJson> filter;
  std::optional<LfoJson> lfo;
  std::optional<LfoJson> lfo2;
  std::optional<FilterEnvJson> filter_env;
  std::optional<PitchEnvJson> pitch_env;
  float vel_to_cutoff = 0.0F;
  std::optional<float> tune_semitones;
  std::optional<float> tune_cents;
  std::optional<float> vel_track;
  std::optional<float> drive;
  std::optional<float> region_start;
  std::optional<float> region_end;
  std::optional<bool> reverse;
  std::optional<std::string> loop_mode;
  std::optional<float> vel_to_start;
  std::optional<float> loop_start;
  std::optional<float> loop_end;
  std::optional<float> loop_xfade;
  std::optional<std::string> exclusive_group;
  std::optional<std::vector<ZoneJson>> zones;
};

// The patch, or the reader's message for the first error ("invalid type:
// ..., expected i32", "missing field `asset_hash`", ...). A number whose
// 32-bit form is not finite (1e39) is read as absent: a nullable field
// loses its value, any other takes its default.
[[nodiscard]] core::Result<SamplerPatchJson> read_sampler_patch_json(const nlohmann::json& value);

}  // namespace kv::audio
