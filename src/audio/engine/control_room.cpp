#include "audio/engine/control_room.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cmath>
#include <numbers>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "audio/engine/monitor_slot.hpp"
#include "dsp/silence.hpp"

namespace kv::audio {

namespace {

constexpr float kSetDim = 0.31622776F;  // -10 dB
constexpr std::size_t kNoCue = 0xFF;

// Every input the stage reads passes here: one infinity would otherwise turn
// into NaN in the mono fold and stay in the crossover filters for good.
float finite_or_zero(float x) noexcept { return std::isfinite(x) ? x : 0.0F; }
float read_or_zero(const float* p, std::uint32_t i) noexcept { return p != nullptr ? finite_or_zero(p[i]) : 0.0F; }
float clamp_unit(float x) noexcept { return std::clamp(x, -1.0F, 1.0F); }

// Snaps when close, and also when a step no longer moves the value: in
// single precision a level near 1 would otherwise stall about 1.4e-5 short
// of its target, above the snap distance.
void step(SmoothedValue& s, float k) noexcept {
  const float d = s.target - s.value;
  const float next = s.value + d * k;
  s.value = (std::abs(d) <= 1e-6F || next == s.value) ? s.target : next;
}
// Delays glide without the snap, but they too reach the target once a step
// no longer moves them (short of it, a 240-sample delay would stall about
// 0.004 samples early).
void step_delay(SmoothedValue& s, float k) noexcept {
  const float next = s.value + (s.target - s.value) * k;
  s.value = next == s.value ? s.target : next;
}

void design_crossover(ControlRoomStage& st, float hz, float sample_rate) noexcept {
  const double w = 2.0 * std::numbers::pi * static_cast<double>(hz) / static_cast<double>(sample_rate);
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / std::numbers::sqrt2;
  const double a0 = 1.0 + alpha;
  const auto a1 = static_cast<float>(-2.0 * cw / a0);
  const auto a2 = static_cast<float>((1.0 - alpha) / a0);
  st.low_pass = {static_cast<float>((1.0 - cw) / 2.0 / a0), static_cast<float>((1.0 - cw) / a0),
                 static_cast<float>((1.0 - cw) / 2.0 / a0), a1, a2};
  st.high_pass_section = {static_cast<float>((1.0 + cw) / 2.0 / a0), static_cast<float>(-(1.0 + cw) / a0),
                          static_cast<float>((1.0 + cw) / 2.0 / a0), a1, a2};
  st.cached_crossover_hz = hz;
  st.cached_sample_rate = sample_rate;
}

// Linear interpolation between the frame floor(delay) back and the next
// older one; `channel` 0 left, 1 right.
float read_ring(const std::array<float, kAlignmentRingFrames * 2>& ring, std::size_t write, float delay,
                std::size_t channel) noexcept {
  const float d = std::max(delay, 0.0F);
  const auto whole = static_cast<std::size_t>(d);
  const float frac = d - static_cast<float>(whole);
  const std::size_t n = kAlignmentRingFrames;
  const std::size_t a = (write + n - (whole % n)) % n;
  const std::size_t b = (a + n - 1) % n;
  return ring[a * 2 + channel] * (1.0F - frac) + ring[b * 2 + channel] * frac;
}

// A filter whose memory went non-finite (a state carried over from before
// the inputs were cleaned, or a coefficient set gone wrong) starts again
// from silence instead of staying silent.
void recover_filters(ControlRoomStage& st) noexcept {
  for (auto* bank : {&st.low_state, &st.high_state}) {
    for (auto& channel : *bank) {
      for (dsp::BiquadState& section : channel) {
        if (!std::isfinite(section.s1) || !std::isfinite(section.s2)) section = dsp::BiquadState{};
      }
    }
  }
}

// After sound, a crossover section fed exact silence can keep a zero-input
// limit cycle: the per-memory flush of the shared biquad zeroes one memory
// at a time as the slow decay crosses zero, which kicks the other, and the
// state wanders around 1e-14 (up to about 1e-12 at 40 Hz and 192 kHz) for
// good, so the stage never settles again. A channel whose filters heard
// only zeros for a whole block and whose memories are all below this
// (-180 dB against full scale, under a 24-bit step) is set to exact zero;
// what it would still have put out is of the same size.
constexpr float kSilentStateFlush = 1e-9F;

void flush_silent_channel(std::array<dsp::BiquadState, 2>& sections) noexcept {
  for (const dsp::BiquadState& s : sections) {
    if (!(std::fabs(s.s1) < kSilentStateFlush && std::fabs(s.s2) < kSilentStateFlush)) return;
  }
  sections = {};
}

bool is_plus_zero(float x) noexcept { return std::bit_cast<std::uint32_t>(x) == 0; }

// Every sample of a present input is +0 (a missing one reads as +0).
bool silent_input(const float* p, std::uint32_t frames) noexcept {
  return p == nullptr || dsp::all_plus_zero(p, frames);
}

bool silent_inputs(const ControlRoomInputs& in, std::uint32_t frames) noexcept {
  bool silent = silent_input(in.master_l, frames) && silent_input(in.master_r, frames) &&
                silent_input(in.listen_l, frames) && silent_input(in.listen_r, frames);
  for (std::size_t j = 0; j < kCueBusCount && silent; ++j) {
    silent = silent_input(in.cue_l[j], frames) && silent_input(in.cue_r[j], frames);
  }
  return silent;
}

// What one frame may change besides the rings and their write index.
struct FrameState {
  std::array<SmoothedValue, 11> levels;
  std::array<std::array<dsp::BiquadState, 2>, 2> low_state;
  std::array<std::array<dsp::BiquadState, 2>, 2> high_state;
};

FrameState frame_state_of(const ControlRoomStage& st) noexcept {
  return {{st.cue_level, st.main_level, st.talkback, st.external, st.monitor_gain, st.mono, st.native_gain,
           st.sub_gain, st.high_pass, st.mains_delay, st.sub_delay},
          st.low_state,
          st.high_state};
}

// Bit for bit, so a -0 against a +0 counts as a change.
bool same_bits(const FrameState& a, const FrameState& b) noexcept {
  static_assert(sizeof(FrameState) == 38 * sizeof(float), "no padding between the compared floats");
  return std::memcmp(&a, &b, sizeof(FrameState)) == 0;
}

#if defined(__SSE2__)
// The crossover's four two-section chains side by side: low-pass left and
// right in lanes 0 and 1, high-pass left and right in lanes 2 and 3, each
// lane doing dsp::process_biquad's operations in its order, its memory
// flush included.
struct CrossoverLanes {
  __m128 b0, b1, b2, a1, a2;
  __m128 s1[2];  // [section]
  __m128 s2[2];
};

CrossoverLanes crossover_lanes(const ControlRoomStage& st) noexcept {
  const dsp::BiquadCoeffs& lo = st.low_pass;
  const dsp::BiquadCoeffs& hi = st.high_pass_section;
  CrossoverLanes c{};
  c.b0 = _mm_setr_ps(lo.b0, lo.b0, hi.b0, hi.b0);
  c.b1 = _mm_setr_ps(lo.b1, lo.b1, hi.b1, hi.b1);
  c.b2 = _mm_setr_ps(lo.b2, lo.b2, hi.b2, hi.b2);
  c.a1 = _mm_setr_ps(lo.a1, lo.a1, hi.a1, hi.a1);
  c.a2 = _mm_setr_ps(lo.a2, lo.a2, hi.a2, hi.a2);
  for (std::size_t k = 0; k < 2; ++k) {
    c.s1[k] = _mm_setr_ps(st.low_state[0][k].s1, st.low_state[1][k].s1, st.high_state[0][k].s1, st.high_state[1][k].s1);
    c.s2[k] = _mm_setr_ps(st.low_state[0][k].s2, st.low_state[1][k].s2, st.high_state[0][k].s2, st.high_state[1][k].s2);
  }
  return c;
}

void store_crossover_lanes(ControlRoomStage& st, const CrossoverLanes& c) noexcept {
  for (std::size_t k = 0; k < 2; ++k) {
    alignas(16) float s1[4];
    alignas(16) float s2[4];
    _mm_store_ps(s1, c.s1[k]);
    _mm_store_ps(s2, c.s2[k]);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      st.low_state[ch][k] = {s1[ch], s2[ch]};
      st.high_state[ch][k] = {s1[2 + ch], s2[2 + ch]};
    }
  }
}

inline __m128 flush_small(__m128 v) noexcept {
  const __m128 magnitude = _mm_and_ps(v, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  return _mm_andnot_ps(_mm_cmplt_ps(magnitude, _mm_set1_ps(dsp::kFilterFlushThreshold)), v);
}

inline __m128 crossover_step(CrossoverLanes& c, __m128 x) noexcept {
  for (std::size_t k = 0; k < 2; ++k) {
    const __m128 y = _mm_add_ps(_mm_mul_ps(c.b0, x), c.s1[k]);
    c.s1[k] = flush_small(_mm_add_ps(_mm_sub_ps(_mm_mul_ps(c.b1, x), _mm_mul_ps(c.a1, y)), c.s2[k]));
    c.s2[k] = flush_small(_mm_sub_ps(_mm_mul_ps(c.b2, x), _mm_mul_ps(c.a2, y)));
    x = y;
  }
  return x;
}
#endif

// A value whose step leaves it bit for bit as it is: finite and the same
// bits as its target (a -0 against a +0 target would snap).
bool at_rest(const SmoothedValue& s) noexcept {
  return std::isfinite(s.value) && std::bit_cast<std::uint32_t>(s.value) == std::bit_cast<std::uint32_t>(s.target);
}

bool levels_at_rest(const ControlRoomStage& st) noexcept {
  for (const SmoothedValue* s : {&st.cue_level, &st.main_level, &st.talkback, &st.external, &st.monitor_gain,
                                 &st.mono, &st.native_gain, &st.sub_gain, &st.high_pass, &st.mains_delay,
                                 &st.sub_delay}) {
    if (!at_rest(*s)) return false;
  }
  return true;
}

struct SubLayout {
  bool exists = false;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

}  // namespace

float control_room_smoothing_coef(float sample_rate) noexcept {
  return 1.0F - std::exp(-1.0F / (0.01F * sample_rate));
}

void run_control_room_rt(ControlRoomStage& st, const ControlRoomSettings& settings, const ControlRoomInputs& in,
                         float* output, std::uint32_t frames, std::uint64_t channels, float sample_rate,
                         MonitorSlot* monitor) noexcept {
  const core::ControlRoomParams& p = settings.params;
  const std::uint64_t pairs = channels / 2;

  // Monitor set, listen, talkback and external targets.
  const std::size_t set = static_cast<std::size_t>(std::clamp(p.active_set, 0, 3));
  const bool set_dim = (p.set_flags[set] & 2U) != 0;
  st.monitor_gain.target = p.set_trim[set] * p.monitor_gain * (set_dim ? kSetDim : 1.0F);
  st.mono.target = (p.monitor_mono || (p.set_flags[set] & 1U) != 0) ? 1.0F : 0.0F;
  st.main_level.target = in.any_listen ? p.listen_dim_gain : 1.0F;
  st.cue_level.target = settings.cue_level;
  const bool talkback_available = p.talkback_source >= 0 && in.talkback != nullptr;
  st.talkback.target = talkback_available && settings.talkback_active ? 1.0F : 0.0F;
  const bool external_available = p.external_source >= 0 && in.external_l != nullptr && in.external_r != nullptr;
  st.external.target = external_available && !p.external_to_master ? 1.0F : 0.0F;
  st.native_gain.target = settings.native_output_owned ? 1.0F : 0.0F;

  // Cue buses: a talkback target that nothing sends to carries talkback alone.
  std::array<bool, kCueBusCount> cue_active{};
  for (std::size_t j = 0; j < kCueBusCount; ++j) {
    cue_active[j] = in.cue_l[j] != nullptr && in.cue_r[j] != nullptr;
    if (!cue_active[j] && st.talkback.value > 0.0001F && (p.talkback_targets >> j & 1U) != 0) cue_active[j] = true;
  }
  const std::int32_t active_pair = p.set_pair[set];
  std::array<std::size_t, kRoutedPairs> cue_of_pair{};
  cue_of_pair.fill(kNoCue);
  for (std::size_t j = 0; j < kCueBusCount; ++j) {
    const std::uint8_t route = p.cue_routing[j];
    if (!cue_active[j] || route == 0xFF || route >= kRoutedPairs || route >= pairs) continue;
    if (active_pair >= 0 && route == static_cast<std::uint64_t>(active_pair)) continue;
    cue_of_pair[route] = j;
  }

  // Silent pairs: every speaker set's pair and the configured sub channels.
  std::array<bool, kRoutedPairs> silent{};
  const std::uint64_t routable = std::min<std::uint64_t>(pairs, kRoutedPairs);
  for (std::int32_t pair : p.set_pair) {
    if (pair >= 0 && static_cast<std::uint64_t>(pair) < routable) silent[static_cast<std::size_t>(pair)] = true;
  }
  const bool sub_enabled = (p.sub_word & core::kSubEnabledBit) != 0;
  const std::uint64_t sub_channel_plus_one = p.sub_word & core::kSubOutputMask;
  const std::uint64_t sub_count = ((p.sub_word >> core::kSubChannelCountShift) & 0xFFU) >= 2 ? 2 : 1;
  if (sub_channel_plus_one != 0) {
    for (std::uint64_t c = sub_channel_plus_one - 1; c < sub_channel_plus_one - 1 + sub_count; ++c) {
      if (c / 2 < routable) silent[static_cast<std::size_t>(c / 2)] = true;
    }
  }

  // Subwoofer.
  SubLayout sub;
  if (sub_enabled && sub_channel_plus_one != 0 && sub_channel_plus_one - 1 + sub_count <= channels) {
    sub = SubLayout{true, sub_channel_plus_one - 1, sub_count};
  }
  if (sub_enabled) {
    const bool invert = (p.sub_word & core::kSubPhaseInvertBit) != 0;
    st.sub_gain.target = invert ? -p.sub_gain : p.sub_gain;
    st.high_pass.target = ((p.sub_word & core::kSubHighPassMainsBit) != 0 && sub.exists) ? 1.0F : 0.0F;
    const float d = std::clamp(p.sub_delay_ms * 0.001F * sample_rate, -4094.0F, 4094.0F);
    st.mains_delay.target = std::max(-d, 0.0F);
    st.sub_delay.target = std::max(d, 0.0F);
  } else {
    st.sub_gain.target = 0.0F;
    st.high_pass.target = 0.0F;
    st.mains_delay.target = 0.0F;
    st.sub_delay.target = 0.0F;
  }
  if (std::abs(p.sub_crossover_hz - st.cached_crossover_hz) > 0.01F || sample_rate != st.cached_sample_rate) {
    design_crossover(st, p.sub_crossover_hz, sample_rate);
  }

  const float k = control_room_smoothing_coef(sample_rate);
  const float spill_on = p.external_to_master ? 0.0F : 1.0F;
  // Per channel: a frame of this block fed the crossover something but 0.
  std::array<bool, 2> filters_heard{};
  const float rest_mains_delay = st.mains_delay.value;  // read by plain frames only
#if defined(__SSE2__)
  CrossoverLanes lanes{};  // the plain frames' crossover memories
#endif
  // `plain` (a std::bool_constant): a stereo device whose active pair is the
  // first, without talkback, external source or sub output, and every level
  // and delay at rest, where each step would leave its value as it is; the
  // frame is then the general one with those steps and branches compiled
  // out.
  const auto run_frame = [&](std::uint32_t i, auto plain) noexcept {
    constexpr bool kPlain = decltype(plain)::value;
    float l = read_or_zero(in.master_l, i);
    float r = read_or_zero(in.master_r, i);

    if constexpr (!kPlain) {
      step(st.cue_level, k);
      step(st.main_level, k);
      step(st.talkback, k);
      step(st.external, k);
      step(st.monitor_gain, k);
      step(st.mono, k);
      step(st.native_gain, k);
    }

    const float t = st.talkback.value;
    const float dim = 1.0F + (p.talkback_dim_gain - 1.0F) * t;
    const float tb = !kPlain && talkback_available ? finite_or_zero(in.talkback[i]) * t : 0.0F;
    if (!kPlain && external_available) {
      l += finite_or_zero(in.external_l[i]) * p.external_gain * st.external.value;
      r += finite_or_zero(in.external_r[i]) * p.external_gain * st.external.value;
    }
    l = (read_or_zero(in.listen_l, i) * st.cue_level.value + l * st.main_level.value) * dim;
    r = (read_or_zero(in.listen_r, i) * st.cue_level.value + r * st.main_level.value) * dim;
    if ((p.talkback_targets & 0x10U) != 0) {
      l += tb;
      r += tb;
    }
    const float m = 0.5F * (l + r);
    l += (m - l) * st.mono.value;
    r += (m - r) * st.mono.value;
    if (monitor != nullptr) run_monitor_slot_rt(*monitor, l, r);
    const float native = st.native_gain.value;
    // A non-finite level (an infinite gain times silence) must not reach
    // the filters either.
    l = clamp_unit(finite_or_zero(l * st.monitor_gain.value * native));
    r = clamp_unit(finite_or_zero(r * st.monitor_gain.value * native));

    // Crossover: fourth-order Linkwitz-Riley low-pass for the sub, the
    // matching high-pass blended into the mains.
    if constexpr (!kPlain) {
      step(st.sub_gain, k);
      step(st.high_pass, k);
    }
    const std::array<float, 2> x{l, r};
    std::array<float, 2> mains{};
    std::array<float, 2> low{};
#if defined(__SSE2__)
    if constexpr (kPlain) {
      alignas(16) float out[4];
      _mm_store_ps(out, crossover_step(lanes, _mm_setr_ps(l, r, l, r)));
      for (std::size_t ch = 0; ch < 2; ++ch) {
        filters_heard[ch] = filters_heard[ch] || x[ch] != 0.0F;
        low[ch] = out[ch];
        mains[ch] = clamp_unit(x[ch] + st.high_pass.value * (out[2 + ch] - x[ch]));
      }
    } else
#endif
    {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        filters_heard[ch] = filters_heard[ch] || x[ch] != 0.0F;
        low[ch] = dsp::process_biquad(st.low_pass, st.low_state[ch][1],
                                      dsp::process_biquad(st.low_pass, st.low_state[ch][0], x[ch]));
        const float high = dsp::process_biquad(
            st.high_pass_section, st.high_state[ch][1], dsp::process_biquad(st.high_pass_section, st.high_state[ch][0], x[ch]));
        mains[ch] = clamp_unit(x[ch] + st.high_pass.value * (high - x[ch]));
      }
    }

    // Alignment delays.
    const std::size_t w = st.ring_write;
    st.mains_ring[w * 2] = finite_or_zero(mains[0]);
    st.mains_ring[w * 2 + 1] = finite_or_zero(mains[1]);
    st.sub_ring[w * 2] = finite_or_zero(low[0]);
    st.sub_ring[w * 2 + 1] = finite_or_zero(low[1]);
    const bool zeros_written = is_plus_zero(st.mains_ring[w * 2]) && is_plus_zero(st.mains_ring[w * 2 + 1]) &&
                               is_plus_zero(st.sub_ring[w * 2]) && is_plus_zero(st.sub_ring[w * 2 + 1]);
    st.zero_run = zeros_written ? std::min(st.zero_run + 1, kAlignmentRingFrames) : 0;
    if constexpr (!kPlain) {
      step_delay(st.mains_delay, k);
      step_delay(st.sub_delay, k);
    }
    // At rest the delay is the block's own constant (no sub output reads
    // the sub ring).
    const float mains_delay = kPlain ? rest_mains_delay : st.mains_delay.value;
    const float ml = read_ring(st.mains_ring, w, mains_delay, 0);
    const float mr = read_ring(st.mains_ring, w, mains_delay, 1);
    st.ring_write = (w + 1) % kAlignmentRingFrames;
    if (monitor != nullptr) meter_monitor_excursion_rt(*monitor, ml, mr);
    float* frame = output + static_cast<std::size_t>(i) * channels;
    if constexpr (kPlain) {
      frame[0] = ml;
      frame[1] = mr;
      return;
    }
    const float sl = read_ring(st.sub_ring, w, st.sub_delay.value, 0);
    const float sr = read_ring(st.sub_ring, w, st.sub_delay.value, 1);
    if (channels == 1) {
      frame[0] = 0.5F * (ml + mr);
      return;
    }
    for (std::uint64_t pair = 0; pair < pairs; ++pair) {
      float ol = ml * spill_on;
      float orr = mr * spill_on;
      if (active_pair >= 0 && pair == static_cast<std::uint64_t>(active_pair)) {
        ol = ml;
        orr = mr;
      } else if (pair < kRoutedPairs && cue_of_pair[pair] != kNoCue) {
        const std::size_t j = cue_of_pair[pair];
        float cl = read_or_zero(in.cue_l[j], i);
        float cr = read_or_zero(in.cue_r[j], i);
        if ((p.talkback_targets >> j & 1U) != 0) {
          cl = cl * dim + tb;
          cr = cr * dim + tb;
        }
        ol = clamp_unit(cl * native);
        orr = clamp_unit(cr * native);
      } else if (pair < kRoutedPairs && silent[pair]) {
        ol = 0.0F;
        orr = 0.0F;
      }
      frame[pair * 2] = ol;
      frame[pair * 2 + 1] = orr;
    }
    if (channels % 2 == 1) frame[channels - 1] = 0.5F * (ml + mr) * spill_on;
    if (sub.exists) {
      const float g = st.sub_gain.value;
      if (sub.count == 2) {
        frame[sub.first] = clamp_unit(sl * g);
        frame[sub.first + 1] = clamp_unit(sr * g);
      } else {
        frame[sub.first] = clamp_unit(0.5F * (sl + sr) * g);
      }
    }
  };

  // Settled: with every input +0 and both rings holding only +0, a frame
  // that leaves the levels and filters bit for bit as it found them will
  // be followed by identical frames, so its output is copied instead of
  // computed (the rings would only be written +0 again). Talkback and an
  // external source read live inputs per frame and take the full path.
  std::uint32_t i = 0;
  // A monitor processor takes part only while it is steady and holds
  // nothing but silence (its memories all zero): it then turns silence into
  // +0 and only its ring and block positions move, which are moved on for
  // the copied frames.
  if (st.settled_copies && frames > 1 && !talkback_available && !external_available &&
      st.zero_run >= kAlignmentRingFrames && (monitor == nullptr || monitor_slot_at_rest(*monitor)) &&
      silent_inputs(in, frames)) {
    const FrameState before = frame_state_of(st);
    run_frame(0, std::false_type{});
    i = 1;
    if (st.zero_run >= kAlignmentRingFrames && same_bits(before, frame_state_of(st)) &&
        (monitor == nullptr || monitor_slot_at_rest(*monitor))) {
      if (monitor != nullptr) skip_quiet_monitor_frames_rt(*monitor, frames - 1);
      // Frame 0 into every frame, doubling the copied span each step: a few
      // copies per block instead of one per frame.
      const std::size_t frame_bytes = channels * sizeof(float);
      for (std::uint32_t done = 1; done < frames;) {
        const std::uint32_t n = std::min(done, frames - done);
        std::memcpy(output + static_cast<std::size_t>(done) * channels, output, n * frame_bytes);
        done += n;
      }
      st.ring_write = (st.ring_write + frames - 1) % kAlignmentRingFrames;
      i = frames;
    }
  }
  // The plain form is one of the settled stages' known-result paths: with
  // them off (the tests' reference) every frame takes the general form.
  const bool plain = st.settled_copies && channels == 2 && active_pair == 0 && !talkback_available && !external_available &&
                     !sub.exists && levels_at_rest(st);
  if (plain) {
#if defined(__SSE2__)
    lanes = crossover_lanes(st);
#endif
    for (; i < frames; ++i) run_frame(i, std::true_type{});
#if defined(__SSE2__)
    store_crossover_lanes(st, lanes);
#endif
  }
  for (; i < frames; ++i) run_frame(i, std::false_type{});
  recover_filters(st);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    if (!st.silent_filter_flush || filters_heard[ch] || frames == 0) continue;
    flush_silent_channel(st.low_state[ch]);
    flush_silent_channel(st.high_state[ch]);
  }
}

}  // namespace kv::audio
