/*
 * Runs a stereo sample through up to eight effect slots, in a chain, in two parallel halves or
 * across three frequency bands. An update turns the flat parameter list into an order, switches
 * and settings; the per-sample call then walks the enabled positions, and each effect is followed
 * by a strip of low cut, tilt, width and gain that also collects meter energy. A new or rested
 * rack passes its input through until an update finds a slot on. One slot's convolvers are built
 * apart, and after long silence the rack sleeps until input returns.
 */
#include "synth/rack/effect_rack.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <numbers>

namespace kv::synth {

namespace {

constexpr float kEffectRackTwoPi = 2.0F * std::numbers::pi_v<float>;

float clamp01(float x) noexcept { return std::isnan(x) ? 0.0F : std::clamp(x, 0.0F, 1.0F); }

// Each slot owns ten values from kRackSlotBase on: eight controls, its switch at 8 and its wanted
// position at 9. A switch of 0.5 rounds to on. No length is checked here, so the caller's list
// must reach that far.
bool slot_on(std::span<const float> params, std::size_t k) noexcept {
  return std::round(clamp01(params[kRackSlotBase + 8 + 10 * k])) != 0.0F;
}

float one_pole_coeff(float hz, float sr) noexcept { return std::clamp(1.0F - std::exp(-kEffectRackTwoPi * hz / sr), 0.0F, 1.0F); }

// Smallest power of two longer than 0.12 seconds, the longest predelay: 5760 samples at 48000 Hz
// give a ring of 8192. Staying strictly longer keeps the oldest needed sample from being the one
// just overwritten.
std::size_t space_ring_length(float sr) noexcept {
  const auto d = static_cast<std::size_t>(std::trunc(0.12F * sr));
  std::size_t l = 1;
  while (l <= d) l <<= 1U;
  return l;
}

// Controls 0 to 3 shape the effect itself and 4 to 7 the strip behind it. The costly powers and
// exponentials are worked out here, once per change, so the sample loop only reads the results.
void configure_slot(EffectRack& r, std::size_t k) noexcept {
  const std::array<float, 8>& p = r.slot_params[k];
  const float sr = r.sample_rate;
  SlotStripSettings& s = r.strip_settings[k];
  // The cut runs from 20 to 1000 Hz; a coefficient of 0 is how the strip knows to skip it.
  s.low_cut_coeff = p[6] > 0.001F ? one_pole_coeff(20.0F * std::pow(50.0F, p[6]), sr) : 0.0F;
  const float t = (p[5] - 0.5F) * 2.0F;
  s.tilt = std::fabs(t) > 0.001F ? t : 0.0F;
  s.tilt_coeff = std::min(std::max(0.0F, 1.0F - std::exp(-kEffectRackTwoPi * 900.0F / sr)), 1.0F);
  s.width = 2.0F * p[4];
  s.gain = std::pow(10.0F, (p[7] - 0.5F) * 24.0F / 20.0F);
  // Control 3 is the mix for the other slots, so zero means nothing to compute. In slot 5 it is a
  // band's gain, and the slot is idle only when its four gains sit exactly in the middle. A
  // bypassed slot still runs its strip.
  r.bypass[k] = k == 5 ? (p[0] == 0.5F && p[1] == 0.5F && p[2] == 0.5F && p[3] == 0.5F ? 1 : 0)
                       : (p[3] <= 0.0F ? 1 : 0);
  switch (static_cast<RackSlotKind>(k)) {
    case RackSlotKind::Drive:
      r.drive_settings = {1.0F + 9.0F * p[0], 1500.0F + 14000.0F * (1.0F - p[1]), p[3],
                          static_cast<std::uint8_t>(p[1] > 0.5F ? 4 : 5), 1};
      break;
    case RackSlotKind::Multiband: {
      dsp::MultibandParams m;
      // T is the common threshold and V tips low against high: controls 0 and 2 at 0.5 and 0.75
      // give T = -24 and V = 6, so the bands sit at -18, -24 and -30 dB.
      const double T = -6.0 - 36.0 * p[0];
      const double V = (static_cast<double>(p[2]) - 0.5) * 24.0;
      m.cross_low = 200.0;
      m.cross_high = 2600.0;
      m.low_threshold = T + V;
      m.mid_threshold = T;
      m.high_threshold = T - V;
      m.ratio = 1.5 + 8.0 * p[1];
      m.makeup = 3.0 * p[0];
      m.mix = p[3];
      m.upward_ratio = 1.0 + 3.0 * p[0];
      m.upward_max_boost = 6.0 + 12.0 * p[0];
      dsp::set_multiband_params(r.multiband, m);
      break;
    }
    case RackSlotKind::Chorus: {
      dsp::ChorusParams c;
      c.rate = 0.05 + 6.0 * p[0];
      c.depth = p[2];
      c.delay = 4.0 + 22.0 * p[2];
      c.width = p[1];
      c.mix = p[3];
      c.voices = std::floor(4.0 * p[1]) + 2.0;
      c.feedback = 0.0;
      c.mode = 1.0;
      dsp::set_chorus_params(r.chorus, c);
      break;
    }
    case RackSlotKind::Delay: {
      dsp::ProDelayParams d;
      d.time = 0.01 + 1.5 * p[0];
      d.feedback = 1.05 * p[1];
      d.tone = 800.0 + 12000.0 * (1.0 - p[2]);
      d.width = 0.5;
      d.mix = p[3];
      d.wow = p[2];
      d.flutter = 0.7 * p[2];
      d.saturation = 0.25 + 0.5 * p[2];
      d.spread = 0.2;
      d.taps = 1.0;
      d.duck = 0.0;
      d.pitch = 12.0;
      d.mode = 1;
      d.hold = false;
      dsp::set_pro_delay_params(r.delay, d);
      break;
    }
    case RackSlotKind::Reverb: {
      double shift = (static_cast<double>(p[1]) - 0.5) * 24.0;
      // The middle of the control is an octave up, not no shift at all.
      if (std::fabs(shift) < 0.5) shift = 12.0;
      dsp::ProReverbParams v;
      v.decay = p[2];
      v.damp = 0.35;
      v.size = p[0];
      v.predelay = 0.0;
      v.width = 1.0;
      v.mix = p[3];
      v.diffusion = 0.75;
      v.mod_rate = 0.7;
      v.mod_depth = 0.35;
      v.shimmer = 0.15 + 0.75 * p[1];
      v.shimmer_semitones = shift;
      v.low_cut = 1.0 / 13.0;
      v.gate_time = 0.4;
      v.bass_mult = 1.0;
      v.early = 0.4;
      v.duck = 0.0;
      v.freeze = 0.0;
      v.bloom = 0.0;
      v.type = 0;
      dsp::set_pro_reverb_params(r.reverb, v);
      break;
    }
    case RackSlotKind::Eq: {
      struct Band { float freq; float gain_db; float q; std::uint8_t type; };
      const std::array<Band, 4> bands = {Band{110.0F, (p[0] - 0.5F) * 30.0F, 0.7F, 1},
                                         Band{620.0F, (p[1] - 0.5F) * 30.0F * 0.7F, 0.9F, 0},
                                         Band{3400.0F, (p[2] - 0.5F) * 30.0F * 0.7F, 0.9F, 0},
                                         Band{11000.0F, (p[3] - 0.5F) * 30.0F, 0.7F, 2}};
      for (std::size_t b = 0; b < 4; ++b) {
        dsp::EqBandParams& e = r.eq_bank.bands[b];
        e.freq = bands[b].freq;
        e.gain = bands[b].gain_db;
        e.q = bands[b].q;
        e.slope = 12.0F;
        e.dyn_threshold = -24.0F;
        e.dyn_range = 0.0F;
        e.dyn_attack = 20.0F;
        e.dyn_release = 120.0F;
        e.type = bands[b].type;
        e.dyn = 0;
        e.channel = 0;
        e.apply_to = 0;
        e.enabled = 1;
      }
      // The bank's auto gain is off, so its output factor stays 1: the
      // bands alone shape the slot.
      break;
    }
    case RackSlotKind::Space:
      r.space_damp_coeff = one_pole_coeff(700.0F + 14000.0F * (1.0F - p[2]), sr);
      break;
    case RackSlotKind::Rotary: {
      dsp::RotaryParams m;
      m.rate = p[0];
      m.depth = 0.65;
      m.width = 0.9;
      m.drive = p[1];
      m.balance = 0.5;
      m.mix = p[3];
      m.mic_distance = p[2];
      m.brake = 0.0;
      dsp::set_mod_delay_params(r.rotary, m);
      break;
    }
  }
}

float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }

// The enabled positions first..last (inclusive) on `frame`, the send added
// before the slot at the send target.
void run_positions(EffectRack& r, std::size_t first, std::size_t last, dsp::StereoSample& frame,
                   dsp::StereoSample send) noexcept {
  for (std::size_t p = first; p <= last; ++p) {
    if (!r.enabled[p]) continue;
    // The target is itself an enabled position, so the skip above cannot lose the send. Slots
    // placed before it do not hear the send.
    if (r.send_target && *r.send_target == p) {
      frame.left += send.left;
      frame.right += send.right;
    }
    frame = process_rack_slot_rt(r, static_cast<std::size_t>(r.order[p]), frame);
  }
}

}  // namespace

