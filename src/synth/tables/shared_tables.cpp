/*
 * Builds the synth's read-only sound data once and hands out a single shared copy. Factory
 * waveforms are mostly summed from sine harmonics, scaled to a common peak, then analysed into
 * band-limited levels by a direct Fourier sum. Recordings get a chain of filtered half-length
 * levels instead. An interpolation kernel, a default grain source and a fixed noise loop complete
 * the set. The first call to the accessor runs the whole build, allocating and taking quadratic
 * time per frame, so it belongs ahead of any real-time use.
 */
#include "synth/tables/shared_tables.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kv::synth {

namespace {

constexpr double kSharedTablesPi = std::numbers::pi;
constexpr std::size_t L = kWavetableFrameLen;

double phase_x(std::size_t j) { return 2.0 * kSharedTablesPi * static_cast<double>(j) / static_cast<double>(L); }

// Sums sines from harmonic 1 to h_max, with gain(h) as the signed amplitude. Every partial starts
// at phase zero and there is no constant term, so a frame starts at 0. The sum runs in double and
// narrows to float only on return.
template <class G>
std::vector<float> harmonic_frame(int h_max, G&& gain) {
  std::vector<double> acc(L, 0.0);
  for (int h = 1; h <= h_max; ++h) {
    const double g = gain(h);
    if (g == 0.0) continue;
    for (std::size_t j = 0; j < L; ++j) acc[j] += g * std::sin(static_cast<double>(h) * phase_x(j));
  }
  return {acc.begin(), acc.end()};
}

double gauss(double h, double c, double w) { return std::exp(-0.5 * ((h - c) / w) * ((h - c) / w)); }

// Scales the peak magnitude to 1. A frame peaking at 0.001 or less is left as it is, so
// near-silence is not blown up and a zero frame causes no division by zero.
void normalise(std::vector<float>& f) {
  float peak = 0.0F;
  for (float s : f) peak = std::max(peak, std::fabs(s));
  if (peak > 0.001F) {
    for (float& s : f) s /= peak;
  }
}

std::vector<std::vector<float>> basic_frames() {
  std::vector<std::vector<float>> fr;
  {
    std::vector<float> f(L);
    for (std::size_t j = 0; j < L; ++j) f[j] = static_cast<float>(std::sin(phase_x(j)));
    fr.push_back(std::move(f));
  }
  // Triangle: odd harmonics falling as 1/h², with alternating sign. For h = 3, k is 1, so the gain
  // is -8/(9π²).
  fr.push_back(harmonic_frame(127, [](int h) {
    if (h % 2 == 0) return 0.0;
    const int k = (h - 1) / 2;
    return 8.0 / (kSharedTablesPi * kSharedTablesPi) * ((k % 2 == 0) ? 1.0 : -1.0) / (static_cast<double>(h) * h);
  }));
  // Falling saw: the alternating sign puts its jump at mid-frame, so the frame starts and ends
  // near zero.
  fr.push_back(harmonic_frame(127, [](int h) { return 2.0 / kSharedTablesPi * ((h % 2 == 0) ? 1.0 : -1.0) / h; }));
  fr.push_back(harmonic_frame(127, [](int h) { return h % 2 == 1 ? 4.0 / kSharedTablesPi / h : 0.0; }));
  // Harmonic strengths of a pulse with 10% duty, but in sine phase, so the drawn shape is not a
  // rectangle.
  fr.push_back(harmonic_frame(127, [](int h) { return 2.0 / kSharedTablesPi * std::sin(0.1 * kSharedTablesPi * h) / h; }));
  {
    std::vector<float> f(L);
    // Five saws at slightly different rates, averaged so the sum stays within -1 to 1. They are
    // drawn directly in time, so unlike the harmonic sums they are not capped at 127 partials; the
    // levels made by build_frame do the limiting.
    constexpr std::array<double, 5> rates = {1.04, 1.015, 1.0, 0.985, 0.96};
    for (std::size_t j = 0; j < L; ++j) {
      double s = 0.0;
      for (double r : rates) {
        const double v = r * static_cast<double>(j) / static_cast<double>(L);
        s += 2.0 * (v - std::floor(v)) - 1.0;
      }
      f[j] = static_cast<float>(s / 5.0);
    }
    fr.push_back(std::move(f));
  }
  {
    std::vector<float> a(L), b(L);
    for (std::size_t j = 0; j < L; ++j) {
      const double s = std::sin(phase_x(j));
      a[j] = static_cast<float>(std::max(s, 0.0));
      b[j] = static_cast<float>(std::fabs(s));
    }
    fr.push_back(std::move(a));
    fr.push_back(std::move(b));
  }
  return fr;
}

std::vector<std::vector<float>> pwm_frames() {
  std::vector<std::vector<float>> fr;
  for (int m = 0; m < 16; ++m) {
    // The duty runs from 0.5 at m = 0 to 0.05 at m = 15. At 0.5 the even harmonics vanish, and
    // narrower values bring them in.
    const double d = 0.5 - 0.45 * m / 15.0;
    fr.push_back(harmonic_frame(127, [d](int h) { return 2.0 / kSharedTablesPi * std::sin(kSharedTablesPi * h * d) / h; }));
  }
  return fr;
}

std::vector<std::vector<float>> formant_frames() {
  constexpr std::array<double, 8> c = {2, 4, 6, 10, 16, 24, 32, 48};
  constexpr std::array<double, 8> w = {2, 3, 4, 5, 6, 8, 10, 14};
  std::vector<std::vector<float>> fr;
  for (std::size_t m = 0; m < 8; ++m) {
    // A bell-shaped emphasis around harmonic c[m] with spread w[m], over a 1/h slope. The centre
    // climbs from harmonic 2 to 48 across the eight frames.
    fr.push_back(harmonic_frame(127, [&](int h) { return gauss(h, c[m], w[m]) / h; }));
  }
  return fr;
}

std::vector<std::vector<float>> digital_frames() {
  std::vector<std::vector<float>> fr;
  for (int m = 0; m < 8; ++m) {
    // The partial count grows with the frame, from 8 at m = 0 to 36 at m = 7, and each frame has
    // its own gain rule.
    fr.push_back(harmonic_frame(4 * m + 8, [m](int hi) {
      const double h = hi;
      switch (m) {
        case 0: return 1.0 / h;
        case 1: return hi % 2 == 1 ? 0.5 / (0.1 * h + 1.0) : 0.0;
        case 2: return hi % 3 == 0 ? 1.0 / h : 0.2 / h;
        case 3: return std::exp(-h / 8.0) * std::max(std::sin(kSharedTablesPi * h / 8.0), 0.0);
        case 4: return std::exp(-(1.414 * h / 64.0) * (1.414 * h / 64.0));
        case 5: return (std::sin(0.5 * h) + 1.0) * 0.5 / h;
        case 6: return std::min(0.3 * h, 1.0) / (0.2 * h + 1.0);
        default: return std::fabs(std::sin(2.0 * kSharedTablesPi * h / 16.0)) / h;
      }
    }));
  }
  return fr;
}

std::vector<std::vector<float>> vocal_frames() {
  // One row per frame, holding three peaks as {centre, width} in harmonic numbers.
  constexpr double f[5][3][2] = {{{5, 2}, {12, 3}, {25, 5}},
                                 {{3, 1.5}, {14, 2.5}, {22, 4}},
                                 {{2, 1}, {16, 2}, {28, 3}},
                                 {{4, 2}, {8, 3}, {20, 5}},
                                 {{3, 1.5}, {6, 2.5}, {18, 5}}};
  std::vector<std::vector<float>> fr;
  for (const auto& v : f) {
    fr.push_back(harmonic_frame(127, [&](int h) {
      const double s = gauss(h, v[0][0], v[0][1]) + gauss(h, v[1][0], v[1][1]) + gauss(h, v[2][0], v[2][1]);
      // The cap keeps overlapping peaks from stacking. In the last row, harmonic 4 gets about 0.80
      // + 0.73, which is held at 1 and then divided by 1.2.
      return std::min(s, 1.0) / (0.05 * h + 1.0);
    }));
  }
  return fr;
}

// Analyses one cycle into harmonics, then rebuilds it by adding them in rising order, copying the
// running sum whenever a level's limit is reached. Fewer than two samples give a frame with no
// levels filled in.
WavetableFrame build_frame(const std::vector<float>& x) {
  WavetableFrame out;
  const std::size_t n = x.size();
  if (n < 2) return out;
  std::vector<double> cosv(n), sinv(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double a = 2.0 * kSharedTablesPi * static_cast<double>(i) / static_cast<double>(n);
    cosv[i] = std::cos(a);
    sinv[i] = std::sin(a);
  }
  const std::size_t half = n / 2;
  std::vector<double> re(half + 1), im(half + 1);
  for (std::size_t k = 0; k <= half; ++k) {
    double c = 0.0, s = 0.0;
    std::size_t idx = 0;
    for (std::size_t i = 0; i < n; ++i) {
      c += x[i] * cosv[idx];
      s += x[i] * sinv[idx];
      // Steps through the one-cycle tables at k times the speed instead of calling sin and cos
      // again. As k is at most n/2, one subtraction is enough to wrap: with n = 8 and k = 3 the
      // index goes 0, 3, 6, 1, 4.
      idx += k;
      if (idx >= n) idx -= n;
    }
    re[k] = c * 2.0 / static_cast<double>(n);
    im[k] = -s * 2.0 / static_cast<double>(n);
  }
  // Thresholds n/2, n/4, ... (not below 1, down to n >> 12): level j keeps
  // harmonics up to n >> (j + 1).
  std::vector<std::size_t> thresholds;
  for (std::size_t j = 0; j < 12; ++j) {
    const std::size_t t = n >> (j + 1);
    if (t < 1) break;
    thresholds.push_back(t);
  }
  out.levels.resize(thresholds.size());
  // Starts from the mean, so each level keeps the frame's constant offset.
  std::vector<double> acc(n, re[0] / 2.0);
  for (std::size_t k = 1; k <= half; ++k) {
    std::size_t idx = 0;
    for (std::size_t i = 0; i < n; ++i) {
      acc[i] += re[k] * cosv[idx] - im[k] * sinv[idx];
      idx += k;
      if (idx >= n) idx -= n;
    }
    for (std::size_t j = 0; j < thresholds.size(); ++j) {
      // Levels fill from the dullest to the brightest. With n = 8 the limits are 4, 2, 1, so k = 1
      // fills level 2, k = 2 level 1 and k = 4 level 0.
      if (thresholds[j] == k) out.levels[j].assign(acc.begin(), acc.end());
    }
  }
  return out;
}

// Windowed-sinc interpolation weights: 256 fractional positions of 8 taps each, stored with the
// taps of one position together. Position p = 128 (fraction 0.5) starts at entry 1024.
std::array<float, 2048> build_kernel() {
  std::array<float, 2048> t{};
  for (std::size_t p = 0; p < 256; ++p) {
    const double f = static_cast<double>(p) / 256.0;
    double sum = 0.0;
    std::array<double, 8> taps{};
    for (std::size_t k = 0; k < 8; ++k) {
      // Distance from the read point to tap k. Tap 3 sits on the whole-sample position, so three
      // taps lie before it and four after.
      const double x = (static_cast<double>(k) - 3.0) - f;
      // At x = 0 the quotient would be 0/0, so its limit 0.95 is used.
      const double s = std::fabs(x) < 1e-6 ? 0.95 : std::sin(0.95 * kSharedTablesPi * x) / (kSharedTablesPi * x);
      const double a = std::clamp((x + 4.0) / 8.0, 0.0, 1.0);
      const double b = 0.42 - 0.5 * std::cos(2.0 * kSharedTablesPi * a) + 0.08 * std::cos(4.0 * kSharedTablesPi * a);
      taps[k] = s * b;
      sum += taps[k];
    }
    // Makes the eight weights sum to 1, so a constant signal keeps its level at every fractional
    // position.
    for (std::size_t k = 0; k < 8; ++k) t[p * 8 + k] = static_cast<float>(taps[k] / sum);
  }
  return t;
}

std::shared_ptr<const GrainSource> build_default_grain_source() {
  constexpr std::size_t n = 65536;
  std::vector<float> s(n);
  float peak = 0.0F;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(n);
    double v = 0.0;
    for (int h = 1; h <= 48; ++h) {
      // The number of partials opens with t²: only the first sounds at t = 0, and at t = 0.5 the
      // bracket is 13.5 - h, so harmonic 12 is at full weight and 13 at 0.35. The weight never
      // rises with h, which is why the first zero can end the loop.
      const double a = std::clamp((46.0 * t * t + 2.0 - h) * 0.7, 0.0, 1.0) / h;
      if (a == 0.0) break;
      const double ph = static_cast<double>(i) * h / 512.0;
      v += a * std::sin(2.0 * kSharedTablesPi * (ph - std::floor(ph)));
    }
    s[i] = static_cast<float>(v);
    peak = std::max(peak, std::fabs(s[i]));
  }
  if (peak > 1e-9F) {
    for (float& x : s) x *= 0.9F / peak;
  }
  auto src = build_grain_source(s, false);
  // The builder returns a pointer to const, so the length can only be changed on a copy.
  auto copy = std::make_shared<GrainSource>(*src);
  copy->length_f = 512.0F;  // one period: the source plays as a waveform cycle
  return copy;
}

