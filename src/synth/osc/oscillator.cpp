/*
 * Builds oscillators of several synthesis models behind one Oscillator value and passes
 * parameters, frequency, rendering and resets on to whichever model it holds. The state is a
 * variant chosen once at construction; most calls visit it and pick the matching family function
 * at compile time. A caller sets the frequency, renders a sample, and then reads the right channel
 * before the next sample replaces it; the block renderer does the same steps for a whole run of
 * frequencies. An oscillator without state renders silence and ignores parameters and resets. A
 * note reset restarts phases and envelopes, while a rest goes further, towards the state as built.
 */
#include "synth/osc/oscillator.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "synth/detail/oscillator_families.hpp"
#include "synth/detail/oscillator_kernels.hpp"
#include "synth/osc/param_values.hpp"
#include "synth/physical/physical_osc.hpp"

namespace kv::synth {

// ---- model selection and life ---------------------------------------------

OscillatorModel oscillator_model_of(std::uint8_t kind, std::uint8_t sub_model) noexcept {
  // sub_model matters only for kinds 1 and 5. Kind 0 and kinds above 6 fall back to the wavetable,
  // so each input maps to some model.
  switch (kind) {
    case 1: return sub_model == 1 ? OscillatorModel::AnalogCircuit : OscillatorModel::Analog;
    case 2: return OscillatorModel::Additive;
    case 3: return OscillatorModel::Fm;
    case 4: return OscillatorModel::Granular;
    case 5:
      switch (sub_model) {
        case 1: return OscillatorModel::Bowed;
        case 2: return OscillatorModel::Orchestral;
        case 3: return OscillatorModel::Blown;
        default: return OscillatorModel::String;
      }
    case 6: return OscillatorModel::Noise;
    default: return OscillatorModel::Wavetable;
  }
}

// Answers for the model in general. Whether one built oscillator really got its engine is told by
// oscillator_available, as a physical model can still fail to build.
bool oscillator_model_available(OscillatorModel m) noexcept {
  switch (m) {
    case OscillatorModel::Wavetable:
    case OscillatorModel::Analog:
    case OscillatorModel::AnalogCircuit:
    case OscillatorModel::Additive:
    case OscillatorModel::Fm:
    case OscillatorModel::Granular:
    case OscillatorModel::Noise:
    case OscillatorModel::String:
    case OscillatorModel::Bowed:
    case OscillatorModel::Blown:
    case OscillatorModel::Orchestral: return true;
    default: return false;
  }
}

// Must agree with state_right_out: the two models named here are the ones whose state carries a
// right_out, and the others report 0 there.
bool is_stereo_model(OscillatorModel m) noexcept {
  return m == OscillatorModel::Granular || m == OscillatorModel::Noise;
}

// The tag and seed are stored first, then the state is built for the tag, and the seed parameter
// goes in last because it needs a state to act on. The tag keeps the requested model even when the
// state ends up as UnavailableOsc.
Oscillator new_oscillator(std::uint8_t kind, std::uint8_t sub_model, std::uint32_t seed) {
  Oscillator osc;
  osc.tag = oscillator_model_of(kind, sub_model);
  osc.seed = seed;
  switch (osc.tag) {
    case OscillatorModel::Wavetable: {
      WavetableOsc w;
      w.table = shared_tables().factory[0];
      osc.state = std::make_unique<OscillatorState>(std::move(w));
      break;
    }
    case OscillatorModel::Analog: osc.state = std::make_unique<OscillatorState>(AnalogOsc{}); break;
    case OscillatorModel::AnalogCircuit: {
      CircuitOsc c;
      // The circuit takes the full 32-bit seed here, and rest_oscillator repeats this call with
      // the stored osc.seed to get the same start again.
      detail::seed_circuit(c, seed);
      osc.state = std::make_unique<OscillatorState>(c);
      break;
    }
    case OscillatorModel::Fm: {
      FmOsc f;
      constexpr std::array<float, 4> levels = {1.0F, 0.5F, 0.3F, 0.2F};
      for (std::size_t i = 0; i < 4; ++i) f.ops[i].level = levels[i];
      osc.state = std::make_unique<OscillatorState>(f);
      break;
    }
    case OscillatorModel::Additive: {
      // This state and the granular one are held through a unique_ptr inside the variant, so code
      // that visits them must dereference once more than for the other models.
      auto a = std::make_unique<AdditiveOsc>();
      a->decay_state.fill(1.0F);
      a->decay_mult.fill(1.0F);
      osc.state = std::make_unique<OscillatorState>(std::move(a));
      break;
    }
    case OscillatorModel::Granular: {
      auto g = std::make_unique<GranularOsc>();
      set_grain_source(*g, shared_tables().default_grain_source);
      osc.state = std::make_unique<OscillatorState>(std::move(g));
      break;
    }
    case OscillatorModel::Noise: {
      NoiseOsc n;
      n.ch[0].rng = 0x9e3779b9u;
      n.ch[1].rng = 0x85ebca6bu;
      // NaN compares unequal to everything, so render_noise finds its cached inputs out of date on
      // the first sample and fills in the filter and burst coefficients.
      n.cached_inputs[0] = std::numeric_limits<float>::quiet_NaN();
      osc.state = std::make_unique<OscillatorState>(n);
      break;
    }
    case OscillatorModel::String:
    case OscillatorModel::Bowed:
    case OscillatorModel::Blown:
    case OscillatorModel::Orchestral: {
      PhysicalOsc ph = new_physical_osc(osc.tag);
      // Without a model the oscillator stays usable but silent: rendering gives 0, and parameters
      // and resets have no effect.
      if (ph.model) osc.state = std::make_unique<OscillatorState>(std::move(ph));
      else osc.state = std::make_unique<OscillatorState>(UnavailableOsc{});
      break;
    }
    default: osc.state = std::make_unique<OscillatorState>(UnavailableOsc{}); break;
  }
  set_oscillator_param(osc, "seed", static_cast<float>(seed));
  return osc;
}

// False both for an empty state and for the UnavailableOsc placeholder.
bool oscillator_available(const Oscillator& osc) noexcept {
  return osc.state && !std::holds_alternative<UnavailableOsc>(*osc.state);
}

void set_oscillator_param(Oscillator& osc, std::string_view name, float value) noexcept {
  if (!osc.state) return;
  // The type tests are settled at compile time, one instance per state type. UnavailableOsc
  // matches no branch, so its parameters are dropped; a new state type would be ignored just as
  // quietly until it gets a branch here.
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, WavetableOsc>) detail::set_wavetable(s, name, value);
        else if constexpr (std::is_same_v<T, AnalogOsc>) detail::set_analog(s, name, value);
        else if constexpr (std::is_same_v<T, CircuitOsc>) detail::set_circuit(s, name, value);
        else if constexpr (std::is_same_v<T, FmOsc>) detail::set_fm(s, name, value);
        else if constexpr (std::is_same_v<T, NoiseOsc>) detail::set_noise(s, name, value);
        else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) set_additive_param(*s, name, value);
        else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) set_granular_param(*s, name, value);
        else if constexpr (std::is_same_v<T, PhysicalOsc>) set_physical_osc_param(s, name, value);
      },
      *osc.state);
}

