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

// The rate's time constants, the same for every frame of a stream.
struct LimiterConstants {
  float release_tc = 0.0F;
  float peak_decay = 0.0F;
  float ms_coef = 0.0F;
  bool release_tc_finite = false;
};

// Sets the limiter up for 4x (3 ms look-ahead) when it is set up otherwise.
void ensure_four_times(dsp::MasterLimiter& lim, SafetyLimiterState& st) noexcept {
  if (lim.lookahead_secs != 0.003F || lim.oversampling_factor != 4) {
    dsp::set_limiter_oversampling(lim, 4);
    st.delay_position = 0;
  }
}

LimiterConstants constants_of(const dsp::MasterLimiter& lim) noexcept {
  const float r = 4.0F * lim.sample_rate;
  const float a = 0.05F * r;
  const float big_a = std::exp(-1.0F / std::max(a, 1.0F));
  LimiterConstants k;
  k.release_tc = -1.0F / std::min(std::log(big_a), -1e-9F);
  k.peak_decay = std::exp(-1.0F / a);
  k.ms_coef = 1.0F - std::exp(-1.0F / (0.4F * r));
  k.release_tc_finite = std::isfinite(k.release_tc);
  return k;
}

// Frames a chunk of the block form takes at once: the stages run over the
// whole chunk, each on its own samples in their order, so a stage's outputs
// are the ones frame-by-frame calls give.
constexpr std::size_t kChunkFrames = 32;

// Up to kChunkFrames frames; the clamped 4x samples go to y4_left/right
// (4n each). Inputs and outputs may be the same buffers.
void limit_chunk(dsp::MasterLimiter& lim, SafetyLimiterState& st, const LimiterConstants& kc, const float* in_l,
                 const float* in_r, float* out_l, float* out_r, std::size_t n, float* y4_left,
                 float* y4_right) noexcept {
  const float release_tc = kc.release_tc;
  const float peak_decay = kc.peak_decay;
  const float ms_coef = kc.ms_coef;

  // The 4x signal and its 16x true peak per 4x sample: they depend on the
  // input alone.
  std::array<std::array<float, 4 * kChunkFrames>, 2> x4;
  std::array<std::array<float, 4 * kChunkFrames>, 2> peak;
  {
    const std::array<const float*, 2> in{in_l, in_r};
    std::array<dsp::Upsampler2x*, 2> up1{&lim.left_up[0], &lim.right_up[0]};
    std::array<dsp::Upsampler2x*, 2> up2{&lim.left_up[1], &lim.right_up[1]};
    std::array<float, 16 * kChunkFrames> wide;
    std::array<float, 8 * kChunkFrames> mid;
    for (std::size_t ch = 0; ch < 2; ++ch) {
      dsp::oversample_up_2x(*up1[ch], std::span<const float>(in[ch], n), n, std::span<float>(mid.data(), 2 * n));
      dsp::oversample_up_2x(*up2[ch], std::span<const float>(mid.data(), 2 * n), 2 * n,
                            std::span<float>(x4[ch].data(), 4 * n));
      dsp::oversample_up_2x(lim.true_peak_up[2 * ch], std::span<const float>(x4[ch].data(), 4 * n), 4 * n,
                            std::span<float>(mid.data(), 8 * n));
      dsp::oversample_up_2x(lim.true_peak_up[2 * ch + 1], std::span<const float>(mid.data(), 8 * n), 8 * n,
                            std::span<float>(wide.data(), 16 * n));
      for (std::size_t k = 0; k < 4 * n; ++k) {
        float p = 0.0F;
        for (std::size_t j = 0; j < 4; ++j) p = std::max(p, std::abs(wide[4 * k + j]));
        peak[ch][k] = p;
      }
    }
  }

  const std::array<float*, 2> y4{y4_left, y4_right};
  const std::size_t delay_len = lim.delay[0].length;
  for (std::size_t k = 0; k < 4 * n; ++k) {
    std::array<float, 2> target{};
    std::array<float, 2> delayed{};
    for (std::size_t ch = 0; ch < 2; ++ch) {
      const float x = x4[ch][k];
      target[ch] = target_gain(window_max(lim.peak_window[ch], peak[ch][k]));

      float& g = st.gain[ch];
      const float peak_env = lim.detector[2 * ch];
      const float ms_env = lim.detector[2 * ch + 1];
      if (target[ch] < g) {
        g = target[ch];
      } else if (!(g == 1.0F && kc.release_tc_finite && peak_env >= 0.0F && std::isfinite(peak_env) &&
                   std::isfinite(ms_env))) {
        // At unity, with a finite time constant and followers that are
        // finite (the peak not negative), the release coefficient is finite
        // and 1 - 0 * release is 1 again: it need not be computed.
        g = 1.0F - (1.0F - g) * release_coefficient(peak_env, ms_env, release_tc);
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
      y4[ch][k] = y;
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
  const std::array<float*, 2> out{out_l, out_r};
  for (std::size_t ch = 0; ch < 2; ++ch) {
    std::array<float, 2 * kChunkFrames> y2{};
    std::array<float, kChunkFrames> y1{};
    (void)dsp::oversample_down_2x(*down1[ch], std::span<const float>(y4[ch], 4 * n), 4 * n,
                                  std::span<float>(y2.data(), 2 * n));
    (void)dsp::oversample_down_2x(*down2[ch], std::span<const float>(y2.data(), 2 * n), 2 * n,
                                  std::span<float>(y1.data(), n));
    for (std::size_t i = 0; i < n; ++i) {
      out[ch][i] = y1[i] + triangular_noise(st.dither_state[ch]) * st.dither_amplitude[ch];
    }
  }
}

}  // namespace

SafetyLimiterFrame safety_limit_frame_rt(dsp::MasterLimiter& lim, SafetyLimiterState& st, float left,
                                         float right) noexcept {
  ensure_four_times(lim, st);
  SafetyLimiterFrame f;
  limit_chunk(lim, st, constants_of(lim), &left, &right, &f.left, &f.right, 1, f.oversampled_left.data(),
              f.oversampled_right.data());
  return f;
}

void run_safety_limiter_rt(dsp::MasterLimiter& limiter, SafetyLimiterState& state, float* left, float* right,
                           std::uint32_t frames) noexcept {
  if (frames == 0) return;
  ensure_four_times(limiter, state);
  const LimiterConstants k = constants_of(limiter);
  std::array<std::array<float, 4 * kChunkFrames>, 2> y4;
  for (std::uint32_t i = 0; i < frames; i += kChunkFrames) {
    const std::size_t n = std::min<std::size_t>(kChunkFrames, frames - i);
    limit_chunk(limiter, state, k, left + i, right + i, left + i, right + i, n, y4[0].data(), y4[1].data());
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
