/*
 * Runs one effect kind of the chain over a stereo block, in place. fx_dispatch_block first asks
 * needs_sample_path whether gain matching or routing applies to the kind. If so, each sample is
 * metered, split into mid and side where the mode asks for it, sent through fx_dispatch_sample,
 * blended, metered again and scaled. Otherwise the kind runs in a plain loop, which for several
 * kinds still calls fx_dispatch_sample. Effect state, meters and filter memories live in the chain
 * and carry over from block to block, so samples must arrive in order and be processed once.
 */
#include <algorithm>
#include <cmath>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/taps/spatial_tap.hpp"

namespace kv::audio {

namespace {

using core::FxKind;

// The side-chain key of sample i: silence past the end of a short buffer.
float key_at(std::span<const float> sc, std::size_t i) noexcept { return i < sc.size() ? sc[i] : 0.0F; }

// Two biquads in series. The coefficients are shared, but each signal has its own filter memory: 0
// and 1 are the left and right input, 2 and 3 the left and right output. Using one index for two
// signals would mix their histories.
float k_weight(GainMatchSlot& s, std::size_t signal, float x) noexcept {
  x = dsp::process_biquad(s.coeffs[0], s.states[signal][0], x);
  return dsp::process_biquad(s.coeffs[1], s.states[signal][1], x);
}

// Runs the per-sample law of a kind over a block; `op(l, r, i)` returns the
// processed pair for sample i.
template <class Op>
void each_sample(std::span<float> left, std::span<float> right, std::size_t n, Op&& op) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const dsp::StereoSample y = op(left[i], right[i], i);
    left[i] = y.left;
    right[i] = y.right;
  }
}

// True if the kind has a gain match slot, or if routing would change its sound. Mode 0 with a mix
// of 1 needs no routing, while a mix of 0.5 does. Writing the test as a negated comparison sends a
// mix that is not a number down the sample path too. The routed flag in fx_dispatch_block repeats
// this condition and must stay in step with it.
bool needs_sample_path(const FxChain& chain, std::size_t k) noexcept {
  if (chain.gain_match_active && chain.slot_of[k] != kNoSlot) return true;
  return chain.routing_active && (chain.mode[k] != 0 || !(chain.mix[k] >= 1.0F));
}

// The EQ with its feed of the phase analyser: each pair the EQ settings
// process goes into the tap, whole or not at all.
dsp::StereoSample run_eq(FxChain& chain, float left, float right, const dsp::EqEffectInputs& in,
                         float sample_rate) noexcept {
  // The pair is pushed before the EQ runs, so the tap sees the input. Whoever sets phase_tap_feed
  // must have set phase_tap first, as it is dereferenced without a test.
  if (chain.phase_tap_feed && in.has_settings && in.eq_on && in.settings_on) {
    push_spatial_frame_rt(*chain.phase_tap, left, right);
  }
  return dsp::process_eq_effect(chain.eq, left, right, in, sample_rate);
}

}  // namespace

