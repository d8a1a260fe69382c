/*
 * Turns breath, controller, bend and note input into pitch, gain and tone offsets for the engine's
 * voices. The control calls move smoothing targets, and the note calls update the held notes, the
 * glide and a short event queue. Each tick then smooths the inputs, runs gate, routes, glide,
 * vibrato, growl and flutter, and hands the queue out with its results. The block function ticks
 * once per frame and applies the events of one tick before the next overwrites them. Voices read
 * what the block's last tick left, so their write belongs after the block call.
 */
#include "synth/engine/breath_router.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/util/convert.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::synth {

namespace {

constexpr float kTwoPi = 2.0F * std::numbers::pi_v<float>;
constexpr float kExpNorm = 53.598152F;  // e^4 − 1

// One-pole step for a time constant in milliseconds: 5 ms at 48000 Hz spans 240 samples, giving
// about 0.00416, and a jump is 63 % done after those 240. The result stays below 1, so smoothing
// cannot overshoot its target.
float smoothing_coefficient(float ms, float sample_rate) noexcept {
  return 1.0F - std::exp(-1.0F / (ms * 0.001F * std::max(sample_rate, 1.0F)));
}

// trunc(clamp(x, lo, hi)) as a byte; x is finite here.
std::uint8_t breath_router_byte_of(float x, float lo, float hi) noexcept {
  return static_cast<std::uint8_t>(core::saturate_cast<int>(std::trunc(std::clamp(x, lo, hi))));
}

// Expects j in 0..1, which the tick clamps beforehand; the table lookup would index wrongly below
// 0. Curves 0 to 3 keep both end points: 1 starts slowly, 2 is its inverse, and 3 is an S shape
// divided by tanh(1.5) to reach 0 and 1.
float apply_curve(const BreathRouter& r, std::uint8_t curve, float j) noexcept {
  switch (curve) {
    case 0: return j;
    case 1: return (std::exp(4.0F * j) - 1.0F) / kExpNorm;
    case 2: return std::log(1.0F + kExpNorm * j) / 4.0F;
    case 3: return (std::tanh((j - 0.5F) * 3.0F) / 0.90514827F + 1.0F) / 2.0F;
    default: {
      const float x = 127.0F * j;
      // At j = 0.5, x is 63.5, so the result lies halfway between entries 63 and 64. At j = 1 both
      // indices stop at 127, which keeps the read inside the table.
      const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(std::floor(x)), 127);
      const float t0 = r.curve_table[i];
      const float t1 = r.curve_table[std::min<std::size_t>(i + 1, 127)];
      return t0 + (t1 - t0) * (x - static_cast<float>(i));
    }
  }
}

// Keeps the list ordered from oldest to newest press without duplicates: a note pressed again
// moves to the end. When the list is full the oldest note drops out and the count stays as it is.
void push_wind_note(BreathRouter& r, std::uint8_t note) noexcept {
  remove_wind_note(r, note);
  if (r.held_count >= kWindHeldMax) {
    std::copy(r.held.begin() + 1, r.held.end(), r.held.begin());
    r.held[kWindHeldMax - 1] = note;
    return;
  }
  r.held[r.held_count++] = note;
}

void glide_to(BreathRouter& r, float t) noexcept {
  r.pitch_target = t;
  if (r.glide_ms > 0.0F) {
    // Step per sample, in semitones. From 60 to 72 in 100 ms at 48000 Hz it is 12 / 4800 = 0.0025.
    // Distances under one semitone use the one-semitone step, so they arrive early: half a
    // semitone takes 50 ms here.
    r.glide_rate = std::max(std::fabs(t - r.pitch), 1.0F) / (std::max(r.glide_sample_rate, 1.0F) * r.glide_ms * 0.001F);
    r.gliding = 1;
  } else {
    r.pitch = t;
    r.gliding = 0;
  }
}

void jump_to(BreathRouter& r, float t) noexcept {
  r.pitch = t;
  r.pitch_target = t;
  r.gliding = 0;
}

