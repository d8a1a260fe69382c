/*
 * Adds up the delay of a chain from its parameter record: the EQ's mode, the limiter's look-ahead
 * and the resampling of amp models. Each term stays 0 while its effect is off, and the total
 * saturates instead of wrapping to a small delay.
 */
#include "audio/engine/chain_latency.hpp"

#include <algorithm>
#include <cmath>

#include "core/util/convert.hpp"
#include "dsp/eq/eq_effect.hpp"

namespace kv::audio {

namespace {

constexpr std::uint32_t kMax = 4294967295U;

// Compares against the room left, because the sum itself could wrap: 4294967290 + 10 gives the
// maximum.
std::uint32_t add_saturating(std::uint32_t a, std::uint32_t b) noexcept { return a > kMax - b ? kMax : a + b; }

dsp::EqPathSettings path_settings(const core::EqState& eq) noexcept {
  return {.linear = eq.phase_mode == "linear", .oversample = eq.oversample, .quality = eq.linear_quality};
}

std::uint32_t eq_term(const core::FxParams& params, float sample_rate) noexcept {
  if (!params.eq_state || params.eq_on == 0 || !params.eq_state->on) return 0;
  const dsp::EqPathSettings path = path_settings(*params.eq_state);
  // The record the server sends is resolved; one that is not is resolved
  // here without allocating.
  if (params.resolved.valid) return dsp::eq_mode_latency(dsp::choose_eq_mode(params.resolved, path, sample_rate));
  core::FxResolved local;
  core::resolve_fx_params(params, local);
  return dsp::eq_mode_latency(dsp::choose_eq_mode(local, path, sample_rate));
}

// Looks at no more than two stages and returns the larger delay, not their sum.
std::uint32_t resampling_term(std::span<const float> model_rates, float sr) noexcept {
  std::uint32_t term = 0;
  for (const float f : model_rates.first(std::min<std::size_t>(model_rates.size(), 2))) {
    // Rates within 0.5 % count as equal, which is 240 Hz at 48000. The negated tests also skip NaN
    // and rates that are not positive.
    if (!(sr > 0.0F) || !(f > 0.0F) || !(std::abs(f - sr) > 0.005F * sr)) continue;
    const float ratio = f / sr;
    if (ratio < 1.0F / 16.0F || ratio > 16.0F) continue;
    // A 44100 Hz model at 48000 has ratio 0.91875, so 16 + 18.5 rounds up to 35 samples.
    term = std::max(term, core::saturate_cast<std::uint32_t>(std::ceil(16.0F + 17.0F / ratio)));
  }
  return term;
}

}  // namespace

std::uint32_t eq_oversample_factor(const core::EqState& eq, float sample_rate) {
  // The resolver takes a whole record, so the state is wrapped in one where the EQ is switched on.
  core::FxParams params = core::fx_params_all_off();  // allocates: a copy of the state
  params.eq_on = 1;
  params.eq_state = eq;
  core::FxResolved local;
  core::resolve_fx_params(params, local);
  const dsp::EqModeChoice mode = dsp::choose_eq_mode(local, path_settings(eq), sample_rate);
  // Linear phase reports 1 whatever factor the mode carries.
  return mode.linear ? 1 : mode.factor;
}

ChainLatencyTerms chain_latency_terms(const core::FxParams& params, std::span<const float> amp_model_rates,
                                      float sample_rate) noexcept {
  ChainLatencyTerms t;
  t.eq = eq_term(params, sample_rate);
  if (params.limiter_on != 0) {
    // The limiter's own range: a record value beyond it (or not a number)
    // must not announce more delay than the limiter applies.
    const float seconds = std::isnan(params.limiter_lookahead) ? 0.003F : std::clamp(params.limiter_lookahead, 0.0F, 0.01F);
    // 3 ms at 48000 Hz gives 144 samples; the 4096 cap matters only above roughly 409600 Hz.
    const double lookahead = std::min(std::round(static_cast<double>(sample_rate) * static_cast<double>(seconds)), 4096.0);
    t.limiter = core::saturate_cast<std::uint32_t>(lookahead);
  }
  // An empty rate list, as the master chain passes, leaves this term at 0.
  if (params.guitar_on != 0) t.resampling = resampling_term(amp_model_rates, sample_rate);
  return t;
}

std::uint32_t track_latency_samples(const core::FxParams& params, std::span<const float> amp_model_rates,
                                    float sample_rate) noexcept {
  const ChainLatencyTerms t = chain_latency_terms(params, amp_model_rates, sample_rate);
  // With the EQ off, a 144-sample limiter and a 35-sample resampler make 179.
  return add_saturating(add_saturating(t.eq, t.limiter), t.resampling);
}

}  // namespace kv::audio
