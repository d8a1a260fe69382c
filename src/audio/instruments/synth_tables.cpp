/*
 * Sums sines and filtered noise into the sample tables the synth reads, so none of this arithmetic
 * is left to the notes. The sine cycle comes first because the timbre table is summed by stepping
 * through it; the grain texture needs only the sample rate. shared_synth_tables ties the steps
 * together: under one lock it looks for a finished set by rate, and otherwise builds the three
 * tables and keeps them. Equal rates give equal samples, since the noise starts from a fixed seed.
 */
#include "audio/instruments/synth_tables.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <utility>

namespace kv::audio {

std::vector<float> build_sine_table() {
  std::vector<float> table(kSineTableLen);
  for (std::size_t i = 0; i < kSineTableLen; ++i) {
    table[i] = static_cast<float>(
        std::sin(2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(kSineTableLen)));
  }
  return table;
}

namespace {

// A timbre as a recipe of harmonics: harmonic k, up to highest_harmonic, gets amplitude
// k^-exponent, so a larger exponent sounds darker. A pulse_width above 0 also weights it by |sin(π
// k width)|.
struct TimbreRow {
  std::uint32_t highest_harmonic;
  float exponent;
  float pulse_width;
  bool odd_only;
};

// Row 0 is a bare sine, row 3 has the 1/k levels of a sawtooth and row 4 the odd-only levels of a
// square. The position here is the row index in the finished table.
constexpr std::array<TimbreRow, kTimbreRows> kTimbreRowParams{{
    {1, 1.0F, 0.0F, false},
    {8, 2.2F, 0.0F, false},
    {24, 1.6F, 0.0F, false},
    {512, 1.0F, 0.0F, false},
    {512, 1.0F, 0.0F, true},
    {512, 0.85F, 0.0F, true},
    {512, 0.85F, 0.0F, false},
    {512, 1.0F, 0.22F, false},
}};

}  // namespace

std::vector<float> build_timbre_table(const std::vector<float>& sine_table) {
  std::vector<float> table(kTimbreRows * kTimbreColumns * kTimbreCycleLen, 0.0F);
  for (std::size_t r = 0; r < kTimbreRows; ++r) {
    const TimbreRow& row = kTimbreRowParams[r];
    float* row_start = table.data() + r * kTimbreColumns * kTimbreCycleLen;
    for (std::size_t c = 0; c < kTimbreColumns; ++c) {
      // Column c serves fundamentals up to 40 × 2^c Hz (the oscillators pick
      // it for 20 × 2^c ≤ f < 40 × 2^c), so its harmonics are counted at
      // that top fundamental and none passes 22050 Hz.
      const double fundamental = 40.0 * std::pow(2.0, static_cast<double>(c));
      // Column 0 gives 22050 / 40 = 551, which the row then limits to 512 or less; column 5 (1280
      // Hz) gives 17 and column 9 (20480 Hz) just 1.
      std::uint64_t h = static_cast<std::uint64_t>(22050.0 / fundamental);
      h = std::min<std::uint64_t>(h, row.highest_harmonic);
      h = std::clamp<std::uint64_t>(h, 1, 1024);
      float* cycle = row_start + c * kTimbreCycleLen;
      for (std::uint64_t k = 1; k <= h; ++k) {
        if (row.odd_only && k % 2 == 0) continue;
        float a = std::pow(static_cast<float>(k), -row.exponent);
        if (row.pulse_width > 0.0F) {
          a *= std::abs(std::sin(std::numbers::pi_v<float> * static_cast<float>(k) * row.pulse_width));
        }
        for (std::size_t i = 0; i < kTimbreCycleLen; ++i) {
          // Stepping k entries at a time through the sine reads harmonic k exactly, without
          // interpolation: for i = 1000 and k = 3 the index is 3000 % 2048 = 952.
          cycle[i] += a * sine_table[(i * k) % kSineTableLen];
        }
      }
    }
    float peak = 0.0F;
    // Only column 0 is measured, and its gain serves the whole row. A gain per column would change
    // the level of the shared harmonics wherever a note crosses from one column to the next.
    for (std::size_t i = 0; i < kTimbreCycleLen; ++i) peak = std::max(peak, std::abs(row_start[i]));
    const float gain = peak > 0.000001F ? 1.0F / peak : 1.0F;
    for (std::size_t i = 0; i < kTimbreColumns * kTimbreCycleLen; ++i) row_start[i] *= gain;
  }
  return table;
}

namespace {

// A sine that swells and fades once within the texture. centre and half_width are fractions of the
// texture's length, the frequencies are in Hz and the phases in radians.
struct GrainPartial {
  double frequency;
  double start_phase;
  double centre;
  double half_width;
  double amplitude;
  double tremolo_rate;
  double tremolo_phase;
};

constexpr std::array<GrainPartial, 9> kGrainPartials{{
    {109.5716522, 5.107211754, 1.0 / 18, 0.4615701337, 0.5806451613, 0.2425840292, 6.095080498},
    {206.8874823, 5.950829712, 3.0 / 18, 0.5592057685, 0.4436775937, 0.1624736131, 4.498908619},
    {299.3253992, 1.644982655, 5.0 / 18, 0.3892199784, 0.3613732152, 0.1311127096, 0.05371946808},
    {376.1257471, 2.852418970, 7.0 / 18, 0.5427769391, 0.3123915262, 0.3306786336, 4.259727441},
    {541.7116013, 0.3111019278, 9.0 / 18, 0.5845405880, 0.2424895656, 0.3689102924, 4.081541884},
    {692.5395479, 0.005449839442, 11.0 / 18, 0.4143220787, 0.2013197643, 0.2926065132, 0.1567686318},
    {871.5215837, 2.291165532, 13.0 / 18, 0.3869678709, 0.1687289069, 0.5059507816, 4.345137082},
    {1030.027120, 2.041012869, 15.0 / 18, 0.5147903892, 0.1456075059, 0.2447912788, 3.162743643},
    {1280.754935, 5.220852768, 17.0 / 18, 0.5928572174, 0.1210490938, 0.4422595453, 5.490592845},
}};

// A noise burst that starts at full level and dies away; start and length are fractions of the
// texture's length.
struct GrainBurst {
  double start;
  double length;
  double level;
};

// The order is free because the bursts are added up, and some overlap. The one at 0.981 would run
// past 1.0 and is cut off by the end of the texture.
constexpr std::array<GrainBurst, 14> kGrainBursts{{
    {0.6621798733, 0.06293607422, 0.3737642514},
    {0.4657970585, 0.05887162448, 0.3303999899},
    {0.7752333111, 0.03565065076, 0.2177401920},
    {0.1157052747, 0.02057584009, 0.2031880975},
    {0.8439387146, 0.05590565315, 0.4118615273},
    {0.7833940247, 0.01261654755, 0.2239449250},
    {0.2039143005, 0.03441985097, 0.4635392488},
    {0.9059289221, 0.03181627243, 0.3567879330},
    {0.2797707946, 0.02805153707, 0.4746253111},
    {0.4987929843, 0.01977294928, 0.3482745425},
    {0.7426767228, 0.01645184069, 0.2238658454},
    {0.03443787340, 0.04203992813, 0.2501451113},
    {0.9811806935, 0.05933177140, 0.3516520870},
    {0.4929804325, 0.02765299527, 0.2040691940},
}};

void scale_to_peak(std::vector<float>& buffer, float target) {
  float peak = 0.0F;
  for (float v : buffer) peak = std::max(peak, std::abs(v));
  // A silent buffer stays silent instead of being divided by zero.
  if (peak == 0.0F) return;
  const float gain = target / peak;
  for (float& v : buffer) v *= gain;
}

}  // namespace

std::vector<float> build_grain_source(float sample_rate) {
  const double sr = static_cast<double>(sample_rate);
  const double length = std::round(4.0 * std::max(8000.0, sr));
  const std::size_t n_total = std::max<std::size_t>(1, static_cast<std::size_t>(length));
  const double n_f = static_cast<double>(n_total);
  constexpr double two_pi = 2.0 * std::numbers::pi;

  // 1. Partials, summed in double precision.
  std::vector<double> sum(n_total, 0.0);
  for (const GrainPartial& p : kGrainPartials) {
    double phi = p.start_phase;
    double psi = p.tremolo_phase;
    const double phi_step = two_pi * p.frequency / sr;
    const double psi_step = two_pi * p.tremolo_rate / sr;
    for (std::size_t n = 0; n < n_total; ++n) {
      const double x = std::abs(static_cast<double>(n) / n_f - p.centre) / p.half_width;
      if (x < 1.0) {
        // Raised-cosine window: 1 at the centre, 0.5 at half the half-width, 0 at the edge, so a
        // partial enters and leaves without a click.
        const double v = 0.5 * (std::cos(std::numbers::pi * x) + 1.0);
        if (v > 0.0) sum[n] += std::sin(phi) * v * p.amplitude * (0.72 + 0.28 * std::sin(psi));
      }
      // The phases advance outside the window too, so a partial's phase depends only on n and not
      // on when it becomes audible.
      phi += phi_step;
      if (phi > two_pi) phi -= two_pi;
      psi += psi_step;
      if (psi > two_pi) psi -= two_pi;
    }
  }
  std::vector<float> source(n_total);
  for (std::size_t n = 0; n < n_total; ++n) source[n] = static_cast<float>(sum[n]);
  sum = {};

  // 2. Pink noise from a seeded xorshift generator.
  std::vector<float> pink(n_total);
  // Any fixed non-zero seed keeps the texture reproducible; from 0 the xorshift would return 0 for
  // ever.
  std::uint32_t x = 12057;
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0;
  for (std::size_t n = 0; n < n_total; ++n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const double white = 2.0 * static_cast<double>(x) / 4294967296.0 - 1.0;
    // Six one-pole filters with different time constants, summed with some direct white noise,
    // approximate the falling spectrum of pink noise.
    b0 = 0.99886 * b0 + 0.0555179 * white;
    b1 = 0.99332 * b1 + 0.0750759 * white;
    b2 = 0.969 * b2 + 0.153852 * white;
    b3 = 0.8665 * b3 + 0.3104856 * white;
    b4 = 0.55 * b4 + 0.5329522 * white;
    b5 = -0.7616 * b5 - 0.016898 * white;
    pink[n] = static_cast<float>(b0 + b1 + b2 + b3 + b4 + b5 + b6 + 0.5362 * white);
    // Set after the sum on purpose: b6 adds the previous sample's white noise to the next output.
    b6 = 0.115926 * white;
  }
  scale_to_peak(pink, 1.0F);

  // 3. Burst-enveloped noise.
  for (std::size_t n = 0; n < n_total; ++n) {
    const double t = static_cast<double>(n) / n_f;
    double e = 0.045;
    for (const GrainBurst& b : kGrainBursts) {
      const double y = (t - b.start) / b.length;
      // The squared fall leaves a quarter of the level halfway through a burst. Between bursts the
      // noise stays at the 0.045 floor.
      if (y >= 0.0 && y < 1.0) e += b.level * (1.0 - y) * (1.0 - y);
    }
    source[n] = static_cast<float>(static_cast<double>(source[n]) + e * static_cast<double>(pink[n]));
  }

  // 4. Mean removed, peak at 0.9.
  double mean = 0.0;
  // The mean has to go before the scaling, because removing it shifts the peak.
  for (float v : source) mean += static_cast<double>(v);
  mean /= n_f;
  for (float& v : source) v = static_cast<float>(static_cast<double>(v) - mean);
  scale_to_peak(source, 0.9F);
  return source;
}

std::size_t pluck_line_length(float sample_rate) noexcept {
  const double sr = std::max(8000.0, static_cast<double>(sample_rate));
  // Room for one period of a 20 Hz note plus two spare samples, the margin refill_pluck_line keeps
  // free: 48000 Hz gives 2402.
  const auto n = static_cast<std::size_t>(std::ceil(sr / 20.0)) + 2;
  return std::max<std::size_t>(n, 64);
}

std::shared_ptr<const SynthTables> shared_synth_tables(float sample_rate) {
  // Few rates ever occur in one process, so a list searched in order does.
  static std::mutex lock;
  static std::vector<std::pair<std::uint32_t, std::shared_ptr<const SynthTables>>> built;
  const auto key = std::bit_cast<std::uint32_t>(sample_rate);
  // Held during the build as well, so two threads asking for a new rate at once get one set, and
  // the second waits for it.
  const std::lock_guard<std::mutex> hold(lock);
  for (const auto& [rate, tables] : built) {
    if (rate == key) return tables;
  }
  auto tables = std::make_shared<SynthTables>();
  tables->sine = build_sine_table();
  tables->timbre = build_timbre_table(tables->sine);
  tables->grain = build_grain_source(sample_rate);
  built.emplace_back(key, tables);
  return tables;
}

}  // namespace kv::audio