// Processes one pair with one kind. Kinds tested against the record return their input at once
// while off, so their state stands still; the others are always called and get their settings,
// with any on flag, through the context.
dsp::StereoSample fx_dispatch_sample(FxChain& chain, FxKind kind, float left, float right, float sc_left,
                                     float sc_right, bool sidechain, const core::FxParams& p,
                                     const FxBlockContext& context, float sample_rate) noexcept {
  switch (kind) {
    case FxKind::eq: return run_eq(chain, left, right, context.eq, sample_rate);
    case FxKind::comp: {
      if (p.comp_on == 0) return {left, right};
      // The external key is used only if the caller supplies one and the record asks for it;
      // otherwise the compressor listens to its own input.
      const bool ext = sidechain && p.comp_sc_ext != 0;
      const dsp::StereoPair64 y =
          dsp::process_comp_sample(chain.comp, left, right, ext ? sc_left : left, ext ? sc_right : right);
      return {static_cast<float>(y.left), static_cast<float>(y.right)};
    }
    case FxKind::sat: return dsp::process_saturator_sample(chain.sat, left, right, context.sat, sample_rate);
    case FxKind::maximizer:
      return dsp::soft_limit_sample(chain.maximizer, left, right, context.maximizer, sample_rate);
    case FxKind::input: {
      if (p.input_on == 0) return {left, right};
      // Stepped once per pair and applied to both channels, so a gain glide does not shift the
      // stereo balance.
      const float g = dsp::step_gain_stage(chain.input, p.input_gain, sample_rate);
      return {left * g, right * g};
    }
    case FxKind::multiband:
      if (p.multiband_on == 0) return {left, right};
      return dsp::process_multiband_sample(chain.multiband, left, right);
    case FxKind::preamp:
      if (p.preamp_on == 0) return {left, right};
      return dsp::process_preamp_sample(chain.preamp, left, right);
    case FxKind::gain: {
      if (p.gain_on == 0) return {left, right};
      const float g = dsp::step_gain_stage(chain.gain, p.gain_gain, sample_rate);
      return {left * g, right * g};
    }
    case FxKind::notch:
      if (p.notch_on == 0) return {left, right};
      dsp::update_notch_coeffs(chain.notch, p.notch_freq, p.notch_q, p.notch_gain, sample_rate);
      return dsp::process_notch_sample(chain.notch, left, right);
    case FxKind::bass: return dsp::process_bass_effect(chain.bass, left, right, context.bass, sample_rate);
    // Both paths hand the harmonizer the chain's map.
    case FxKind::harm: return dsp::process_harm_sample(chain.harm, left, right, chain.harmony_map);
    case FxKind::delay: {
      if (p.delay_on == 0) return {left, right};
      const dsp::DelayStereo y = dsp::process_delay_sample(chain.delay, left, right);
      return {static_cast<float>(y.left), static_cast<float>(y.right)};
    }
    case FxKind::reverb: {
      if (p.reverb_on == 0) return {left, right};
      const dsp::ReverbStereo y = dsp::process_reverb_sample(chain.reverb, left, right);
      return {static_cast<float>(y.left), static_cast<float>(y.right)};
    }
    case FxKind::pitch: {
      if (p.pitch_on == 0) return {left, right};
      const dsp::PitchStereo y = dsp::process_pitch_kind_sample(chain.pitch, left, right);
      return {y.left, y.right};
    }
    case FxKind::gate: {
      // The gate has no test of its on flag here, because dynamics_params puts that flag into
      // context.gate.
      const bool ext = sidechain && p.gate_sc_ext != 0;
      return dsp::process_gate_sample(chain.gate, left, right, ext ? sc_left : left, ext ? sc_right : right,
                                      context.gate, sample_rate);
    }
    case FxKind::expander:
      return dsp::process_expander_sample(chain.expander, left, right, context.expander, sample_rate);
    case FxKind::deesser:
      return dsp::process_deesser_sample(chain.deesser, left, right, context.deesser, sample_rate);
    case FxKind::transient:
      return dsp::process_transient_sample(chain.transient, left, right, context.transient, sample_rate);
    case FxKind::subenh: return dsp::process_subenh_sample(chain.subenh, left, right, context.subenh, sample_rate);
    case FxKind::subboost:
      if (p.subboost_on == 0) return {left, right};
      return dsp::process_subboost_sample(chain.subboost, left, right);
    case FxKind::leveler: {
      if (p.leveler_on == 0) return {left, right};
      // Unlike the compressor and the gate, the leveler gets zeros rather than its own input when
      // there is no external key.
      const bool ext = sidechain && p.leveler_sc_ext != 0;
      return dsp::process_leveler_sample(chain.leveler, left, right, ext ? sc_left : 0.0F, ext ? sc_right : 0.0F);
    }
    case FxKind::guitar:
      if (chain.pedal_board)
        return dsp::process_guitar_sample(chain.guitar, left, right, context.guitar, sample_rate,
                                          chain.pedal_board->board);
      return dsp::process_guitar_rig_sample(chain.guitar, context.guitar, left, right, sample_rate);
    case FxKind::lofi:
      if (p.lofi_on == 0) return {left, right};
      return dsp::process_lofi_sample(chain.lofi, left, right);
    case FxKind::autofilter:
      if (p.autofilter_on == 0) return {left, right};
      return dsp::process_autofilter_sample(chain.autofilter, left, right);
    case FxKind::exciter:
      if (p.exciter_on == 0) return {left, right};
      return dsp::process_exciter_sample(chain.exciter, left, right);
    case FxKind::bitcrush:
      if (p.bitcrush_on == 0) return {left, right};
      return dsp::process_bitcrush_sample(chain.bitcrush, left, right);
    case FxKind::imager:
      if (p.imager_on == 0) return {left, right};
      return dsp::process_imager_sample(chain.imager, left, right);
    case FxKind::tremolo:
      if (p.tremolo_on == 0) return {left, right};
      return dsp::process_tremolo_sample(chain.tremolo, left, right);
    case FxKind::autopan:
      if (p.autopan_on == 0) return {left, right};
      return dsp::process_autopan_sample(chain.autopan, left, right);
    case FxKind::vibrato:
      if (p.vibrato_on == 0) return {left, right};
      return dsp::process_vibrato_sample(chain.vibrato, left, right);
    case FxKind::ringmod:
      if (p.ringmod_on == 0) return {left, right};
      return dsp::process_ringmod_sample(chain.ringmod, left, right);
    case FxKind::resonator:
      if (p.resonator_on == 0) return {left, right};
      return dsp::process_resonator_sample(chain.resonator, left, right);
    case FxKind::pitchfix:
      if (p.pitchfix_on == 0) return {left, right};
      return dsp::process_pitchfix_sample(chain.pitchfix, left, right);
    case FxKind::chorus:
      if (p.chorus_on == 0) return {left, right};
      return dsp::process_chorus_sample(chain.chorus, left, right);
    case FxKind::flanger:
      if (p.flanger_on == 0) return {left, right};
      return dsp::process_flanger_sample(chain.flanger, left, right);
    case FxKind::phaser:
      if (p.phaser_on == 0) return {left, right};
      return dsp::process_phaser_sample(chain.phaser, left, right);
    case FxKind::rotary:
      if (p.rotary_on == 0) return {left, right};
      return dsp::process_rotary_sample(chain.rotary, left, right);
    case FxKind::qrhythm:
      // The engine can be absent even while the record has QR on, so both are tested before it is
      // dereferenced.
      if (p.qr_on == 0 || !chain.qr_engine) return {left, right};
      return dsp::process_qrhythm_sample(*chain.qr_engine, left, right);
  }
  // Reached only by a value that matches no case; the pair passes unchanged.
  return {left, right};
}

