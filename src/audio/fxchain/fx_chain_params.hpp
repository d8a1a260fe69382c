// The effect chain's settings for a block, taken from its parameter record
// (fx_chain_params.cpp) for its preparation (fx_chain_prepare.cpp): each
// kind's processor refreshed while it is on, and the maximizer's and the
// dynamics kinds' settings. Audio thread; none allocates.
#pragma once

#include <algorithm>
#include <cmath>

#include "audio/fxchain/fx_chain.hpp"

namespace kv::audio::detail {

inline float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

// A value within its key's range; NaN takes the fallback.
inline float ranged(float v, float lo, float hi, float fallback) noexcept {
  return std::isnan(v) ? fallback : std::clamp(v, lo, hi);
}

// The kind as when it is switched on again (eq, guitar, input, qrhythm,
// gain and notch keep their state); a rest brings it back to its built
// state instead (detail::return_kind_to_built_state_rt, fx_chain_rest.hpp).
void reset_kind_for_switch_on(FxChain& chain, core::FxKind kind) noexcept;

// Every kind that is on takes its settings from the record.
void refresh_kinds(FxChain& chain, const core::FxParams& p) noexcept;
dsp::MaximizerParams maximizer_params(const core::FxParams& p) noexcept;
// The dynamics kinds' settings for the block, each within its key's range
// (values that are not numbers take the defaults).
void dynamics_params(FxBlockContext& c, const core::FxParams& p) noexcept;

}  // namespace kv::audio::detail
