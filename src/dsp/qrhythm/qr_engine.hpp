// The quantum-rhythm effect: a three-band crossover whose bands each run
// through a voice (pass-through, granular or a bank of tuned resonators),
// gated, repeated and crushed by a step lane locked to the song's beat grid,
// with four macros moving up to eight settings through a static matrix.
//
// `new_qrhythm_engine` (and the `new_qr_*` builders) allocate every buffer
// once and run off the audio thread. The appliers (`apply_qrhythm_lanes`,
// `set_qrhythm_params`, `apply_qr_patch`), `set_qr_transport` and
// `process_qrhythm_sample` allocate nothing and run on the thread that
// renders the engine's chain; the appliers between blocks.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/fxparams/fx_params.hpp"
#include "dsp/eq/biquad.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

inline constexpr std::size_t kQrVoices = 3;
inline constexpr std::size_t kQrSteps = 32;
inline constexpr std::size_t kQrGrains = 64;
inline constexpr std::size_t kQrLines = 8;
inline constexpr std::size_t kQrSlots = 8;
inline constexpr std::size_t kQrParamCount = 125;
inline constexpr std::size_t kQrStepValues = 7 * kQrSteps;  // 224 numbers per lane
inline constexpr std::uint32_t kQrDefaultSeed = 0x5EED1234U;
inline constexpr std::int64_t kQrNoStep = std::numeric_limits<std::int64_t>::min();

// --- The parameter record ---------------------------------------------------

struct QrModSlot {
  float amount = 0.0F;             // -1..1
  std::uint8_t source = 0;         // macro 0..3
  std::uint8_t voice = 0;          // 0..2
  std::uint8_t destination = 0;    // 0 off, 1..21
  std::uint8_t squared = 0;
};

struct QrVoiceParams {
  float level = 1.0F;
  float pan = 0.0F;
  float width = 1.0F;
  float grain_size = 80.0F;  // ms
  float grain_density = 30.0F;  // grains per second
  float grain_jitter = 0.0F;
  float grain_pitch = 0.0F;  // semitones
  float grain_position = 0.15F;
  float position_spread = 0.0F;
  float pan_spread = 0.5F;
  float granular_mix = 1.0F;
  std::uint8_t window = 0;  // 0 Hann, 1 Gaussian, 2 triangle, 3 trapezoid, 4 rectangle
  std::uint8_t reverse = 0;
  float resonator_freq = 220.0F;
  float interval = 7.0F;  // semitones between lines when not harmonic
  float feedback = 0.7F;
  float damping = 0.3F;
  float drive = 0.2F;
  float delay_mod = 0.0F;
  float stereo_spread = 0.5F;
  float resonator_mix = 1.0F;
  std::uint8_t line_count = 4;
  std::uint8_t harmonic = 1;
  std::uint8_t mode = 0;  // 0 pass-through, 1 granular, 2 resonator
  std::uint8_t mute = 0;
  std::uint8_t solo = 0;
};

struct QrStep {
  float value = 0.0F;  // semitones
  float probability = 1.0F;
  float crush = 0.0F;
  float level = 1.0F;
  std::uint8_t repeat_division = 0;
  std::uint8_t gate = 0;
  std::uint8_t reverse = 0;
};

struct QrLaneParams {
  float steps_per_beat = 4.0F;
  std::array<QrStep, kQrSteps> steps{};
  std::uint8_t length = 16;
  std::uint8_t enabled = 0;
};

struct QrEngineParams {
  std::array<QrModSlot, kQrSlots> slots{};
  std::array<QrVoiceParams, kQrVoices> voices{};
  std::array<QrLaneParams, kQrVoices> lanes{};
  float low_crossover = 200.0F;
  float high_crossover = 2000.0F;
  float wet_mix = 1.0F;
  std::uint32_t seed = kQrDefaultSeed;
  std::array<float, 4> macros{};
};

// --- The engine's parts -----------------------------------------------------

struct QrGrain {
  float read_position = 0.0F;
  float rate = 0.0F;
  float phase = 0.0F;
  float phase_step = 0.0F;
  float gain_l = 0.0F;
  float gain_r = 0.0F;
  std::uint8_t active = 0;
};