void fx_dispatch_block(FxChain& chain, FxKind kind, std::span<float> left, std::span<float> right,
                       std::span<const float> sc_left, std::span<const float> sc_right, bool sidechain,
                       const core::FxParams& p, const FxBlockContext& context, float sample_rate) noexcept {
  // The shorter channel sets the length, so samples beyond it in the longer one are left as they
  // are.
  const std::size_t n = std::min(left.size(), right.size());
  if (n == 0) return;
  const auto k = static_cast<std::size_t>(kind);
  // The index goes into slot_of, mode and mix below, so a kind outside the tables must stop here.
  if (k >= kFxKinds) return;
  const auto key_l = [&](std::size_t i) { return sidechain ? key_at(sc_left, i) : 0.0F; };
  const auto key_r = [&](std::size_t i) { return sidechain ? key_at(sc_right, i) : 0.0F; };

  if (needs_sample_path(chain, k)) {
    const std::uint8_t slot_index = chain.gain_match_active ? chain.slot_of[k] : kNoSlot;
    // Any index outside the slot table, not just one particular value, gives a null slot, which
    // turns metering and trim off for this block.
    GainMatchSlot* slot = slot_index < core::kGainMatchSlots ? &chain.slots[slot_index] : nullptr;
    const bool routed = chain.routing_active && (chain.mode[k] != 0 || !(chain.mix[k] >= 1.0F));
    const std::uint8_t mode = chain.mode[k];
    const float mix = chain.mix[k];
    for (std::size_t i = 0; i < n; ++i) {
      const float l = left[i];
      const float r = right[i];
      if (slot != nullptr) {
        const float kl = k_weight(*slot, 0, l);
        const float kr = k_weight(*slot, 1, r);
        // A one-pole running mean of the weighted power, averaged over both channels. From 0, with
        // a power of 0.04 and a coefficient of 0.01, one sample moves it to 0.0004.
        slot->ms_in += ((kl * kl + kr * kr) / 2.0F - slot->ms_in) * slot->ms_coeff;
      }
      // The key stays left and right in every routing mode; only the main pair is changed to mid
      // or side.
      const auto run = [&](float a, float b) {
        return fx_dispatch_sample(chain, kind, a, b, key_l(i), key_r(i), sidechain, p, context, sample_rate);
      };
      dsp::StereoSample out;
      if (routed) {
        // Halving here lets a plain sum and difference restore the pair: 0.8 and 0.2 give mid 0.5
        // and side 0.3, and 0.5 + 0.3 and 0.5 - 0.3 give 0.8 and 0.2 again.
        const float mid = (l + r) / 2.0F;
        const float side = (l - r) / 2.0F;
        switch (mode) {
          // Only the mid is processed. The kind gets it on both inputs, its two outputs are
          // averaged back to one signal, and the untouched side is added again.
          case 1: {
            const dsp::StereoSample y = run(mid, mid);
            const float m = (y.left + y.right) / 2.0F;
            out = {m + side, m - side};
            break;
          }
          // The mirror of mode 1: the side is processed and the mid stays dry.
          case 2: {
            const dsp::StereoSample y = run(side, side);
            const float d = (y.left + y.right) / 2.0F;
            out = {mid + d, mid - d};
            break;
          }
          // Mid goes in as the left channel and side as the right, so a kind that treats its
          // channels differently treats mid and side differently.
          case 3: {
            const dsp::StereoSample y = run(mid, side);
            out = {y.left + y.right, y.left - y.right};
            break;
          }
          default: out = run(l, r); break;
        }
        // Blends from the dry pair towards the processed one. With a dry sample of 0.8, a
        // processed one of 0.4 and a mix of 0.25, the result is 0.7.
        if (!(mix >= 1.0F)) {
          out.left = l + (out.left - l) * mix;
          out.right = r + (out.right - r) * mix;
        }
      } else {
        out = run(l, r);
      }
      if (slot != nullptr) {
        // The output is metered after the mix but before the slot's gain. The trim therefore
        // compares the kind's own level with its input and does not chase its own correction.
        const float kl = k_weight(*slot, 2, out.left);
        const float kr = k_weight(*slot, 3, out.right);
        slot->ms_out += ((kl * kl + kr * kr) / 2.0F - slot->ms_out) * slot->ms_coeff;
        // The logarithms and the power run once in 128 samples; the meters and the gain glide
        // still move on each sample.
        if (++slot->counter >= 128) {
          slot->counter = 0;
          const float in_db = 10.0F * std::log10(std::max(slot->ms_in, 1e-12F));
          // Below -60 dB of input the trim holds its value, so pauses do not pull it about. The
          // 1e-12 floor keeps the logarithm finite by stopping at -120 dB.
          if (in_db >= -60.0F) {
            const float diff =
                std::clamp(in_db - 10.0F * std::log10(std::max(slot->ms_out, 1e-12F)), -24.0F, 24.0F) -
                slot->trim_db;
            // The trim moves by a fraction of the error, and errors up to 0.3 dB are ignored so
            // that it settles. Input at -18 dB and output at -12 dB ask for -6 dB; from a trim of
            // 0 with a rate of 0.1, the trim becomes -0.6 dB and the target gain about 0.933.
            if (std::fabs(diff) > 0.3F) {
              slot->trim_db += diff * slot->trim_rate;
              slot->target_gain = std::pow(10.0F, slot->trim_db / 20.0F);
            }
          }
          // A meter poisoned by a non-finite sample starts again.
          if (!std::isfinite(slot->ms_in) || !std::isfinite(slot->ms_out) || !std::isfinite(slot->trim_db)) {
            // The filter memories are cleared as well, since a bad value left in them would return
            // to the meters with the next sample.
            slot->states = {};
            slot->ms_in = slot->ms_out = slot->trim_db = 0.0F;
            slot->target_gain = 1.0F;
          }
        }
        // The gain glides to its target sample by sample, so a new target every 128 samples is not
        // heard as a step.
        slot->gain += (slot->target_gain - slot->gain) * slot->gain_coeff;
        out.left *= slot->gain;
        out.right *= slot->gain;
      }
      left[i] = out.left;
      right[i] = out.right;
    }
    return;
  }

  // Block path: the kind's own loop, gated kinds untouched while off.
  switch (kind) {
    // EQ, saturator and maximizer are called with no on test here, as in fx_dispatch_sample; their
    // settings come from the context.
    case FxKind::eq:
      each_sample(left, right, n, [&](float l, float r, std::size_t) {
        return run_eq(chain, l, r, context.eq, sample_rate);
      });
      return;
    case FxKind::sat:
      each_sample(left, right, n, [&](float l, float r, std::size_t) {
        return dsp::process_saturator_sample(chain.sat, l, r, context.sat, sample_rate);
      });
      return;
    case FxKind::maximizer:
      each_sample(left, right, n, [&](float l, float r, std::size_t) {
        return dsp::soft_limit_sample(chain.maximizer, l, r, context.maximizer, sample_rate);
      });
      return;
    // The same law as the input and gain cases of fx_dispatch_sample, with the stage, setting and
    // on test chosen once per block. A change to one must be made in the other, or a kind would
    // sound different once it is routed.
    case FxKind::input:
    case FxKind::gain: {
      const bool on = kind == FxKind::input ? p.input_on != 0 : p.gain_on != 0;
      if (!on) return;
      dsp::GainStage& g = kind == FxKind::input ? chain.input : chain.gain;
      const float db = kind == FxKind::input ? p.input_gain : p.gain_gain;
      for (std::size_t i = 0; i < n; ++i) {
        const float v = dsp::step_gain_stage(g, db, sample_rate);
        left[i] *= v;
        right[i] *= v;
      }
      return;
    }
    case FxKind::guitar:
      // The rig's own block entry converts a model's rates a block at a time.
      if (!chain.pedal_board) {
        if (!fx_kind_on(p, kind)) return;
        dsp::process_guitar_rig_block(chain.guitar, context.guitar, left.first(n), right.first(n), sample_rate);
        return;
      }
      // With a pedal board the rig runs sample by sample through the default branch, where
      // fx_dispatch_sample passes the board along.
      [[fallthrough]];
    default:
      // Tested once for the whole block, so a kind that is off leaves both the audio and its state
      // untouched.
      if (!fx_kind_on(p, kind)) return;
      each_sample(left, right, n, [&](float l, float r, std::size_t i) {
        return fx_dispatch_sample(chain, kind, l, r, key_l(i), key_r(i), sidechain, p, context, sample_rate);
      });
      return;
  }
}

}  // namespace kv::audio
