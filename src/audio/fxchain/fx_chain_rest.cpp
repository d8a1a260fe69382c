#include "audio/fxchain/fx_chain_rest.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

#include "audio/fxchain/fx_chain_params.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "dsp/eq/biquad.hpp"

namespace kv::audio {

namespace {

using core::FxKind;

// One step of a gain stage's law takes the record's value; the stage then
// stands on it.
void settle_gain_stage(dsp::GainStage& g, float db, float sample_rate) noexcept {
  (void)dsp::step_gain_stage(g, db, sample_rate);
  g.current = g.target;
}

// The kinds whose rest clears long lines or large states. The longest
// (the delay's and the reverb's, the delay and reverb pedals', the rhythm
// engine's) are cleared ahead of the rest a part at a time
// (clear_chain_lines_part); what the rest itself still does for each of
// these kinds costs kHeavyKindRestUnits.
constexpr FxKind kHeavyRestKinds[] = {FxKind::delay,   FxKind::reverb, FxKind::resonator, FxKind::pitch,
                                      FxKind::guitar,  FxKind::qrhythm, FxKind::harm,     FxKind::pitchfix,
                                      FxKind::chorus,  FxKind::flanger, FxKind::vibrato,  FxKind::rotary,
                                      FxKind::multiband, FxKind::eq};

[[nodiscard]] bool ran(const FxChain& c, FxKind k) noexcept {
  return c.ran_since_rest[static_cast<std::size_t>(k)] != 0;
}

// The long lines of the kinds that ran, cleared ahead of the chain's rest
// as far as `budget` reaches (taken from it), so that the rest finds them
// clear and one block never clears them all: a chain with the amplifier,
// its pedals and the rhythm engine holds several megabytes of lines. The
// chain does not run meanwhile (its rest is owed). True once they are
// clear.
bool clear_chain_lines_part(FxChain& c, std::size_t& budget) noexcept {
  if (ran(c, FxKind::delay) && !dsp::clear_delay_lines_part(c.delay, budget)) return false;
  if (ran(c, FxKind::reverb) && !dsp::clear_reverb_lines_part(c.reverb, budget)) return false;
  if (ran(c, FxKind::guitar) && c.pedal_board && !dsp::clear_pedalboard_lines_part(c.pedal_board->board, budget)) {
    return false;
  }
  if (ran(c, FxKind::qrhythm) && c.qr_engine && !dsp::clear_qrhythm_buffers_part(*c.qr_engine, budget)) return false;
  return true;
}

}  // namespace

// The gain-match meters' loudness weighting: a +4 dB shelf at 1500 Hz and a
// 38 Hz high-pass.
GainMatchSlot detail::built_gain_match_slot(float sr) noexcept {
  GainMatchSlot s;
  const double r = sr;
  {
    const double a = 1.2589254;
    const double w = 2.0 * std::numbers::pi * 1500.0 / r;
    const double cs = std::cos(w);
    const double al = std::sin(w) / 2.0 * 1.6884680;
    const double t = 2.0 * std::sqrt(a) * al;
    s.coeffs[0] = dsp::normalised_biquad(a * ((a + 1) + (a - 1) * cs + t), -2 * a * ((a - 1) + (a + 1) * cs),
                                  a * ((a + 1) + (a - 1) * cs - t), (a + 1) - (a - 1) * cs + t,
                                  2 * ((a - 1) - (a + 1) * cs), (a + 1) - (a - 1) * cs - t);
  }
  {
    const double w = 2.0 * std::numbers::pi * 38.0 / r;
    const double cs = std::cos(w);
    const double al = std::sin(w);
    s.coeffs[1] = dsp::normalised_biquad((1 + cs) / 2, -(1 + cs), (1 + cs) / 2, 1 + al, -2 * cs, 1 - al);
  }
  s.ms_coeff = 1.0F - std::exp(-1.0F / (0.4F * sr));
  s.trim_rate = 1.0F - std::exp(-128.0F / (1.5F * sr));
  s.gain_coeff = 1.0F - std::exp(-1.0F / (0.005F * sr));
  return s;
}

// Every kind has its case (no default): a kind added later must say here
// what its built state is, and the build takes it from here too.
void detail::return_kind_to_built_state_rt(FxChain& c, FxKind k) noexcept {
  const double r = c.sample_rate;
  const float sr = c.sample_rate;
  switch (k) {
    case FxKind::eq: dsp::rest_eq_effect(c.eq); break;
    case FxKind::comp: detail::reset_kind_for_switch_on(c, k); break;
    case FxKind::delay: dsp::reset_delay(c.delay); break;
    case FxKind::reverb: dsp::reset_pro_reverb(c.reverb); break;
    case FxKind::sat: c.sat = dsp::new_saturator(sr); break;
    case FxKind::chorus: dsp::reset_chorus(c.chorus); break;
    case FxKind::gate: c.gate = dsp::GateState{}; break;
    case FxKind::maximizer: c.maximizer = dsp::Maximizer{}; break;
    case FxKind::guitar:
      dsp::rest_guitar_state_rt(c.guitar, sr);
      if (c.pedal_board) dsp::rest_pedalboard_rt(c.pedal_board->board);
      break;
    case FxKind::input: c.input = dsp::GainStage{}; break;
    case FxKind::phaser: c.phaser = dsp::new_phaser(r); break;
    case FxKind::flanger: dsp::reset_flanger(c.flanger); break;
    case FxKind::rotary: dsp::reset_rotary(c.rotary); break;
    case FxKind::tremolo: c.tremolo = dsp::new_tremolo(r); break;
    case FxKind::autopan: c.autopan = dsp::new_autopan(r); break;
    case FxKind::vibrato: dsp::reset_vibrato(c.vibrato); break;
    case FxKind::ringmod: c.ringmod = dsp::new_ringmod(r); break;
    case FxKind::multiband: detail::reset_kind_for_switch_on(c, k); break;
    case FxKind::exciter: c.exciter = dsp::new_exciter(r); break;
    case FxKind::subboost: c.subboost = dsp::SubBoost{}; break;
    case FxKind::resonator: dsp::reset_resonator(c.resonator); break;
    case FxKind::pitch:
      // Lines and phases cleared, and the rate, window and mix a new shifter
      // starts with (the record's settings go in before the next sample).
      dsp::reset_pitch_shifter(c.pitch);
      dsp::set_pitch_shifter_params(c.pitch, 0.0, 1.0, 60.0);
      break;
    case FxKind::deesser: c.deesser = dsp::DeEsserState{}; break;
    case FxKind::expander: c.expander = dsp::ExpanderState{}; break;
    case FxKind::transient: c.transient = dsp::TransientShaper{}; break;
    case FxKind::subenh: c.subenh = dsp::SubEnhancer{}; break;
    case FxKind::qrhythm:
      if (c.qr_engine) dsp::rest_qrhythm_engine(*c.qr_engine);
      break;
    case FxKind::bass: dsp::rest_bass_effect(c.bass, sr); break;
    case FxKind::preamp: c.preamp = dsp::new_preamp_stage(sr); break;
    case FxKind::pitchfix: dsp::reset_pitch_fix(c.pitchfix); break;
    case FxKind::lofi: c.lofi = dsp::new_lofi(r); break;
    case FxKind::bitcrush: c.bitcrush = dsp::Bitcrush{}; break;
    case FxKind::autofilter: c.autofilter = dsp::new_autofilter(r); break;
    case FxKind::imager: c.imager = dsp::new_imager(r); break;
    case FxKind::gain: c.gain = dsp::GainStage{}; break;
    case FxKind::notch: c.notch = dsp::NotchStage{}; break;
    case FxKind::leveler: c.leveler = dsp::new_leveler(r); break;
    // The keys it follows were pressed by commands and stay held.
    case FxKind::harm: dsp::rest_harmonizer(c.harm); break;
  }
}

std::size_t rest_fx_chain_rt(FxChain& chain, const core::FxParams* params) noexcept {
  // A held chain that did not run still takes the settings sent while it
  // was held, so its first frame plays them as set, not gliding to them.
  if (!chain.ran_any_since_rest && !chain.held_for_render) return 0;
  std::size_t rested = 0;
  for (std::size_t k = 0; k < kFxKinds; ++k) {
    if (chain.ran_since_rest[k] == 0) continue;
    detail::return_kind_to_built_state_rt(chain, static_cast<FxKind>(k));
    chain.rest_deferred[k] = 0;
    ++rested;
  }
  if (chain.limiter_ran_since_rest) dsp::reset_pro_limiter(chain.limiter);
  chain.limiter_ran_since_rest = false;
  for (std::size_t i = 0; i < chain.slots.size(); ++i) {
    if (chain.slot_owner[i] != kNoSlot) chain.slots[i] = detail::built_gain_match_slot(chain.sample_rate);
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
  std::uint32_t units = kChainRestBaseUnits;
  for (const FxKind k : kHeavyRestKinds) {
    if (ran(chain, k)) units += kHeavyKindRestUnits;
  }
  return units;
}

void owe_fx_chain_tail_clear_rt(FxChain& chain) noexcept { chain.tails_owed = true; }

bool settle_owed_fx_chain_rt(FxChain& chain, const core::FxParams* params, std::uint32_t& budget) noexcept {
  if (!chain.tails_owed && !chain.rest_owed) return true;
  if (budget == 0) return false;
  std::size_t left = budget;
  if (chain.tails_owed) {
    const bool clear = dsp::clear_delay_lines_part(chain.delay, left) && dsp::clear_reverb_lines_part(chain.reverb, left);
    budget = static_cast<std::uint32_t>(left);
    if (!clear || budget == 0) return false;
    // The lines are clear: what is left of the clear is the small states.
    reset_fx_chain_tails_rt(chain);
    chain.tails_owed = false;
    budget = kTailClearUnits >= budget ? 0 : budget - kTailClearUnits;
    if (!chain.rest_owed) return true;
    if (budget == 0) return false;
    left = budget;
  }
  const bool clear = clear_chain_lines_part(chain, left);
  budget = static_cast<std::uint32_t>(left);
  // The rest itself waits for a block with budget left over.
  if (!clear || budget == 0) return false;
  const std::uint32_t units = fx_chain_rest_units(chain);
  (void)rest_fx_chain_rt(chain, params);
  budget = units >= budget ? 0 : budget - units;
  return true;
}

bool settle_owed_fx_chain_until_rt(FxChain& chain, const core::FxParams* params, std::uint32_t& budget,
                                   std::chrono::steady_clock::time_point until, bool& out_of_time) noexcept {
  while (chain.tails_owed || chain.rest_owed) {
    if (out_of_time || budget == 0) return false;
    const bool resting = chain.rest_owed;
    const std::uint32_t rest_units = resting ? fx_chain_rest_units(chain) : 0;
    std::uint32_t part = std::min(budget, kChainRestChunkUnits);
    const std::uint32_t given = part;
    (void)settle_owed_fx_chain_rt(chain, params, part);
    std::uint32_t used = given - part;
    if (resting && !chain.rest_owed) used = std::max(used, rest_units);
    budget = used >= budget ? 0 : budget - used;
    if (std::chrono::steady_clock::now() >= until) out_of_time = true;
  }
  return true;
}

}  // namespace kv::audio
