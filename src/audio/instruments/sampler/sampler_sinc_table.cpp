// The windowed-sinc kernel (Kaiser window, sixteen crossings each side),
// built once and never freed, with its phase-major copy; and the plain
// scalar read the vector reads are checked against.
#include "audio/instruments/sampler/sampler_sinc.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio/instruments/sampler/sampler_sinc_kernel.hpp"

namespace kv::audio {

namespace {

using detail::kPhasePad;
using detail::kPhaseRow;
using detail::kPhaseRows;
using detail::outside;
using detail::phase_major;
using detail::table_ready;
using detail::TapRange;
using detail::taps_of;

// I0 as a power series, stopping once a term no longer counts.
double bessel_i0(double x) {
  const double y = x * x / 4.0;
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k <= 31; ++k) {
    term *= y / (static_cast<double>(k) * static_cast<double>(k));
    // Up to k near the square root of y the terms grow, from there each is smaller than the last,
    // so the first negligible one ends the series. For x = 0 the first term is already 0 and the
    // sum stays 1.
    if (term < 1e-12 * sum) break;
    sum += term;
  }
  return sum;
}

std::once_flag table_once;
std::vector<float>* table_storage = nullptr;  // built once, never freed
std::vector<float>* phase_storage = nullptr;  // built once, never freed

// Kernel weight at distance u (table points).
float kernel_at(const float* table, double u) noexcept {
  const double fl = std::floor(u);
  // The lerp below needs entry k + 1, and 16384 is the last index, so k may be 16383 at most. A
  // tap exactly sixteen crossings away (u = 16384) therefore weighs 0.
  if (fl > 16383.0) return 0.0F;
  const auto k = static_cast<std::size_t>(fl);
  const auto frac = static_cast<float>(u - fl);
  return table[k] + (table[k + 1] - table[k]) * frac;
}

}  // namespace

namespace detail {

std::atomic<const float*> table_ready{nullptr};
// A plain pointer, so a reader may use it only after an acquire load of table_ready has returned
// non-null.
const float* phase_major = nullptr;         

}  // namespace detail

std::vector<float> build_sinc_table() {
  std::vector<float> table(kSincTableSize);
  for (std::size_t i = 0; i < kSincTableSize; ++i) {
    const double t = static_cast<double>(i) / kSincPointsPerCrossing;
    // The centre is the limit value, since the formula would divide 0 by 0 there.
    const double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
    const double w = 1.0 - (t / 16.0) * (t / 16.0);
    // w falls from 1 at the centre to 0 at the last entry. The divisor is I0(9), which brings the
    // centre to about 1.
    table[i] = static_cast<float>(sinc * bessel_i0(9.0 * std::sqrt(std::max(0.0, w))) / 1093.5883);
  }
  return table;
}

void ensure_sinc_table() {
  std::call_once(table_once, [] {
    table_storage = new std::vector<float>(build_sinc_table());
    const std::vector<float>& t = *table_storage;
    phase_storage = new std::vector<float>(kPhaseRows * kPhaseRow + 2 * kPhasePad, 0.0F);
    float* rows = phase_storage->data() + kPhasePad;
    for (std::size_t p = 0; p < kPhaseRows; ++p) {
      // The last row stays inside the table: p = 1024 with c = 15 reads entry 16384. Row 1024
      // repeats row 0 one crossing on, so row p + 1 exists for every phase below 1024.
      for (std::size_t c = 0; c < kPhaseRow; ++c) rows[p * kPhaseRow + c] = t[c * 1024 + p];
    }
    phase_major = rows;
    // Stored last, so whoever sees the table also sees the filled rows and phase_major.
    table_ready.store(table_storage->data(), std::memory_order_release);
  });
}

const float* sampler_sinc_table() noexcept { return table_ready.load(std::memory_order_acquire); }

StereoRead read_sample_pair_scalar(const DecodedAudio& sample, double position, float speed,
                                   const float* table) noexcept {
  const std::size_t stride = channels_of(sample);
  const auto frames = static_cast<std::int64_t>(readable_frames(sample));
  if (table == nullptr || outside(position, frames)) return read_sample_pair(sample, position, speed, table);
  const std::size_t right_ch = stride >= 2 ? 1 : 0;
  const TapRange r = taps_of(position, speed, frames);
  // Above speed 1 the kernel is stretched: at speed 2, cf is 0.5, the taps reach 32 frames out and
  // each frame is 512 table points.
  const double scale = r.cf * kSincPointsPerCrossing;
  float left = 0.0F;
  float right = 0.0F;
  const float* data = sample.samples.data();
  for (std::int64_t i = r.first; i <= r.last; ++i) {
    const float w = kernel_at(table, std::abs(position - static_cast<double>(i)) * scale);
    const float* frame = data + static_cast<std::size_t>(i) * stride;
    left += frame[0] * w;
    right += frame[right_ch] * w;
  }
  // Scaling by cf makes up for the extra taps of a stretched kernel, keeping the level.
  const auto cf = static_cast<float>(r.cf);
  return {cf * left, cf * right};
}

}  // namespace kv::audio
