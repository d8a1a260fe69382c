#include "audio/engine/safety_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <span>

namespace kv::audio {

namespace {

constexpr float kDetectionFloor = 1e-9F;
constexpr float kFlush = 1e-15F;

float flushed(float x) noexcept { return std::abs(x) < kFlush ? 0.0F : x; }

std::uint32_t xorshift32(std::uint32_t s) noexcept {
  s ^= s << 13;
  s ^= s >> 17;
  s ^= s << 5;
  return s;
}

// Triangular noise on -1..1 from two draws of the channel's generator.
float triangular_noise(std::uint32_t& state) noexcept {
  const std::uint32_t u1 = xorshift32(state);
  const std::uint32_t u2 = xorshift32(u1);
  state = u2;
  constexpr double kScale = 1.0 / 4294967296.0;
  return static_cast<float>(static_cast<double>(u1) * kScale + static_cast<double>(u2) * kScale - 1.0);
}

// Sliding maximum of the detected peaks over the window length.
float window_max(dsp::RunningMaxQueue& q, float p) noexcept {
  if (q.window == 0) return p;
  constexpr std::size_t kCap = dsp::kLimiterWindowCapacity;
  while (q.count > 0 && q.time - q.ring[q.head].time >= q.window) {
    q.head = (q.head + 1) % kCap;
    --q.count;
  }
  while (q.count > 0 && p >= q.ring[(q.head + q.count - 1) % kCap].value) --q.count;
  q.ring[(q.head + q.count) % kCap] = dsp::RunningMaxEntry{p, q.time};
  ++q.count;
  q.tail = (q.head + q.count) % kCap;
  ++q.time;
  return q.ring[q.head].value;
}

float target_gain(float w) noexcept {
  if (w <= kDetectionFloor) return 1.0F;
  if (w > kSafetyCeiling) return std::min(kSafetyCeiling / w, 1.0F);
  return 1.0F;
}

// Release coefficient from the crest factor of the limiter's output so far.
float release_coefficient(float peak_env, float ms_env, float release_tc) noexcept {
  const float c = std::log10((peak_env + 1e-9F) / std::sqrt(std::max(ms_env, 1e-12F)));
  const float e = std::max((20.0F * c - 12.0F) / 9.0F, -1.5F);
  const float m = e > 1.5F ? 0.35355338F : std::exp2(-e);
  return std::exp(-1.0F / std::max(m * release_tc, 1.0F));
}

}  // namespace

SafetyLimiterFrame safety_limit_frame_rt(dsp::MasterLimiter& lim, SafetyLimiterState& st, float left,
                                         float right) noexcept {
  if (lim.lookahead_secs != 0.003F || lim.oversampling_factor != 4) {
    dsp::set_limiter_oversampling(lim, 4);
    st.delay_position = 0;
  }
  const float r = 4.0F * lim.sample_rate;
  const float a = 0.05F * r;
  const float big_a = std::exp(-1.0F / std::max(a, 1.0F));
  const float release_tc = -1.0F / std::min(std::log(big_a), -1e-9F);
  const float peak_decay = std::exp(-1.0F / a);
  const float ms_coef = 1.0F - std::exp(-1.0F / (0.4F * r));

  std::array<std::array<float, 4>, 2> x4{};
  const std::array<float, 2> in{left, right};
  std::array<dsp::Upsampler2x*, 2> up1{&lim.left_up[0], &lim.right_up[0]};
  std::array<dsp::Upsampler2x*, 2> up2{&lim.left_up[1], &lim.right_up[1]};
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::array<float, 2> x2{};
    dsp::oversample_up_2x(*up1[ch], std::span<const float>(&in[ch], 1), 1, x2);
    dsp::oversample_up_2x(*up2[ch], x2, 2, x4[ch]);
  }

  SafetyLimiterFrame out;
  std::array<std::array<float, 4>*, 2> y4{&out.oversampled_left, &out.oversampled_right};
  const std::size_t delay_len = lim.delay[0].length;
  for (std::size_t k = 0; k < 4; ++k) {
    std::array<float, 2> target{};
    std::array<float, 2> delayed{};
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const float x = x4[ch][k];
      // 16x true peak of this 4x sample.
      std::array<float, 2> x8{};
      std::array<float, 4> x16{};
      dsp::oversample_up_2x(lim.true_peak_up[2 * ch], std::span<const float>(&x, 1), 1, x8);
      dsp::oversample_up_2x(lim.true_peak_up[2 * ch + 1], x8, 2, x16);
      float p = 0.0F;
      for (float v : x16) p = std::max(p, std::abs(v));
      target[ch] = target_gain(window_max(lim.peak_window[ch], p));

      const float release = release_coefficient(lim.detector[2 * ch], lim.detector[2 * ch + 1], release_tc);
      float& g = st.gain[ch];
      if (target[ch] < g) {
        g = target[ch];
      } else {
        g = 1.0F - (1.0F - g) * release;
      }
      g = flushed(g);

      dsp::LimiterDelayLine& line = lim.delay[ch];
      if (delay_len == 0) {
        delayed[ch] = x;
      } else {
        delayed[ch] = line.samples[st.delay_position];
        line.samples[st.delay_position] = x;
      }
    }
    if (delay_len != 0) st.delay_position = (st.delay_position + 1) % delay_len;

    const float g = std::min(st.gain[0], st.gain[1]);
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const float y = std::clamp(delayed[ch] * g, -kSafetyCeiling, kSafetyCeiling);
      (*y4[ch])[k] = y;
      float& peak_env = lim.detector[2 * ch];
      float& ms_env = lim.detector[2 * ch + 1];
      float pe = std::max(std::abs(y), peak_decay * peak_env);
      if (std::isnan(pe)) pe = std::abs(y);
      peak_env = flushed(pe);
      ms_env = flushed(ms_env + ms_coef * (y * y - ms_env));
    }
  }

  std::array<dsp::Downsampler2x*, 2> down1{&lim.left_down[0], &lim.right_down[0]};
  std::array<dsp::Downsampler2x*, 2> down2{&lim.left_down[1], &lim.right_down[1]};
  std::array<float, 2> result{};
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::array<float, 2> y2{};
    std::array<float, 1> y1{};
    (void)dsp::oversample_down_2x(*down1[ch], *y4[ch], 4, y2);
    (void)dsp::oversample_down_2x(*down2[ch], y2, 2, y1);
    result[ch] = y1[0] + triangular_noise(st.dither_state[ch]) * st.dither_amplitude[ch];
  }
  out.left = result[0];
  out.right = result[1];
  return out;
}

void run_safety_limiter_rt(dsp::MasterLimiter& limiter, SafetyLimiterState& state, float* left, float* right,
                           std::uint32_t frames) noexcept {
  for (std::uint32_t i = 0; i < frames; ++i) {
    const SafetyLimiterFrame f = safety_limit_frame_rt(limiter, state, left[i], right[i]);
    left[i] = f.left;
    right[i] = f.right;
  }
}

std::uint32_t safety_limiter_latency(const dsp::MasterLimiter& limiter) noexcept {
  const float lookahead = std::round(limiter.lookahead_secs * limiter.sample_rate);
  std::uint32_t samples = 0;
  if (lookahead > 0.0F) samples = lookahead >= 4294967295.0F ? 4294967295U : static_cast<std::uint32_t>(lookahead);
  std::uint32_t filters = 0;
  if (limiter.oversampling_factor == 2) filters = 16;
  if (limiter.oversampling_factor == 4) filters = 24;
  return samples > 4294967295U - filters ? 4294967295U : samples + filters;
}

}  // namespace kv::audio