void queue_wind_event(BreathRouter& r, WindEventKind kind, std::uint8_t a, std::uint8_t b,
                      std::uint8_t velocity) noexcept {
  if (r.pending_count >= kWindPendingMax) return;  // a fifth event within one sample is dropped
  r.pending[r.pending_count++] = {kind, a, b, velocity, r.sample_offset};
}

// Clears the engine's own held count as well, so it holds no notes once its sounding voices are
// released.
void release_active_voices(HyperEngine& e) noexcept {
  e.held_count = 0;
  for (HyperVoice& v : e.voices) {
    if (v.active != 0) hyper_voice_release(v);
  }
}

// Exponential smoothing only creeps towards its target, so arrival is judged by a tolerance rather
// than by equality.
bool settled(const BreathInput& in) noexcept { return std::fabs(in.target - in.current) <= 1e-4F; }

}  // namespace

BreathRouter new_breath_router(float sample_rate) noexcept {
  BreathRouter r;
  const float sr = sample_rate;
  for (BreathInput& in : r.inputs) {
    in.sample_rate = sr;
    in.coefficient = smoothing_coefficient(5.0F, sr);
  }
  r.growl.sample_rate = sr;
  r.flutter.sample_rate = sr;
  r.routes[0] = {1.0F, 0, 1, 1};
  r.routes[1] = {0.6F, 1, 1, 1};
  r.routes[2] = {0.3F, 2, 3, 0};
  r.route_count = 3;
  r.sample_rate = sr;
  r.glide_sample_rate = sr;
  // Vibrato takes 200 ms to fade in after a note start: 1/9600 per sample at 48000 Hz.
  r.fade_step = 1.0F / (0.2F * std::max(sr, 1.0F));
  return r;
}

// Returns the playing state to that of a freshly built router, while settings such as routes,
// glide time and gate threshold stay. Events still queued are dropped, and the growl's random
// sequence starts over, so a run after a rest repeats the same noise.
void rest_breath_router_rt(BreathRouter& r) noexcept {
  const BreathRouter built;
  // The controllers' values are where the player holds them (a stop keeps
  // them too); only their smoothing restarts settled.
  for (BreathInput& in : r.inputs) in.current = in.target;
  r.growl.phase = built.growl.phase;
  r.growl.held_random = built.growl.held_random;
  r.growl.counter = built.growl.counter;
  r.growl.state = built.growl.state;
  r.flutter.phase = built.flutter.phase;
  r.pending_count = 0;
  r.last_brightness = built.last_brightness;
  r.last_tone = built.last_tone;
  r.gate_open = 0;
  r.held_count = 0;
  r.note_active = 0;
  r.note = built.note;
  r.sample_offset = 0;
  r.vibrato_phase = built.vibrato_phase;
  r.fade = built.fade;
  r.pitch = built.pitch;
  r.pitch_target = built.pitch_target;
  r.glide_rate = built.glide_rate;
  r.gliding = 0;
}

