// Reading TRACK_CHANGED out of the events a dispatcher test collected.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace kv::server::test_support {

// The "track" of the one TRACK_CHANGED among `events`; none when there is
// no such event or more than one.
inline std::optional<nlohmann::json> changed_track(const std::vector<nlohmann::json>& events) {
    std::optional<nlohmann::json> found;
    for (const auto& e : events) {
        if (e.value("event", "") != "TRACK_CHANGED") continue;
        if (found) return std::nullopt;
        found = e["track"];
    }
    return found;
}

}  // namespace kv::server::test_support
