// The sampler instrument as the audio thread keeps it: a fixed pool of 64
// voices, the round-robin counters and the note-on scratch list, each sized
// once when the instrument is built, plus a shared reference to its patch.
// A mount job builds it off the audio thread (build_sampler_instrument) and
// moves it into AudioCommand::MountSamplerPatch or MountDrumSample; from
// then on it belongs to the audio thread, which never grows its lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/instruments/sampler_patch.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "core/util/result.hpp"

namespace kv::audio {

inline constexpr std::size_t kSamplerVoices = 64;
inline constexpr std::size_t kSamplerRoundRobinSlots = 16;
inline constexpr std::size_t kSamplerCandidates = 32;

// A voice's gate: no automatic release.
inline constexpr std::uint32_t kSamplerNoGate = 0xFFFFFFFFU;

enum class SamplerEnvStage : std::uint8_t {
  Idle = 0,
  Attack = 1,
  Hold = 2,
  Decay = 3,
  Sustain = 4,
  Release = 5,
  Done = 6,
};

// One envelope (amplitude or filter); coefficients are one-pole steps.
struct SamplerEnvelope {
  float level = 0.0F;
  float attack_coef = 0.0F;
  float decay_coef = 0.0F;
  float release_coef = 0.0F;
  float sustain = 0.0F;
  std::uint32_t hold_frames = 0;
  std::uint32_t hold_count = 0;
  SamplerEnvStage stage = SamplerEnvStage::Idle;
};

// One channel of a voice's state-variable filter.
struct SamplerSvf {
  float g = 0.0F;
  float k = 0.0F;
  float a1 = 0.0F;
  float a2 = 0.0F;
  float a3 = 0.0F;
  float ic1 = 0.0F;  // integrator states
  float ic2 = 0.0F;
  float drive = 0.0F;  // 0..1
};

// Frames a voice's reads and filter run ahead of its envelopes: a window
// starts every kSamplerAheadFrames frames of the control period (which it
// divides, so no window spans a modulation tick), or at the voice's first
// frame.
inline constexpr std::size_t kSamplerAheadFrames = 64;

// A voice's window: for each of its frames the sample read at the voice's
// position, through its filter, and where the frame's step leaves the
// position and the ping-pong direction. Nothing in it depends on the
// envelopes, gates or notes, which the frames apply as they are rendered;
// only a modulation tick or a new note changes what it holds. The filters'
// integrators in the voice are those of the window's last frame; the window
// keeps what they, the position and the direction were at its first.
struct SamplerAhead {
  // What the window holds: 0 nothing since the note started, 1 the cubic's
  // reads, 2 the sinc's.
  std::uint8_t read = 0;
  std::uint8_t first = 0;  // the window's first frame
  std::uint8_t last = 0;   // the frame whose step ends the voice; kSamplerAheadFrames: none
  std::int8_t start_direction = 0;
  std::array<std::int8_t, kSamplerAheadFrames> direction{};
  std::array<float, kSamplerAheadFrames> left{};
  std::array<float, kSamplerAheadFrames> right{};
  std::array<double, kSamplerAheadFrames> position{};
  SamplerSvf start_l;
  SamplerSvf start_r;
  double start_position = 0.0;
  const float* table = nullptr;  // the sinc table the reads used; nullptr: the cubic
};

// One voice of the pool. A default-constructed voice is idle: everything 0
// except its three selectors (filter type and both LFO targets), which say
// "none".
struct SamplerVoice {
  // What every frame reads or moves: the envelope, the gains, the position
  // and the flags, together.
  SamplerEnvelope amp_env;
  SharedDecodedAudio sample;  // none ends the voice at once
  double position = 0.0;      // read position, frames of the sample
  std::uint64_t frames_played = 0;
  float amplitude = 0.0F;   // velocity and gain factor fixed at note-on
  float amp_mod = 0.0F;     // LFO amplitude factor
  float gain_left = 0.0F;   // pan gains
  float gain_right = 0.0F;
  std::uint32_t gate_frames = 0;  // kSamplerNoGate: none
  std::int8_t direction = 0;      // +1 or -1 while sounding
  bool released = false;
  bool filter_env_on = false;
  bool done = false;
  SamplerSvf filter_l;
  SamplerSvf filter_r;  // used only for samples of two or more channels
  SamplerEnvelope filter_env;
  // Taken from `sample` with it at note-on, for the read of every frame:
  // its interleaved samples, readable frames and channel count (0 as 1).
  const float* sample_data = nullptr;
  std::int64_t sample_frames = 0;
  std::uint64_t sample_stride = 1;
  std::uint64_t region_start = 0;
  std::uint64_t region_end = 0;
  std::uint64_t loop_start = 0;
  std::uint64_t loop_end = 0;
  std::uint64_t loop_xfade_frames = 0;
  float base_ratio = 0.0F;  // sample frames per output frame without modulation
  float ratio = 0.0F;       // with pitch modulation
  float lfo1_phase = 0.0F;  // cycles, 0..1
  float lfo2_phase = 0.0F;
  SamplerLfo lfo1;
  SamplerLfo lfo2;
  float filter_env_amount = 0.0F;  // octaves per unit of filter-envelope level
  float pitch_env_amount = 0.0F;
  float pitch_env_decay = 0.0F;
  float cutoff = 0.0F;      // Hz, scaled by velocity
  float env_amount = 0.0F;  // octaves per unit of amplitude-envelope level
  SamplerFilterType filter_type = SamplerFilterType::None;
  std::int32_t exclusive_group = 0;
  std::uint8_t note = 0;
  bool filter_on = false;
  bool filter_stereo = false;
  bool reverse = false;
  bool pingpong = false;
  SamplerAhead ahead;
};

// A round-robin group's counter; kept across patch swaps.
struct RoundRobinSlot {
  std::int32_t group = 0;
  std::uint64_t counter = 0;
};

struct SamplerInstrument {
  std::string track_id;  // for a drum pad, the id it was mounted under
  std::array<SamplerVoice, kSamplerVoices> voices{};  // the first `active` sound
  std::vector<RoundRobinSlot> round_robin;  // room for kSamplerRoundRobinSlots
  std::vector<std::size_t> candidates;      // zone indexes; room for kSamplerCandidates
  SharedSamplerPatch patch;                 // never null once built
  std::int64_t strip_index = -1;            // -1: no strip
  std::uint64_t active = 0;                 // sounding voices, 0..64
  std::uint64_t control_countdown = 0;      // frames until the next modulation tick
  // The voices' windows: what they were read with (SamplerAhead::read),
  // and whether a voice started since they were filled.
  std::uint8_t windows_read = 0;
  bool windows_pending = false;
};

// Builds an instrument for `track_id` playing `patch`: 64 idle voices, empty
// round-robin and candidate lists with their full room reserved, no strip.
// A null patch is taken as the empty default patch, so the instrument never
// holds none. Fails only when memory runs out. Off the audio thread;
// allocates.
[[nodiscard]] core::Result<Owned<SamplerInstrument>> build_sampler_instrument(std::string track_id,
                                                                              SharedSamplerPatch patch);

}  // namespace kv::audio