// Allocates the rings, so it belongs off the audio thread. Rates under 8000 Hz are raised to that,
// and the raised rate is the one kept for later formulas.
EffectRack new_effect_rack(float sample_rate) {
  const float sr = std::max(sample_rate, 8000.0F);
  EffectRack r;
  r.multiband = dsp::new_multiband(sr);
  r.chorus = dsp::new_bbd_pair(sr);
  r.delay = dsp::new_pro_delay(sr);
  r.reverb = dsp::new_pro_reverb(sr);
  r.rotary = dsp::new_mod_delay_state(sr);
  r.drive_state = dsp::new_saturator(sr);
  // The multiband's built settings are the rack's starting ones: crossovers
  // 200 and 2000 Hz, thresholds -24 dB, ratio 4, no makeup, full mix.
  dsp::set_multiband_params(r.multiband, dsp::MultibandParams{});
  const std::size_t l = space_ring_length(sr);
  r.space_delay_left.assign(l, 0.0F);
  r.space_delay_right.assign(l, 0.0F);
  for (auto& c : r.cached_slot_params) c.fill(-1.0F);
  for (auto& c : r.slot_params) c.fill(0.5F);
  r.sample_rate = sr;
  // Four seconds of samples, 192000 at 48000 Hz, held within the 32-bit counter's range because
  // casting a larger float is undefined.
  const float limit = std::trunc(4.0F * sr);
  r.silence_limit = limit >= 4294967295.0F ? std::numeric_limits<std::uint32_t>::max()
                                           : static_cast<std::uint32_t>(limit);
  r.dc_coeff = 1.0F - kEffectRackTwoPi * 20.0F / sr;
  return r;
}

