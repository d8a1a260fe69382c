// Records of the arrangement-document commands: project-wide documents the
// front end edits and the engine stores unread, and the counterpoint request.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kv::server::action {

struct SetChordEvents {
    std::vector<nlohmann::json> chord_events;
};
struct SetLinkGroups {
    std::vector<nlohmann::json> link_groups;
};
struct SetMixerSnapshots {
    std::vector<nlohmann::json> mixer_snapshots;
};

struct SetAutomation {
    nlohmann::json lanes;
};
struct SetScoreLayout {
    nlohmann::json layout;
};
struct SetArranger {
    nlohmann::json arranger;
};
struct SetSignatureMap {
    nlohmann::json points;
};
struct SetTransposeMap {
    nlohmann::json points;
};

struct SetGlobalMod {
    nlohmann::json sources;
    nlohmann::json routes;
};
struct SetHarmonicDoc {
    nlohmann::json harmonic_doc;
    std::optional<std::string> coalesce;
};

struct SolveCounterpoint {
    std::string token;
    std::string request;  // base64, decoded by the solver job
};

}  // namespace kv::server::action
