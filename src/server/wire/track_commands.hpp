// Records of the track-version and track-organisation commands, and of the
// strip mute switch.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kv::server::action {

struct SetActiveTrackVersion {
    std::string track_id;
    std::string version_id;
};
struct RenameTrackVersion {
    std::string track_id;
    std::string version_id;
    std::string name;
};
struct CreateTrackVersion {
    std::string track_id;
    std::string name;
};
struct DeleteTrackVersion {
    std::string track_id;
    std::string version_id;
};

// Organisation values are stored unread in the track's property map; a
// null value removes the property.
struct SetTrackRole {
    std::string track_id;
    nlohmann::json role;
};
struct SetTrackIcon {
    std::string track_id;
    nlohmann::json icon;
};
struct SetTrackTimeBase {
    std::string track_id;
    nlohmann::json time_base;
};
struct SetTrackDrumQ {
    std::string track_id;
    nlohmann::json lanes;  // stored as "drum_lane_q"
};
struct SetTrackTagGroup {
    std::string track_id;
    nlohmann::json group;  // stored as "tag_group"
};
struct SetFolderGroupEdit {
    std::string track_id;
    bool group_edit = false;
};
struct SetTrackAb {
    std::string track_id;
    nlohmann::json ab;  // stored as "track_ab"
};
struct SetTrackInsertAb {
    std::string track_id;
    std::string fx_id;
    nlohmann::json ab;
};

struct SetMute {
    std::string track_id;
    bool muted = false;
};

}  // namespace kv::server::action
