// What a set of automation lanes says at one playhead position: one value
// per automated target, a later lane overriding an earlier one with the same
// target. Pure: no state, no lock, no engine command.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "audio/mixer/automation/automation_lanes.hpp"

namespace kv::server {

// The value one lane gives at beat `t`, trim applied; none when the lane is
// not read, has no points or gives a value that is not finite.
[[nodiscard]] std::optional<double> lane_value_at(const audio::AutomationLane& lane, double t) noexcept;

struct LaneValues {
    std::map<std::string, double> gain_db;  // track id -> dB, unclamped
    std::map<std::string, double> pan;      // track id -> -1..1
    std::map<std::string, bool> mute;       // track id -> muted
    std::map<std::pair<std::string, std::string>, double> send;  // (track, send) -> 0..1, not played
    std::map<std::string, double> master;                        // engine key -> value
    std::map<std::string, std::map<std::string, double>> track;  // track id -> engine key -> value
    std::map<std::string, std::map<std::string, double>> instrument;  // track id -> param, not played

    [[nodiscard]] bool empty() const noexcept {
        return gain_db.empty() && pan.empty() && mute.empty() && send.empty() && master.empty() && track.empty() &&
               instrument.empty();
    }
};

// Evaluates every lane at `t` into one value set. Effect lanes whose
// "param" is not a front-end parameter name are skipped.
[[nodiscard]] LaneValues evaluate_lanes(std::span<const audio::AutomationLane> lanes, double t);

}  // namespace kv::server