// Noise under a decaying envelope, with a fixed seed so that each call at one rate returns the
// same response. The noise fades in over 12 ms, and after 0.6 seconds the envelope is down to
// e^-3.2, about 0.04.
std::vector<float> space_impulse_response(float sample_rate) {
  const float sr = std::max(sample_rate, 8000.0F);
  std::vector<float> ir(kSpaceIrLength);
  std::uint32_t x = 0x2545F491u;
  for (std::size_t i = 0; i < ir.size(); ++i) {
    x ^= x << 13U;
    x ^= x >> 17U;
    x ^= x << 5U;
    const float noise = 2.0F * (static_cast<float>(x) * 0x1p-32F) - 1.0F;
    const auto fi = static_cast<float>(i);
    const float fade = std::min(fi / (0.012F * sr), 1.0F);
    ir[i] = std::exp(-3.2F * fi / (0.6F * sr)) * noise * fade * 0.35F;
  }
  ir[0] += 0.25F;
  return ir;
}

// Clears sound, counters and memories but keeps the rings and any built convolvers in place. The
// rack then passes its input through until the next update.
void rest_effect_rack_rt(EffectRack& r) noexcept {
  // A built rack is inactive until its first update and then configures
  // every enabled slot: a rested one does both the same way.
  r.active = false;
  r.asleep = false;
  r.silence_count = 0;
  r.configured = false;
  for (auto& c : r.cached_slot_params) c.fill(-1.0F);
  r.slot_energy = {};
  r.sample_count = 0;
  r.dc_state = {};
  dsp::reset_delay(r.delay);
  dsp::reset_pro_reverb(r.reverb);
  dsp::reset_chorus(r.chorus);
  dsp::reset_rotary(r.rotary);
  // A built rotor starts at its construction speed and ramps to the target.
  const dsp::RotaryState rotor;
  r.rotary.horn_speed = rotor.horn_speed;
  r.rotary.drum_speed = rotor.drum_speed;
  std::fill(r.space_delay_left.begin(), r.space_delay_left.end(), 0.0F);
  std::fill(r.space_delay_right.begin(), r.space_delay_right.end(), 0.0F);
  r.space_write = 0;
  if (r.space_convolvers) {
    dsp::reset_convolver(r.space_convolvers->left);
    dsp::reset_convolver(r.space_convolvers->right);
  }
  r.space_damp_state = {};
  r.strip_states = {};
  r.split_states = {};
  // The filters' and detectors' memories; their coefficients stay.
  dsp::Saturator& sat = r.drive_state;
  sat.tone_l_z1 = sat.tone_l_z2 = sat.tone_r_z1 = sat.tone_r_z2 = 0.0F;
  sat.prev_l = sat.prev_r = 0.0F;
  std::fill(std::begin(sat.aa_l), std::end(sat.aa_l), 0.0F);
  std::fill(std::begin(sat.aa_r), std::end(sat.aa_r), 0.0F);
  // The bands' glides start again from their first sample's settings.
  for (auto& channel : r.eq_bank.states) channel.fill(dsp::EqBandState{});
  for (auto* crossover : {&r.multiband.lower, &r.multiband.upper}) {
    for (auto& channel : *crossover) {
      for (dsp::CrossoverSection& section : channel) section.x1 = section.x2 = section.y1 = section.y2 = 0.0;
    }
  }
  for (dsp::UpwardStage& stage : r.multiband.upward) stage.boost = 0.0;
  for (dsp::CompressorState& band : r.multiband.bands) {
    band.gain_reduction = 0.0;
    for (dsp::LookaheadLine* line : {&band.line_l, &band.line_r}) {
      std::fill(line->slots.begin(), line->slots.end(), 0.0F);
      line->write = 0;
    }
  }
}

