#include "audio/instruments/sampler/sampler_sinc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>

namespace kv::audio {

namespace {

// I0 as a power series, stopping once a term no longer counts.
double bessel_i0(double x) {
  const double y = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 31; ++k) {
    term *= y / (static_cast<double>(k) * static_cast<double>(k));
    if (term < 1e-12 * sum) break;
    sum += term;
  }
  return sum;
}

std::once_flag table_once;
std::vector<float>* table_storage = nullptr;  // built once, never freed
std::atomic<const float*> table_ready{nullptr};

float cubic_point(const DecodedAudio& s, std::int64_t i, std::size_t stride, std::size_t channel,
                  std::int64_t frames) noexcept {
  if (i < 0 || i >= frames) return 0.0F;
  return s.samples[static_cast<std::size_t>(i) * stride + channel];
}

// Kernel weight at distance u (table points).
float kernel_at(const float* table, double u) noexcept {
  const double fl = std::floor(u);
  if (fl > 16383.0) return 0.0F;
  const auto k = static_cast<std::size_t>(fl);
  const auto frac = static_cast<float>(u - fl);
  return table[k] + (table[k + 1] - table[k]) * frac;
}

struct TapRange {
  std::int64_t first = 0;
  std::int64_t last = -1;
  double cf = 1.0;
};

TapRange taps_of(double position, float speed, std::int64_t frames) noexcept {
  const float s = std::clamp(speed, 1e-6F, 4.0F);
  TapRange r;
  r.cf = std::min(1.0 / static_cast<double>(s), 1.0);
  const double half = 16.0 / r.cf;
  r.first = std::max<std::int64_t>(static_cast<std::int64_t>(std::ceil(position - half)), 0);
  r.last = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(position + half)), frames - 1);
  return r;
}

}  // namespace

std::vector<float> build_sinc_table() {
  std::vector<float> table(kSincTableSize);
  for (std::size_t i = 0; i < kSincTableSize; ++i) {
    const double t = static_cast<double>(i) / kSincPointsPerCrossing;
    const double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double w = 1.0 - (t / 16.0) * (t / 16.0);
    table[i] = static_cast<float>(sinc * bessel_i0(9.0 * std::sqrt(std::max(0.0, w))) / 1093.5883);
  }
  return table;
}

void ensure_sinc_table() {
  std::call_once(table_once, [] {
    table_storage = new std::vector<float>(build_sinc_table());
    table_ready.store(table_storage->data(), std::memory_order_release);
  });
}

const float* sampler_sinc_table() noexcept { return table_ready.load(std::memory_order_acquire); }

float read_sample_with_table(const DecodedAudio& sample, double position, int channel, float speed,
                             const float* table) noexcept {
  const auto frames = static_cast<std::int64_t>(readable_frames(sample));
  if (!(position >= 0.0) || position >= static_cast<double>(frames)) return 0.0F;
  const std::size_t stride = channels_of(sample);
  const std::size_t ch = stride >= 2 && channel == 1 ? 1 : 0;
  if (table == nullptr) {
    const auto i = static_cast<std::int64_t>(std::floor(position));
    const auto x = static_cast<float>(position - static_cast<double>(i));
    const float ym1 = cubic_point(sample, i - 1, stride, ch, frames);
    const float y0 = cubic_point(sample, i, stride, ch, frames);
    const float y1 = cubic_point(sample, i + 1, stride, ch, frames);
    const float y2 = cubic_point(sample, i + 2, stride, ch, frames);
    const float c1 = (y1 - ym1) / 2.0F;
    const float c2 = ym1 - 2.5F * y0 + 2.0F * y1 - y2 / 2.0F;
    const float c3 = 1.5F * (y0 - y1) + (y2 - ym1) / 2.0F;
    return ((c3 * x + c2) * x + c1) * x + y0;
  }
  const TapRange r = taps_of(position, speed, frames);
  const double scale = r.cf * kSincPointsPerCrossing;
  float sum = 0.0F;
  for (std::int64_t i = r.first; i <= r.last; ++i) {
    const double u = std::abs(position - static_cast<double>(i)) * scale;
    sum += sample.samples[static_cast<std::size_t>(i) * stride + ch] * kernel_at(table, u);
  }
  return static_cast<float>(r.cf) * sum;
}

float read_sample_interpolated(const DecodedAudio& sample, double position, int channel, float speed) noexcept {
  return read_sample_with_table(sample, position, channel, speed, sampler_sinc_table());
}

StereoRead read_sample_pair(const DecodedAudio& sample, double position, float speed, const float* table) noexcept {
  const std::size_t stride = channels_of(sample);
  if (stride < 2 || table == nullptr) {
    const float left = read_sample_with_table(sample, position, 0, speed, table);
    return {left, stride < 2 ? left : read_sample_with_table(sample, position, 1, speed, table)};
  }
  const auto frames = static_cast<std::int64_t>(readable_frames(sample));
  if (!(position >= 0.0) || position >= static_cast<double>(frames)) return {};
  const TapRange r = taps_of(position, speed, frames);
  const double scale = r.cf * kSincPointsPerCrossing;
  float left = 0.0F;
  float right = 0.0F;
  const float* data = sample.samples.data();
  for (std::int64_t i = r.first; i <= r.last; ++i) {
    const float w = kernel_at(table, std::abs(position - static_cast<double>(i)) * scale);
    const float* frame = data + static_cast<std::size_t>(i) * stride;
    left += frame[0] * w;
    right += frame[1] * w;
  }
  const auto cf = static_cast<float>(r.cf);
  return {cf * left, cf * right};
}

}  // namespace kv::audio
