// Records of the marker and audio-region commands. Marker positions are in
// beats, audio regions in seconds of their asset.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::server::action {

struct AddMarker {
    double position = 0.0;
    std::optional<std::string> name;
    std::optional<std::string> marker_type;  // none: "marker"; "cycle" makes a range
    std::optional<double> end;
    std::optional<std::string> marker_id;
    std::optional<std::string> color;
};
struct RenameMarker {
    std::string marker_id;
    std::string name;
};
struct DeleteMarker {
    std::string marker_id;
};
struct MoveMarker {
    std::string marker_id;
    double position = 0.0;
    std::optional<double> end;  // none: unchanged
};

struct AddAudioRegion {
    std::string region_id;
    std::string asset_hash;
    std::string name;
    double start_sec = 0.0;
    double end_sec = 0.0;
    std::optional<std::string> color;
};
// Fields that are none leave the region's value unchanged.
struct UpdateAudioRegion {
    std::string region_id;
    std::optional<std::string> name;
    std::optional<double> start_sec;
    std::optional<double> end_sec;
    std::optional<nlohmann::json> color;
};
struct DeleteAudioRegion {
    std::string region_id;
};

}  // namespace kv::server::action
