#include "audio/mixer/clips/buffer_conversions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

constexpr double kKaiserBeta = 8.6;
constexpr double kKaiserNorm = 750.4613;  // I0(8.6)

double bessel_i0(double y) noexcept {
  const double quarter = (y / 2.0) * (y / 2.0);
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 31; ++k) {
    term *= quarter / (static_cast<double>(k) * static_cast<double>(k));
    if (term < 1e-12 * sum) break;
    sum += term;
  }
  return sum;
}

std::array<float, kSincTableLen> build_sinc_table() {
  std::array<float, kSincTableLen> table{};
  for (std::size_t i = 0; i < kSincTableLen; ++i) {
    const float x = static_cast<float>(i) / static_cast<float>(kSincPerCrossing);
    const float px = std::numbers::pi_v<float> * x;
    const float sinc = i == 0 ? 1.0F : std::sin(px) / px;
    const double r = static_cast<double>(x) / kSincHalfWidth;
    const double y = kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - r * r));
    const auto window = static_cast<float>(bessel_i0(y) / kKaiserNorm);
    table[i] = sinc * window;
  }
  return table;
}

std::size_t sample_count(const DecodedAudio& audio) noexcept {
  return static_cast<std::size_t>(readable_frames(audio));
}

}  // namespace

std::span<const float> sinc_table() {
  static const std::array<float, kSincTableLen> table = build_sinc_table();
  return table;
}

std::vector<float> downmix_to_mono(const DecodedAudio& audio) {
  const std::size_t c = channels_of(audio);
  const std::size_t frames = sample_count(audio);
  std::vector<float> out(frames);
  const float inv = 1.0F / static_cast<float>(c);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::size_t k = 0; k < c; ++k) sum += audio.samples[f * c + k];
    out[f] = sum * inv;
  }
  return out;
}

StereoBuffers split_stereo_channels(const DecodedAudio& audio) {
  const std::size_t c = channels_of(audio);
  const std::size_t frames = sample_count(audio);
  const std::size_t right_channel = c >= 2 ? 1 : 0;
  StereoBuffers out;
  out.left.resize(frames);
  out.right.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    out.left[f] = audio.samples[f * c];
    out.right[f] = audio.samples[f * c + right_channel];
  }
  return out;
}

std::vector<float> mid_of_pair(std::span<const float> left, std::span<const float> right, std::size_t start,
                               std::size_t end) {
  end = std::min({end, left.size(), right.size()});
  if (start >= end) return {};
  std::vector<float> out(end - start);
  for (std::size_t i = start; i < end; ++i) out[i - start] = (left[i] + right[i]) * 0.5F;
  return out;
}

std::vector<float> resample_sinc(std::span<const float> input, std::size_t output_length) {
  const std::size_t a = input.size();
  const std::size_t n = output_length;
  if (a == 0 || n == 0) return {};
  if (a == n) return {input.begin(), input.end()};

  const std::span<const float> table = sinc_table();
  const double step = n >= 2 ? static_cast<double>(a - 1) / static_cast<double>(n - 1) : 0.0;
  const float scale = std::min(static_cast<float>(n) / static_cast<float>(a), 1.0F);
  const double half_width = kSincHalfWidth / static_cast<double>(scale);
  const float table_scale = scale * static_cast<float>(kSincPerCrossing);
  const auto last = static_cast<std::int64_t>(a) - 1;

  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) * step;
    const auto j0 = static_cast<std::int64_t>(std::ceil(u - half_width));
    const auto j1 = static_cast<std::int64_t>(std::floor(u + half_width));
    float sum = 0.0F;
    float total = 0.0F;
    for (std::int64_t j = j0; j <= j1; ++j) {
      const float q = static_cast<float>(std::abs(u - static_cast<double>(j))) * table_scale;
      const std::size_t k = core::saturate_cast<std::size_t>(q);
      if (k + 1 >= kSincTableLen) continue;
      const float frac = q - static_cast<float>(k);
      float weight = frac * table[k + 1] + (1.0F - frac) * table[k];
      weight *= scale;
      if (weight == 0.0F) continue;
      const std::int64_t jj = std::clamp<std::int64_t>(j, 0, last);
      sum += weight * input[static_cast<std::size_t>(jj)];
      total += weight;
    }
    out[i] = total > 1e-9F ? sum / total : sum;
  }
  return out;
}

std::size_t converted_length(std::size_t length, double old_rate, double new_rate) noexcept {
  if (old_rate == 0.0 || old_rate == new_rate || length == 0) return length;
  return core::saturate_cast<std::size_t>(std::round(static_cast<double>(length) * new_rate / old_rate));
}

}  // namespace kv::audio
