#include "audio/mixer/clips/buffer_conversions.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>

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

std::array<float, kSincTableLen> buffer_conversions_build_sinc_table() {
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

constexpr std::size_t kLastEntry = kSincTableLen - 2;  // k + 1 must stay inside the table

// The kernel's weight at distance d (input samples) from the output, before
// normalisation; 0 outside the table.
float kernel_weight(std::span<const float> table, double d, float scale, float table_scale) noexcept {
  const float q = static_cast<float>(std::abs(d)) * table_scale;
  const auto k = static_cast<std::size_t>(q);
  if (k > kLastEntry) return 0.0F;
  const float frac = q - static_cast<float>(k);
  return (frac * table[k + 1] + (1.0F - frac) * table[k]) * scale;
}

// The kernel sampled at `phases` + 1 evenly spaced fractional positions
// φ = p / phases of the output between two inputs. Row p holds the weights
// of the inputs floor(u) + first + t, t < taps, for an output at u with
// u − floor(u) = φ, divided by the row's own total once. An output between
// two phases blends the neighbouring rows linearly, which is the table's own
// linear interpolation when the rows fall on table entries (unit scale, 512
// phases) and within 1e-6 of it otherwise, given enough phases. Each phase
// stores its row and the step to the next row side by side.
struct Polyphase {
  std::vector<float> rows;  // phases × (row, next row − row), taps each
  std::size_t taps = 0;     // a multiple of 8; weights past the kernel are 0
  std::size_t phases = 0;
  std::int64_t first = 0;
};

Polyphase build_polyphase(float scale, std::size_t phases) {
  const std::span<const float> table = sinc_table();
  const double half_width = kSincHalfWidth / static_cast<double>(scale);
  const float table_scale = scale * static_cast<float>(kSincPerCrossing);
  auto weight = [&](double d) { return std::abs(d) > half_width ? 0.0F : kernel_weight(table, d, scale, table_scale); };
  // Over φ in [0, 1] the kernel reaches the inputs ceil(−h) .. floor(1 + h);
  // the outermost two only when their table entry exists.
  std::int64_t lo = ceil_i64(-half_width);
  std::int64_t hi = floor_i64(1.0 + half_width);
  if (weight(static_cast<double>(-lo)) == 0.0F) ++lo;
  if (weight(1.0 - static_cast<double>(hi)) == 0.0F) --hi;
  const auto reach = static_cast<std::size_t>(hi - lo + 1);
  Polyphase k;
  k.phases = phases;
  k.first = lo;
  k.taps = (reach + 7) / 8 * 8;
  const std::size_t width = 2 * k.taps;
  k.rows.assign(phases * width, 0.0F);
  std::vector<float> row(k.taps);
  for (std::size_t p = 0; p <= phases; ++p) {
    const double phi = static_cast<double>(p) / static_cast<double>(phases);
    double total = 0.0;
    for (std::size_t t = 0; t < reach; ++t) {
      row[t] = weight(phi - static_cast<double>(lo + static_cast<std::int64_t>(t)));
      total += row[t];
    }
    for (std::size_t t = 0; t < reach; ++t) {
      const float w = total > 1e-9 ? static_cast<float>(row[t] / total) : row[t];
      if (p < phases) k.rows[p * width + t] = w;
      if (p > 0) k.rows[(p - 1) * width + k.taps + t] = w - k.rows[(p - 1) * width + t];
    }
  }
  return k;
}

// At unit scale the rows fall on the table's entries: 512 phases give the
// table's own interpolation. Built once and shared.
const Polyphase& unit_polyphase() {
  static const Polyphase k = build_polyphase(1.0F, kSincPerCrossing);
  return k;
}

// Phases for a shrinking kernel: neighbouring rows sit table_scale / phases
// table entries apart; an eighth of an entry keeps the blend within 1e-6 of
// interpolating each tap from the table (a finer grid changes nothing
// measurable and doubles the rows).
std::size_t phases_for(float scale) noexcept {
  if (scale == 1.0F) return kSincPerCrossing;
  const double wanted = std::ceil(8.0 * static_cast<double>(scale) * static_cast<double>(kSincPerCrossing));
  return std::max<std::size_t>(kSincPerCrossing, static_cast<std::size_t>(wanted));
}

constexpr std::size_t kMaxRowFloats = std::size_t{4} << 20;

using Float8 = float __attribute__((vector_size(32)));

// Output i sits at u = i·(a − 1)/(n − 1) inputs. The position is kept as an
// exact fraction, a whole part and a remainder over n − 1, so moving to the
// next output adds integers instead of converting a double per output.
struct Positions {
  std::uint64_t whole_step = 0;  // (a − 1) = whole_step·den + remainder_step
  std::uint64_t remainder_step = 0;
  std::uint64_t den = 1;
  double phase_scale = 0.0;  // phases / den
  std::size_t phases = 0;
};

Positions positions(std::size_t a, std::size_t n, std::size_t phases) noexcept {
  Positions p;
  p.den = n >= 2 ? n - 1 : 1;
  const std::uint64_t span = n >= 2 ? a - 1 : 0;
  p.whole_step = span / p.den;
  p.remainder_step = span % p.den;
  p.phases = phases;
  p.phase_scale = static_cast<double>(phases) / static_cast<double>(p.den);
  return p;
}

// Where an output falls: the input at or before it and the remainder of
// the fraction past that input.
struct Placement {
  std::int64_t base;  // floor(u)
  std::uint64_t remainder;
};

Placement place(const Positions& p, std::size_t i) noexcept {
  __extension__ using Wide = unsigned __int128;
  const Wide extra = static_cast<Wide>(i) * p.remainder_step;
  const auto base = static_cast<std::uint64_t>(i * p.whole_step + static_cast<std::uint64_t>(extra / p.den));
  return {static_cast<std::int64_t>(base), static_cast<std::uint64_t>(extra % p.den)};
}

// The row p of a remainder and the blend towards row p + 1.
struct Phase {
  std::size_t row;
  float blend;
};

inline Phase phase_of(const Positions& p, std::uint64_t remainder) noexcept {
  // Below 2^63: signed conversions are cheaper.
  const double t = static_cast<double>(static_cast<std::int64_t>(remainder)) * p.phase_scale;
  const std::int64_t row = static_cast<std::int64_t>(t);
  if (static_cast<std::size_t>(row) >= p.phases) return {p.phases - 1, 1.0F};  // rounded up to 1
  return {static_cast<std::size_t>(row), static_cast<float>(t - static_cast<double>(row))};
}

// One output from `taps` inputs starting at x: the row blended with the
// next, dotted with the inputs. Element-wise vector sums, so every
// instruction path gives the same value.
inline float blend_output(const float* row, const float* x, std::size_t taps, float blend) noexcept {
  const float* delta = row + taps;
  Float8 s = {};
#pragma GCC unroll 4
  for (std::size_t t = 0; t < taps; t += 8) {
    Float8 xv, w, dw;
    std::memcpy(&xv, x + t, sizeof xv);
    std::memcpy(&w, row + t, sizeof w);
    std::memcpy(&dw, delta + t, sizeof dw);
    s += (w + blend * dw) * xv;
  }
  using Float4 = float __attribute__((vector_size(16)));
  const Float4 h = __builtin_shufflevector(s, s, 0, 1, 2, 3) + __builtin_shufflevector(s, s, 4, 5, 6, 7);
  const Float4 q = h + __builtin_shufflevector(h, h, 2, 3, 0, 1);
  return q[0] + q[1];
}

template <std::size_t kTaps>
inline void run_outputs(const Polyphase& k, const Positions& p, const float* input, std::size_t from,
                        std::size_t to, float* out) noexcept {
  const float* rows = k.rows.data();
  const std::size_t taps = kTaps == 0 ? k.taps : kTaps;
  const float* x = input;
  std::uint64_t remainder = place(p, from).remainder;
  for (std::size_t i = from; i < to; ++i) {
    const Phase ph = phase_of(p, remainder);
    *out++ = blend_output(rows + ph.row * 2 * taps, x, taps, ph.blend);
    x += p.whole_step;
    remainder += p.remainder_step;
    if (remainder >= p.den) {
      remainder -= p.den;
      ++x;
    }
  }
}

// Outputs [from, to), whose taps all lie inside the input, written from
// out[0] on; `input` points at the first input that output `from` reads.
// The unit-scale
// kernel's 32 taps get a loop of their own, fully unrolled.
__attribute__((target_clones("avx2", "default"))) void polyphase_run(const Polyphase& k, const Positions& p,
                                                                    const float* input, std::size_t from,
                                                                    std::size_t to, float* out) noexcept {
  if (k.taps == 32) {
    run_outputs<32>(k, p, input, from, to, out);
  } else {
    run_outputs<0>(k, p, input, from, to, out);
  }
}

// The tap-by-tap form, for outputs too few to pay for building the rows.
void direct_run(std::span<const float> input, std::span<float> out, double step, float scale) noexcept {
  const std::span<const float> table = sinc_table();
  const double half_width = kSincHalfWidth / static_cast<double>(scale);
  const float table_scale = scale * static_cast<float>(kSincPerCrossing);
  const auto last = static_cast<std::int64_t>(input.size()) - 1;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double u = static_cast<double>(i) * step;
    const std::int64_t j0 = ceil_i64(u - half_width);
    const std::int64_t j1 = floor_i64(u + half_width);
    float sum = 0.0F;
    float total = 0.0F;
    for (std::int64_t j = j0; j <= j1; ++j) {
      const float w = kernel_weight(table, u - static_cast<double>(j), scale, table_scale);
      if (w == 0.0F) continue;
      sum += w * input[static_cast<std::size_t>(std::clamp<std::int64_t>(j, 0, last))];
      total += w;
    }
    out[i] = total > 1e-9F ? sum / total : sum;
  }
}

}  // namespace

