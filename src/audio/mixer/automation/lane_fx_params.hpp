// The effect parameters automation lanes drive on one chain, and how a
// record the lanes sent sets them. The automation task sends a chain's
// whole parameter record, copied when it evaluated the lanes; a command on
// another parameter of that chain may be handled between the copy and the
// record's landing (a render's records go half a second ahead), so a lane's
// record sets only the parameters its lanes drive and leaves the others as
// the chain holds them.
#pragma once

#include <bitset>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/fxparams/fx_param_keys.hpp"
#include "core/fxparams/fx_params.hpp"

namespace kv::audio {

// By index in core::fx_param_specs(). Empty: the record is no lane's and
// sets everything.
using LaneParamSet = std::bitset<core::kFxParamKeyCount>;

// The index of an engine key in a LaneParamSet; none for an unknown key.
// No allocation.
[[nodiscard]] std::optional<std::size_t> lane_param_index(std::string_view key) noexcept;

// Copies the parameters `keys` names from `from` into `into`, as stored
// (already converted), leaving every other member of `into` as it is; a
// quantum-rhythm macro is copied only when both records hold the whole
// macro list. True when a macro was copied. Touches no list, map or text,
// so the record's resolved form stays valid. No allocation; audio thread
// included.
bool copy_lane_params(core::FxParams& into, const core::FxParams& from, const LaneParamSet& keys) noexcept;

}  // namespace kv::audio
