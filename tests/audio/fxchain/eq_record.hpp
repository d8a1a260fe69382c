// A parameter record holding only an EQ in the given phase mode, quality and
// oversampling with the given bands, for tests of the EQ's paths.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "core/fxparams/fx_params.hpp"

namespace kv::audio::testing {

inline core::FxParams eq_record(const char* phase_mode, std::uint8_t quality, std::uint8_t oversample,
                                std::vector<core::EqBand> bands) {
  core::FxParams p = core::fx_params_all_off();
  p.eq_on = 1;
  core::EqState eq;
  eq.on = true;
  eq.phase_mode = phase_mode;
  eq.linear_quality = quality;
  eq.oversample = oversample;
  eq.bands = std::move(bands);
  p.eq_state = std::move(eq);
  return p;
}

}  // namespace kv::audio::testing
