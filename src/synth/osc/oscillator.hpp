// Oscillator models of the synth engine: a model tag chosen from the slot's
// (kind, sub-model), a state record per model, one named-parameter setter,
// the frequency setter and the one-sample renderer.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "synth/tables/shared_tables.hpp"

namespace kv::synth {

enum class OscillatorModel : std::uint8_t {
  Wavetable = 0,
  Analog = 1,
  AnalogCircuit = 2,
  Additive = 3,
  Fm = 4,
  Granular = 5,
  String = 6,
  Bowed = 7,
  Blown = 8,
  Orchestral = 9,
  Noise = 10,
};

// Two-times oversampling ring with its half-band decimator: the odd taps
// either side of the centre (the centre tap is one half).
inline constexpr std::array<float, 7> kHalfBandTaps = {0.31263623F,  -0.09010776F,   0.04010779F,   -0.017917197F,
                                                       0.007100923F, -0.0022303062F, 0.00041032667F};
struct OversampleRing {
  std::array<float, 32> ring{};
  std::uint64_t index = 0;
};

struct WavetableOsc {
  OversampleRing os;
  std::shared_ptr<const WavetableSet> table;
  float phase = 0.0F;
  float freq_hz = 440.0F;
  float frame_position = 0.0F;
  float morph_smooth = 0.5F;
  float smoothed_position = 0.0F;
  float scan_rate = 0.5F;
  float scan_phase = 0.0F;
  float direction = 1.0F;
  float asym = 0.0F;
  float bend = 0.0F;
  float warp = 0.0F;
  float start_phase = 0.0F;
  float asym_k = 0.0F;
  float warp_factor = 1.0F;
  // Per-sample results kept for their last arguments (they change per block
  // at most): the band-limit level, the phase step and the morph coefficient.
  float level_key = -1.0F;
  std::size_t level = 0;
  float step_hz = -1.0F;
  float step_rate = -1.0F;
  float step = 0.0F;
  float morph_key = -1.0F;
  float morph_rate = -1.0F;
  float morph_k = 1.0F;
  std::uint8_t preset = 0;
  std::uint8_t scan_mode = 0;
  std::uint8_t one_shot = 0;
};

struct AnalogOsc {
  float phase = 0.0F;
  float start_phase = 0.0F;
  float freq_hz = 440.0F;
  float pulse_width = 0.5F;
  float pwm_offset = 0.0F;
  float tri_state = 0.0F;
  std::uint32_t noise_rng = 0x12345678u;
  float drift = 0.0F;
  float drift_walk = 0.0F;
  std::uint32_t drift_rng = 0xdeadbeefu;
  float vintage = 0.0F;
  std::uint32_t vintage_rng = 0xcafebabeu;
  float brightness = 1.0F;
  float lowpass_state = 0.0F;
  // The low-pass coefficient kept for its last brightness and sample rate
  // (a power and an exponential that change per block at most).
  float lowpass_key = -1.0F;
  float lowpass_rate = -1.0F;
  float lowpass_coeff = 0.0F;
  float sub_level = 0.5F;
  float sub_phase = 0.0F;
  float sync_phase = 0.0F;
  float sync_master_hz = 440.0F;
  float sync_ratio = 1.0F;
  std::uint8_t waveform = 2;
  std::uint8_t sub_mode = 0;
  std::uint8_t sync = 0;
};

struct CircuitOsc {
  float tolerance_a = 1.0F;
  float tolerance_b = 1.0F;
  float threshold_tol = 1.0F;
  float freq_scale = 1.0F;
  float temperature = 0.0F;
  float temperature_target = 0.0F;
  float ramp = 0.0F;
  float discharge = 0.0F;
  float freq_hz = 440.0F;
  float pulse_width = 0.5F;
  float pwm_offset = 0.0F;
  float sync_phase = 0.0F;
  float sync_master_hz = 440.0F;
  float sync_ratio = 1.0F;
  float start_phase = 0.0F;
  float sub_phase = 0.0F;
  float sub_level = 0.0F;
  std::uint32_t drift_rng = 0;
  float drift_walk = 0.0F;
  float drift = 0.25F;
  float lowpass_state = 0.0F;
  float brightness = 1.0F;
  // The discharge decay and the low-pass coefficient kept for their last
  // brightness and sample rate.
  float coeff_key = -1.0F;
  float coeff_rate = -1.0F;
  float discharge_decay = 0.0F;
  float lowpass_coeff = 0.0F;
  float vintage = 0.0F;
  std::uint32_t vintage_rng = 0;
  float tri_state = 0.0F;
  std::uint32_t noise_rng = 0;
  std::uint8_t sub_octave = 1;
  std::uint8_t waveform = 0;  // 0 saw, 1 pulse, 2 triangle, 3 sine, 4 noise
  std::uint8_t sync = 0;
  std::uint8_t sub_square = 0;
};

struct FmOperator {
  float phase = 0.0F;
  float ratio = 1.0F;
  float level = 1.0F;
  float detune = 0.0F;
  float feedback = 0.0F;
  float out = 0.0F;
  float prev_out = 0.0F;
  float vel_sens = 0.0F;
};

struct FmOsc {
  OversampleRing os;
  std::array<FmOperator, 4> ops{};
  float base_hz = 440.0F;
  float velocity = 1.0F;
  float mod_index = 1.0F;
  float master_feedback = 0.0F;
  float start_phase = 0.0F;
  std::uint8_t algorithm = 0;
};

struct NoiseChannel {
  std::uint64_t table_pos = 0;
  std::uint32_t rng = 0;
  std::array<float, 7> pink_rows{};
  std::uint32_t pink_counter = 0;
  float pink_sum = 0.0F;
  float brown_state = 0.0F;
  float held = 0.0F;
  float hold_phase = 1.0F;
  float crackle_env = 0.0F;
  float hp_state = 0.0F;
  float band_state = 0.0F;
  float tilt_state = 0.0F;
};

struct NoiseOsc {
  std::array<NoiseChannel, 2> ch{};
  std::array<float, 4> cached_inputs{};  // hp', lp', burst, sample rate
  float hp_coeff = 0.0F;
  float lp_coeff = 0.0F;
  float tilt_coeff = 0.0F;
  float burst_decay = 0.0F;
  std::uint32_t seed_hash = 0;
  float hp = 0.15F;
  float lp = 0.8F;
  float tilt = 0.5F;
  float gate = 0.0F;
  float density = 0.5F;
  float crackle = 0.2F;
  float decorr = 0.4F;
  float rate = 0.5F;
  float drift = 0.1F;
  float burst = 0.3F;
  float burst_env = 1.0F;
  float keytrack = 0.0F;
  float smp = 0.0F;
  float freq_hz = 440.0F;
  float right_out = 0.0F;
  float drift_lfo_phase = 0.0F;
  std::uint8_t color = 1;
  std::uint8_t loop = 1;
};

inline constexpr std::size_t kAdditivePartials = 128;

struct AdditiveOsc {
  std::array<float, kAdditivePartials> phase{};
  std::array<float, kAdditivePartials> amp{};
  std::array<float, kAdditivePartials> target{};
  std::array<float, kAdditivePartials> ratio{};
  std::array<float, kAdditivePartials> edit{};
  std::array<float, kAdditivePartials> decay_state{};
  std::array<float, kAdditivePartials> decay_mult{};
  std::uint64_t count = 16;
  std::uint64_t rendered = 0;
  float freq_hz = 440.0F;
  float morph_frac = 0.0F;
  float fade_rate = 0.002F;
  float tilt = 0.45F;
  float odd = 0.5F;
  float spec_filter = 0.35F;
  float stretch = 0.5F;
  float inharmonic = 0.12F;
  float smear = 0.3F;
  float draw = 0.25F;
  float start_phase = 0.0F;
  std::uint32_t fade_counter = 12000;
  float edit_amount = 0.0F;
  float phase_spread = 0.0F;
  float hf_decay = 0.0F;
  float gain = 1.0F;
  std::uint8_t morph_a = 0;  // 0 saw, 1 square, 2 triangle, 3 formant A, 4 formant B
  std::uint8_t morph_b = 1;
  // Derived data is built on the first render.
  std::uint8_t spectrum_dirty = 1;
  std::uint8_t ratios_dirty = 1;
  std::uint8_t edit_present = 0;
  std::uint8_t decay_dirty = 1;
};

inline constexpr std::size_t kGrains = 64;

struct Grain {
  std::uint64_t level = 0;  // 0 the full-rate source, k the k-th halved copy
  float pos = 0.0F;         // in full-rate source samples
  float inc = 0.0F;         // negative: reversed
  float phase = 0.0F;
  float phase_inc = 0.0F;
  float pan = 0.0F;
  float gain = 0.0F;
  // The constant-power pan gains of `pan`, taken once at the spawn.
  float pan_left = 0.0F;
  float pan_right = 0.0F;
  std::uint8_t active = 0;
};

struct GranularOsc {
  std::array<Grain, kGrains> grains{};
  std::shared_ptr<const GrainSource> source;
  // Two cascaded DC blockers per channel: previous input and output.
  std::array<std::array<float, 2>, 2> dc_in{};  // [stage][channel]
  std::array<std::array<float, 2>, 2> dc_out{};
  std::uint64_t grain_limit = 32;
  float dc_coeff = 1.0F - 2.0F * 3.14159265F * 18.0F / 48000.0F;
  float freq_hz = 440.0F;
  float root_hz = 261.6256F;
  float grain_size_ms = 80.0F;
  float density = 40.0F;
  float position = 0.5F;
  float play_position = 0.0F;
  float scan = 1.0F;
  float spray = 0.0F;
  float pitch_random = 0.0F;
  float level_random = 0.0F;
  float spawn_countdown = 0.0F;
  std::uint32_t rng = 12345;
  float sample_rate = 48000.0F;
  float playhead = 0.0F;
  float pan_spread = 0.0F;
  float reverse = 0.0F;
  float jitter = 0.0F;
  float right_out = 0.0F;
  std::uint8_t window = 0;  // 0 Hann, 1 Gaussian, 2 triangle, 3 trapezoid, 4 rectangle
};

// A model this build cannot render yet: the slot holding it stays silent and
// switched off.
struct UnavailableOsc {};

// The physical models (string, bowed, blown, orchestral) are large records
// kept behind their own pointer, declared in synth/physical.
struct PhysicalModel;
struct PhysicalModelDeleter {
  void operator()(PhysicalModel* m) const noexcept;
};
struct PhysicalOsc {
  std::unique_ptr<PhysicalModel, PhysicalModelDeleter> model;
};

// The large models are boxed so that every other oscillator stays small.
using OscillatorState = std::variant<UnavailableOsc, WavetableOsc, AnalogOsc, CircuitOsc, FmOsc, NoiseOsc,
                                     std::unique_ptr<AdditiveOsc>, std::unique_ptr<GranularOsc>, PhysicalOsc>;

struct Oscillator {
  OscillatorModel tag = OscillatorModel::Wavetable;
  std::unique_ptr<OscillatorState> state;
  std::uint32_t seed = 0;  // as built: a rest seeds the model again with it
};

[[nodiscard]] OscillatorModel oscillator_model_of(std::uint8_t kind, std::uint8_t sub_model) noexcept;
// Whether this build renders the model.
[[nodiscard]] bool oscillator_model_available(OscillatorModel model) noexcept;
[[nodiscard]] bool is_stereo_model(OscillatorModel model) noexcept;

// Builds the model with its construction values, then passes "seed".
// Allocates (and reads the shared tables): off the audio thread.
[[nodiscard]] Oscillator new_oscillator(std::uint8_t kind, std::uint8_t sub_model, std::uint32_t seed);
[[nodiscard]] bool oscillator_available(const Oscillator& osc) noexcept;

// Unknown names and names of another model are ignored. The audio thread
// may call it: "preset" only swaps references to tables the shared cache
// keeps alive.
void set_oscillator_param(Oscillator& osc, std::string_view name, float value) noexcept;
void set_oscillator_frequency(Oscillator& osc, float hz) noexcept;
[[nodiscard]] float render_oscillator_sample(Oscillator& osc, float sample_rate) noexcept;
// n samples, each as set_oscillator_frequency(hz[j]) then
// render_oscillator_sample; `right` (when not null) takes each sample's
// oscillator_right_out.
void render_oscillator_block(Oscillator& osc, const float* hz, std::size_t n, float sample_rate, float* out,
                             float* right) noexcept;
// An FM oscillator and its unison copies side by side, n samples: `main`
// plays hz[j], copy c plays copy_hz[c][j]; outputs and end states are those
// of rendering each one alone. False, with nothing rendered, unless all are
// FM oscillators with the same settings (they differ only in frequency and
// running state), at most eight in all.
[[nodiscard]] bool render_fm_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                          const float* const* copy_hz, std::size_t n, float sample_rate,
                                          float* out, float* const* copy_out) noexcept;
