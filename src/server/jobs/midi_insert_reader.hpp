// Reading a track's MIDI insert list: the JSON the front end stored (on the
// rig's "midiInsertRack", else the track's "midi_inserts") into insert
// records with every default filled in. The list is kept as sent and read
// anew at every clip-schedule rebuild; a list that does not read counts as
// no inserts at all.
//
// Threads: any; pure (the caller holds the session lock while it reads a
// track).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"
#include "core/util/result.hpp"
#include "server/jobs/midi_inserts.hpp"

namespace kv::server {

// A rack in slot order; an empty slot is none.
using MidiInsertList = std::vector<std::optional<MidiInsert>>;

// The JSON value holding the track's list: the rig's "midiInsertRack" when
// the rig is an object that has it (whatever its type), else the track's
// "midi_inserts"; nullptr when neither exists.
[[nodiscard]] const nlohmann::json* midi_inserts_for_track(const core::Track& track);

// The kind index 0..5 of a "type" name (arpeggiator, chord, delay, step,
// quantize, transformer; exact spelling).
[[nodiscard]] core::Result<std::uint8_t> midi_insert_kind_from_name(const nlohmann::json& name);

// The list, or the first reading failure.
[[nodiscard]] core::Result<MidiInsertList> read_midi_inserts(const nlohmann::json& value);

// The inserts the clip job runs for a track: the enabled ones in rack
// order; none when the list is absent or does not read.
[[nodiscard]] std::vector<MidiInsert> enabled_midi_inserts(const core::Track& track);

}  // namespace kv::server
