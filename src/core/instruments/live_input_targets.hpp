// The live-input target table of SET_LIVE_INPUT: which tracks live MIDI
// input plays, restricted to which input port, through which rules and
// expression map, and the per-track current articulation that survives a
// new table only while the track keeps the same map.
//
// Threads: any; the caller owns the values (the server publishes the table
// as an immutable snapshot).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/instruments/midi_modifiers.hpp"
#include "core/instruments/midi_rules.hpp"
#include "core/session/record_readers.hpp"
#include "core/session/records.hpp"

namespace kv::core {

struct LiveInputTarget {
    std::string track_id;  // never empty
    std::string port_id;   // empty: any port
    std::vector<MidiRule> rules;
    std::optional<ExpressionMap> expression_map;
    MidiModifiers modifiers;  // the track's, when the target was compiled
    std::optional<nlohmann::json> expression_map_json;  // as sent, to tell a changed map
    bool engine_routes = false;
};

// Track id to the articulation a trigger last selected (or none yet).
using CurrentArticulations = std::map<std::string, std::optional<std::string>, std::less<>>;

// The fields of one SET_LIVE_INPUT.
struct LiveInputRequest {
    std::vector<LiveInputTargetWire> targets;
    std::string track_id;
    std::string port_id;
    std::optional<nlohmann::json> transformer;
    std::optional<nlohmann::json> expression_map;
    bool engine_routes = false;
};

// None for an empty track id; the modifiers of the track with that id
// (defaults when there is none).
[[nodiscard]] std::optional<LiveInputTarget> compile_live_input_target(const LiveInputTargetWire& wire,
                                                                       const std::vector<Track>& tracks,
                                                                       bool engine_routes);

// The new table ("targets" when not empty, else the single top-level target
// when its track id is set, else none) and `current` pruned: a track whose
// map changed (JSON value equality against its first old target) or that
// no new target names forgets its articulation.
[[nodiscard]] std::vector<LiveInputTarget> install_live_input_targets(const LiveInputRequest& request,
                                                                      const std::vector<Track>& tracks,
                                                                      const std::vector<LiveInputTarget>& old,
                                                                      CurrentArticulations& current);

// ASCII-only case folding comparison of two port names.
[[nodiscard]] bool port_names_match(std::string_view a, std::string_view b) noexcept;

}  // namespace kv::core
