#include "audio/engine/chain_latency.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

constexpr std::uint32_t kMax = 4294967295U;

std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) noexcept { return a > kMax - b ? kMax : a + b; }

bool decides_for_2x(const core::EqBand& band, float sample_rate) noexcept {
  const bool shelf_or_bell = band.type == "highshelf" || band.type == "tiltshelf" || band.type == "bell";
  return band.enabled && shelf_or_bell && std::abs(band.gain) >= 1.0F && band.freq >= 0.2F * sample_rate;
}

std::uint32_t eq_term(const core::FxParams& params, float sample_rate) noexcept {
  if (!params.eq_state || params.eq_on == 0 || !params.eq_state->on) return 0;
  const core::EqState& eq = *params.eq_state;
  if (std::none_of(eq.bands.begin(), eq.bands.end(), [](const core::EqBand& b) { return b.enabled; })) return 0;
  if (eq.phase_mode == "linear") {
    const std::uint32_t kernel = 1024U << std::min<std::uint32_t>(eq.linear_quality, 3);
    return kernel / 2;
  }
  switch (eq_oversample_factor(eq, sample_rate)) {
    case 2: return 16;
    case 4: return 24;
    default: return 0;
  }
}

std::uint32_t resampling_term(std::span<const float> model_rates, float sr) noexcept {
  std::uint32_t term = 0;
  for (const float f : model_rates.first(std::min<std::size_t>(model_rates.size(), 2))) {
    if (!(sr > 0.0F) || !(f > 0.0F) || !(std::abs(f - sr) > 0.005F * sr)) continue;
    const float ratio = f / sr;
    if (ratio < 1.0F / 16.0F || ratio > 16.0F) continue;
    term = std::max(term, core::saturate_cast<std::uint32_t>(std::ceil(16.0F + 17.0F / ratio)));
  }
  return term;
}

}  // namespace

std::uint32_t eq_oversample_factor(const core::EqState& eq, float sample_rate) noexcept {
  if (eq.phase_mode == "linear") return 1;
  if (eq.oversample == 2 || eq.oversample == 4) return eq.oversample;
  const std::size_t n = std::min<std::size_t>(eq.bands.size(), 24);
  for (std::size_t i = 0; i < n; ++i) {
    if (decides_for_2x(eq.bands[i], sample_rate)) return 2;
  }
  return 1;
}

std::uint32_t track_latency_samples(const core::FxParams& params, std::span<const float> amp_model_rates,
                                    float sample_rate) noexcept {
  std::uint32_t total = eq_term(params, sample_rate);
  if (params.limiter_on != 0) {
    // The limiter's own range: a record value beyond it (or not a number)
    // must not announce more delay than the limiter applies.
    const float seconds = std::isnan(params.limiter_lookahead) ? 0.003F : std::clamp(params.limiter_lookahead, 0.0F, 0.01F);
    const double lookahead = std::min(std::round(static_cast<double>(sample_rate) * static_cast<double>(seconds)), 4096.0);
    total = add_saturating(total, core::saturate_cast<std::uint32_t>(lookahead));
  }
  if (params.guitar_on != 0) total = add_saturating(total, resampling_term(amp_model_rates, sample_rate));
  return total;
}

}  // namespace kv::audio
