// A chain at 48 kHz run block by block over generated stereo signals.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"

namespace kv::audio::testing {

// Helpers that feed a chain a known stereo signal and measure what comes out. A test makes its
// input with tone, hands it to run_chain with a built chain, and reads the returned copy with
// rms_db, tone_db or all_finite. Nothing here resets the chain, so a second run_chain call goes on
// from the state the first one left.
inline constexpr float kRate = 48000.0F;
inline constexpr std::size_t kBlock = 128;

struct Stereo {
  std::vector<float> l;
  std::vector<float> r;
};

// Runs `chain` with its own record over `in` in blocks of 128.
inline Stereo run_chain(FxChain& chain, const Stereo& in) {
  Stereo out = in;
  for (std::size_t at = 0; at < out.l.size(); at += kBlock) {
    const std::size_t n = std::min(kBlock, out.l.size() - at);
    process_fx_chain(chain, std::span<float>(out.l.data() + at, n), std::span<float>(out.r.data() + at, n),
                     *chain.params, kRate);
  }
  return out;
}

inline Stereo tone(float freq, float amp, double seconds, float phase_r = 0.0F) {
  const auto n = static_cast<std::size_t>(seconds * kRate);
  Stereo s{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / kRate;
    s.l[i] = static_cast<float>(amp * std::cos(w));
    s.r[i] = static_cast<float>(amp * std::cos(w + phase_r));
  }
  return s;
}

// Root mean square level in dB over [from_s, to_s): a sine of amplitude 0.5 has a mean square of
// 0.125 and reads about -9 dB. The window must start before the end of x, since the mean divides
// by b - a; all zeros give minus infinity.
inline double rms_db(const std::vector<float>& x, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * kRate);
  const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * kRate));
  double sum = 0.0;
  for (std::size_t i = a; i < b; ++i) sum += static_cast<double>(x[i]) * x[i];
  return 10.0 * std::log10(sum / static_cast<double>(b - a));
}

// The level of one frequency in x over [from, to) (single-bin DFT), dB re 1.
inline double tone_db(const std::vector<float>& x, double freq, double from_s, double to_s) {
  const auto a = static_cast<std::size_t>(from_s * kRate);
  const auto b = std::min(x.size(), static_cast<std::size_t>(to_s * kRate));
  double re = 0.0, im = 0.0;
  for (std::size_t i = a; i < b; ++i) {
    const double w = 2.0 * std::numbers::pi * freq * static_cast<double>(i) / kRate;
    re += x[i] * std::cos(w);
    im -= x[i] * std::sin(w);
  }
  // The factor 2 / N turns the bin's sum back into a peak amplitude, so a sine of 0.25 reads about
  // -12 dB.
  const double amp = 2.0 * std::sqrt(re * re + im * im) / static_cast<double>(b - a);
  return 20.0 * std::log10(amp);
}

inline core::FxParams all_off() { return core::fx_params_all_off(); }

inline bool all_finite(const Stereo& s) {
  for (std::size_t i = 0; i < s.l.size(); ++i) {
    if (!std::isfinite(s.l[i]) || !std::isfinite(s.r[i])) return false;
  }
  return true;
}

}  // namespace kv::audio::testing
