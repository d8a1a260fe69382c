/*
 * Runs a stereo block through the effect chain and sets up what that block needs. process_fx_chain
 * goes through prepare_fx_chain, the mono-bass filter, the active kinds in chain.order, the
 * limiter and the gain-match readouts. Preparation compares the record with what the chain
 * remembers from earlier blocks (eq_signature, slot_owner, previous_on, rest_deferred) to decide
 * what to rebuild or reset. Its order matters: deferred rests come before the settings, and slots
 * are assigned before activity is decided, since a slot keeps a switched-off kind active. The
 * block context carries settings to the processors for one block, while the chain holds what
 * lasts.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_params.hpp"
#include "audio/fxchain/fx_chain_rest.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/taps/spatial_tap.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"

namespace kv::audio {

namespace {

using core::FxKind;
using detail::dynamics_params;
using detail::finite_or;
using detail::maximizer_params;
using detail::ranged;
using detail::refresh_kinds;

constexpr std::size_t idx(FxKind k) noexcept { return static_cast<std::size_t>(k); }

// Runtime bands and the output stage from the resolved record. The
// linear-phase kernel for these bands is designed off the audio thread and
// arrives with the record (install_eq_kernel_rt); until then the EQ plays the
// kernel it has.
void rebuild_eq(FxChain& chain, const core::FxResolved& rs, const core::EqState& settings, float sr) noexcept {
  dsp::EqEffectState& eq = chain.eq;
  // The mode is chosen first because the runtime bands are worked out for it; the same choice is
  // installed at the end.
  const dsp::EqModeChoice mode = eq_mode_of(rs, settings, sr);
  const std::uint8_t any = eq_runtime_bands(rs, mode, sr, eq.bands) ? 1 : 0;
  eq.auto_gain = rs.auto_gain ? 1 : 0;
  eq.output_gain_db = rs.output_gain;
  const float pan = rs.output_pan;
  // A balance, not a pan law: the side turned away from is lowered and the other stays at 1. A pan
  // of 0.5 gives left 0.5 and right 1; a pan of -1 gives left 1 and right 0.
  eq.left_gain = pan <= 0.0F ? 1.0F : 1.0F - pan;
  eq.right_gain = pan >= 0.0F ? 1.0F : 1.0F + pan;
  eq.phase_params.on = rs.phase_align_on ? 1 : 0;
  eq.phase_params.depth = rs.phase_align_depth;
  eq.phase_params.sensitivity = rs.phase_align_sensitivity;
  (void)dsp::update_eq_auto_gain(eq, rs.band_count);
  chain.eq_any_band_enabled = any;
  eq.any_band_enabled = any;
  dsp::set_eq_mode(eq, mode);
}

// Clears the meter and returns the trim to unity, but leaves the weighting coefficients and rates
// alone: those come from the sample rate in built_gain_match_slot and are not rewritten here.
void reset_slot(GainMatchSlot& s) noexcept {
  for (auto& pair : s.states) pair = {};
  s.ms_in = 0.0F;
  s.ms_out = 0.0F;
  s.counter = 0;
  s.trim_db = 0.0F;
  s.gain = 1.0F;
  s.target_gain = 1.0F;
}

// The map from kind to slot is rebuilt on each call, while slot_owner lasts between blocks. A slot
// whose kind is unchanged therefore keeps its measured loudness and trim. If a record names one
// kind in two slots, slot_of ends up with the later one.
void assign_slots(FxChain& chain, const core::FxResolved& rs) noexcept {
  chain.slot_of.fill(kNoSlot);
  bool any = false;
  for (std::size_t i = 0; i < core::kGainMatchSlots; ++i) {
    const std::uint8_t k = rs.slot_kinds[i];
    // The bound also protects slot_of, which is indexed by this value below. Forgetting the owner
    // makes the slot start afresh when a kind takes it again.
    if (k == core::kNoKind || k >= kFxKinds) {
      chain.slot_owner[i] = kNoSlot;
      continue;
    }
    any = true;
    chain.slot_of[k] = static_cast<std::uint8_t>(i);
    if (chain.slot_owner[i] != k) {
      GainMatchSlot& s = chain.slots[i];
      reset_slot(s);
      // NaN means the record has no trim to offer, so the slot keeps the 0 dB that reset_slot gave
      // it.
      if (!std::isnan(rs.slot_trims[i])) {
        s.trim_db = rs.slot_trims[i];
        // Decibels to linear: -6 dB gives about 0.501. Gain and target are set together so that
        // the new owner starts at its trim instead of gliding there from unity.
        s.gain = s.target_gain = std::pow(10.0F, s.trim_db / 20.0F);
      }
      chain.slot_owner[i] = k;
    }
  }
  chain.gain_match_active = any;
}

// Clears the lines, the envelope and the high-pass memories in place. Filling keeps the lines'
// sizes, so nothing is allocated on the audio thread, and the fields not named here keep their
// values.
void reset_comp(dsp::ProComp& c) noexcept {
  std::fill(c.line_l.slots.begin(), c.line_l.slots.end(), 0.0F);
  std::fill(c.line_r.slots.begin(), c.line_r.slots.end(), 0.0F);
  c.line_l.write = c.line_r.write = 0;
  c.gain_reduction = 0.0;
  c.ms = 0.0;
  c.hp_in_l = c.hp_out_l = c.hp_in_r = c.hp_out_r = 0.0;
}

void reset_multiband(dsp::Multiband& mb) noexcept {
  for (dsp::CompressorState& b : mb.bands) {
    std::fill(b.line_l.slots.begin(), b.line_l.slots.end(), 0.0F);
    std::fill(b.line_r.slots.begin(), b.line_r.slots.end(), 0.0F);
    b.line_l.write = b.line_r.write = 0;
    b.gain_reduction = 0.0;
  }
  // Both crossover banks must be cleared along with the bands; a section left with its old history
  // would ring into the first samples after the switch-on.
  for (auto* bank : {&mb.lower, &mb.upper}) {
    for (auto& channel : *bank) {
      for (dsp::CrossoverSection& s : channel) s.x1 = s.x2 = s.y1 = s.y2 = 0.0;
    }
  }
  for (dsp::UpwardStage& u : mb.upward) u.boost = 0.0;
}

// A kind switched on again starts from its freshly built condition; eq,
// guitar, input, qrhythm, gain and notch keep theirs.
void reset_kind(FxChain& chain, FxKind k) noexcept {
  switch (k) {
    case FxKind::comp: reset_comp(chain.comp); break;
    // Replaced whole: the block's drive, tone and mix travel in the context, not through this
    // assignment.
    case FxKind::sat: chain.sat = dsp::new_saturator(chain.sample_rate); break;
    case FxKind::maximizer: chain.maximizer = dsp::Maximizer{}; break;
    case FxKind::multiband: reset_multiband(chain.multiband); break;
    case FxKind::preamp: dsp::reset_preamp(chain.preamp); break;
    case FxKind::bass: dsp::reset_bass_effect(chain.bass); break;
    case FxKind::harm: dsp::reset_harmonizer(chain.harm); break;
    case FxKind::delay: dsp::reset_delay(chain.delay); break;
    case FxKind::reverb: dsp::reset_pro_reverb(chain.reverb); break;
    case FxKind::pitch: dsp::reset_pitch_shifter(chain.pitch); break;
    case FxKind::gate: dsp::reset_gate(chain.gate); break;
    case FxKind::expander: dsp::reset_expander(chain.expander); break;
    case FxKind::deesser: dsp::reset_deesser(chain.deesser); break;
    case FxKind::transient: chain.transient = dsp::TransientShaper{}; break;
    case FxKind::subenh: dsp::reset_subenh(chain.subenh); break;
    case FxKind::subboost: dsp::reset_subboost(chain.subboost); break;
    case FxKind::leveler: dsp::reset_leveler(chain.leveler); break;
    case FxKind::lofi: dsp::reset_lofi(chain.lofi); break;
    case FxKind::autofilter: dsp::reset_autofilter(chain.autofilter); break;
    case FxKind::exciter: dsp::reset_exciter(chain.exciter); break;
    case FxKind::bitcrush: dsp::reset_bitcrush(chain.bitcrush); break;
    case FxKind::imager: dsp::reset_imager(chain.imager); break;
    case FxKind::tremolo: dsp::reset_lfo_phase(chain.tremolo); break;
    case FxKind::autopan: dsp::reset_lfo_phase(chain.autopan); break;
    case FxKind::vibrato: dsp::reset_vibrato(chain.vibrato); break;
    case FxKind::ringmod: dsp::reset_ringmod(chain.ringmod); break;
    case FxKind::resonator: dsp::reset_resonator(chain.resonator); break;
    case FxKind::pitchfix: dsp::reset_pitch_fix(chain.pitchfix); break;
    case FxKind::chorus: dsp::reset_chorus(chain.chorus); break;
    case FxKind::flanger: dsp::reset_flanger(chain.flanger); break;
    case FxKind::phaser: dsp::reset_phaser(chain.phaser); break;
    case FxKind::rotary: dsp::reset_rotary(chain.rotary); break;
    default: break;  // kinds without a processor yet have nothing to clear
  }
}

// The kinds whose processors step on while switched off.
bool runs_while_off(FxKind k) noexcept {
  switch (k) {
    case FxKind::eq:
    case FxKind::sat:
    case FxKind::maximizer:
    case FxKind::bass:
    case FxKind::harm:
    case FxKind::gate:
    case FxKind::expander:
    case FxKind::deesser:
    case FxKind::transient:
    case FxKind::subenh:
    case FxKind::guitar: return true;
    default: return false;
  }
}

}  // namespace

// The rest in fx_chain_rest.cpp also comes through here for comp and multiband, so a change to
// those two resets changes their built state as well.
void detail::reset_kind_for_switch_on(FxChain& chain, FxKind kind) noexcept { reset_kind(chain, kind); }

bool fx_kind_on(const core::FxParams& p, FxKind kind) noexcept {
  switch (kind) {
    // The EQ has two switches: its own flag and, when a state is attached, the one in that state.
    // Without a state the flag alone decides.
    case FxKind::eq: return p.eq_on != 0 && (!p.eq_state || p.eq_state->on);
    case FxKind::comp: return p.comp_on != 0;
    case FxKind::delay: return p.delay_on != 0;
    case FxKind::reverb: return p.reverb_on != 0;
    case FxKind::sat: return p.dist_on != 0;
    case FxKind::chorus: return p.chorus_on != 0;
    case FxKind::gate: return p.gate_on != 0;
    case FxKind::maximizer: return p.maximizer_on != 0;
    case FxKind::guitar: return p.guitar_on != 0;
    case FxKind::input: return p.input_on != 0;
    case FxKind::phaser: return p.phaser_on != 0;
    case FxKind::flanger: return p.flanger_on != 0;
    case FxKind::rotary: return p.rotary_on != 0;
    case FxKind::tremolo: return p.tremolo_on != 0;
    case FxKind::autopan: return p.autopan_on != 0;
    case FxKind::vibrato: return p.vibrato_on != 0;
    case FxKind::ringmod: return p.ringmod_on != 0;
    case FxKind::multiband: return p.multiband_on != 0;
    case FxKind::exciter: return p.exciter_on != 0;
    case FxKind::subboost: return p.subboost_on != 0;
    case FxKind::resonator: return p.resonator_on != 0;
    case FxKind::pitch: return p.pitch_on != 0;
    case FxKind::deesser: return p.deesser_on != 0;
    case FxKind::expander: return p.expander_on != 0;
    case FxKind::transient: return p.transient_on != 0;
    case FxKind::subenh: return p.subenh_on != 0;
    case FxKind::qrhythm: return p.qr_on != 0;
    case FxKind::bass: return p.bass_on != 0;
    case FxKind::preamp: return p.preamp_on != 0;
    case FxKind::pitchfix: return p.pitchfix_on != 0;
    case FxKind::lofi: return p.lofi_on != 0;
    case FxKind::bitcrush: return p.bitcrush_on != 0;
    case FxKind::autofilter: return p.autofilter_on != 0;
    case FxKind::imager: return p.imager_on != 0;
    case FxKind::gain: return p.gain_on != 0;
    case FxKind::notch: return p.notch_on != 0;
    case FxKind::leveler: return p.leveler_on != 0;
    case FxKind::harm: return p.harm_on != 0;
  }
  // Reached by a value outside the listed kinds, which counts as off.
  return false;
}

void prepare_fx_chain(FxBlockContext& context, FxChain& chain, const core::FxParams& params,
                      float sample_rate) noexcept {
  // A record that arrived unresolved (the server resolves every copy it
  // sends) is resolved on the stack; nothing is allocated either way.
  core::FxResolved local;
  // Points at the record's own resolved part or at the stack copy, so it must not be kept beyond
  // this call.
  const core::FxResolved* rs = &params.resolved;
  if (!rs->valid) {
    core::resolve_fx_params(params, local);
    rs = &local;
  }
  chain.order = rs->order;

  // EQ rebuild on a change of the checksum.
  if (rs->has_eq && params.eq_state && params.eq_on != 0 && rs->eq_on) {
    // The sample rate is folded in because the bands depend on it: going from 44100 to 48000 moves
    // the sum by 3.9, far beyond the tolerance, even with the same settings.
    const double s = rs->eq_checksum + static_cast<double>(sample_rate) * 0.001;
    // A NaN signature forces a rebuild. It needs its own test, since a comparison with NaN is
    // false and would skip the rebuild.
    if (std::isnan(chain.eq_signature) || std::fabs(s - chain.eq_signature) > 1e-6) {
      rebuild_eq(chain, *rs, *params.eq_state, sample_rate);
      chain.eq_signature = s;
    }
  }
  // The phase analyser learns whether to analyse and at which rate, and the
  // alignment stage takes at most one waiting correction.
  chain.phase_tap_feed = false;
  if (chain.phase_tap) {
    // Comes after the rebuild, which may just have changed phase_params.on.
    if (auto correction = prepare_spatial_tap_rt(*chain.phase_tap, chain.eq.phase_params.on != 0, sample_rate)) {
      dsp::install_phase_correction(chain.eq.phase_align, *correction);
    }
    // Read once and stored, so the whole block sees one answer even if the flag changes meanwhile.
    chain.phase_tap_feed = chain.phase_tap->enabled.load(std::memory_order_relaxed) != 0;
  }

  // A kind switched on that stepped while off since its rest takes its
  // rest first (before its settings go in).
  for (std::size_t k = 0; k < kFxKinds; ++k) {
    if (chain.rest_deferred[k] == 0 || chain.previous_on[k] != 0) continue;
    const auto kind = static_cast<FxKind>(k);
    if (!fx_kind_on(params, kind)) continue;
    detail::return_kind_to_built_state_rt(chain, kind);
    chain.rest_deferred[k] = 0;
  }
  // The switch-on resets in the last loop come after this, so whatever such a reset clears stays
  // cleared for the block. Keep settings out of those resets.
  refresh_kinds(chain, params);
  assign_slots(chain, *rs);

  chain.mix = rs->mix;
  chain.mode = rs->mode;
  chain.routing_active = rs->routing_active;

  // Just under half the sample rate: 23520 Hz at 48000. An unusable rate turns the mono-bass
  // filter off.
  const float top = 0.49F * sample_rate;
  const float f = std::isfinite(top) && top > 0.0F ? std::clamp(finite_or(params.mono_bass_hz, 0.0F), 0.0F, top)
                                                   : 0.0F;
  // One-pole coefficient: 120 Hz at 48000 gives exp(-0.0157), about 0.984. Zero is the off mark
  // that run_mono_bass tests.
  chain.mono_coeff = f > 0.0F ? std::exp(-2.0F * std::numbers::pi_v<float> * f / sample_rate) : 0.0F;

  // Infinities are clamped to the range's end and NaN takes the last argument: an infinite drive
  // becomes 10, a NaN drive becomes 1.
  context.sat = dsp::SaturatorParams{.drive = ranged(params.dist_drive, 0.0F, 10.0F, 1.0F),
                                     .tone = ranged(params.dist_tone, 200.0F, 20000.0F, 12000.0F),
                                     .mix = ranged(params.dist_mix, 0.0F, 1.0F, 0.5F),
                                     .character = params.dist_character,
                                     .on = params.dist_on};
  context.maximizer = maximizer_params(params);
  if (params.bass_on != 0) {
    dsp::make_bass_params(context.bass, params);
  } else {
    context.bass.on = 0;
  }
  if (params.harm_on != 0) {
    dsp::write_harm_settings(chain.harm.settings, params);
  } else {
    // These settings live in the chain between blocks, and harm is stepped while off, so its
    // switch has to be written here or it would keep the last block's value.
    chain.harm.settings[dsp::harm_setting::enabled] = 0.0F;
  }
  chain.harm.beat = chain.song_position;
  if (chain.pedal_board) dsp::link_board_harmony_rt(chain.pedal_board->board, chain.harmony_map, chain.song_position);
  if (chain.qr_engine) dsp::set_qr_transport(*chain.qr_engine, chain.playing, chain.tempo, chain.song_position);
  dynamics_params(context, params);
  context.guitar = guitar_block_params(params);
  const float mid_freq = finite_or(params.eq_mid_freq, 1000.0F);
  context.eq = dsp::EqEffectInputs{
      .eq_on = params.eq_on != 0,
      .has_settings = rs->has_eq,
      .settings_on = rs->eq_on,
      .low_gain = finite_or(params.eq_low_gain, 0.0F),
      .mid_gain = finite_or(params.eq_mid_gain, 0.0F),
      .mid_freq = std::isfinite(top) && top > 10.0F ? std::clamp(mid_freq, 10.0F, top) : mid_freq,
      .high_gain = finite_or(params.eq_high_gain, 0.0F),
  };

  for (std::size_t k = 0; k < kFxKinds; ++k) {
    const auto kind = static_cast<FxKind>(k);
    const bool on = fx_kind_on(params, kind);
    if (on) {
      // Resets on the step from off to on. On the very first preparation previous_on holds no
      // history, so the freshly built state is left as it is.
      if (chain.prepared_once && chain.previous_on[k] == 0) reset_kind(chain, kind);
      chain.active[k] = 1;
    } else if (chain.slot_of[k] != kNoSlot || chain.mode[k] != 0) {
      // A switched-off kind still takes part in the block while it holds a gain-match slot or has
      // a nonzero mode.
      chain.active[k] = 1;
    } else {
      // One silent sample per block lets the processors that step while off move on without
      // touching the audio.
      chain.active[k] = 0;
      (void)fx_dispatch_sample(chain, kind, 0.0F, 0.0F, 0.0F, 0.0F, false, params, context, sample_rate);
    }
    chain.previous_on[k] = on ? 1 : 0;
    // Kinds that run leave their rest; one that only steps while off owes
    // its rest to the moment it is switched on.
    if (chain.active[k] != 0) {
      chain.ran_since_rest[k] = 1;
    } else if (runs_while_off(kind) && chain.ran_since_rest[k] == 0) {
      // A kind that has run needs no such debt: rest_fx_chain_rt rests it directly and clears the
      // mark.
      chain.rest_deferred[k] = 1;
    }
  }
  // rest_fx_chain_rt also calls this function and clears the mark afterwards, so its own
  // preparation does not count as a run.
  chain.ran_any_since_rest = true;
  chain.prepared_once = true;
}

void collect_fx_readouts(FxChain& chain, const core::FxParams& p) noexcept {
  // Entries not written below stay at -1, which tells a kind that is off from one reading 0 dB.
  chain.telemetry.fill(-1.0F);
  if (p.comp_on != 0) chain.telemetry[idx(FxKind::comp)] = static_cast<float>(chain.comp.gain_reduction);
  if (p.maximizer_on != 0) {
    // Linear gain to decibels of reduction: 0.5 gives about 6.02. The floor caps the reading at
    // 180 dB, where a zero gain would give infinity.
    chain.telemetry[idx(FxKind::maximizer)] = -20.0F * std::log10(std::max(chain.maximizer.gain, 1e-9F));
  }
  if (p.multiband_on != 0) {
    for (std::size_t b = 0; b < 3; ++b) {
      // The bands take entries 38 to 40; the gate's open flag and the limiter follow at 41 and 42.
      chain.telemetry[38 + b] = static_cast<float>(chain.multiband.bands[b].gain_reduction);
    }
  }
  if (p.bass_on != 0) chain.telemetry[idx(FxKind::bass)] = chain.bass.auto_gain_db;
  if (p.gate_on != 0) {
    chain.telemetry[idx(FxKind::gate)] = -20.0F * std::log10(std::max(chain.gate.gain, 1e-9F));
    chain.telemetry[41] = chain.gate.open ? 1.0F : 0.0F;
  }
  if (p.deesser_on != 0) chain.telemetry[idx(FxKind::deesser)] = chain.deesser.gain_reduction;
  if (p.expander_on != 0) chain.telemetry[idx(FxKind::expander)] = std::fabs(chain.expander.gain_db);
  if (p.transient_on != 0) chain.telemetry[idx(FxKind::transient)] = std::fabs(chain.transient.gain_db);
  if (p.subenh_on != 0) chain.telemetry[idx(FxKind::subenh)] = chain.subenh.meter;
  if (p.limiter_on != 0) chain.telemetry[42] = static_cast<float>(dsp::take_limiter_meter(chain.limiter));
  chain.bass_on = p.bass_on != 0;
  chain.harm_on = p.harm_on != 0;
  publish_gain_match(chain);
}

void publish_gain_match(FxChain& chain) noexcept {
  for (std::size_t k = 0; k < kFxKinds; ++k) {
    const std::uint8_t s = chain.slot_of[k];
    // Without an assigned slot the readout is kNoGainMatch, so a real trim of 0 dB is not mistaken
    // for no matching.
    chain.readouts[k] = chain.gain_match_active && s < core::kGainMatchSlots ? chain.slots[s].trim_db : kNoGainMatch;
  }
}

void run_fx_limiter(FxChain& chain, std::span<float> left, std::span<float> right) noexcept {
  if (chain.limiter.params.on == 0) return;
  // Tells the next rest that the limiter has state to clear; when the limiter is off the mark is
  // not set.
  chain.limiter_ran_since_rest = true;
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const dsp::LimiterStereo y = dsp::process_limiter_sample(chain.limiter, left[i], right[i]);
    left[i] = static_cast<float>(y.left);
    right[i] = static_cast<float>(y.right);
  }
}

// Splits the pair into mid and side and takes the low part out of the side, so that the bass is
// the same in both channels. A steady left 1, right 0 has mid and side 0.5; once the low-pass
// settles at 0.5, both sides come out at 0.5.
void run_mono_bass(FxChain& chain, std::span<float> left, std::span<float> right) noexcept {
  const float a = chain.mono_coeff;
  // Written as a negation so that a NaN coefficient also leaves the audio untouched.
  if (!(a > 0.0F)) return;
  float lp = chain.mono_state;
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float mid = (left[i] + right[i]) * 0.5F;
    const float side = (left[i] - right[i]) * 0.5F;
    lp = (1.0F - a) * side + a * lp;
    const float hp = side - lp;
    left[i] = mid + hp;
    right[i] = mid - hp;
  }
  // A non-finite state would spoil every later block, and a tiny one would decay into slow
  // denormal numbers, so both restart from zero.
  chain.mono_state = std::isfinite(lp) && std::fabs(lp) >= 1e-15F ? lp : 0.0F;
}

void process_fx_chain(FxChain& chain, std::span<float> left, std::span<float> right, const core::FxParams& params,
                      float sample_rate) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  // An empty block returns before the preparation, so a kind's switch-on is not used up by a block
  // without sound.
  if (n == 0) return;
  FxBlockContext context;
  prepare_fx_chain(context, chain, params, sample_rate);
  run_mono_bass(chain, left.first(n), right.first(n));
  for (const FxKind k : chain.order) {
    if (chain.active[idx(k)] == 0) continue;
    fx_dispatch_block(chain, k, left.first(n), right.first(n), {}, {}, false, params, context, sample_rate);
  }
  // Comes after the kinds so that it acts on their combined output.
  run_fx_limiter(chain, left.first(n), right.first(n));
  publish_gain_match(chain);
}

}  // namespace kv::audio
