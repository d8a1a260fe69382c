/*
 * Turns the guitar values of an effect record into one parameter block, forcing the continuous
 * ones into fixed ranges on the way. guitar_block_params sends both amplifiers through amp_params,
 * which, like the rig values, relies on fx_guitar_ranged for the limits. A default-built block
 * supplies the fallbacks, and nothing is kept between calls.
 */
#include "audio/fxchain/fx_guitar.hpp"

#include <algorithm>
#include <cmath>

namespace kv::audio {

namespace {

float fx_guitar_ranged(float v, float lo, float hi, float fallback) noexcept {
  return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

dsp::AmpParams amp_params(float drive, float bass, float mid, float treble, float presence, float depth, float master,
                          float bias, float cab_mix, std::uint8_t model, const dsp::AmpParams& d) noexcept {
  // The model number has no fallback: it is held at 9 at most, so 12 selects 9.
  return {.drive = fx_guitar_ranged(drive, 0.0F, 1.0F, d.drive),
          .bass = fx_guitar_ranged(bass, -24.0F, 24.0F, d.bass),
          .mid = fx_guitar_ranged(mid, -24.0F, 24.0F, d.mid),
          .treble = fx_guitar_ranged(treble, -24.0F, 24.0F, d.treble),
          .presence = fx_guitar_ranged(presence, -24.0F, 24.0F, d.presence),
          .depth = fx_guitar_ranged(depth, -24.0F, 24.0F, d.depth),
          .master = fx_guitar_ranged(master, 0.0F, 1.5F, d.master),
          .bias = fx_guitar_ranged(bias, -1.0F, 1.0F, d.bias),
          .cab_mix = fx_guitar_ranged(cab_mix, 0.0F, 1.0F, d.cab_mix),
          .model = std::min<std::uint8_t>(model, 9)};
}

}  // namespace

dsp::GuitarParams guitar_block_params(const core::FxParams& p) noexcept {
  const dsp::GuitarParams d{};
  dsp::GuitarParams g;
  // These switches and selectors are copied as they are, with no range applied here.
  g.on = p.guitar_on;
  g.dual = p.guitar_dual;
  g.rig_invert_b = p.guitar_rig_invert_b;
  g.pickup = p.guitar_pickup;
  g.oversample = p.guitar_oversample;
  g.amp_a = amp_params(p.guitar_drive, p.guitar_bass, p.guitar_mid, p.guitar_treble, p.guitar_presence,
                       p.guitar_depth, p.guitar_master, p.guitar_bias, p.guitar_cab_mix, p.guitar_model, d.amp_a);
  g.amp_b = amp_params(p.guitar_b_drive, p.guitar_b_bass, p.guitar_b_mid, p.guitar_b_treble, p.guitar_b_presence,
                       p.guitar_b_depth, p.guitar_b_master, p.guitar_b_bias, p.guitar_b_cab_mix, p.guitar_b_model,
                       d.amp_b);
  g.rig_blend = fx_guitar_ranged(p.guitar_rig_blend, 0.0F, 1.0F, d.rig_blend);
  g.rig_pan_a = fx_guitar_ranged(p.guitar_rig_pan_a, -1.0F, 1.0F, d.rig_pan_a);
  g.rig_pan_b = fx_guitar_ranged(p.guitar_rig_pan_b, -1.0F, 1.0F, d.rig_pan_b);
  g.cable_ft = fx_guitar_ranged(p.guitar_cable_ft, 0.0F, 60.0F, d.cable_ft);
  g.load_kohm = fx_guitar_ranged(p.guitar_load_kohm, 22.0F, 4700.0F, d.load_kohm);
  g.output = fx_guitar_ranged(p.guitar_output, -24.0F, 24.0F, d.output);
  return g;
}

}  // namespace kv::audio
