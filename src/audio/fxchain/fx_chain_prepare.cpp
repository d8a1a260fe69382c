#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/taps/spatial_tap.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"

namespace kv::audio {

namespace {

using core::FxKind;

float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

// A value within its key's range; NaN takes the fallback.
float ranged(float v, float lo, float hi, float fallback) noexcept {
  return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

constexpr std::size_t idx(FxKind k) noexcept { return static_cast<std::size_t>(k); }

// Runtime bands and the output stage from the resolved record. The
// linear-phase kernel for these bands is designed off the audio thread and
// arrives with the record (install_eq_kernel_rt); until then the EQ plays the
// kernel it has.
void rebuild_eq(FxChain& chain, const core::FxResolved& rs, const core::EqState& settings, float sr) noexcept {
  dsp::EqEffectState& eq = chain.eq;
  const dsp::EqModeChoice mode = eq_mode_of(rs, settings, sr);
  const std::uint8_t any = eq_runtime_bands(rs, mode, sr, eq.bands) ? 1 : 0;
  eq.auto_gain = rs.auto_gain ? 1 : 0;
  eq.output_gain_db = rs.output_gain;
  const float pan = rs.output_pan;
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

dsp::ProDelayParams delay_params(const core::FxParams& p) noexcept {
  const float taps = ranged(p.delay_taps, 1.0F, 4.0F, 3.0F);
  return {.time = ranged(p.delay_time, 0.0F, 2.0F, 0.375F),
          .feedback = ranged(p.delay_feedback, 0.0F, 0.99F, 0.4F),
          .tone = ranged(p.delay_tone, 200.0F, 20000.0F, 8000.0F),
          .width = ranged(p.delay_width, 0.0F, 1.0F, 0.5F),
          .mix = ranged(p.delay_mix, 0.0F, 1.0F, 0.3F),
          .wow = ranged(p.delay_wow, 0.0F, 1.0F, 0.0F),
          .flutter = ranged(p.delay_flutter, 0.0F, 1.0F, 0.0F),
          .saturation = ranged(p.delay_saturation, 0.0F, 1.0F, 0.0F),
          .spread = ranged(p.delay_spread, 0.0F, 1.0F, 0.0F),
          .taps = taps,
          .duck = ranged(p.delay_duck, 0.0F, 1.0F, 0.0F),
          .pitch = ranged(p.delay_pitch, -24.0F, 24.0F, 12.0F),
          .mode = static_cast<std::uint8_t>(dsp::delay_mode_from_type(p.delay_type, taps)),
          .hold = p.delay_hold > 0.5F};
}

dsp::LimiterParams limiter_params(const core::FxParams& p) noexcept {
  const double input = ranged(p.limiter_input_gain, -12.0F, 24.0F, 0.0F);
  return {.input_gain = input,
          .threshold = ranged(p.limiter_threshold, -24.0F, 0.0F, -3.0F),
          .ceiling = ranged(p.limiter_ceiling, -12.0F, 0.0F, -0.3F),
          .release = ranged(p.limiter_release, 0.01F, 1.0F, 0.1F) * 1000.0,
          .lookahead = ranged(p.limiter_lookahead, 0.0F, 0.01F, 0.003F) * 1000.0,
          .knee = ranged(p.limiter_knee, 0.0F, 6.0F, 1.0F),
          .character_amount = ranged(p.limiter_character_amount, 0.0F, 1.0F, 0.0F),
          .transient_link = ranged(p.limiter_transient_link, 0.0F, 1.0F, 1.0F),
          .release_link = ranged(p.limiter_release_link, 0.0F, 1.0F, 0.5F),
          .auto_gain = p.limiter_auto_gain != 0 ? -input : 0.0,
          .release_mode = p.limiter_release_mode,
          .character = p.limiter_character,
          .style = p.limiter_style,
          .on = p.limiter_on,
          .dc_removal = p.limiter_dc_removal,
          .delta = 0};
}

dsp::ProReverbParams reverb_params(const core::FxParams& p) noexcept {
  return {.decay = ranged(p.reverb_decay, 0.0F, 1.0F, 0.6F),
          .damp = ranged(p.reverb_damp, 0.0F, 1.0F, 0.4F),
          .size = ranged(p.reverb_size, 0.0F, 1.0F, 0.5F),
          .predelay = ranged(p.reverb_predelay, 0.0F, 0.25F, 0.0F),
          .width = ranged(p.reverb_width, 0.0F, 1.0F, 1.0F),
          .mix = ranged(p.reverb_mix, 0.0F, 1.0F, 0.2F),
          .diffusion = ranged(p.reverb_diffusion, 0.0F, 1.0F, 0.7F),
          .mod_rate = ranged(p.reverb_mod_rate, 0.05F, 8.0F, 0.8F),
          .mod_depth = ranged(p.reverb_mod_depth, 0.0F, 1.0F, 0.35F),
          .shimmer = ranged(p.reverb_shimmer, 0.0F, 1.0F, 0.0F),
          .shimmer_semitones = 12.0,
          .low_cut = ranged(p.reverb_low_cut, 0.0F, 1.0F, 0.1F),
          .gate_time = ranged(p.reverb_gatetime, 0.05F, 2.0F, 0.25F),
          .bass_mult = ranged(p.reverb_bass_mult, 0.25F, 4.0F, 1.0F),
          .early = ranged(p.reverb_early, 0.0F, 1.0F, 0.35F),
          .duck = ranged(p.reverb_duck, 0.0F, 1.0F, 0.0F),
          .freeze = ranged(p.reverb_freeze, 0.0F, 1.0F, 0.0F),
          .bloom = ranged(p.reverb_bloom, 0.0F, 1.0F, 0.0F),
          .type = dsp::reverb_preset_from_type(p.reverb_type)};
}

// Colour, modulation and pitch-correction kinds, each while it is on. Values
// that are not numbers take the key's default; the setters clamp to range.
void refresh_colour_kinds(FxChain& chain, const core::FxParams& p) noexcept {
  const auto d = [](float v, float fallback) { return static_cast<double>(std::isnan(v) ? fallback : v); };
  if (p.lofi_on != 0) dsp::set_lofi_params(chain.lofi, d(p.lofi_bits, 10.0F), d(p.lofi_tone, 3500.0F), d(p.lofi_mix, 1.0F));
  if (p.autofilter_on != 0) {
    dsp::set_autofilter_params(chain.autofilter, d(p.autofilter_freq, 800.0F), d(p.autofilter_rate, 1.0F),
                               d(p.autofilter_depth, 0.6F), d(p.autofilter_res, 6.0F));
  }
  if (p.exciter_on != 0) dsp::set_exciter_params(chain.exciter, d(p.exciter_freq, 3000.0F), d(p.exciter_amount, 0.0F));
  if (p.bitcrush_on != 0) {
    dsp::set_bitcrush_params(chain.bitcrush, d(p.bitcrush_bits, 8.0F), d(p.bitcrush_rate, 1.0F), d(p.bitcrush_mix, 1.0F));
  }
  if (p.imager_on != 0) {
    dsp::set_imager_params(chain.imager, d(p.imager_width, 1.0F), d(p.imager_mono, 0.0F), d(p.imager_mix, 1.0F),
                           d(p.imager_bassMono, 0.0F));
  }
  if (p.tremolo_on != 0) {
    dsp::set_tremolo_params(chain.tremolo, d(p.tremolo_rate, 5.0F), d(p.tremolo_depth, 0.0F), p.tremolo_shape);
  }
  if (p.autopan_on != 0) {
    dsp::set_autopan_params(chain.autopan, d(p.autopan_rate, 1.0F), d(p.autopan_depth, 0.0F), p.autopan_shape);
  }
  if (p.vibrato_on != 0) {
    dsp::set_vibrato_params(chain.vibrato, d(p.vibrato_rate, 5.0F), d(p.vibrato_depth, 0.0F), d(p.vibrato_mix, 1.0F),
                            p.vibrato_shape);
  }
  if (p.ringmod_on != 0) {
    dsp::set_ringmod_params(chain.ringmod, d(p.ringmod_freq, 200.0F), d(p.ringmod_mix, 0.0F), p.ringmod_shape);
  }
  if (p.resonator_on != 0) {
    dsp::set_resonator_params(chain.resonator, d(p.resonator_freq, 220.0F), d(p.resonator_feedback, 0.0F),
                              d(p.resonator_mix, 0.0F));
  }
  if (p.chorus_on != 0) {
    dsp::set_chorus_params(chain.chorus, {.rate = d(p.chorus_rate, 1.5F),
                                          .delay = d(p.chorus_delay, 8.0F),
                                          .depth = d(p.chorus_depth, 0.4F),
                                          .width = d(p.chorus_width, 1.0F),
                                          .voices = d(p.chorus_voices, 3.0F),
                                          .feedback = d(p.chorus_feedback, 0.0F),
                                          .mix = d(p.chorus_mix, 0.3F),
                                          .mode = d(p.chorus_mode, 0.0F)});
  }
  if (p.flanger_on != 0) {
    dsp::set_flanger_params(chain.flanger, {.rate = d(p.flanger_rate, 0.3F),
                                            .manual = d(p.flanger_manual, 0.2F),
                                            .depth = d(p.flanger_depth, 0.7F),
                                            .feedback = d(p.flanger_feedback, 0.5F),
                                            .width = d(p.flanger_width, 0.5F),
                                            .mix = d(p.flanger_mix, 0.5F),
                                            .mode = static_cast<double>(p.flanger_mode),
                                            .buckets = d(p.flanger_buckets, 1024.0F)});
  }
  if (p.phaser_on != 0) {
    dsp::set_phaser_params(chain.phaser, {.rate = d(p.phaser_rate, 0.5F),
                                          .depth = d(p.phaser_depth, 0.7F),
                                          .centre = d(p.phaser_center, 800.0F),
                                          .feedback = d(p.phaser_feedback, 0.3F),
                                          .stages = d(p.phaser_stages, 6.0F),
                                          .width = d(p.phaser_width, 0.5F),
                                          .mix = d(p.phaser_mix, 0.5F),
                                          .character = d(p.phaser_character, 0.0F)});
  }
  if (p.rotary_on != 0) {
    dsp::set_mod_delay_params(chain.rotary, {.rate = d(p.rotary_rate, 0.3F),
                                             .depth = d(p.rotary_depth, 0.6F),
                                             .width = d(p.rotary_width, 0.9F),
                                             .drive = d(p.rotary_drive, 0.15F),
                                             .balance = d(p.rotary_balance, 0.5F),
                                             .mix = d(p.rotary_mix, 0.8F),
                                             .mic_distance = d(p.rotary_micdist, 0.5F),
                                             .brake = d(p.rotary_brake, 0.0F)});
  }
  if (p.pitchfix_on != 0) {
    dsp::set_pitch_fix_params(chain.pitchfix, d(p.pitchfix_speed, 25.0F), d(p.pitchfix_amount, 0.85F),
                              d(p.pitchfix_root, 0.0F), d(p.pitchfix_scale, 1.0F), d(p.pitchfix_mix, 1.0F));
  }
}

void refresh_kinds(FxChain& chain, const core::FxParams& p) noexcept {
  if (p.comp_on != 0) {
    // Values beyond the keys' ranges (a record can hold them) are brought
    // back into range, and values that are not numbers take the defaults.
    const auto in = [](float v, double lo, double hi, double fallback) {
      return std::isnan(v) ? fallback : std::clamp(static_cast<double>(v), lo, hi);
    };
    dsp::ProCompParams cp{
        // The threshold has no knob range; one far outside audio levels
        // would drive the smoothed reduction so deep it never recovers.
        .threshold = in(p.comp_threshold, -120.0, 24.0, -24.0),
        .ratio = in(p.comp_ratio, 1.0, 20.0, 4.0),
        .attack = in(p.comp_attack, 0.0, 0.4, 0.01),
        .release = in(p.comp_release, 0.05, 1.0, 0.25),
        .knee = in(p.comp_knee, 0.0, 40.0, 0.0),
        .makeup = in(p.comp_makeup, 0.0, 24.0, 0.0),
        .mix = in(p.comp_mix, 0.0, 1.0, 1.0),
        .lookahead = 0.0,
        .sidechain_hz = in(p.comp_sidechain, 0.0, 500.0, 20.0),
        .detector = in(p.comp_detector, 0.0, 1.0, 0.0),
        .adaptive = in(p.comp_adaptive, 0.0, 1.0, 0.0),
        .character = static_cast<double>(p.comp_character),
    };
    dsp::set_comp_params(chain.comp, cp);
  }
  if (p.multiband_on != 0) {
    const dsp::MultibandParams mp{
        .cross_low = ranged(p.multiband_cross_low, 20.0F, 20000.0F, 200.0F),
        .cross_high = ranged(p.multiband_cross_high, 20.0F, 20000.0F, 2000.0F),
        .low_threshold = ranged(p.multiband_low_threshold, -60.0F, 0.0F, -24.0F),
        .mid_threshold = ranged(p.multiband_mid_threshold, -60.0F, 0.0F, -24.0F),
        .high_threshold = ranged(p.multiband_high_threshold, -60.0F, 0.0F, -24.0F),
        .ratio = ranged(p.multiband_ratio, 1.0F, 20.0F, 4.0F),
        .makeup = ranged(p.multiband_makeup, 0.0F, 24.0F, 0.0F),
        .mix = ranged(p.multiband_mix, 0.0F, 1.0F, 1.0F),
        .upward_ratio = 1.0,
        .upward_max_boost = 12.0,
    };
    dsp::set_multiband_params(chain.multiband, mp);
  }
  if (p.preamp_on != 0) dsp::refresh_preamp(chain.preamp, p.preamp_drive, p.preamp_trim, p.preamp_ceiling);
  if (p.delay_on != 0) dsp::set_pro_delay_params(chain.delay, delay_params(p));
  if (p.reverb_on != 0) dsp::set_pro_reverb_params(chain.reverb, reverb_params(p));
  if (p.subboost_on != 0) {
    dsp::set_subboost_params(chain.subboost, ranged(p.subboost_freq, 40.0F, 200.0F, 90.0F),
                             ranged(p.subboost_amount, 0.0F, 1.0F, 0.0F), ranged(p.subboost_weight, 0.0F, 1.0F, 0.0F),
                             ranged(p.subboost_blend, 0.0F, 1.0F, 1.0F),
                             ranged(p.subboost_harmonics, 0.0F, 1.0F, 0.0F), chain.sample_rate);
  }
  dsp::set_limiter_params(chain.limiter, limiter_params(p));
  if (p.pitch_on != 0) {
    dsp::set_pitch_shifter_params(chain.pitch, ranged(p.pitch_semitones, -24.0F, 24.0F, 0.0F),
                                  ranged(p.pitch_mix, 0.0F, 1.0F, 1.0F), ranged(p.pitch_window, 5.0F, 120.0F, 60.0F));
  }
  if (p.leveler_on != 0) {
    dsp::set_leveler_params(chain.leveler, dsp::LevelerSettings{
                                               .target = ranged(p.leveler_target, -36.0F, -6.0F, -18.0F),
                                               .speed = ranged(p.leveler_speed, 0.2F, 10.0F, 2.0F),
                                               .range = ranged(p.leveler_range, 1.0F, 24.0F, 12.0F),
                                               .input_gain = ranged(p.leveler_input_gain, -24.0F, 24.0F, 0.0F),
                                               .tolerance = ranged(p.leveler_tolerance, 0.0F, 6.0F, 1.5F),
                                               .levels = ranged(p.leveler_levels, 1.0F, 4.0F, 1.0F),
                                               .spread = ranged(p.leveler_spread, 2.0F, 12.0F, 6.0F),
                                               .sc_offset = ranged(p.leveler_sc_offset, -12.0F, 24.0F, 6.0F),
                                               .sc_on = p.leveler_sc_ext != 0,
                                           });
  }
  refresh_colour_kinds(chain, p);
}

void reset_slot(GainMatchSlot& s) noexcept {
  for (auto& pair : s.states) pair = {};
  s.ms_in = 0.0F;
  s.ms_out = 0.0F;
  s.counter = 0;
  s.trim_db = 0.0F;
  s.gain = 1.0F;
  s.target_gain = 1.0F;
}

void assign_slots(FxChain& chain, const core::FxResolved& rs) noexcept {
  chain.slot_of.fill(kNoSlot);
  bool any = false;
  for (std::size_t i = 0; i < core::kGainMatchSlots; ++i) {
    const std::uint8_t k = rs.slot_kinds[i];
    if (k == core::kNoKind || k >= kFxKinds) {
      chain.slot_owner[i] = kNoSlot;
      continue;
    }
    any = true;
    chain.slot_of[k] = static_cast<std::uint8_t>(i);
    if (chain.slot_owner[i] != k) {
      GainMatchSlot& s = chain.slots[i];
      reset_slot(s);
      if (!std::isnan(rs.slot_trims[i])) {
        s.trim_db = rs.slot_trims[i];
        s.gain = s.target_gain = std::pow(10.0F, s.trim_db / 20.0F);
      }
      chain.slot_owner[i] = k;
    }
  }
  chain.gain_match_active = any;
}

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

dsp::MaximizerParams maximizer_params(const core::FxParams& p) noexcept {
  float loud = finite_or(p.maximizer_loudness, 0.0F);
  if (loud < 0.0F) loud = std::max(loud + 24.0F, 0.0F);
  loud = std::min(loud, 24.0F);
  return {.ceiling = ranged(p.maximizer_ceiling, -12.0F, 0.0F, -0.3F),
          .release = ranged(p.maximizer_release, 0.01F, 1.0F, 0.05F),
          .drive = loud,
          .mix = ranged(p.maximizer_mix, 0.0F, 1.0F, 1.0F),
          .on = p.maximizer_on};
}

// The dynamics kinds' settings for the block, each within its key's range
// (values that are not numbers take the defaults).
void dynamics_params(FxBlockContext& c, const core::FxParams& p) noexcept {
  c.gate = {.threshold = ranged(p.gate_threshold, -80.0F, 0.0F, -45.0F),
            .attack = ranged(p.gate_attack, 0.0F, 0.5F, 0.001F),
            .hold = ranged(p.gate_hold, 0.0F, 1.0F, 0.05F),
            .release = ranged(p.gate_release, 0.01F, 2.0F, 0.1F),
            .range = ranged(p.gate_range, -80.0F, 0.0F, -60.0F),
            .mix = ranged(p.gate_mix, 0.0F, 1.0F, 1.0F),
            .on = p.gate_on};
  c.expander = {.threshold = ranged(p.expander_threshold, -80.0F, 0.0F, -40.0F),
                .ratio = ranged(p.expander_ratio, 1.0F, 20.0F, 2.0F),
                .range = ranged(p.expander_range, 0.0F, 60.0F, 24.0F),
                .attack = ranged(p.expander_attack, 0.0001F, 0.5F, 0.005F),
                .release = ranged(p.expander_release, 0.005F, 2.0F, 0.1F),
                .mix = ranged(p.expander_mix, 0.0F, 1.0F, 1.0F),
                .mode = p.expander_mode,
                .on = p.expander_on};
  c.deesser = {.freq = ranged(p.deesser_freq, 1000.0F, 16000.0F, 6500.0F),
               .threshold = ranged(p.deesser_threshold, -60.0F, 0.0F, -32.0F),
               .range = ranged(p.deesser_range, 0.0F, 24.0F, 12.0F),
               .mix = ranged(p.deesser_mix, 0.0F, 1.0F, 1.0F),
               .mode = p.deesser_mode,
               .on = p.deesser_on};
  c.transient = {.attack_db = ranged(p.transient_attack, -20.0F, 20.0F, 0.0F),
                 .sustain_db = ranged(p.transient_sustain, -20.0F, 20.0F, 0.0F),
                 .sensitivity = ranged(p.transient_sensitivity, 0.0F, 1.0F, 0.5F),
                 .mix = ranged(p.transient_mix, 0.0F, 1.0F, 1.0F),
                 .on = p.transient_on};
  c.subenh = {.freq = ranged(p.subenh_freq, 30.0F, 200.0F, 90.0F),
              .drive = ranged(p.subenh_drive, 0.0F, 1.0F, 0.4F),
              .amount = ranged(p.subenh_amount, -24.0F, 12.0F, 0.0F),
              .mix = ranged(p.subenh_mix, 0.0F, 1.0F, 1.0F),
              .mode = p.subenh_mode,
              .on = p.subenh_on};
}

}  // namespace

bool fx_kind_on(const core::FxParams& p, FxKind kind) noexcept {
  switch (kind) {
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
  return false;
}

void prepare_fx_chain(FxBlockContext& context, FxChain& chain, const core::FxParams& params,
                      float sample_rate) noexcept {
  // A record that arrived unresolved (the server resolves every copy it
  // sends) is resolved on the stack; nothing is allocated either way.
  core::FxResolved local;
  const core::FxResolved* rs = &params.resolved;
  if (!rs->valid) {
    core::resolve_fx_params(params, local);
    rs = &local;
  }
  chain.order = rs->order;

  // EQ rebuild on a change of the checksum.
  if (rs->has_eq && params.eq_state && params.eq_on != 0 && rs->eq_on) {
    const double s = rs->eq_checksum + static_cast<double>(sample_rate) * 0.001;
    if (std::isnan(chain.eq_signature) || std::fabs(s - chain.eq_signature) > 1e-6) {
      rebuild_eq(chain, *rs, *params.eq_state, sample_rate);
      chain.eq_signature = s;
    }
  }
  // The phase analyser learns whether to analyse and at which rate, and the
  // alignment stage takes at most one waiting correction.
  chain.phase_tap_feed = false;
  if (chain.phase_tap) {
    if (auto correction = prepare_spatial_tap_rt(*chain.phase_tap, chain.eq.phase_params.on != 0, sample_rate)) {
      dsp::install_phase_correction(chain.eq.phase_align, *correction);
    }
    chain.phase_tap_feed = chain.phase_tap->enabled.load(std::memory_order_relaxed) != 0;
  }

  refresh_kinds(chain, params);
  assign_slots(chain, *rs);

  chain.mix = rs->mix;
  chain.mode = rs->mode;
  chain.routing_active = rs->routing_active;

  const float top = 0.49F * sample_rate;
  const float f = std::isfinite(top) && top > 0.0F ? std::clamp(finite_or(params.mono_bass_hz, 0.0F), 0.0F, top)
                                                   : 0.0F;
  chain.mono_coeff = f > 0.0F ? std::exp(-2.0F * std::numbers::pi_v<float> * f / sample_rate) : 0.0F;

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
      if (chain.prepared_once && chain.previous_on[k] == 0) reset_kind(chain, kind);
      chain.active[k] = 1;
    } else if (chain.slot_of[k] != kNoSlot || chain.mode[k] != 0) {
      chain.active[k] = 1;
    } else {
      chain.active[k] = 0;
      (void)fx_dispatch_sample(chain, kind, 0.0F, 0.0F, 0.0F, 0.0F, false, params, context, sample_rate);
    }
    chain.previous_on[k] = on ? 1 : 0;
  }
  chain.prepared_once = true;
}

void collect_fx_readouts(FxChain& chain, const core::FxParams& p) noexcept {
  chain.telemetry.fill(-1.0F);
  if (p.comp_on != 0) chain.telemetry[idx(FxKind::comp)] = static_cast<float>(chain.comp.gain_reduction);
  if (p.maximizer_on != 0) {
    chain.telemetry[idx(FxKind::maximizer)] = -20.0F * std::log10(std::max(chain.maximizer.gain, 1e-9F));
  }
  if (p.multiband_on != 0) {
    for (std::size_t b = 0; b < 3; ++b) {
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
    chain.readouts[k] = chain.gain_match_active && s < core::kGainMatchSlots ? chain.slots[s].trim_db : kNoGainMatch;
  }
}

void run_fx_limiter(FxChain& chain, std::span<float> left, std::span<float> right) noexcept {
  if (chain.limiter.params.on == 0) return;
  const std::size_t n = std::min(left.size(), right.size());
  for (std::size_t i = 0; i < n; ++i) {
    const dsp::LimiterStereo y = dsp::process_limiter_sample(chain.limiter, left[i], right[i]);
    left[i] = static_cast<float>(y.left);
    right[i] = static_cast<float>(y.right);
  }
}

void run_mono_bass(FxChain& chain, std::span<float> left, std::span<float> right) noexcept {
  const float a = chain.mono_coeff;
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
  chain.mono_state = std::isfinite(lp) && std::fabs(lp) >= 1e-15F ? lp : 0.0F;
}

void process_fx_chain(FxChain& chain, std::span<float> left, std::span<float> right, const core::FxParams& params,
                      float sample_rate) noexcept {
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  FxBlockContext context;
  prepare_fx_chain(context, chain, params, sample_rate);
  run_mono_bass(chain, left.first(n), right.first(n));
  for (const FxKind k : chain.order) {
    if (chain.active[idx(k)] == 0) continue;
    fx_dispatch_block(chain, k, left.first(n), right.first(n), {}, {}, false, params, context, sample_rate);
  }
  run_fx_limiter(chain, left.first(n), right.first(n));
  publish_gain_match(chain);
}

}  // namespace kv::audio