struct QrGranular {
  std::vector<float> left;   // two seconds of capture
  std::vector<float> right;
  std::array<QrGrain, kQrGrains> grains{};
  std::uint64_t ring_length = 0;
  std::uint64_t write_position = 0;
  float grain_size = 80.0F;
  float density = 30.0F;
  float jitter = 0.0F;
  float pitch = 0.0F;
  float position = 0.15F;
  float position_spread = 0.0F;
  float pan_spread = 0.5F;
  float mix = 1.0F;
  std::uint8_t window = 0;
  std::uint8_t reverse = 0;
  float sample_rate = 48000.0F;
  float countdown = 0.0F;
  std::uint32_t rng = 0x9E3779B9U;
  float last_step_value = 0.0F;
  float grain_length = 8.0F;
  float playback_rate = 1.0F;
  float grain_interval = 1.0F;
  float normalisation = 1.0F;
  std::uint8_t last_step_reverse = 0;
  std::uint8_t wrapped = 0;  // the ring was written all round since built or rested
};

struct QrResonatorLine {
  std::vector<float> left;
  std::vector<float> right;
  std::uint64_t write = 0;
  std::array<float, 2> state{};
  float last_mean = 0.0F;
  std::uint8_t wrapped = 0;  // the line was written all round since built or rested
  float delay = 0.0F;
  float gain_l = 1.0F;
  float gain_r = 1.0F;
};

struct QrResonator {
  std::array<QrResonatorLine, kQrLines> lines{};
  std::uint64_t line_count = 4;
  float freq = 220.0F;
  float interval = 7.0F;
  float feedback = 0.7F;
  float damping = 0.3F;
  float drive = 0.2F;
  float delay_mod = 0.0F;
  float stereo_spread = 0.5F;
  float mix = 1.0F;
  std::uint8_t line_count_param = 4;
  std::uint8_t harmonic = 1;
  float sample_rate = 48000.0F;
  float feedback_gain = 0.0F;
  float damping_coeff = 0.0F;
  float drive_gain = 1.0F;
  float mod_depth = 0.0F;
  float wet = 1.0F;
  float normalisation = 1.0F;
  float max_delay = 0.0F;
  float last_step_value = 0.0F;
};

struct QrRepeatBuffer {
  std::vector<float> left;  // one second
  std::vector<float> right;
  std::uint64_t capacity = 0;
  std::uint64_t slice_length = 0;
  std::uint64_t write = 0;
  std::uint64_t read = 0;
  std::uint64_t used = 0;  // samples written from the start since built or rested
  std::uint8_t capturing = 0;
  std::uint8_t playing = 0;
};

struct QrLaneOutput {
  float value = 0.0F;
  float crush = 0.0F;
  float level = 0.0F;
  std::uint8_t repeat_division = 0;
  std::uint8_t fired = 0;
  std::uint8_t new_step = 0;
  std::uint8_t reverse = 0;
};

struct QrLane {
  std::int64_t last_step = kQrNoStep;
  std::uint32_t rng = 0;
  QrLaneParams params{};
  QrLaneOutput output{};
};

struct QrSequencer {
  std::array<QrLane, kQrVoices> lanes{};
};

struct QrVoiceOutput {
  float level = 1.0F;
  float gain_l = 1.0F;
  float gain_r = 1.0F;
  float width = 1.0F;
};

// Low-pass and high-pass Butterworth sections at one frequency; each branch
// runs its section twice in cascade (Linkwitz-Riley).
struct QrBiquadPair {
  BiquadCoeffs low{};
  BiquadCoeffs high{};
  std::array<BiquadState, 2> low_states{};
  std::array<BiquadState, 2> high_states{};
  float freq = 0.0F;
  float sample_rate = 48000.0F;
};

// Pairs 0/1: left/right split at the low frequency; 2/3: the upper part
// split at the high frequency; 4/5: the low band's all-pass at the high one.
struct QrCrossover {
  std::array<QrBiquadPair, 6> pairs{};
  float sample_rate = 48000.0F;
  float low = -1.0F;
  float high = -1.0F;
};