void set_hyper_wind_param_rt(BreathRouter& r, std::uint16_t id, float x) noexcept {
  // A value that is not finite would survive the clamps below as NaN or
  // saturate a field; the write is dropped instead.
  if (!std::isfinite(x)) return;
  switch (id) {
    case 500: r.wind_mode = x >= 0.5F ? 1 : 0; return;
    case 501: {
      const float t = std::clamp(x, 1.0F, 200.0F);
      // Only the first four inputs follow this setting; later ones keep the 5 ms given at
      // construction.
      for (std::size_t i = 0; i < 4; ++i) r.inputs[i].coefficient = smoothing_coefficient(t, r.inputs[i].sample_rate);
      return;
    }
    case 510: {
      const std::uint8_t n = breath_router_byte_of(x, 0.0F, 255.0F);
      if (n == 0) {
        // Mode 0 keeps no held notes, so the list and the active note are cleared here; otherwise
        // they would still count on a later return to a legato mode.
        r.legato_mode = 0;
        r.note_active = 0;
        r.held_count = 0;
      } else {
        r.legato_mode = n == 1 ? 1 : 2;
      }
      return;
    }
    case 511: r.glide_ms = std::clamp(x, 0.0F, 2000.0F); return;
    case 512: {
      const std::uint8_t n = breath_router_byte_of(x, 0.0F, 255.0F);
      // The stored code differs from the setting. Setting 0 becomes 2, which starts no glide;
      // setting 2 becomes 0, which glides to detached notes too; the rest become 1, which glides
      // only on a legato change or a return to a held note.
      r.glide_mode = n == 0 ? 2 : (n == 2 ? 0 : 1);
      return;
    }
    case 520: r.gate_threshold = std::clamp(x, 0.0F, 30.0F) / 127.0F; return;
    case 521: {
      // Curve 4 is the highest and selects the table in apply_curve.
      const auto curve = std::min<std::uint8_t>(breath_router_byte_of(x, 0.0F, 255.0F), 4);
      for (std::size_t i = 0; i < r.route_count; ++i) r.routes[i].curve = curve;
      return;
    }
    case 530: case 531: case 532: case 533: case 534: case 535: case 536: {
      const auto dest = static_cast<std::uint8_t>(id - 530);
      // Changes the first route that already has this destination; without one the write has no
      // effect, since no route is created. A negative amount makes breath lower the destination.
      for (std::size_t i = 0; i < r.route_count; ++i) {
        if (r.routes[i].destination == dest) {
          r.routes[i].amount = std::clamp(x, -1.0F, 1.0F);
          return;
        }
      }
      return;
    }
    case 540: r.bend_range = std::clamp(x, 1.0F, 24.0F); return;
    case 541: r.vibrato_mode = std::min<std::uint8_t>(breath_router_byte_of(x, 0.0F, 255.0F), 3); return;
    case 542: r.vibrato_rate = std::clamp(x, 1.0F, 12.0F); return;
    case 543:
      r.vibrato_depth = std::clamp(x, 0.0F, 2.0F);
      // The tick overwrites vibrato_depth in modes 1 and 3, so the setting is kept here as the
      // depth at full modulation.
      r.depth_max = r.vibrato_depth;
      return;
    case 544: {
      const float t = std::clamp(x, 0.0F, 500.0F);
      // A time of 0 gives a step of 1, so vibrato is at full depth from the first tick.
      r.fade_step = t > 0.0F ? 1.0F / (std::max(r.sample_rate, 1.0F) * t * 0.001F) : 1.0F;
      return;
    }
    case 545: {
      const std::uint8_t n = breath_router_byte_of(x, 0.0F, 255.0F);
      r.vibrato_shape = n <= 1 ? n : 2;
      return;
    }
    // With low at most 30/127 and high at least 70/127, the two settings stay at least 40/127
    // apart, so the tick's division by their difference cannot meet zero.
    case 546: r.range_low = std::clamp(x, 0.0F, 30.0F) / 127.0F; return;
    case 547: r.range_high = std::clamp(x, 70.0F, 127.0F) / 127.0F; return;
    case 550: r.cc_a = breath_router_byte_of(x, 0.0F, 127.0F); return;
    case 551: r.growl.rate = std::clamp(x, 15.0F, 50.0F); return;
    case 552: r.growl.mix = std::clamp(x, 0.0F, 1.0F); return;
    case 553: r.cc_b = breath_router_byte_of(x, 0.0F, 127.0F); return;
    case 554: r.flutter.rate = std::clamp(x, 10.0F, 35.0F); return;
    default: return;
  }
}

void hyper_wind_cc_rt(BreathRouter& r, std::uint8_t cc, std::uint8_t value) noexcept {
  if (r.wind_mode == 0) return;
  const float v = static_cast<float>(value) / 127.0F;
  std::size_t input = 0;
  // The fixed numbers are tested first, so an assignable controller set to 1, 2 or 11 never
  // receives that message; if both assignables share a number, the first takes it. Only the target
  // moves here, and the tick smooths towards it.
  if (cc == 1) input = kModulationInput;
  else if (cc == 2) input = kBreathInput;
  else if (cc == 11) input = kExpressionInput;
  else if (cc == r.cc_a) input = kAssignAInput;
  else if (cc == r.cc_b) input = kAssignBInput;
  else return;
  r.inputs[input].target = v;
}

