// Builds a strip's InsertLayout from its chain order by name: runs of
// built-in kinds and plug-in slots in processing order, the full kind order
// the runs index into, and the instrument rig's pre-fader and layer-split
// markers. Pure; runs on the server side and hands the result over by value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "audio/mixer/insert_layout.hpp"

namespace kv::audio {

// An instrument rig's split of the order names.
struct RigSplit {
    std::uint8_t rig_mode = 0;             // 1: two parallel layers; 0: only a pre-fader part
    std::uint64_t split_at = 0;            // names before the layer split (rig_mode 1)
    std::uint64_t pre_fader_count = 0;     // names in the pre-fader part
    std::array<float, 2> rig_gains{1.0F, 1.0F};
};

// `order`: kind names, aliases and "plugin:<id>" entries; `loaded_inserts`:
// ids of the plug-in inserts on the track in load order. Unknown names,
// repeated kinds and ids, plug-ins that are not loaded and slots beyond 16
// are dropped; loaded plug-ins the order does not name follow the last run.
// The per-slot tables are left for the strip to fill (resolve_pending).
// Any thread; allocates.
[[nodiscard]] InsertLayout build_insert_layout(std::span<const std::string> order,
                                               std::span<const std::string> loaded_inserts,
                                               const std::optional<RigSplit>& rig);

}  // namespace kv::audio