namespace {

// The frequency setter and the one-sample renderer of each model state,
// shared by the sample and the block entry points.
template <typename T>
void set_state_frequency(T& s, float hz) noexcept {
  // Only the wavetable branch limits the value here, turning a negative frequency into 0; the
  // other branches hand hz on as it came.
  if constexpr (std::is_same_v<T, WavetableOsc>) s.freq_hz = std::max(hz, 0.0F);
  else if constexpr (std::is_same_v<T, AnalogOsc>) detail::set_analog_frequency(s, hz);
  else if constexpr (std::is_same_v<T, CircuitOsc>) detail::set_circuit_frequency(s, hz);
  else if constexpr (std::is_same_v<T, FmOsc>) s.base_hz = hz;
  else if constexpr (std::is_same_v<T, NoiseOsc>) detail::set_noise_frequency(s, hz);
  else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) s->freq_hz = hz;
  else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) s->freq_hz = hz;
  else if constexpr (std::is_same_v<T, PhysicalOsc>) set_physical_osc_frequency(s, hz);
}

// Renders one sample and returns the left or mono value. For noise, the call also leaves the right
// value in the state, where state_right_out picks it up. The last branch gives silence for
// UnavailableOsc.
template <typename T>
float render_state_sample(T& s, float sample_rate) noexcept {
  if constexpr (std::is_same_v<T, WavetableOsc>) return detail::render_wavetable(s, sample_rate);
  else if constexpr (std::is_same_v<T, AnalogOsc>) return detail::render_analog(s, sample_rate);
  else if constexpr (std::is_same_v<T, CircuitOsc>) return detail::render_circuit(s, sample_rate);
  else if constexpr (std::is_same_v<T, FmOsc>) return detail::render_fm(s, sample_rate);
  else if constexpr (std::is_same_v<T, NoiseOsc>) return detail::render_noise(s, sample_rate);
  else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) return render_additive_sample(*s, sample_rate);
  else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) return render_granular_sample(*s, sample_rate);
  else if constexpr (std::is_same_v<T, PhysicalOsc>) return render_physical_osc_sample(s, sample_rate);
  else return 0.0F;
}