void hyper_wind_bend_rt(BreathRouter& r, std::uint8_t msb, std::uint8_t lsb) noexcept {
  if (r.wind_mode == 0) return;
  // Joins the two 7-bit halves around the centre: 64 and 0 give 0, 0 and 0 give -1, and 127 and
  // 127 give 8191/8192, just under 1.
  const int raw = static_cast<int>(msb) * 128 + static_cast<int>(lsb) - 8192;
  r.inputs[kBendInput].target = std::clamp(static_cast<float>(raw) / 8192.0F, -1.0F, 1.0F);
}

// Shares its input with controller 1, so whichever message came last sets the target.
void hyper_wind_aftertouch_rt(BreathRouter& r, std::uint8_t value) noexcept {
  if (r.wind_mode == 0) return;
  r.inputs[kModulationInput].target = static_cast<float>(value) / 127.0F;
}

// Closes the gap so that press order survives; a note that is not held changes nothing. The count
// is capped before use, which keeps the copy inside the array.
void remove_wind_note(BreathRouter& r, std::uint8_t note) noexcept {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.held_count, kWindHeldMax));
  for (std::size_t i = 0; i < n; ++i) {
    if (r.held[i] != note) continue;
    std::copy(r.held.begin() + static_cast<std::ptrdiff_t>(i + 1), r.held.begin() + static_cast<std::ptrdiff_t>(n),
              r.held.begin() + static_cast<std::ptrdiff_t>(i));
    r.held_count = n - 1;
    return;
  }
}

// Mode 1 records the note and starts it afresh; mode 2 turns a note played over a held one into a
// pitch change; mode 0 records nothing and simply starts it. Velocity 0.5 becomes 63, and NaN
// becomes 0.
void wind_note_on_rt(BreathRouter& r, std::uint8_t note, float velocity) noexcept {
  if (r.wind_mode != 1) return;
  const float scaled = std::isnan(velocity) ? 0.0F : std::clamp(velocity * 127.0F, 0.0F, 255.0F);
  const auto vel = static_cast<std::uint8_t>(std::trunc(scaled));
  if (r.legato_mode == 1) {
    push_wind_note(r, note);
    r.note_active = 1;
    r.note = note;
  } else if (r.legato_mode == 2) {
    // These must be read before the push and the assignments below: afterwards the list is never
    // empty and the old note is gone.
    const bool were_held = r.held_count > 0;
    const bool was_active = r.note_active != 0;
    const std::uint8_t old_note = r.note;
    push_wind_note(r, note);
    r.note_active = 1;
    r.note = note;
    // Leaving here skips the restart of vibrato phase and fade, so vibrato runs on through a
    // legato change.
    if (were_held) {
      if (r.glide_mode != 2) glide_to(r, static_cast<float>(note));
      queue_wind_event(r, WindEventKind::LegatoChange, was_active ? old_note : note, note, vel);
      return;
    }
  }
  if (r.glide_mode == 0) glide_to(r, static_cast<float>(note));
  else jump_to(r, static_cast<float>(note));
  r.fade = 0.0F;
  r.vibrato_phase = 0.0F;
  queue_wind_event(r, WindEventKind::NoteOn, note, vel, vel);
}

