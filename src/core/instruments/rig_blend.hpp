// The layer split and blend of an instrument rig's "insertLayout": where the
// chain divides into two parallel layers (or only a pre-fader part) and the
// two layer gains, read for the strip's insert layout.
//
// Threads: any; pure.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

namespace kv::core {

struct RigBlend {
    std::optional<std::uint64_t> split_at;  // names in the first layer; none: no layer split
    std::uint64_t pre_fader_count = 0;      // names in the pre-fader part
    float gain_a = 1.0F;
    float gain_b = 1.0F;
};

// `layout`: the rig's "insertLayout" value (only an object counts);
// `name_count`: the number of insert names in the chain order. None when
// there is neither a split inside the chain nor a pre-fader part. "blend"
// (0..1, default 0.5) cross-fades the layers: linearly when "equalPower" is
// false, else on an equal-power curve. Never fails.
[[nodiscard]] std::optional<RigBlend> read_instrument_rig_blend(const nlohmann::json& layout,
                                                                std::uint64_t name_count);

}  // namespace kv::core
