/*
 * Maps parameter keys to bit positions and copies the marked parameters between two records. Both
 * functions count positions in the order of core::fx_param_specs(), so a set is only meaningful
 * against that table.
 */
#include "audio/mixer/automation/lane_fx_params.hpp"

namespace kv::audio {

std::optional<std::size_t> lane_param_index(std::string_view key) noexcept {
  const core::FxParamSpec* spec = core::find_fx_param(key);
  if (spec == nullptr) return std::nullopt;
  // The distance from the table's start is the index, which needs `spec` to point into that same
  // table.
  return static_cast<std::size_t>(spec - core::fx_param_specs().data());
}

bool copy_lane_params(core::FxParams& into, const core::FxParams& from, const LaneParamSet& keys) noexcept {
  const auto specs = core::fx_param_specs();
  // Checked once up front, so that the indexed macro writes below stay inside both lists.
  const bool whole_macros = into.qr_state && from.qr_state && into.qr_state->params.size() == core::kFxQrParamCount &&
                            from.qr_state->params.size() == core::kFxQrParamCount;
  bool macro = false;
  for (std::size_t i = 0; i < specs.size() && i < keys.size(); ++i) {
    if (!keys.test(i)) continue;
    const core::FxParamSpec& spec = specs[i];
    if (spec.conversion == core::FxParamConversion::Macro) {
      if (!whole_macros) continue;
      into.qr_state->params[spec.macro_index] = from.qr_state->params[spec.macro_index];
      macro = true;
    } else if (spec.real != nullptr) {
      into.*(spec.real) = from.*(spec.real);
    } else if (spec.byte != nullptr) {
      into.*(spec.byte) = from.*(spec.byte);
    }
  }
  return macro;
}

}  // namespace kv::audio