void wind_note_off_rt(BreathRouter& r, std::uint8_t note) noexcept {
  if (r.wind_mode != 1) return;
  if (r.legato_mode == 0) {
    // The note manager keeps no note in this mode: the breath gate ends
    // the sound.
    if (r.note_active != 0 && r.note == note) {
      r.note_active = 0;
      r.gliding = 0;
      queue_wind_event(r, WindEventKind::AllNotesOff, 0, 0, 0);
    }
    return;
  }
  remove_wind_note(r, note);
  // Releasing a note other than the current one only shortens the list. With 60, 64 and 67 held
  // and 67 current, releasing 60 is silent, while releasing 67 returns to 64, the newest still
  // held.
  if (r.note_active == 0 || r.note != note) return;
  if (r.held_count > 0) {
    const std::uint8_t u = r.held[r.held_count - 1];
    if (r.glide_mode != 2) glide_to(r, static_cast<float>(u));
    const std::uint8_t old_note = r.note;
    r.note = u;
    queue_wind_event(r, WindEventKind::LegatoChange, old_note, u, 64);
    return;
  }
  r.note_active = 0;
  r.gliding = 0;
  queue_wind_event(r, WindEventKind::AllNotesOff, 0, 0, 0);
}

void tick_breath_router_rt(BreathOutputs& out, BreathRouter& r) noexcept {
  r.sample_offset += 1;
  if (r.wind_mode == 0) {
    out = BreathOutputs{};
    return;
  }
  for (BreathInput& in : r.inputs) in.current += (in.target - in.current) * in.coefficient;
  const float b = r.inputs[kBreathInput].current;
  // The gate opens above threshold plus hysteresis and closes below threshold minus hysteresis.
  // Between the two it keeps its state, so breath hovering near the threshold does not make it
  // chatter.
  if (r.gate_open != 0) {
    if (b < r.gate_threshold - r.gate_hysteresis) r.gate_open = 0;
  } else if (b > r.gate_threshold + r.gate_hysteresis) {
    r.gate_open = 1;
  }

  float amp = 0.0F, bright = 0.0F, drive = 0.0F, res = 0.0F, pt = 0.0F, lvl = 0.0F;
  if (r.gate_open != 0) {
    const float j = std::clamp(b, 0.0F, 1.0F);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(r.route_count, kBreathRoutesMax));
    for (std::size_t i = 0; i < n; ++i) {
      const BreathRoute& route = r.routes[i];
      if (route.enabled == 0) continue;
      // Contributions are summed first and clamped after the loop, so a negative route can pull
      // back a sum above 1: 0.8 + 0.6 - 0.5 gives 0.9. The pitch sum is left unclamped.
      const float c = route.amount * apply_curve(r, route.curve, j);
      switch (route.destination) {
        case 0: amp += c; break;
        case 1: bright += c; break;
        case 2: drive += c; break;
        case 3: res += c; break;
        case 5: pt += c; break;
        case 6: lvl += c; break;
        default: break;
      }
    }
    bright = std::clamp(bright, 0.0F, 1.0F);
    res = std::clamp(res, 0.0F, 1.0F);
    drive = std::clamp(drive, 0.0F, 1.0F);
    amp = std::clamp(amp, 0.0F, 1.0F);
    lvl = std::clamp(lvl, 0.0F, 1.0F);
    out.changed = (std::fabs(bright - r.last_brightness) > 0.001F || std::fabs(res - r.last_tone) > 0.001F) ? 1 : 0;
    r.last_brightness = bright;
  } else {
    out.changed = (std::fabs(r.last_brightness) > 0.001F || std::fabs(r.last_tone) > 0.001F) ? 1 : 0;
  }
  r.last_tone = res;

  if (r.gliding != 0) {
    const float diff = r.pitch_target - r.pitch;
    // Landing on the target once at most one step remains prevents the pitch from overshooting and
    // swinging around it.
    if (std::fabs(diff) <= r.glide_rate) {
      r.pitch = r.pitch_target;
      r.gliding = 0;
    } else {
      r.pitch += diff > 0.0F ? r.glide_rate : -r.glide_rate;
    }
  }

  const float e_mod =
      std::clamp((r.inputs[kModulationInput].current - r.range_low) / (r.range_high - r.range_low), 0.0F, 1.0F);
  const float k_bend = r.inputs[kBendInput].current;
  r.fade = std::min(r.fade + r.fade_step, 1.0F);
  float depth = r.vibrato_depth;
  float base = k_bend * r.bend_range;
  // Mode 0 lets modulation replace the bend, up to bend_range upwards. Mode 1 steers vibrato
  // depth, mode 2 its rate, and mode 3 both. The steered values are stored, so the last ones
  // remain in use after a mode change.
  switch (r.vibrato_mode) {
    case 0: base = e_mod * r.bend_range; break;
    case 1:
      r.vibrato_depth = e_mod * r.depth_max;
      depth = r.vibrato_depth;
      break;
    case 2: r.vibrato_rate = r.rate_low + (r.rate_high - r.rate_low) * e_mod; break;
    default:
      r.vibrato_depth = e_mod * r.depth_max;
      depth = r.vibrato_depth;
      r.vibrato_rate = r.rate_low + (r.rate_high - r.rate_low) * e_mod * r.rate_span;
      break;
  }
  r.vibrato_phase += r.vibrato_rate / r.sample_rate;
  if (r.vibrato_phase >= 1.0F) r.vibrato_phase -= 1.0F;
  const float ph = r.vibrato_phase;
  float w = 0.0F;
  // Shape 1 is a triangle, -1 at phase 0 and 1 at phase 0.5; the last is a rising saw. Both begin
  // a note at -1, which the fade from 0 keeps from being heard as a pitch jump.
  if (r.vibrato_shape == 0) w = std::sin(kTwoPi * ph);
  else if (r.vibrato_shape == 1) w = ph < 0.5F ? 4.0F * ph - 1.0F : 3.0F - 4.0F * ph;
  else w = 2.0F * ph - 1.0F;
  const float dev = base + r.fade * depth * w;

  float amp2 = amp;
  float divisor = 1.0F;
  BreathGrowl& g = r.growl;
  g.depth = r.inputs[kAssignAInput].current;
  // Below this depth growl is bypassed and its phase and counter stand still, leaving the gain
  // untouched.
  if (g.depth >= 1e-4F) {
    g.phase += g.rate / g.sample_rate;
    g.phase -= std::floor(g.phase);
    const float s = std::sin(kTwoPi * g.phase);
    g.counter += 1.0F;
    const float period = g.sample_rate / std::max(g.rate, 1.0F);
    if (g.counter >= period) {
      // Subtracting the period instead of zeroing keeps its fraction: at 48000 Hz and rate 36 it
      // is 1333.33 samples, and the random value still changes 36 times a second on average.
      g.counter -= period;
      // Xorshift step: the state must not be zero, since zero would only produce zero again.
      std::uint32_t x = g.state;
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      g.state = x;
      g.held_random = 2.0F * static_cast<float>(x) * 0x1p-32F - 1.0F;
    }
    // Gain swings between 1 - depth and 1 + depth times amp, and the divisor takes back part of
    // the added level. At depth 1 and amp 0.5 the peak is 1.0 / 1.3, about 0.77.
    amp2 = ((g.held_random * g.mix + s * (1.0F - g.mix)) * g.depth + 1.0F) * amp;
    divisor = 1.0F / (0.3F * g.depth + 1.0F);
  }
  float extra = 0.0F;
  BreathFlutter& fl = r.flutter;
  fl.depth = r.inputs[kAssignBInput].current;
  if (fl.depth >= 1e-4F) {
    fl.phase += fl.rate / fl.sample_rate;
    fl.phase -= std::floor(fl.phase);
    // The factor 10 drives tanh into saturation, making the sine nearly square. n2 thus switches
    // between about 0 and depth, and brightness rises by up to 0.2 just as the gain drops.
    const float u = 10.0F * std::sin(kTwoPi * fl.phase);
    const float sign = u > 0.0F ? 1.0F : (u < 0.0F ? -1.0F : 0.0F);
    const float n2 = fl.depth * (sign * std::tanh(std::fabs(u)) * 0.5F + 0.5F);
    extra = 0.2F * n2;
    amp2 *= std::max(1.0F - n2, 0.0F);
  }

  out.events = r.pending;
  // The count is taken before the queue is emptied, so an event is reported by a single tick.
  out.event_count = r.pending_count;
  for (WindEvent& ev : r.pending) ev.kind = WindEventKind::Empty;
  r.pending_count = 0;
  out.pitch = pt + dev + r.pitch;
  out.pitch_mod = pt + dev;
  out.gain = std::clamp(amp2 * divisor, 0.0F, 1.0F);
  out.brightness = std::clamp(extra + bright, 0.0F, 2.0F);
  out.resonance = res;
  out.drive = drive;
  out.level = lvl;
  out.gate = r.gate_open;
}