// Allocates, so it is kept apart from the update. It acts once, when slot 6 is first found on; the
// length test covers that slot's switch, at offset 68. Both sides get the same response and differ
// only through their inputs.
void build_space_convolvers(EffectRack& rack, std::span<const float> params) {
  if (params.size() <= kRackSlotBase + 8 + 60 || !slot_on(params, 6) || rack.space_convolvers) return;
  const std::vector<float> ir = space_impulse_response(rack.sample_rate);
  auto left = dsp::new_convolver(ir, 256);
  auto right = dsp::new_convolver(ir, 256);
  if (!left || !right) return;  // 256 is a power of two: cannot happen
  rack.space_convolvers.emplace(SpaceConvolvers{std::move(*left), std::move(*right)});
}

// Gives each slot one position. In the first pass a slot takes the place it asks for unless a
// lower-numbered slot already has it; in the second the losers fill the gaps in ascending order.
// With the position controls all at 0, slot 0 wins position 0 and the others follow by number.
std::array<std::uint64_t, kRackSlots> rack_order(std::span<const float> params) noexcept {
  constexpr std::uint64_t kEmpty = kRackSlots;
  std::array<std::uint64_t, kRackSlots> order{};
  order.fill(kEmpty);
  std::array<bool, kRackSlots> placed{};
  for (std::size_t k = 0; k < kRackSlots; ++k) {
    const auto w = static_cast<std::size_t>(std::min(std::round(7.0F * clamp01(params[kRackSlotBase + 9 + 10 * k])), 7.0F));
    if (order[w] == kEmpty) {
      order[w] = k;
      placed[k] = true;
    }
  }
  for (std::size_t p = 0; p < kRackSlots; ++p) {
    if (order[p] != kEmpty) continue;
    std::uint64_t pick = kRackSlots - 1;
    for (std::size_t k = 0; k < kRackSlots; ++k) {
      if (!placed[k]) {
        pick = k;
        placed[k] = true;
        break;
      }
    }
    order[p] = pick;
  }
  return order;
}

