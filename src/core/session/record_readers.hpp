// Readers of the session records that commands carry nested in their JSON:
// MIDI notes, controller events, warp markers, warp settings and tempo
// points. They follow the shared record-reading rules (core/reader/), with
// each record's expectation text "struct MidiNote" and so on.
//
// MidiNote is read from an object only and keeps every key it does not
// declare in `extra`; the others also accept the positional array form.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"
#include "core/reader/record_schema.hpp"
#include "core/session/records.hpp"

namespace kv::core {

// A tempo point as the front end sends it; the dispatcher makes a TempoPoint
// of it (curve Linear only for exactly "linear").
struct TempoPointWire {
    double beat = 0.0;
    double bpm = 0.0;
    std::optional<std::string> curve;
};

// Lists of records (the value must be an array: "a sequence").
[[nodiscard]] ReadResult<std::vector<MidiNote>> read_midi_note(BufferedValue&& value);
[[nodiscard]] ReadResult<std::vector<MidiCcEvent>> read_midi_cc_event(BufferedValue&& value);
[[nodiscard]] ReadResult<std::vector<WarpMarker>> read_warp_marker(BufferedValue&& value);
[[nodiscard]] ReadResult<std::vector<TempoPointWire>> read_tempo_point_wire(BufferedValue&& value);
// One warp settings record.
[[nodiscard]] ReadResult<WarpInfo> read_warp_info(BufferedValue&& value);

// One record each, for the schema framework (lists of these, optional ones).
ReadStatus read_value(BufferedValue&& value, MidiNote& out);
ReadStatus read_value(BufferedValue&& value, MidiCcEvent& out);
ReadStatus read_value(BufferedValue&& value, WarpMarker& out);
ReadStatus read_value(BufferedValue&& value, WarpInfo& out);
ReadStatus read_value(BufferedValue&& value, TempoPointWire& out);

// The declared fields as JSON, for diagnostics.
[[nodiscard]] nlohmann::json show_value(const MidiNote& v);
[[nodiscard]] nlohmann::json show_value(const MidiCcEvent& v);
[[nodiscard]] nlohmann::json show_value(const WarpMarker& v);
[[nodiscard]] nlohmann::json show_value(const WarpInfo& v);
[[nodiscard]] nlohmann::json show_value(const TempoPointWire& v);

}  // namespace kv::core