std::span<const float> sinc_table() {
  static const std::array<float, kSincTableLen> table = buffer_conversions_build_sinc_table();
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
  return resample_sinc_prefix(input, output_length, output_length);
}


namespace {

// What one conversion needs: a copy, the tap-by-tap form, or the rows.
struct Conversion {
  std::size_t a = 0;  // input length
  std::size_t n = 0;  // output length
  bool copy = false;
  bool direct = false;
  double step = 0.0;
  float scale = 1.0F;
  Polyphase built;
  const Polyphase* k = nullptr;
  Positions pos;
};

void prepare(Conversion& c, std::size_t a, std::size_t n, bool build_rows) {
  c.a = a;
  c.n = n;
  c.copy = a == n;
  if (c.copy) return;
  c.step = n >= 2 ? static_cast<double>(a - 1) / static_cast<double>(n - 1) : 0.0;
  c.scale = std::min(static_cast<float>(n) / static_cast<float>(a), 1.0F);
  const std::size_t phases = phases_for(c.scale);
  // Tap by tap when the outputs are too few to pay for the rows, or the
  // kernel so wide (shrinking past about 1:128) that its rows would take
  // more than 16 MB.
  const double row_floats =
      2.0 * static_cast<double>(phases) * (2.0 * kSincHalfWidth / static_cast<double>(c.scale) + 10.0);
  c.direct = c.scale != 1.0F && (n <= phases || row_floats > static_cast<double>(kMaxRowFloats));
  if (c.direct) return;
  if (c.scale == 1.0F) {
    c.k = &unit_polyphase();
  } else if (build_rows) {
    c.built = build_polyphase(c.scale, phases);
    c.k = &c.built;
  } else {
    // Only the reach is wanted: rows of one phase say it.
    c.built = build_polyphase(c.scale, 1);
    c.k = &c.built;
  }
  c.pos = positions(a, n, c.k->phases);
}

// Whether output i reads only inputs inside [0, a) (no edge repeats).
bool inside(const Conversion& c, std::size_t i) noexcept {
  const std::int64_t start = place(c.pos, i).base + c.k->first;
  return start >= 0 && start + static_cast<std::int64_t>(c.k->taps) <= static_cast<std::int64_t>(c.a);
}

// Outputs [from, from + count) from `window`, which holds the inputs
// [offset, offset + window.size()) and every input those outputs read.
void convert(const Conversion& c, std::span<const float> window, std::size_t offset, std::size_t from,
             std::size_t count, float* out) {
  const std::size_t end = from + count;
  if (c.copy) {
    std::copy_n(window.begin() + static_cast<std::ptrdiff_t>(from - offset), count, out);
    return;
  }
  const Polyphase& k = *c.k;
  const auto size = static_cast<std::int64_t>(c.a);
  const auto taps = static_cast<std::int64_t>(k.taps);
  // Outputs near either end read inputs past it, which repeat the edge
  // samples: those few gather their taps first.
  std::size_t lo = from;
  while (lo < end && !inside(c, lo)) ++lo;
  std::size_t hi = end;
  while (hi > lo && !inside(c, hi - 1)) --hi;
  if (lo < hi) {
    const std::int64_t first_read = place(c.pos, lo).base + k.first;
    polyphase_run(k, c.pos, window.data() + (first_read - static_cast<std::int64_t>(offset)), lo, hi,
                  out + (lo - from));
  }
  std::vector<float> gathered(k.taps);
  for (std::size_t i = from; i < end; ++i) {
    if (i == lo && lo < hi) i = hi;
    if (i >= end) break;
    const Placement at = place(c.pos, i);
    for (std::int64_t t = 0; t < taps; ++t) {
      const std::int64_t j = std::clamp<std::int64_t>(at.base + k.first + t, 0, size - 1);
      gathered[static_cast<std::size_t>(t)] = window[static_cast<std::size_t>(j - static_cast<std::int64_t>(offset))];
    }
    const Phase ph = phase_of(c.pos, at.remainder);
    out[i - from] = blend_output(k.rows.data() + ph.row * 2 * k.taps, gathered.data(), k.taps, ph.blend);
  }
}

}  // namespace