// The order comes first because switches and the send target are stored by position, while
// settings are stored by slot.
void update_effect_rack_rt(EffectRack& r, std::span<const float> params, std::span<const float> offsets) noexcept {
  r.order = rack_order(params);
  std::array<bool, kRackSlots> slot_enabled{};
  r.active = false;
  r.send_target.reset();
  for (std::size_t p = 0; p < kRackSlots; ++p) {
    const std::size_t k = static_cast<std::size_t>(r.order[p]);
    r.enabled[p] = slot_on(params, k);
    slot_enabled[k] = r.enabled[p];
    r.active = r.active || r.enabled[p];
    if (r.enabled[p] && !r.send_target && (k == 4 || k == 6)) r.send_target = static_cast<std::uint8_t>(p);
  }
  for (std::size_t k = 0; k < kRackSlots; ++k) {
    // A slot that is off keeps its controls and cache, so switching it on again with the same
    // values needs no new setup.
    if (!slot_enabled[k]) continue;
    for (std::size_t j = 0; j < 8; ++j) {
      const std::size_t i = kRackSlotBase + 10 * k + j;
      // Offsets use the same indices as the parameters and are added before clamping, so a sum
      // outside 0 to 1 stops at the edge.
      r.slot_params[k][j] = clamp01(params[i] + offsets[i]);
    }
    if (r.configured && r.slot_params[k] == r.cached_slot_params[k]) continue;
    r.cached_slot_params[k] = r.slot_params[k];
    configure_slot(r, k);
  }
  r.configured = true;
}

std::pair<bool, bool> rack_voice_flags(const EffectRack& rack) noexcept {
  return {rack.active, rack.send_target.has_value()};
}

// The result goes through the strip even when the effect is bypassed or lacks its convolvers; in
// both cases the strip receives the input, with non-finite values zeroed.
dsp::StereoSample process_rack_slot_rt(EffectRack& r, std::size_t k, dsp::StereoSample in) noexcept {
  const std::array<float, 8>& p = r.slot_params[k];
  dsp::StereoSample wet = in;
  if (r.bypass[k] == 0) {
    switch (static_cast<RackSlotKind>(k)) {
      case RackSlotKind::Drive: {
        // Bias of up to 0.4 either way, which makes the drive curve lopsided. With the control in
        // the middle it is 0 and the DC blocker is skipped.
        const float b = (p[2] - 0.5F) * 0.8F;
        wet = dsp::process_saturator_sample(r.drive_state, in.left + b, in.right + b, r.drive_settings,
                                            r.sample_rate);
        if (std::fabs(b) > 1e-4F) {
          // The offset shaped the curve; it must not reach the output.
          const float yl = wet.left - r.dc_state[0] + r.dc_coeff * r.dc_state[1];
          r.dc_state[0] = wet.left;
          r.dc_state[1] = yl;
          const float yr = wet.right - r.dc_state[2] + r.dc_coeff * r.dc_state[3];
          r.dc_state[2] = wet.right;
          r.dc_state[3] = yr;
          wet = {yl, yr};
          for (float& v : r.dc_state) {
            if (!std::isfinite(v)) v = 0.0F;
          }
        }
        break;
      }
      case RackSlotKind::Multiband: wet = dsp::process_multiband_sample(r.multiband, in.left, in.right); break;
      case RackSlotKind::Chorus: wet = dsp::process_chorus_sample(r.chorus, in.left, in.right); break;
      case RackSlotKind::Delay: {
        const dsp::DelayStereo d = dsp::process_delay_sample(r.delay, in.left, in.right);
        wet = {static_cast<float>(d.left), static_cast<float>(d.right)};
        break;
      }
      case RackSlotKind::Reverb: {
        const dsp::ReverbStereo v = dsp::process_reverb_sample(r.reverb, in.left, in.right);
        wet = {static_cast<float>(v.left), static_cast<float>(v.right)};
        break;
      }
      case RackSlotKind::Eq:
        for (std::size_t b = 0; b < 4; ++b) {
          wet.left = dsp::process_eq_band(r.eq_bank.states[b][0], wet.left, r.eq_bank.bands[b], r.sample_rate);
          wet.right = dsp::process_eq_band(r.eq_bank.states[b][1], wet.right, r.eq_bank.bands[b], r.sample_rate);
        }
        break;
      case RackSlotKind::Space: {
        if (!r.space_convolvers) break;
        const std::size_t L = r.space_delay_left.size();
        const std::size_t d =
            std::min(static_cast<std::size_t>(std::trunc(p[1] * 0.12F * r.sample_rate)), L - 1);
        const std::size_t w = static_cast<std::size_t>(r.space_write);
        // Writing first lets a predelay of 0 read the current sample.
        r.space_delay_left[w] = in.left;
        r.space_delay_right[w] = in.right;
        // Adding L brings an unsigned wrap back into range: w = 10, d = 100 and L = 8192 read slot
        // 8102.
        const std::size_t at = (w - d + L) % L;
        const float rl = r.space_delay_left[at];
        const float rr = r.space_delay_right[at];
        r.space_write = (r.space_write + 1) % L;
        const float yl = dsp::fir_process_sample(r.space_convolvers->left, rl) * p[0];
        const float yr = dsp::fir_process_sample(r.space_convolvers->right, rr) * p[0];
        r.space_damp_state[0] += (yl - r.space_damp_state[0]) * r.space_damp_coeff;
        r.space_damp_state[1] += (yr - r.space_damp_state[1]) * r.space_damp_coeff;
        wet = {in.left * (1.0F - p[3]) + r.space_damp_state[0] * p[3],
               in.right * (1.0F - p[3]) + r.space_damp_state[1] * p[3]};
        // A non-finite input would stay in the damping memory for good.
        if (!std::isfinite(r.space_damp_state[0])) r.space_damp_state[0] = 0.0F;
        if (!std::isfinite(r.space_damp_state[1])) r.space_damp_state[1] = 0.0F;
        break;
      }
      case RackSlotKind::Rotary: wet = dsp::process_rotary_sample(r.rotary, in.left, in.right); break;
    }
  }
  // Zeroed before the strip, whose one-pole memories would hold on to a NaN.
  wet.left = finite_or_zero(wet.left);
  wet.right = finite_or_zero(wet.right);
  return apply_slot_strip_rt(r, k, in, wet);
}

