// The effect chain's parameter record turned into each kind's settings for
// a block: ranges, defaults for values that are not numbers, and the kinds'
// setters while they are on.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_params.hpp"
#include "audio/fxchain/fx_guitar.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/taps/spatial_tap.hpp"

namespace kv::audio {

namespace {

using core::FxKind;
using detail::finite_or;
using detail::ranged;

// Each ranged call names the value, its lowest and highest setting, and the default for a value
// that is not a number: a feedback of 1.5 becomes 0.99, and one that is not a number becomes 0.4.
// Keeping feedback below 1 makes the repeats die away.
dsp::ProDelayParams delay_params(const core::FxParams& p) noexcept {
  // Ranged ahead of the record because two fields need it: the tap count itself and the mode,
  // which is derived from the delay type and the taps together. Both must see the same value.
  const float taps = ranged(p.delay_taps, 1.0F, 4.0F, 3.0F);
  // Designated initializers have to follow the order in which the struct declares its fields, so a
  // new field goes in at its declared place. hold turns the float key into a flag: above 0.5 is
  // on, and a value that is not a number compares false and is off.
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

// The record holds release and lookahead in seconds, and the factor of 1000 turns them into
// milliseconds after ranging. The default release of 0.1 becomes 100 and the default lookahead of
// 0.003 becomes 3, with 10 as the largest lookahead.
dsp::LimiterParams limiter_params(const core::FxParams& p) noexcept {
  // Kept in a variable because auto gain is its exact negative. With an input gain of 6 dB, auto
  // gain is -6 dB when switched on and 0 when off. Using the ranged value keeps the two equal and
  // opposite even if the record holds something out of range.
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

// Ranges the reverb settings and maps the stored type to a preset. The shimmer interval is fixed
// at 12 semitones, one octave, so the record controls only how much shimmer there is. The predelay
// stops at 0.25 and the gate time cannot fall below 0.05.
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
  // Only a value that is not a number is replaced here; infinities and values out of range go on
  // to the setters. A tremolo rate of 50 is passed as 50, while one that is not a number becomes
  // 5.
  const auto d = [](float v, float fallback) { return static_cast<double>(std::isnan(v) ? fallback : v); };
  if (p.lofi_on != 0) dsp::set_lofi_params(chain.lofi, d(p.lofi_bits, 10.0F), d(p.lofi_tone, 3500.0F), d(p.lofi_mix, 1.0F));
  if (p.autofilter_on != 0) {
    dsp::set_autofilter_params(chain.autofilter, d(p.autofilter_freq, 800.0F), d(p.autofilter_rate, 1.0F),
                               d(p.autofilter_depth, 0.6F), d(p.autofilter_res, 6.0F));
  }
  // The default amount of 0 is the neutral choice for an unusable value. Tremolo, autopan and
  // vibrato depth and the mixes of the ring modulator and resonator default to 0 in the same way.
  if (p.exciter_on != 0) dsp::set_exciter_params(chain.exciter, d(p.exciter_freq, 3000.0F), d(p.exciter_amount, 0.0F));
  if (p.bitcrush_on != 0) {
    dsp::set_bitcrush_params(chain.bitcrush, d(p.bitcrush_bits, 8.0F), d(p.bitcrush_rate, 1.0F), d(p.bitcrush_mix, 1.0F));
  }
  if (p.imager_on != 0) {
    dsp::set_imager_params(chain.imager, d(p.imager_width, 1.0F), d(p.imager_mono, 0.0F), d(p.imager_mix, 1.0F),
                           d(p.imager_bassMono, 0.0F));
  }
  if (p.tremolo_on != 0) {
    // The shape goes straight from the record to the setter, without the fallback used for the
    // float keys; autopan, vibrato and the ring modulator do the same.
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
    // Unlike the flanger's mode below, this mode passes through the fallback, so an unusable value
    // selects mode 0. The voice count is likewise handed over as a floating-point number.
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
    // The settings are named fields, so swapping two of these similar-looking values by accident
    // is harder than in the positional setters above. mode is only cast, while the bucket count
    // falls back to 1024.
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
    // The rotary kind is driven by the general modulated delay: its state comes from
    // new_mod_delay_state in build_fx_state, and its settings go through the matching setter here.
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
    // These five arguments are positional and share one type, so the compiler would not notice a
    // changed order: speed, amount, root, scale, mix.
    dsp::set_pitch_fix_params(chain.pitchfix, d(p.pitchfix_speed, 25.0F), d(p.pitchfix_amount, 0.85F),
                              d(p.pitchfix_root, 0.0F), d(p.pitchfix_scale, 1.0F), d(p.pitchfix_mix, 1.0F));
  }
}

}  // namespace

namespace detail {

// Passes the record to the chain's own effect states. A kind that is off is skipped, so it keeps
// the settings it last had and gets fresh ones with the first refresh after it is turned on. The
// limiter is the exception and is set on every call. Kinds whose settings travel in the block
// context, such as the gate and the expander, are not handled here but in dynamics_params and
// maximizer_params.
void refresh_kinds(FxChain& chain, const core::FxParams& p) noexcept {
  if (p.comp_on != 0) {
    // Values beyond the keys' ranges (a record can hold them) are brought
    // back into range, and values that are not numbers take the defaults.
    const auto in = [](float v, double lo, double hi, double fallback) {
      // The test must come before the clamp, because std::clamp compares, and with a value that is
      // not a number both comparisons fail and it would come back unchanged. A ratio of 50 becomes
      // 20, and one that is not a number becomes 4.
      return std::isnan(v) ? fallback : std::clamp(static_cast<double>(v), lo, hi);
    };
    // The lookahead is held at 0 whatever the record says, so the compressor is never asked to
    // look ahead. The character is cast without ranging, unlike the fields above it.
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
    // Both crossovers share one range and differ only in their defaults, 200 and 2000. The two
    // upward settings are constants, so the record has no influence on them; a ratio of 1 stands
    // for no change of level slope.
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
  // This setter is also given the chain's sample rate, which the other setters in this function
  // are not.
  if (p.subboost_on != 0) {
    dsp::set_subboost_params(chain.subboost, ranged(p.subboost_freq, 40.0F, 200.0F, 90.0F),
                             ranged(p.subboost_amount, 0.0F, 1.0F, 0.0F), ranged(p.subboost_weight, 0.0F, 1.0F, 0.0F),
                             ranged(p.subboost_blend, 0.0F, 1.0F, 1.0F),
                             ranged(p.subboost_harmonics, 0.0F, 1.0F, 0.0F), chain.sample_rate);
  }
  // Called without an on test because the on flag is itself one of the settings: skipping the call
  // while the limiter is off would keep the switch-off from reaching it.
  dsp::set_limiter_params(chain.limiter, limiter_params(p));
  if (p.pitch_on != 0) {
    // The upper window limit of 120 equals the value given to new_pitch_shifter when the chain is
    // built. A larger limit here would ask for more than the shifter was built with.
    dsp::set_pitch_shifter_params(chain.pitch, ranged(p.pitch_semitones, -24.0F, 24.0F, 0.0F),
                                  ranged(p.pitch_mix, 0.0F, 1.0F, 1.0F), ranged(p.pitch_window, 5.0F, 120.0F, 60.0F));
  }
  if (p.leveler_on != 0) {
    // sc_on follows the record alone, while fx_dispatch_sample also needs a side chain from the
    // caller before it passes a key. With the flag set and no side chain, the leveler is therefore
    // on external key but receives zeros.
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
  // Last in the function, but the order does not matter for these kinds: each setter works on its
  // own member of the chain.
  refresh_colour_kinds(chain, p);
}

// Turns the loudness setting into a drive from 0 to 24. Zero and above is used directly as the
// drive, and a negative value counts up from -24.
dsp::MaximizerParams maximizer_params(const core::FxParams& p) noexcept {
  float loud = finite_or(p.maximizer_loudness, 0.0F);
  // A loudness of -14 becomes a drive of 10, and -30 would give -6 and is stopped at 0. The sign
  // has to be tested before the upper cap, since the shift applies to negative values only.
  if (loud < 0.0F) loud = std::max(loud + 24.0F, 0.0F);
  // Only settings above 24 are changed here, such as 30, which becomes 24; a shifted negative
  // value is already below that.
  loud = std::min(loud, 24.0F);
  return {.ceiling = ranged(p.maximizer_ceiling, -12.0F, 0.0F, -0.3F),
          .release = ranged(p.maximizer_release, 0.01F, 1.0F, 0.05F),
          .drive = loud,
          .mix = ranged(p.maximizer_mix, 0.0F, 1.0F, 1.0F),
          .on = p.maximizer_on};
}

// Fills the context's settings for five kinds whether or not they are on. The on flags travel with
// the settings, which is why fx_dispatch_sample can call these kinds without testing the record.
// Each assignment replaces the whole struct, so nothing from an earlier block survives in a field
// left out here.
void dynamics_params(FxBlockContext& c, const core::FxParams& p) noexcept {
  // Threshold and range are both negative or zero here, while the expander and de-esser below give
  // their range as a positive amount. An attack of 0 is allowed for the gate.
  c.gate = {.threshold = ranged(p.gate_threshold, -80.0F, 0.0F, -45.0F),
            .attack = ranged(p.gate_attack, 0.0F, 0.5F, 0.001F),
            .hold = ranged(p.gate_hold, 0.0F, 1.0F, 0.05F),
            .release = ranged(p.gate_release, 0.01F, 2.0F, 0.1F),
            .range = ranged(p.gate_range, -80.0F, 0.0F, -60.0F),
            .mix = ranged(p.gate_mix, 0.0F, 1.0F, 1.0F),
            .on = p.gate_on};
  // The attack stops at 0.0001 and the release at 0.005, so neither can be zero. A ratio of 1 is
  // the lowest allowed, which leaves levels below the threshold unexpanded.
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
  // Attack and sustain run equally far both ways, and their default of 0 dB lies in the middle, so
  // an unusable value neither boosts nor cuts.
  c.transient = {.attack_db = ranged(p.transient_attack, -20.0F, 20.0F, 0.0F),
                 .sustain_db = ranged(p.transient_sustain, -20.0F, 20.0F, 0.0F),
                 .sensitivity = ranged(p.transient_sensitivity, 0.0F, 1.0F, 0.5F),
                 .mix = ranged(p.transient_mix, 0.0F, 1.0F, 1.0F),
                 .on = p.transient_on};
  // The amount is not symmetric: it may cut by 24 but boost by only 12, so a stored 20 arrives as
  // 12.
  c.subenh = {.freq = ranged(p.subenh_freq, 30.0F, 200.0F, 90.0F),
              .drive = ranged(p.subenh_drive, 0.0F, 1.0F, 0.4F),
              .amount = ranged(p.subenh_amount, -24.0F, 12.0F, 0.0F),
              .mix = ranged(p.subenh_mix, 0.0F, 1.0F, 1.0F),
              .mode = p.subenh_mode,
              .on = p.subenh_on};
}

}  // namespace detail

}  // namespace kv::audio