std::vector<float> resample_sinc_prefix(std::span<const float> input, std::size_t output_length,
                                        std::size_t count) {
  const std::size_t a = input.size();
  const std::size_t n = output_length;
  const std::size_t m = std::min(count, n);
  if (a == 0 || m == 0) return {};
  if (a == n) return {input.begin(), input.begin() + static_cast<std::ptrdiff_t>(m)};
  Conversion c;
  prepare(c, a, n, true);
  std::vector<float> out(m);
  if (c.direct) {
    direct_run(input, out, c.step, c.scale);
    return out;
  }
  convert(c, input, 0, 0, m, out.data());
  return out;
}

std::optional<SampleRange> resample_sinc_reads(std::size_t input_length, std::size_t output_length,
                                               std::size_t from, std::size_t count) {
  if (input_length == 0 || count == 0 || from + count > output_length) return std::nullopt;
  if (input_length == output_length) return SampleRange{from, from + count};
  Conversion c;
  prepare(c, input_length, output_length, false);
  if (c.direct) return std::nullopt;
  const auto size = static_cast<std::int64_t>(input_length);
  const std::int64_t lo = place(c.pos, from).base + c.k->first;
  const std::int64_t hi = place(c.pos, from + count - 1).base + c.k->first + static_cast<std::int64_t>(c.k->taps);
  return SampleRange{static_cast<std::size_t>(std::clamp<std::int64_t>(lo, 0, size - 1)),
                     static_cast<std::size_t>(std::clamp<std::int64_t>(hi, 1, size))};
}

std::vector<float> resample_sinc_window(std::span<const float> window, std::size_t offset, std::size_t input_length,
                                        std::size_t output_length, std::size_t from, std::size_t count) {
  const std::optional<SampleRange> reads = resample_sinc_reads(input_length, output_length, from, count);
  if (!reads || reads->first < offset || reads->last > offset + window.size()) return {};
  Conversion c;
  prepare(c, input_length, output_length, true);
  std::vector<float> out(count);
  convert(c, window, offset, from, count, out.data());
  return out;
}

std::size_t converted_length(std::size_t length, double old_rate, double new_rate) noexcept {
  if (old_rate == 0.0 || old_rate == new_rate || length == 0) return length;
  return core::saturate_cast<std::size_t>(std::round(static_cast<double>(length) * new_rate / old_rate));
}

}  // namespace kv::audio
