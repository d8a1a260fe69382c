// Records of the warp commands: a clip's warp markers and stretch settings,
// its hitpoints and its warp edit mode. Fields that are none leave the
// clip's current value unchanged.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/session/records.hpp"

namespace kv::server::action {

struct SetWarpMarkers {
    std::string clip_id;
    std::optional<std::string> warp_mode;
    std::optional<std::vector<core::WarpMarker>> warp_markers;
    std::optional<double> source_bpm;  // written to original_bpm
    std::optional<std::string> source_asset_hash;
    std::optional<std::string> warp_algorithm;  // written to algorithm
    std::optional<bool> warp_realtime;
    std::optional<double> semitones;
};

struct SetHitpoints {
    std::string clip_id;
    std::vector<double> hitpoint_beats;
};

struct SetWarpEditMode {
    std::string clip_id;
    bool enabled = false;
};

}  // namespace kv::server::action