// The same for analog oscillators (the analog model, not the circuit).
[[nodiscard]] bool render_analog_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                              const float* const* copy_hz, std::size_t n, float sample_rate,
                                              float* out, float* const* copy_out) noexcept;
// The same for wavetable oscillators: their running state steps side by
// side, and each reads its table and decimates alone.
[[nodiscard]] bool render_wavetable_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                                 const float* const* copy_hz, std::size_t n, float sample_rate,
                                                 float* out, float* const* copy_out) noexcept;
// Whichever of the side-by-side renders above fits the main oscillator's
// model; false, with nothing rendered, for the other models or when one of
// them refuses.
[[nodiscard]] bool render_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                                       const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                                       float* const* copy_out) noexcept;
// The second output of a stereo model (noise), else 0.
[[nodiscard]] float oscillator_right_out(const Oscillator& osc) noexcept;
void reset_oscillator_for_note(Oscillator& osc) noexcept;
// The running state as new_oscillator left it (the note start's reset, and
// the generators and drifts that run on from note to note); settings stay.
void rest_oscillator(Oscillator& osc) noexcept;

// Installs a user sample as frame_count consecutive 2048-sample frames of a
// wavetable oscillator (its table becomes `set`). False (nothing changes)
// for zero frames or too few samples.
[[nodiscard]] std::shared_ptr<const WavetableSet> build_imported_wavetable(std::span<const float> samples,
                                                                           std::uint64_t frame_count);
