// MIDI output ports of tracks: SET_TRACK_MIDI_OUTPUT and SEND_MIDI_SYSEX,
// the note dispatch table the audio thread routes clip notes with, and the
// rig's bank and program selection sent to a track's port.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "server/context/app_state.hpp"

namespace kv::server {

// A number of the track's "instrument_rig" object ("program", "bankMsb",
// "bankLsb"): cut toward zero and limited to 0..127; none without the track,
// the rig object or a number member. Takes the session lock.
[[nodiscard]] std::optional<std::uint8_t> instrument_rig_number(const AppState& app, std::string_view track_id,
                                                                std::string_view name);

// Bank select (controllers 0 and 32, each when present) and program change
// of the track's rig, in this order, to its MIDI output route; nothing
// without a route or without a "program". Takes the session lock.
void send_program_change(const AppState& app, std::string_view track_id);

// Sends the audio thread the table of every track whose MIDI output id is
// registered. Takes the session lock, then the registry's.
void push_track_midi_ports(const AppState& app);

}  // namespace kv::server
