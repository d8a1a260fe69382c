#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_params.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"

namespace kv::audio {

namespace {

dsp::BiquadCoeffs normalised(double b0, double b1, double b2, double a0, double a1, double a2) noexcept {
  return {static_cast<float>(b0 / a0), static_cast<float>(b1 / a0), static_cast<float>(b2 / a0),
          static_cast<float>(a1 / a0), static_cast<float>(a2 / a0)};
}

// The gain-match meters' loudness weighting: a +4 dB shelf at 1500 Hz and a
// 38 Hz high-pass.
GainMatchSlot new_gain_match_slot(float sr) noexcept {
  GainMatchSlot s;
  const double r = sr;
  {
    const double a = 1.2589254;
    const double w = 2.0 * std::numbers::pi * 1500.0 / r;
    const double cs = std::cos(w);
    const double al = std::sin(w) / 2.0 * 1.6884680;
    const double t = 2.0 * std::sqrt(a) * al;
    s.coeffs[0] = normalised(a * ((a + 1) + (a - 1) * cs + t), -2 * a * ((a - 1) + (a + 1) * cs),
                             a * ((a + 1) + (a - 1) * cs - t), (a + 1) - (a - 1) * cs + t,
                             2 * ((a - 1) - (a + 1) * cs), (a + 1) - (a - 1) * cs - t);
  }
  {
    const double w = 2.0 * std::numbers::pi * 38.0 / r;
    const double cs = std::cos(w);
    const double al = std::sin(w);
    s.coeffs[1] = normalised((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + al, -2 * cs, 1 - al);
  }
  s.ms_coeff = 1.0F - std::exp(-1.0F / (0.4F * sr));
  s.trim_rate = 1.0F - std::exp(-128.0F / (1.5F * sr));
  s.gain_coeff = 1.0F - std::exp(-1.0F / (0.005F * sr));
  return s;
}

}  // namespace

Owned<FxChain> build_fx_state(float sample_rate) {
  Owned<FxChain> owned = make_owned<FxChain>();
  FxChain& c = *owned;
  const double r = sample_rate;
  c.sample_rate = sample_rate;
  c.eq = dsp::new_eq_effect_state();
  c.comp = dsp::new_pro_comp(r);
  c.sat = dsp::new_saturator(sample_rate);
  c.maximizer = dsp::Maximizer{};
  c.multiband = dsp::new_multiband(r);
  c.preamp = dsp::new_preamp_stage(sample_rate);
  c.bass = dsp::new_bass_effect(sample_rate);
  c.harm = dsp::new_harmonizer(sample_rate);
  c.delay = dsp::new_pro_delay(r);
  c.reverb = dsp::new_pro_reverb(r);
  c.pitch = dsp::new_pitch_shifter(r, 120.0);
  c.leveler = dsp::new_leveler(r);
  c.guitar = dsp::new_guitar_state(sample_rate);
  c.limiter = dsp::new_pro_limiter(std::max(r, 1.0));
  c.lofi = dsp::new_lofi(r);
  c.autofilter = dsp::new_autofilter(r);
  c.exciter = dsp::new_exciter(r);
  c.imager = dsp::new_imager(r);
  c.tremolo = dsp::new_tremolo(r);
  c.autopan = dsp::new_autopan(r);
  c.vibrato = dsp::new_vibrato(r);
  c.ringmod = dsp::new_ringmod(r);
  c.resonator = dsp::new_resonator(r);
  c.pitchfix = dsp::new_pitch_fix(r);
  c.chorus = dsp::new_bbd_pair(r);
  c.flanger = dsp::new_short_mod_delay(r);
  c.phaser = dsp::new_phaser(r);
  c.rotary = dsp::new_mod_delay_state(r);
  for (GainMatchSlot& s : c.slots) s = new_gain_match_slot(sample_rate);
  c.readouts.fill(kNoGainMatch);
  c.mix.fill(1.0F);
  c.telemetry.fill(-1.0F);
  c.slot_owner.fill(kNoSlot);
  c.previous_on.fill(0);
  c.active.fill(1);
  c.slot_of.fill(kNoSlot);
  c.mode.fill(0);
  c.order = core::default_fx_kind_order();
  return owned;
}

Owned<dsp::QrEngine> new_chain_qr_engine(float sample_rate) {
  return make_owned<dsp::QrEngine>(dsp::new_qrhythm_engine(sample_rate));
}

void sync_qr_engine(FxChain& chain, bool require_on) noexcept {
  if (!chain.qr_engine || !chain.params || !chain.params->qr_state) return;
  if (require_on && chain.params->qr_on == 0) return;
  dsp::apply_qr_patch(*chain.qr_engine, *chain.params->qr_state);
}

Owned<FxChain> build_fx_chain(float sample_rate, core::FxParams params) {
  Owned<FxChain> chain = build_fx_state(sample_rate);
  if (!params.resolved.valid) core::resolve_fx_params(params, params.resolved);
  chain->order = params.resolved.order;
  if (params.qr_on != 0) chain->qr_engine = new_chain_qr_engine(sample_rate);
  chain->params = make_owned<core::FxParams>(std::move(params));
  sync_qr_engine(*chain, true);
  chain->latency = chain_latency_terms(*chain->params, {}, sample_rate);
  // Built off the audio thread: the kernel is designed and installed here.
  if (Owned<EqKernelDesign> kernel = design_eq_kernel(*chain->params, sample_rate)) {
    (void)install_eq_kernel_rt(*chain, *kernel);
  }
  chain->ready = true;
  // A new chain plays its settings from its first frame: no glide from the
  // construction values.
  chain->ran_any_since_rest = true;
  rest_fx_chain_rt(*chain, nullptr);
  return chain;
}

core::FxParams clone_fx_params(const core::FxParams& params) {
  core::FxParams copy = params;
  core::resolve_fx_params(copy, copy.resolved);
  return copy;
}

void reset_fx_chain_tails_rt(FxChain& chain) noexcept {
  dsp::reset_delay(chain.delay);
  dsp::reset_pro_reverb(chain.reverb);
}

void snap_fx_chain_levels_rt(FxChain& chain, const core::FxParams& params) noexcept {
  dsp::snap_gain_stage(chain.input, params.input_gain);
  dsp::snap_gain_stage(chain.gain, params.gain_gain);
}

namespace {

using core::FxKind;

constexpr std::size_t kind_index(FxKind k) noexcept { return static_cast<std::size_t>(k); }

// The small kinds (no memory of their own outside the struct) are simply
// built again, exactly as build_fx_state builds them.
void rest_small_kind(FxChain& c, FxKind k) noexcept {
  const double r = c.sample_rate;
  const float sr = c.sample_rate;
  switch (k) {
    case FxKind::sat: c.sat = dsp::new_saturator(sr); break;
    case FxKind::maximizer: c.maximizer = dsp::Maximizer{}; break;
    case FxKind::input: c.input = dsp::GainStage{}; break;
    case FxKind::gain: c.gain = dsp::GainStage{}; break;
    case FxKind::notch: c.notch = dsp::NotchStage{}; break;
    case FxKind::preamp: c.preamp = dsp::new_preamp_stage(sr); break;
    case FxKind::gate: c.gate = dsp::GateState{}; break;
    case FxKind::expander: c.expander = dsp::ExpanderState{}; break;
    case FxKind::deesser: c.deesser = dsp::DeEsserState{}; break;
    case FxKind::transient: c.transient = dsp::TransientShaper{}; break;
    case FxKind::subenh: c.subenh = dsp::SubEnhancer{}; break;
    case FxKind::subboost: c.subboost = dsp::SubBoost{}; break;
    case FxKind::leveler: c.leveler = dsp::new_leveler(r); break;
    case FxKind::lofi: c.lofi = dsp::new_lofi(r); break;
    case FxKind::autofilter: c.autofilter = dsp::new_autofilter(r); break;
    case FxKind::exciter: c.exciter = dsp::new_exciter(r); break;
    case FxKind::bitcrush: c.bitcrush = dsp::Bitcrush{}; break;
    case FxKind::imager: c.imager = dsp::new_imager(r); break;
    case FxKind::tremolo: c.tremolo = dsp::new_tremolo(r); break;
    case FxKind::autopan: c.autopan = dsp::new_autopan(r); break;
    case FxKind::ringmod: c.ringmod = dsp::new_ringmod(r); break;
    case FxKind::phaser: c.phaser = dsp::new_phaser(r); break;
    case FxKind::guitar:
      dsp::rest_guitar_state_rt(c.guitar, sr);
      if (c.pedal_board) dsp::rest_pedalboard_rt(c.pedal_board->board);
      break;
    case FxKind::bass: dsp::rest_bass_effect(c.bass, sr); break;
    case FxKind::qrhythm:
      if (c.qr_engine) dsp::rest_qrhythm_engine(*c.qr_engine);
      break;
    case FxKind::harm: {
      // The keys it follows were pressed by commands and stay held.
      const dsp::HeldNotes held = c.harm.held_midi;
      dsp::reset_harmonizer(c.harm);
      c.harm.held_midi = held;
      break;
    }
    default: detail::reset_fx_kind(c, k); break;
  }
}

// One step of a gain stage's law takes the record's value; the stage then
// stands on it.
void settle_gain_stage(dsp::GainStage& g, float db, float sample_rate) noexcept {
  (void)dsp::step_gain_stage(g, db, sample_rate);
  g.current = g.target;
}

}  // namespace

void detail::rest_fx_kind_rt(FxChain& chain, FxKind kind) noexcept { rest_small_kind(chain, kind); }

std::size_t rest_fx_chain_rt(FxChain& chain, const core::FxParams* params) noexcept {
  // A held chain that did not run still takes the settings sent while it
  // was held, so its first frame plays them as set, not gliding to them.
  if (!chain.ran_any_since_rest && !chain.held_for_render) return 0;
  std::size_t rested = 0;
  for (std::size_t k = 0; k < kFxKinds; ++k) {
    if (chain.ran_since_rest[k] == 0) continue;
    rest_small_kind(chain, static_cast<FxKind>(k));
    chain.rest_deferred[k] = 0;
    ++rested;
  }
  if (chain.limiter_ran_since_rest) dsp::reset_pro_limiter(chain.limiter);
  chain.limiter_ran_since_rest = false;
  for (std::size_t i = 0; i < chain.slots.size(); ++i) {
    if (chain.slot_owner[i] != kNoSlot) chain.slots[i] = new_gain_match_slot(chain.sample_rate);
  }
  chain.slot_owner.fill(kNoSlot);
  chain.mono_state = 0.0F;
  if (params == nullptr) params = chain.params.get();
  if (params != nullptr) {
    // The record's settings go in now, and what glides towards them stands
    // on them: the first frame after a rest plays the settings as set.
    FxBlockContext context;
    prepare_fx_chain(context, chain, *params, chain.sample_rate);
    settle_gain_stage(chain.input, params->input_gain, chain.sample_rate);
    settle_gain_stage(chain.gain, params->gain_gain, chain.sample_rate);
    chain.delay.current_left = chain.delay.target_left;
    chain.delay.current_right = chain.delay.target_right;
    // The rotary's reset leaves its speeds at the targets just set.
    if (params->rotary_on != 0) dsp::reset_rotary(chain.rotary);
  }
  chain.ran_since_rest.fill(0);
  chain.ran_any_since_rest = false;
  chain.rest_owed = false;
  return rested;
}

void owe_fx_chain_rest_rt(FxChain& chain) noexcept {
  if (chain.ran_any_since_rest) chain.rest_owed = true;
  chain.held_for_render = true;
}

void release_fx_chain_hold_rt(FxChain& chain) noexcept { chain.held_for_render = false; }

std::uint32_t fx_chain_rest_units(const FxChain& chain) noexcept {
  std::uint32_t units = 1;
  for (const FxKind k : {FxKind::delay, FxKind::reverb, FxKind::resonator, FxKind::pitch, FxKind::guitar,
                         FxKind::qrhythm, FxKind::harm, FxKind::pitchfix, FxKind::chorus, FxKind::flanger,
                         FxKind::vibrato, FxKind::rotary, FxKind::multiband}) {
    if (chain.ran_since_rest[kind_index(k)] != 0) ++units;
  }
  return units;
}

bool settle_owed_fx_chain_rt(FxChain& chain, const core::FxParams* params, std::uint32_t& budget) noexcept {
  if (!chain.rest_owed) return true;
  if (budget == 0) return false;
  const std::uint32_t units = fx_chain_rest_units(chain);
  (void)rest_fx_chain_rt(chain, params);
  budget = units >= budget ? 0 : budget - units;
  return true;
}

void install_fx_params_in_chain(FxChain& chain, Owned<core::FxParams>& params) noexcept {
  if (!params) return;
  // A record that was not resolved when copied is resolved here; that walks
  // its lists but allocates nothing.
  if (!params->resolved.valid) core::resolve_fx_params(*params, params->resolved);
  std::swap(chain.params, params);
  chain.order = chain.params->resolved.order;
  refresh_fx_chain_latency(chain);
  chain.ready = true;
  sync_qr_engine(chain, true);
}

void refresh_fx_chain_latency(FxChain& chain) noexcept {
  if (!chain.params) return;
  const std::array<float, 2> rates = dsp::guitar_model_rates(chain.guitar, chain.params->guitar_dual != 0);
  chain.latency = chain_latency_terms(*chain.params, rates, chain.sample_rate);
}

std::uint32_t fx_chain_latency_samples(const FxChain& chain, bool limiter_runs) noexcept {
  if (!chain.ready || !chain.params) return 0;
  const std::uint64_t sum = std::uint64_t{chain.latency.eq} + (limiter_runs ? chain.latency.limiter : 0U) +
                            chain.latency.resampling;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

}  // namespace kv::audio