struct QrCrushState {
  float held_l = 0.0F;
  float held_r = 0.0F;
  float counter = std::numeric_limits<float>::max();  // the first crushed sample is taken at once
};

struct QrEngine {
  std::array<QrGranular, kQrVoices> granular{};
  std::array<QrResonator, kQrVoices> resonators{};
  std::array<QrRepeatBuffer, kQrVoices> repeats{};
  QrEngineParams params{};  // as last applied, before modulation
  std::array<QrVoiceParams, kQrVoices> voices{};  // after modulation
  QrSequencer sequencer{};
  std::array<QrVoiceOutput, kQrVoices> outputs{};
  double bpm = 120.0;
  double beat = 0.0;
  double beats_per_sample = 0.0;
  float sample_rate = 48000.0F;
  float mix = 1.0F;
  QrCrossover crossover{};
  std::uint32_t current_seed = kQrDefaultSeed;
  std::array<QrCrushState, kQrVoices> crush{};
  std::array<float, kQrVoices> gates{1.0F, 1.0F, 1.0F};
  float gate_coeff = 0.0F;
  std::uint8_t any_solo = 0;
  std::array<std::uint8_t, kQrVoices> lane_active{};
  std::uint8_t playing = 0;
};

// --- Building (off the audio thread; allocates) ------------------------------

// The engine at `sample_rate` (callers pass at least 8000 Hz) with the
// default record applied.
[[nodiscard]] QrEngine new_qrhythm_engine(float sample_rate);
[[nodiscard]] QrGranular new_qr_granular(float sample_rate);
[[nodiscard]] QrResonator new_qr_resonator(float sample_rate);
[[nodiscard]] QrSequencer new_qr_sequencer(std::uint32_t seed) noexcept;

// --- Applying (audio thread between blocks; allocates nothing) ----------------

// Stores `record`, runs the modulation slots on a copy and applies that copy
// to the crossover, mix, voices and lanes; a new seed restarts the lanes.
void apply_qrhythm_lanes(QrEngine& engine, const QrEngineParams& record) noexcept;
// The 125-value vector over the stored record (lanes and seed kept); fewer
// values do nothing, values after the 125th are ignored.
void set_qrhythm_params(QrEngine& engine, std::span<const float> values) noexcept;
// A stored patch: its seed, its vector, then each of its first three lanes
// that holds at least 224 step values.
void apply_qr_patch(QrEngine& engine, const core::QrState& state) noexcept;
// Designs the pairs whose frequency changes; states stay.
void set_qr_crossover(QrCrossover& crossover, float low, float high) noexcept;
// Retunes the lines from the resonator's copied fields and last step value.
void tune_qr_resonator(QrResonator& resonator) noexcept;

// Back to the state the engine had when built and given its current record
// (settings, macros, lanes and seed kept): crossover memories, grains,
// rings, resonator lines, repeat buffers, lanes' positions and generators,
// crush holds and gates as new. Clears only what was written since the last
// rest. The chain's thread; allocates nothing.
void rest_qrhythm_engine(QrEngine& engine) noexcept;
// A part of rest_qrhythm_engine's clearing, for a rest spread over blocks:
// at most `budget` samples of the rings, resonator lines and repeat
// buffers (both sides counted), taken from it, from the top of each one's
// written part down; its write position then marks what is still to clear.
// The engine must not run until its rest. True once they hold nothing.
bool clear_qrhythm_buffers_part(QrEngine& engine, std::size_t& budget) noexcept;

// --- Processing (the chain's thread; allocates nothing) ----------------------

// The transport before each block: tempo limited to 1..999 and the song
// position of the block's first sample.
void set_qr_transport(QrEngine& engine, bool playing, double tempo_bpm, double beat) noexcept;

[[nodiscard]] StereoSample process_qrhythm_sample(QrEngine& engine, float left, float right) noexcept;

// Catmull-Rom read of a ring at a fractional position, wrapped into the ring.
[[nodiscard]] float read_wrapped_cubic(std::span<const float> ring, float position) noexcept;

// The next number in [0, 1) of a 32-bit xorshift state.
[[nodiscard]] float qr_random(std::uint32_t& state) noexcept;

}  // namespace kv::dsp