[[nodiscard]] bool import_wavetable_set(Oscillator& osc, std::shared_ptr<const WavetableSet> set) noexcept;

// The model states of an oscillator, or null when it holds another model.
[[nodiscard]] AdditiveOsc* additive_of(Oscillator& osc) noexcept;
[[nodiscard]] GranularOsc* granular_of(Oscillator& osc) noexcept;

// Additive: the per-sample renderer and the target spectrum of its settings.
[[nodiscard]] float render_additive_sample(AdditiveOsc& s, float sample_rate) noexcept;
// n samples, each at hz[j], as render_additive_sample.
void render_additive_block(AdditiveOsc& s, const float* hz, std::size_t n, float sample_rate, float* out) noexcept;
void build_additive_spectrum(AdditiveOsc& s) noexcept;
void set_additive_param(AdditiveOsc& s, std::string_view name, float value) noexcept;
void reset_additive_for_note(AdditiveOsc& s) noexcept;

// Granular: the per-sample renderer (right channel in right_out), the grain
// source swap (grains stop, the playhead restarts) and the 8-point read.
[[nodiscard]] float render_granular_sample(GranularOsc& s, float sample_rate) noexcept;
// n samples, each at hz[j], as render_granular_sample; `right` (when not
// null) takes the right channel.
void render_granular_block(GranularOsc& s, const float* hz, std::size_t n, float sample_rate, float* out,
                           float* right) noexcept;
