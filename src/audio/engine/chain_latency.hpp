// The latency one effect chain adds to its strip, for delay compensation:
// a linear-phase EQ's half kernel or an oversampled EQ's filters, the chain
// limiter's look-ahead, and the resampling of amp models that run at their
// own rate.
#pragma once

#include <cstdint>
#include <span>

#include "core/fxparams/fx_params.hpp"

namespace kv::audio {

// The oversampling an EQ state runs at: 1, 2 or 4 (1 whenever the state
// runs linear phase or at the device rate). Copies the state (allocates).
[[nodiscard]] std::uint32_t eq_oversample_factor(const core::EqState& eq, float sample_rate);

// The terms of a chain's latency, in samples. The EQ term comes from the
// same mode choice the chain's preparation makes, so it is only counted
// for a path that runs.
struct ChainLatencyTerms {
  std::uint32_t eq = 0;
  std::uint32_t limiter = 0;
  std::uint32_t resampling = 0;
};
[[nodiscard]] ChainLatencyTerms chain_latency_terms(const core::FxParams& params,
                                                    std::span<const float> amp_model_rates,
                                                    float sample_rate) noexcept;

// Samples of latency of a chain with `params` at `sample_rate`; the amp
// model stages in use (at most two, each at its model's own rate) are given
// by their rates. Sums saturate at 4294967295. Pure; any thread.
[[nodiscard]] std::uint32_t track_latency_samples(const core::FxParams& params, std::span<const float> amp_model_rates,
                                                  float sample_rate) noexcept;

}  // namespace kv::audio