dsp::StereoSample apply_slot_strip_rt(EffectRack& r, std::size_t k, dsp::StereoSample dry,
                                      dsp::StereoSample wet) noexcept {
  const SlotStripSettings& s = r.strip_settings[k];
  SlotStripState& st = r.strip_states[k];
  std::array<float, 2> w = {wet.left, wet.right};
  for (std::size_t c = 0; c < 2; ++c) {
    if (s.low_cut_coeff > 0.0F) {
      st.low_cut[c] += (w[c] - st.low_cut[c]) * s.low_cut_coeff;
      w[c] = w[c] - st.low_cut[c];
    }
    // A positive tilt adds the part above the pivot at up to 1.5 times; a negative one moves the
    // signal toward its low-passed self and reaches it at -1.
    if (s.tilt != 0.0F) {
      st.tilt[c] += (w[c] - st.tilt[c]) * s.tilt_coeff;
      if (s.tilt > 0.0F) w[c] = w[c] + s.tilt * (w[c] - st.tilt[c]) * 1.5F;
      else w[c] = w[c] + std::fabs(s.tilt) * (st.tilt[c] - w[c]);
    }
  }
  // Mid stays and side is scaled: at width 2, left 1 and right 0 become 1.5 and -0.5.
  if (std::fabs(s.width - 1.0F) > 0.001F) {
    const float m = (w[0] + w[1]) / 2.0F;
    const float sd = (w[0] - w[1]) / 2.0F * s.width;
    w = {m + sd, m - sd};
  }
  const dsp::StereoSample out{w[0] * s.gain, w[1] * s.gain};
  // Measured against the slot's own input, so the first sum tells what the slot changed and the
  // second what it put out.
  const float dl = out.left - dry.left;
  const float dr = out.right - dry.right;
  r.slot_energy[k][0] += dl * dl + dr * dr;
  r.slot_energy[k][1] += out.left * out.left + out.right * out.right;
  return out;
}

