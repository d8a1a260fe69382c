// What live MIDI input reads of the session, built once per change instead
// of per note: the routes a note takes (targets in table order, each track
// once, else the first armed instrument track) and the tracks' MIDI output
// routes, and the tracks whose harmonizer follows the keys. The worker reads the current one without the session lock; edits
// publish a new one (SET_LIVE_INPUT, and every dispatched command that may
// change a track while an input is open).
//
// Threads: build_live_input_snapshot is pure; publish takes the session
// lock briefly, never together with another MIDI lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/instruments/synth_patch.hpp"
#include "core/instruments/live_input_targets.hpp"
#include "core/instruments/midi_modifiers.hpp"
#include "core/session/records.hpp"
#include "server/context/app_state.hpp"
#include "server/wire/engine_action.hpp"

namespace kv::server {

struct LiveRouteTarget {
    std::string track_id;
    std::optional<audio::SynthPatch> patch;
    std::optional<core::TuningTable> tuning;
};

struct LiveInputRoute {
    std::string source;
    const core::LiveInputTarget* target = nullptr;  // into the snapshot's table; none for the armed track
    core::MidiModifiers modifiers;                  // the target's, else the armed track's
    std::vector<LiveRouteTarget> targets;
};

// A track's MIDI output as set, before the port registry resolves it.
struct LiveOutputRoute {
    std::string output_id;
    std::uint8_t channel = 0;  // 0..15
};

struct LiveInputSnapshot {
    std::shared_ptr<const std::vector<core::LiveInputTarget>> table;  // keeps the routes' targets alive
    std::vector<LiveInputRoute> routes;
    std::map<std::string, LiveOutputRoute, std::less<>> outputs;
    // The tracks whose harmonizer follows the keys held (send_note_to_harmonizers).
    std::vector<std::string> harmonizer_tracks;
};

[[nodiscard]] std::shared_ptr<const LiveInputSnapshot> build_live_input_snapshot(
    const core::EngineState& state, std::shared_ptr<const std::vector<core::LiveInputTarget>> table);

// Builds from the session and the live-input table and makes it current.
void publish_live_input_snapshot(const AppState& app);

// The current snapshot; publishes the first one when there is none yet.
[[nodiscard]] std::shared_ptr<const LiveInputSnapshot> live_input_snapshot(const AppState& app);

// After a dispatched command: publishes again while live input runs, unless
// the command cannot change what live input reads of a track.
void refresh_live_input_after(const AppState& app, EngineActionKind kind);

}  // namespace kv::server
