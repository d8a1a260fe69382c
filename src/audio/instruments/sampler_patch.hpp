// The sampler's patch as the engine plays it: the zones (each a region of one
// shared decoded sample with its key and velocity ranges, loop and groups)
// and the patch-wide envelopes, LFOs, filter and gains. Built whole off the
// audio thread by a mount job and never changed afterwards; instruments hold
// it by shared reference, so a new patch replaces the old one whole.
//
// A default-constructed SamplerPatchData is the empty default patch: no
// zones, no filter, no envelopes or LFOs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio {

enum class SamplerFilterType : std::uint8_t {
  LowPass = 0,
  BandPass = 1,
  HighPass = 2,
  Notch = 3,
  Peak = 4,
  None = 255,
};

enum class SamplerLfoWave : std::uint8_t { Sine = 0, Triangle = 1, Square = 2, Saw = 3 };

enum class SamplerLfoTarget : std::uint8_t {
  Pitch = 0,
  Amplitude = 1,
  FilterCutoff = 2,
  Pan = 3,
  Off = 255,
};

// One LFO, as the patch sets it and as a voice copies it at note-on.
struct SamplerLfo {
  float rate = 0.0F;   // Hz
  float depth = 0.0F;
  SamplerLfoWave wave = SamplerLfoWave::Sine;
  SamplerLfoTarget target = SamplerLfoTarget::Off;
};

struct SamplerFilterEnvelope {
  float attack = 0.0F;   // s
  float decay = 0.0F;    // s
  float sustain = 0.0F;  // level
  float release = 0.0F;  // s
  float amount = 0.0F;   // octaves per unit of envelope level
};

struct SamplerPitchEnvelope {
  float amount = 0.0F;  // semitones at the note start
  float decay = 0.0F;   // s
};

struct SamplerFilter {
  float cutoff = 0.0F;      // Hz
  float resonance = 0.0F;   // Q
  float env_amount = 0.0F;  // octaves per unit of amplitude-envelope level
  float drive = 0.0F;
  SamplerFilterType type = SamplerFilterType::None;
};

// One playable zone. Frame positions count frames of `sample`; the zone
// loops only when loop_end > loop_start.
struct SamplerZone {
  std::uint64_t region_start = 0;
  std::uint64_t region_end = 1;  // one past the last frame played; above region_start
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t loop_xfade_frames = 0;
  SharedDecodedAudio sample;
  std::int32_t root_note = 0;  // the key at which the sample plays at its own pitch
  std::int32_t low_note = 0;   // inclusive key range
  std::int32_t high_note = 0;
  std::int32_t low_vel = 1;  // inclusive velocity range, 1..127
  std::int32_t high_vel = 127;
  std::int32_t group = 0;            // round-robin group; 0: none
  std::int32_t exclusive_group = 0;  // choke group; 0: none
  float gain = 1.0F;
  float xfade_vel = 0.0F;     // velocity crossfade width; 0 or less: none
  float vel_to_start = 0.0F;  // 0..0.95
  bool reverse = false;
  bool pingpong = false;
};

struct SamplerPatchData {
  std::vector<SamplerZone> zones;  // in build order
  std::optional<SamplerFilterEnvelope> filter_env;
  std::optional<SamplerPitchEnvelope> pitch_env;
  SamplerLfo lfo1;
  SamplerLfo lfo2;
  SamplerFilter filter;
  float attack = 0.003F;  // s
  float hold = 0.0F;      // s
  float decay = 0.0F;     // s
  float sustain = 1.0F;   // 0..1
  float release = 0.08F;  // s, at least 0.005
  float gain = 1.0F;
  float vel_to_cutoff = 0.0F;  // octaves the cutoff falls from velocity 127 to 0
  float tune_cents = 0.0F;
  float vel_track = 1.0F;  // 0..1
  float drive = 0.0F;      // 0..1
};

using SharedSamplerPatch = std::shared_ptr<const SamplerPatchData>;

}  // namespace kv::audio