template <typename T>
float state_right_out(const T& s) noexcept {
  if constexpr (std::is_same_v<T, NoiseOsc>) return s.right_out;
  else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) return s->right_out;
  else return 0.0F;
}

}  // namespace

void set_oscillator_frequency(Oscillator& osc, float hz) noexcept {
  if (!osc.state) return;
  std::visit([&](auto& s) { set_state_frequency(s, hz); }, *osc.state);
}

// Uses the frequency set last. For a stereo model, call oscillator_right_out after this and before
// the next sample.
float render_oscillator_sample(Oscillator& osc, float sample_rate) noexcept {
  if (!osc.state) return 0.0F;
  return std::visit([&](auto& s) -> float { return render_state_sample(s, sample_rate); }, *osc.state);
}

// Reads n frequencies from hz and writes n samples to out; right may be null when the caller wants
// one channel. Each branch fills right when it is given: granular and noise with their own signal,
// the other models with zeros, so no old samples remain in the buffer.
void render_oscillator_block(Oscillator& osc, const float* hz, std::size_t n, float sample_rate, float* out,
                             float* right) noexcept {
  if (!osc.state) {
    std::fill_n(out, n, 0.0F);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  // Each family with its own block renderer returns from its branch, so the visit at the end
  // serves just the states that are left.
  if (auto* w = std::get_if<WavetableOsc>(osc.state.get()); w != nullptr) {
    detail::render_wavetable_block(*w, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  if (GranularOsc* g = granular_of(osc); g != nullptr) {
    render_granular_block(*g, hz, n, sample_rate, out, right);
    return;
  }
  if (AdditiveOsc* a = additive_of(osc); a != nullptr) {
    render_additive_block(*a, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
#if defined(__SSE2__)
  // This branch exists only in builds with SSE2. Without it an FM state reaches the visit at the
  // end and is rendered sample by sample.
  if (auto* f = std::get_if<FmOsc>(osc.state.get()); f != nullptr) {
    detail::render_fm_block(*f, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
#endif
  // The families rendered sample by sample keep their loop next to their
  // sample, where it is inlined.
  if (auto* a = std::get_if<AnalogOsc>(osc.state.get()); a != nullptr) {
    detail::render_analog_block(*a, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  if (auto* c = std::get_if<CircuitOsc>(osc.state.get()); c != nullptr) {
    detail::render_circuit_block(*c, hz, n, sample_rate, out);
    if (right != nullptr) std::fill_n(right, n, 0.0F);
    return;
  }
  if (auto* o = std::get_if<NoiseOsc>(osc.state.get()); o != nullptr) {
    detail::render_noise_block(*o, hz, n, sample_rate, out, right);
    return;
  }
  // Reached by the physical models, by UnavailableOsc, and by FM in builds without SSE2. The
  // frequency is set before each sample, so hz can change within the block.
  std::visit(
      [&](auto& s) {
        for (std::size_t j = 0; j < n; ++j) {
          set_state_frequency(s, hz[j]);
          out[j] = render_state_sample(s, sample_rate);
          if (right != nullptr) right[j] = state_right_out(s);
        }
      },
      *osc.state);
}

// Renders an oscillator together with its unison copies for the three models that have a joint
// renderer. The choice looks at the tag of main alone. For other models it returns false with no
// output written, and the caller has to render each oscillator by itself.
bool render_unison_block(Oscillator& main, std::span<Oscillator> copies, const float* hz,
                         const float* const* copy_hz, std::size_t n, float sample_rate, float* out,
                         float* const* copy_out) noexcept {
  switch (main.tag) {
    case OscillatorModel::Fm:
      return render_fm_unison_block(main, copies, hz, copy_hz, n, sample_rate, out, copy_out);
    case OscillatorModel::Analog:
      return render_analog_unison_block(main, copies, hz, copy_hz, n, sample_rate, out, copy_out);
    case OscillatorModel::Wavetable:
      return render_wavetable_unison_block(main, copies, hz, copy_hz, n, sample_rate, out, copy_out);
    default: return false;
  }
}

float oscillator_right_out(const Oscillator& osc) noexcept {
  if (!osc.state) return 0.0F;
  return std::visit([](const auto& s) { return state_right_out(s); }, *osc.state);
}

// Prepares a new note while keeping the parameters. What is not named in a branch carries over
// from the previous note: the analog drift_walk and generators, for example, run on, whereas the
// circuit's drift_walk starts again at 0.
void reset_oscillator_for_note(Oscillator& osc) noexcept {
  if (!osc.state) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, WavetableOsc>) {
          s.phase = s.start_phase;
          // one_shot is armed only in scan_mode 1; in other modes its value stays as it was.
          if (s.scan_mode == 1) s.one_shot = 1;
          s.scan_phase = 0.0F;
          s.direction = 1.0F;
          s.os = OversampleRing{};
        } else if constexpr (std::is_same_v<T, AnalogOsc>) {
          s.phase = s.start_phase;
          s.tri_state = 0.0F;
          s.sub_phase = 0.0F;
          s.sync_phase = 0.0F;
          s.lowpass_state = 0.0F;
        } else if constexpr (std::is_same_v<T, CircuitOsc>) {
          s.ramp = s.start_phase;
          s.discharge = 0.0F;
          s.sub_phase = 0.0F;
          s.sync_phase = 0.0F;
          s.tri_state = 0.0F;
          s.lowpass_state = 0.0F;
          s.drift_walk = 0.0F;
        } else if constexpr (std::is_same_v<T, FmOsc>) {
          for (FmOperator& op : s.ops) {
            op.phase = s.start_phase;
            op.out = 0.0F;
            op.prev_out = 0.0F;
          }
          s.os = OversampleRing{};
        } else if constexpr (std::is_same_v<T, NoiseOsc>) {
          // These are the same states reseed_noise sets: 0x9E3779B8 ^ 0x27D4EB2F is 0xB9E39297,
          // the constant used there for the second channel. Each note therefore starts from the
          // same random sequence, and the two formulas must be changed together.
          s.ch[0].rng = s.seed_hash | 1u;
          s.ch[1].rng = (s.seed_hash & ~1u) ^ 0x27D4EB2Fu;
          for (NoiseChannel& c : s.ch) {
            c.hp_state = c.band_state = c.tilt_state = 0.0F;
            // A phase of 1 makes the first sample draw a new value at once instead of repeating
            // the one held from the last note.
            c.hold_phase = 1.0F;
          }
          s.burst_env = 1.0F;
          s.drift_lfo_phase = 0.0F;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) {
          reset_additive_for_note(*s);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) {
          reset_granular_for_note(*s);
        } else if constexpr (std::is_same_v<T, PhysicalOsc>) {
          reset_physical_osc_for_note(s);
        }
      },
      *osc.state);
}

// Does the note reset first and then clears what that reset lets carry over. Parameters set by the
// caller stay, except the seed, which returns to the one given at construction.
void rest_oscillator(Oscillator& osc) noexcept {
  reset_oscillator_for_note(osc);
  if (!osc.state) return;
  std::visit(
      [&](auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, WavetableOsc>) {
          s.smoothed_position = WavetableOsc{}.smoothed_position;
        } else if constexpr (std::is_same_v<T, AnalogOsc>) {
          // A default-built object supplies the starting values, so they stay in step with the
          // type's own initialisers.
          const AnalogOsc built;
          s.noise_rng = built.noise_rng;
          s.drift_walk = built.drift_walk;
          s.drift_rng = built.drift_rng;
          s.vintage_rng = built.vintage_rng;
        } else if constexpr (std::is_same_v<T, CircuitOsc>) {
          const CircuitOsc built;
          s.temperature = built.temperature;
          s.temperature_target = built.temperature_target;
          detail::seed_circuit(s, osc.seed);  // the generators restart where they were built
        } else if constexpr (std::is_same_v<T, NoiseOsc>) {
          // Clears the pink rows, brown_state, the loop position and the crackle envelope, which
          // the note reset leaves alone. The generator state is saved around this because the seed
          // call at the end returns early when the hash is unchanged and would not restore it.
          for (NoiseChannel& c : s.ch) {
            const std::uint32_t rng = c.rng;  // reseeded by the note start above
            c = NoiseChannel{};
            c.rng = rng;
          }
          s.right_out = 0.0F;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<AdditiveOsc>>) {
          s->amp.fill(0.0F);  // the first note fades in from silence
          s->rendered = 0;
        } else if constexpr (std::is_same_v<T, std::unique_ptr<GranularOsc>>) {
          const GranularOsc built;
          s->rng = built.rng;
          s->dc_in = built.dc_in;
          s->dc_out = built.dc_out;
          s->right_out = 0.0F;
        } else if constexpr (std::is_same_v<T, PhysicalOsc>) {
          rest_physical_osc(s);
        }
      },
      *osc.state);
  // set_oscillator_param does not write osc.seed, so a seed changed through it is replaced here by
  // the construction seed.
  set_oscillator_param(osc, "seed", static_cast<float>(osc.seed));
}

// Cuts the samples into frames of kWavetableFrameLen and builds a set from them. Returns null for
// zero frames or too few samples; samples beyond the last frame are ignored.
std::shared_ptr<const WavetableSet> build_imported_wavetable(std::span<const float> samples,
                                                             std::uint64_t frame_count) {
  // Dividing the sample count, rather than multiplying frame_count, keeps a huge frame_count from
  // overflowing and passing the test. After this check the product below fits.
  if (frame_count < 1 || samples.size() / kWavetableFrameLen < frame_count) return nullptr;
  float peak = 0.0F;
  const std::size_t n = static_cast<std::size_t>(frame_count) * kWavetableFrameLen;
  for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(samples[i]));
  // Only loud material is scaled: a peak of 2 gives 0.5, while a peak of 0.5 keeps its level and
  // silence never causes a division by zero. One factor serves all frames, so their relative
  // levels survive.
  const float scale = peak > 1.0F ? 1.0F / peak : 1.0F;
  std::vector<std::vector<float>> frames(static_cast<std::size_t>(frame_count));
  for (std::size_t f = 0; f < frames.size(); ++f) {
    frames[f].resize(kWavetableFrameLen);
    for (std::size_t j = 0; j < kWavetableFrameLen; ++j) frames[f][j] = samples[f * kWavetableFrameLen + j] * scale;
  }
  return build_wavetable_set(frames, "Custom");
}

// Returns a borrowed pointer, or null when the oscillator holds another model. It is valid only
// while the oscillator keeps this state.
AdditiveOsc* additive_of(Oscillator& osc) noexcept {
  if (!osc.state) return nullptr;
  auto* a = std::get_if<std::unique_ptr<AdditiveOsc>>(osc.state.get());
  return a != nullptr ? a->get() : nullptr;
}

GranularOsc* granular_of(Oscillator& osc) noexcept {
  if (!osc.state) return nullptr;
  auto* g = std::get_if<std::unique_ptr<GranularOsc>>(osc.state.get());
  return g != nullptr ? g->get() : nullptr;
}

// Returns false and leaves the oscillator unchanged when it is not granular or the source is null.
bool install_grain_source(Oscillator& osc, std::shared_ptr<const GrainSource> source) noexcept {
  GranularOsc* g = granular_of(osc);
  if (g == nullptr || !source) return false;
  set_grain_source(*g, std::move(source));
  return true;
}

// Swaps the table of a wavetable oscillator and keeps its phase. A null set or another model gives
// false with nothing changed.
bool import_wavetable_set(Oscillator& osc, std::shared_ptr<const WavetableSet> set) noexcept {
  if (!set || !osc.state) return false;
  auto* w = std::get_if<WavetableOsc>(osc.state.get());
  if (w == nullptr) return false;
  w->table = std::move(set);
  w->preset = 255;
  // Both positions go to 0 together, so the new set starts at its beginning and the smoothed
  // position does not have to travel there from its place in the old set.
  w->frame_position = 0.0F;
  w->smoothed_position = 0.0F;
  return true;
}

}  // namespace kv::synth