// A fixed, zero-mean noise recording of 2048 samples with a peak of 1.
std::array<float, 2048> build_noise_loop() {
  std::array<float, 2048> t{};
  // The fixed seed gives the same noise on every run. It must not be zero, because this
  // shift-and-xor generator would then stay at zero.
  std::uint32_t x = 0x2545F491u;
  double mean = 0.0;
  for (float& v : t) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<float>(x * 0x1p-32 * 2.0 - 1.0);
    mean += v;
  }
  mean /= 2048.0;
  float peak = 0.0F;
  for (float& v : t) {
    v -= static_cast<float>(mean);
    // The peak is taken after the mean is removed, since that shift changes it.
    peak = std::max(peak, std::fabs(v));
  }
  for (float& v : t) v /= peak;
  return t;
}

SharedTables build_all() {
  SharedTables t;
  t.factory[0] = build_wavetable_set(factory_frames(0), "Basic");
  t.factory[1] = build_wavetable_set(factory_frames(1), "PWM Sweep");
  t.factory[2] = build_wavetable_set(factory_frames(2), "Formant Sweep");
  t.factory[3] = build_wavetable_set(factory_frames(3), "Digital");
  t.factory[4] = build_wavetable_set(factory_frames(4), "Vocal");
  t.grain_kernel = build_kernel();
  t.default_grain_source = build_default_grain_source();
  t.noise_loop = build_noise_loop();
  return t;
}

}  // namespace