void apply_wind_events_rt(HyperEngine& e, const BreathOutputs& out) noexcept {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.event_count, kWindPendingMax));
  for (std::size_t i = 0; i < n; ++i) {
    const WindEvent& ev = out.events[i];
    switch (ev.kind) {
      case WindEventKind::NoteOn:
        // Legato modes play one note at a time, so old voices are released first; after the
        // note-on, the new voice would be released with them. Mode 0 lets voices overlap.
        if (e.breath_router.legato_mode != 0) release_active_voices(e);
        hyper_engine_note_on_rt(e, ev.a, static_cast<float>(ev.velocity) / 127.0F);
        break;
      case WindEventKind::AllNotesOff: release_active_voices(e); break;
      // Needs no engine call: the router's pitch is already moving, and write_voice_breath_rt
      // passes it to the sounding voice.
      case WindEventKind::LegatoChange:
      case WindEventKind::Empty: break;
    }
  }
}

void breath_block_rt(HyperEngine& e, std::uint64_t frames) noexcept {
  BreathRouter& r = e.breath_router;
  bool any_voice = false;
  for (const HyperVoice& v : e.voices) any_voice = any_voice || v.active != 0;
  // A queued event, an open gate or one active voice is enough to keep the block running. When
  // idle, expression values stay as the last running block left them.
  const bool idle = r.pending_count == 0 && r.gate_open == 0 && r.inputs[kBreathInput].current <= 0.0F &&
                    settled(r.inputs[0]) && settled(r.inputs[2]) && settled(r.inputs[3]) &&
                    settled(r.inputs[4]) && settled(r.inputs[5]) && !any_voice;
  if (idle) {
    e.wind_gate = 0;
    e.breath_level = 0.0F;
    e.breath_out = BreathOutputs{};
    e.breath_out.pitch = 0.0F;
    return;
  }
  r.sample_offset = 0;
  BreathOutputs& out = e.breath_out;
  tick_breath_router_rt(out, r);
  for (std::uint64_t i = 1; i < frames; ++i) {
    apply_wind_events_rt(e, out);
    tick_breath_router_rt(out, r);
  }
  apply_wind_events_rt(e, out);
  out.event_count = 0;  // played
  // wind_gate holds the gate from the end of the previous block, so voices are released on an
  // open-to-closed change between block ends. This runs after the events, so a note started in the
  // same block is released too.
  if (e.wind_gate == 1 && out.gate == 0) release_active_voices(e);
  e.wind_gate = out.gate;
  e.expression[0] = std::clamp(out.gain, 0.0F, 1.0F);
  e.expression[1] = std::clamp(r.inputs[kModulationInput].current, 0.0F, 1.0F);
}

// For a voice started on 60 while the breath note has glided to 64, the pitch offset is 4 plus
// bend, vibrato and routed pitch. Without an active legato note it is just those last three.
void write_voice_breath_rt(const HyperEngine& e, HyperVoice& v) noexcept {
  const BreathRouter& r = e.breath_router;
  const BreathOutputs& out = e.breath_out;
  // In note-manager play the voice keeps the note it was started on while
  // the breath note moves (legato changes retune no voice): its offset is
  // taken from its own note, so it glides to the breath note and stays.
  v.breath[0] = (r.legato_mode != 0 && r.note_active != 0) ? out.pitch - static_cast<float>(v.note) : out.pitch_mod;
  v.breath[1] = out.brightness;
  v.breath[2] = out.resonance;
  v.breath[3] = out.drive;
  v.breath[4] = out.level;
}

}  // namespace kv::synth
