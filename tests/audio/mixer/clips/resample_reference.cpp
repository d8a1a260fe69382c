// The resampler as it stood before its polyphase form: a phase-row fast path
// at unit scale and a tap-by-tap loop elsewhere. Kept for the tests only, as
// the yardstick the polyphase form must match.
#include "resample_reference.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "audio/mixer/clips/buffer_conversions.hpp"

namespace kv::audio::testing {

namespace {

// The table regrouped by phase for unit scale: row p holds the entries
// p + 512 c for the 16 crossings c = 0..15 that carry weight, once forwards
// and once backwards, so the taps on either side of an output read
// consecutive entries in tap order; with each row's running sums, which
// give the kernel's total weight without summing it per output.
struct PhaseTable {
  static constexpr std::size_t kCrossings = 16;
  static constexpr std::size_t kPad = 4;  // vector reads may run past a row's end
  std::vector<float> here, next;          // table[k], table[k + 1], c ascending
  std::vector<float> here_rev, next_rev;  // the same with c descending
  std::vector<float> here_sum, next_sum;  // (p, c): sum of crossings 0..c-1, c = 0..16
};

PhaseTable build_phase_table(std::span<const float> table) {
  PhaseTable t;
  constexpr std::size_t kC = PhaseTable::kCrossings;
  const std::size_t size = kSincPerCrossing * kC + PhaseTable::kPad;
  for (auto* v : {&t.here, &t.next, &t.here_rev, &t.next_rev}) v->assign(size, 0.0F);
  t.here_sum.assign(kSincPerCrossing * (kC + 1), 0.0F);
  t.next_sum.assign(kSincPerCrossing * (kC + 1), 0.0F);
  for (std::size_t p = 0; p < kSincPerCrossing; ++p) {
    double hs = 0.0;
    double ns = 0.0;
    for (std::size_t c = 0; c < kC; ++c) {
      const std::size_t k = p + kSincPerCrossing * c;
      const std::size_t row = p * kC;
      t.here[row + c] = table[k];
      t.next[row + c] = table[k + 1];
      t.here_rev[row + kC - 1 - c] = table[k];
      t.next_rev[row + kC - 1 - c] = table[k + 1];
      hs += table[k];
      ns += table[k + 1];
      t.here_sum[p * (kC + 1) + c + 1] = static_cast<float>(hs);
      t.next_sum[p * (kC + 1) + c + 1] = static_cast<float>(ns);
    }
  }
  return t;
}

const PhaseTable& phase_table() {
  static const PhaseTable t = build_phase_table(sinc_table());
  return t;
}

// floor through integer conversion: without SSE4.1 the library call costs
// more than the rest of an output.
std::int64_t floor_i64(double x) noexcept {
  const auto t = static_cast<std::int64_t>(x);
  return static_cast<double>(t) > x ? t - 1 : t;
}
std::int64_t ceil_i64(double x) noexcept {
  const auto t = static_cast<std::int64_t>(x);
  return static_cast<double>(t) < x ? t + 1 : t;
}

using Float4 = float __attribute__((vector_size(16)));

Float4 load4(const float* p) noexcept {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// (here · x, next · x) over n entries; x is read only inside [0, n).
std::pair<float, float> row_dots(const float* here, const float* next, const float* x, std::size_t n) noexcept {
  Float4 h = {0, 0, 0, 0};
  Float4 m = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const Float4 xv = load4(x + i);
    h += load4(here + i) * xv;
    m += load4(next + i) * xv;
  }
  float hs = (h[0] + h[1]) + (h[2] + h[3]);
  float ms = (m[0] + m[1]) + (m[2] + m[3]);
  for (; i < n; ++i) {
    hs += here[i] * x[i];
    ms += next[i] * x[i];
  }
  return {hs, ms};
}

// One output at unit scale away from the edges. The taps on each side of
// the output position sit whole table crossings apart, so each side shares
// one interpolation fraction f: its weighted sum is f × (next · x) +
// (1 − f) × (here · x) over one phase row, and its total weight comes from
// the row's running sums. Taps whose entry lies outside the table carry no
// weight and are left out. `x` is the input at the first tap, `d0` the
// distance from it to the output position.
float unit_scale_output(const float* x, double d0, std::size_t count) noexcept {
  constexpr std::size_t kC = PhaseTable::kCrossings;
  const PhaseTable& t = phase_table();
  const auto left = static_cast<std::size_t>(floor_i64(d0));  // taps 0..left lie at or before the output
  const double pos = d0 * static_cast<double>(kSincPerCrossing);
  const auto left_floor = static_cast<double>(floor_i64(pos));
  const auto fl = static_cast<float>(pos - left_floor);
  const std::size_t left_p = static_cast<std::size_t>(left_floor) - left * kSincPerCrossing;
  const double right_q = static_cast<double>((left + 1) * kSincPerCrossing) - pos;
  const auto right_floor = static_cast<double>(floor_i64(right_q));
  const auto fr = static_cast<float>(right_q - right_floor);
  const auto right_k = static_cast<std::size_t>(right_floor);
  const std::size_t right_c0 = right_k / kSincPerCrossing;
  const std::size_t right_p = right_k % kSincPerCrossing;

  // Left taps lo..left are crossings left - lo .. 0: the tail of the
  // backwards row.
  const std::size_t lo = left >= kC ? left - kC + 1 : 0;
  const std::size_t n_left = left - lo + 1;
  const std::size_t left_row = left_p * kC + kC - n_left;
  const auto [lh, ln] = row_dots(t.here_rev.data() + left_row, t.next_rev.data() + left_row, x + lo, n_left);
  const float left_here_total = t.here_sum[left_p * (kC + 1) + n_left];
  const float left_next_total = t.next_sum[left_p * (kC + 1) + n_left];

  const std::size_t n_right = std::min(count - (left + 1), right_c0 < kC ? kC - right_c0 : 0);
  const std::size_t right_row = right_p * kC + right_c0;
  const auto [rh, rn] = row_dots(t.here.data() + right_row, t.next.data() + right_row, x + left + 1, n_right);
  const std::size_t sums = right_p * (kC + 1);
  const float right_here_total = t.here_sum[sums + right_c0 + n_right] - t.here_sum[sums + right_c0];
  const float right_next_total = t.next_sum[sums + right_c0 + n_right] - t.next_sum[sums + right_c0];

  const float s = (fl * ln + (1.0F - fl) * lh) + (fr * rn + (1.0F - fr) * rh);
  const float total = (fl * left_next_total + (1.0F - fl) * left_here_total) +
                      (fr * right_next_total + (1.0F - fr) * right_here_total);
  return total > 1e-9F ? s / total : s;
}

}  // namespace

std::vector<float> resample_sinc_before_polyphase(std::span<const float> input, std::size_t output_length) {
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
  constexpr std::size_t kLastEntry = kSincTableLen - 2;  // k + 1 must stay inside the table

  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = static_cast<double>(i) * step;
    const std::int64_t j0 = ceil_i64(u - half_width);
    const std::int64_t j1 = floor_i64(u + half_width);
    const auto count = static_cast<std::size_t>(j1 - j0 + 1);
    const double d0 = u - static_cast<double>(j0);
    if (scale == 1.0F && j0 >= 0 && j1 <= last) {
      out[i] = unit_scale_output(input.data() + j0, d0, count);
      continue;
    }
    float sum = 0.0F;
    float total = 0.0F;
    for (std::size_t m = 0; m < count; ++m) {
      const float q = static_cast<float>(std::abs(d0 - static_cast<double>(m))) * table_scale;
      const auto k = static_cast<std::size_t>(q);
      if (k > kLastEntry) continue;  // outside the table
      const float frac = q - static_cast<float>(k);
      const float w = (frac * table[k + 1] + (1.0F - frac) * table[k]) * scale;
      if (w == 0.0F) continue;
      const std::int64_t j = std::clamp<std::int64_t>(j0 + static_cast<std::int64_t>(m), 0, last);
      sum += w * input[static_cast<std::size_t>(j)];
      total += w;
    }
    out[i] = total > 1e-9F ? sum / total : sum;
  }
  return out;
}

}  // namespace kv::audio::testing