void set_grain_source(GranularOsc& s, std::shared_ptr<const GrainSource> source) noexcept;
void set_granular_param(GranularOsc& s, std::string_view name, float value) noexcept;
void reset_granular_for_note(GranularOsc& s) noexcept;
[[nodiscard]] float read_grain_source_sample(std::span<const float> samples, std::size_t length, float pos) noexcept;
// Gives a granular oscillator the source; false for any other model.
bool install_grain_source(Oscillator& osc, std::shared_ptr<const GrainSource> source) noexcept;

// Numeric helpers shared by the models.
// Inline: the FM operators call it four times per oversampled sample.
[[nodiscard]] inline float poly_sine(float p) noexcept {
  if (std::isnan(p)) p = 0.0F;
  const float sign = p > 0.0F ? 1.0F : (p < 0.0F ? -1.0F : 0.0F);
  float s = p - std::trunc(p + 0.5F * sign);
  if (s > 0.25F) s = 0.5F - s;
  if (s < -0.25F) s = -0.5F - s;
  const float s2 = s * s;
  return s * (6.2831855F + s2 * (-41.3417F + s2 * (81.60525F + s2 * (-76.70586F + s2 * 42.058693F))));
}
// Inline: the analog and circuit oscillators call it several times per
// sample from files of their own.
[[nodiscard]] inline float poly_blep(float x, float dt) noexcept {
  if (x < dt) {
    const float u = x / dt;
    return 2.0F * u - u * u - 1.0F;
  }
  if (x > 1.0F - dt) {
    const float u = (x - 1.0F) / dt;
    return u * u + 2.0F * u + 1.0F;
  }
  return 0.0F;
}
// Inline: the filters and physical models call it several times per sample.
[[nodiscard]] inline float rational_tanh(float x) noexcept {
  x = x < -4.97F ? -4.97F : (x > 4.97F ? 4.97F : x);
  const float x2 = x * x;
  return x * (135135.0F + x2 * (17325.0F + x2 * (378.0F + x2))) / (135135.0F + x2 * (62370.0F + x2 * (3150.0F + 28.0F * x2)));
}
// Inline: the noise oscillator draws several per sample.
[[nodiscard]] inline std::uint32_t xorshift_next(std::uint32_t& x) noexcept {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}
// Inline: the voice filter's dither draws one per sample.
[[nodiscard]] inline std::uint32_t lcg_next(std::uint32_t& x) noexcept {
  x = x * 1664525u + 1013904223u;
  return x;
}

}  // namespace kv::synth
