// Records of the session switches (slot stop button and five session-wide
// flags) and of the effect-chain commands: merged or live effect settings,
// kept as the JSON sent, and the order lists of the master and track chains,
// kept as sent (unknown names are dropped by their consumer).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server::action {

struct SetSessionSlotStopButton {
    std::string scene_id;
    std::string track_id;
    bool enabled = false;
};
struct SetSelectNextSceneOnLaunch {
    bool enabled = false;
};
struct SetRecordOnSceneLaunch {
    bool enabled = false;
};
struct SetFollowActionsEnabled {
    bool enabled = false;
};
struct SetScaleGuard {
    bool enabled = false;
};
struct SetSafetyLock {
    bool enabled = false;
};

// `params`: an effect-settings object as sent (any JSON; absent gives null).
struct SetMasterFx {
    nlohmann::json params;
};
struct SetTrackFx {
    std::string track_id;
    nlohmann::json params;
};
struct SetTrackFxLive {
    std::string track_id;
    nlohmann::json params;
};
struct SetFxOrder {
    std::vector<std::string> order;  // built-in effect kind names
};
struct SetTrackFxOrder {
    std::string track_id;
    std::vector<std::string> order;  // kind names and "plugin:<id>" entries
};

}  // namespace kv::server::action
