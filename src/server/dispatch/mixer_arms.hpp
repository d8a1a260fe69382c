// Track mixer settings: the small operations the mixer arms share, and the
// MIDI control-change mirror of fader and pan.
//
// Fader and pan are stored as received (the snapshot echoes them) and sent
// to the audio thread as 32-bit values. A value that is not finite, or whose
// 32-bit form is not (a fader of 1e39, or a VCA product that overflows), is
// sent as it is: the strip's apply keeps its previous gain or pan for a
// non-finite target, so one bad number never turns the mix into NaN.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The strip id of the master in engine commands.
inline constexpr std::string_view kMasterStripId = "__master__";

// Broadcasts {"event":"TRACK_PATCHED","patch":patch,"track_id":id}, built
// from the command's values, so it goes out also for an id naming no track.
void emit_track_patched(const AppState& app, std::string_view track_id, nlohmann::json patch);

// 10^(sum/20) in 32-bit floating point, where sum adds the "vca_offset_db"
// of every track of kind "vca" whose "vca_targets" names `track_id` (once per
// VCA, offsets of 0 and non-numbers skipped). 1.0 when no VCA controls it.
// Caller holds the session lock.
[[nodiscard]] float vca_gain_for_track(const std::vector<core::Track>& tracks, std::string_view track_id);

// Where a track's MIDI goes when it has a MIDI output on a registered port.
struct MidiOutputRoute {
    std::uint16_t port = 0;    // index in the output port registry
    std::uint8_t channel = 0;  // 0..15
    // Sends raw MIDI bytes to the route's port; never blocks.
    std::function<void(std::span<const std::uint8_t>)> send;
};

// The track's MIDI output route: its MIDI output id's registered port and
// its MIDI channel (0 and 1 give the first channel, 16 the last); none
// without an output or when the output is not registered. Takes the session
// lock, then the registry's; the caller must hold neither.
[[nodiscard]] std::optional<MidiOutputRoute> track_midi_output_route(const AppState& app, std::string_view track_id);

// The controller values mirrored for fader (controller 7) and pan
// (controller 10): halves rounded away from zero; fader clamped to [0, 1],
// pan to [-1, 1]. Pure.
[[nodiscard]] std::uint8_t fader_cc_value(double fader);
[[nodiscard]] std::uint8_t pan_cc_value(double pan);

}  // namespace kv::server