// An inactive rack returns its input and drops the send.
dsp::StereoSample process_effect_rack_rt(EffectRack& r, dsp::StereoSample in, dsp::StereoSample send,
                                         std::uint32_t mode) noexcept {
  if (!r.active) return in;
  // Counted even while asleep, so the meters fall when the rack is silent.
  if (r.sample_count < std::numeric_limits<std::uint32_t>::max()) ++r.sample_count;
  const float h = std::fabs(in.left) + std::fabs(in.right) + std::fabs(send.left) + std::fabs(send.right);
  if (r.asleep) {
    if (h < 1e-7F) return {0.0F, 0.0F};
    r.asleep = false;
    r.silence_count = 0;
  }
  dsp::StereoSample out{};
  if (mode == 0) {
    out = in;
    run_positions(r, 0, 7, out, send);
  } else if (mode == 1) {
    // The halves are averaged, so two untouched ones give back the input. The send enters just the
    // half that holds its target and is halved with it.
    dsp::StereoSample a = in;
    run_positions(r, 0, 3, a, send);
    dsp::StereoSample b = in;
    run_positions(r, 4, 7, b, send);
    out = {(a.left + b.left) * 0.5F, (a.right + b.right) * 0.5F};
  } else {
    const float sr = r.sample_rate;
    if (sr != r.split_rate) {
      r.split_coeffs = {one_pole_coeff(240.0F, sr), one_pole_coeff(3200.0F, sr)};
      r.split_rate = sr;
    }
    const float cl = r.split_coeffs[0];
    const float ch = r.split_coeffs[1];
    std::array<float, 2> low{}, mid{}, high{};
    const std::array<float, 2> x = {in.left, in.right};
    for (std::size_t c = 0; c < 2; ++c) {
      float& s0 = r.split_states[0][c];
      float& s1 = r.split_states[1][c];
      float& s2 = r.split_states[2][c];
      float& s3 = r.split_states[3][c];
      s0 += (x[c] - s0) * cl;
      s1 += (s0 - s1) * cl;
      low[c] = s1;
      // Each band is cut from what the one below left over, so the three add up to the input
      // again, apart from rounding, when no slot changes them.
      const float rest = x[c] - low[c];
      s2 += (rest - s2) * ch;
      s3 += (s2 - s3) * ch;
      mid[c] = s3;
      high[c] = rest - mid[c];
      // A non-finite input must not stay in the band filters.
      for (float* s : {&s0, &s1, &s2, &s3}) {
        if (!std::isfinite(*s)) *s = 0.0F;
      }
    }
    dsp::StereoSample lo{low[0], low[1]};
    dsp::StereoSample mi{mid[0], mid[1]};
    dsp::StereoSample hi{high[0], high[1]};
    // Positions 0 and 1 work on the lows, 2 to 4 on the mids and 5 to 7 on the highs; the send
    // joins its target's band unsplit.
    run_positions(r, 0, 1, lo, send);
    run_positions(r, 2, 4, mi, send);
    run_positions(r, 5, 7, hi, send);
    out = {lo.left + mi.left + hi.left, lo.right + mi.right + hi.right};
  }
  // Both ends have to be quiet: a tail above 1e-4 restarts the count, so it rings out before four
  // seconds of silence put the rack to sleep.
  if (h < 1e-7F && std::fabs(out.left) + std::fabs(out.right) < 1e-4F) {
    if (r.silence_count < std::numeric_limits<std::uint32_t>::max()) ++r.silence_count;
    if (r.silence_count >= r.silence_limit) r.asleep = true;
  } else {
    r.silence_count = 0;
  }
  return out;
}

// Reading also restarts the measurement. The sums cover two channels, hence twice the count, and a
// count of 0 is raised to 1 to avoid dividing by zero.
RackMeters read_rack_meters_rt(EffectRack& r) noexcept {
  RackMeters m;
  const float n = 2.0F * static_cast<float>(std::max<std::uint32_t>(r.sample_count, 1));
  for (std::size_t k = 0; k < kRackSlots; ++k) {
    m.wet[k] = std::sqrt(r.slot_energy[k][0] / n);
    m.thru[k] = std::sqrt(r.slot_energy[k][1] / n);
    r.slot_energy[k] = {};
  }
  r.sample_count = 0;
  return m;
}

}  // namespace kv::synth