std::vector<std::vector<float>> factory_frames(std::uint8_t index) {
  std::vector<std::vector<float>> fr;
  switch (index) {
    case 1: fr = pwm_frames(); break;
    case 2: fr = formant_frames(); break;
    case 3: fr = digital_frames(); break;
    case 4: fr = vocal_frames(); break;
    // Index 0 and anything above 4 give the basic set.
    default: fr = basic_frames(); break;
  }
  for (auto& f : fr) normalise(f);
  return fr;
}

std::shared_ptr<const WavetableSet> build_wavetable_set(const std::vector<std::vector<float>>& frames,
                                                        std::string name) {
  auto set = std::make_shared<WavetableSet>();
  set->name = std::move(name);
  set->frames.reserve(frames.size());
  for (const auto& f : frames) set->frames.push_back(build_frame(f));
  return set;
}

// Copies the samples and adds up to four levels, each low-passed and half as long as the one
// before. Inputs of 63 samples or fewer get no levels, as the filter has 63 taps.
std::shared_ptr<const GrainSource> build_grain_source(std::span<const float> samples, bool is_recording) {
  auto src = std::make_shared<GrainSource>();
  src->samples.assign(samples.begin(), samples.end());
  src->length_f = static_cast<float>(samples.size());
  src->is_recording = is_recording ? 1 : 0;
  if (samples.size() <= 63) return src;
  std::array<double, 63> taps{};
  double sum = 0.0;
  for (std::size_t k = 0; k < 63; ++k) {
    const double i = static_cast<double>(k) - 31.0;
    // 1.4137167 is 0.45π, which puts the cutoff at 0.225 of the sample rate, just under the 0.25
    // that survives halving. The centre tap is the limit value 0.45.
    const double s = k == 31 ? 0.45 : std::sin(1.4137167 * i) / (kSharedTablesPi * i);
    const double w = 0.42 - 0.5 * std::cos(2.0 * kSharedTablesPi * k / 62.0) + 0.08 * std::cos(4.0 * kSharedTablesPi * k / 62.0);
    taps[k] = s * w;
    sum += taps[k];
  }
  for (double& t : taps) t /= sum;
  src->levels.reserve(4);  // `prev` points into it while it grows
  const std::vector<float>* prev = &src->samples;
  for (int level = 0; level < 4; ++level) {
    const std::size_t len = prev->size();
    const std::size_t out_len = std::max<std::size_t>(len / 2, 1);
    std::vector<float> out(out_len);
    for (std::size_t j = 0; j < out_len; ++j) {
      double acc = 0.0;
      for (std::size_t k = 0; k < 63; ++k) {
        const std::int64_t idx = static_cast<std::int64_t>(2 * j) - 31 + static_cast<std::int64_t>(k);
        // Treats the source as a loop, so the filter reads across both ends. The remainder of a
        // negative index is negative in C++, hence the added length: with len = 100, index -31
        // becomes 69.
        const auto m = static_cast<std::size_t>(((idx % static_cast<std::int64_t>(len)) + static_cast<std::int64_t>(len)) %
                                                static_cast<std::int64_t>(len));
        acc += taps[k] * (*prev)[m];
      }
      out[j] = static_cast<float>(acc);
    }
    src->levels.push_back(std::move(out));
    prev = &src->levels.back();
    // Stops once a level is no longer than the filter: 200 samples yield levels of 100 and 50,
    // then end.
    if (prev->size() <= 63) break;
  }
  return src;
}

const SharedTables& shared_tables() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one build,
  // and later calls return the same object.
  static const SharedTables tables = build_all();
  return tables;
}

}  // namespace kv::synth
