/*
 * Describes at compile time how the note, MIDI ownership and live-input records are filled from a
 * frame, and exposes the four schemas as one reader group.
 */
#include "server/wire/live_note_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// A velocity of 200 passes here although MIDI stops at 127, because the member is a plain u8.
// Missing pitch_offset and age_ms read as 0.0.
constexpr auto midi_note_on = action_schema<K::MidiNoteOn>(
    field<&MidiNoteOn::note>(), field<&MidiNoteOn::velocity>(), field<&MidiNoteOn::channel>(),
    field<&MidiNoteOn::track_id>(), field<&MidiNoteOn::pitch_offset>(Defaulted), field<&MidiNoteOn::age_ms>(Defaulted));
constexpr auto midi_note_off =
    action_schema<K::MidiNoteOff>(field<&MidiNoteOff::note>(), field<&MidiNoteOff::channel>(),
                                  field<&MidiNoteOff::track_id>(), field<&MidiNoteOff::age_ms>(Defaulted));
constexpr auto set_midi_ownership = action_schema<K::SetMidiOwnership>(field<&SetMidiOwnership::engine>(Defaulted));
// When targets, track_id and port_id are all missing, the list and the strings stay empty. The two
// JSON members are stored unparsed, so faults inside them surface only when the command is
// applied.
constexpr auto live_note_commands_set_live_input = action_schema<K::SetLiveInput>(
    field<&SetLiveInput::targets>(Defaulted), field<&SetLiveInput::track_id>(Defaulted),
    field<&SetLiveInput::port_id>(Defaulted), field<&SetLiveInput::transformer>(),
    field<&SetLiveInput::expression_map>(), field<&SetLiveInput::engine_routes>(Defaulted));

constexpr auto live_note_readers = action_reader_group<ActionReaderGroup::LiveNote>(
    midi_note_on, midi_note_off, set_midi_ownership, live_note_commands_set_live_input);

}  // namespace

std::span<const ActionReaderEntry> live_note_action_readers() noexcept { return live_note_readers; }

}  // namespace kv::server
