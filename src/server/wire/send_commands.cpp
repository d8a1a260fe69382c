/*
 * Describes how the send commands and several per-track settings are read into records. Each
 * schema binds an action kind to record members at compile time; the group joins them and the
 * accessor returns the group as a span. Values pass through as sent, and limits are applied later
 * by the dispatcher.
 */
#include "server/wire/send_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// An omitted `pre_fader` reads as false. A command that only changes the level of a pre-fader send
// therefore has to repeat true, since the record does not show that the switch was left out.
constexpr auto set_track_send = action_schema<K::SetTrackSend>(
    field<&SetTrackSend::track_id>(), field<&SetTrackSend::target_id>(),
    field<&SetTrackSend::level>(), field<&SetTrackSend::pre_fader>(Defaulted));
constexpr auto set_send_level =
    action_schema<K::SetSendLevel>(field<&SetSendLevel::track_id>(),
                                   field<&SetSendLevel::return_id>(), field<&SetSendLevel::gain>());
// The switch is the whole point of this command, so unlike `pre_fader` above it is not marked
// Defaulted.
constexpr auto set_send_pre_fader = action_schema<K::SetSendPreFader>(
    field<&SetSendPreFader::track_id>(), field<&SetSendPreFader::return_id>(),
    field<&SetSendPreFader::pre>());
constexpr auto set_send_bypassed = action_schema<K::SetSendBypassed>(
    field<&SetSendBypassed::track_id>(), field<&SetSendBypassed::return_id>(),
    field<&SetSendBypassed::bypassed>());
constexpr auto set_send_pan = action_schema<K::SetSendPan>(
    field<&SetSendPan::track_id>(), field<&SetSendPan::return_id>(), field<&SetSendPan::pan>());
// The optional lets none and an empty string both occur, and neither is compared with `track_id`
// here; the consumer has to treat all the clearing forms alike.
constexpr auto set_track_sc_source = action_schema<K::SetTrackScSource>(
    field<&SetTrackScSource::track_id>(), field<&SetTrackScSource::source_id>());
// These notes are a text, unlike the JSON notes of a session clip.
constexpr auto set_track_notes = action_schema<K::SetTrackNotes>(field<&SetTrackNotes::track_id>(),
                                                                 field<&SetTrackNotes::notes>());
constexpr auto set_track_locked = action_schema<K::SetTrackLocked>(
    field<&SetTrackLocked::track_id>(), field<&SetTrackLocked::locked>());
// The mode is kept as text, as is the tap point below, so the schema itself does not limit it to
// known words.
constexpr auto set_track_monitor_mode = action_schema<K::SetTrackMonitorMode>(
    field<&SetTrackMonitorMode::track_id>(), field<&SetTrackMonitorMode::monitor_mode>());
constexpr auto set_track_listen = action_schema<K::SetTrackListen>(
    field<&SetTrackListen::track_id>(), field<&SetTrackListen::listen>());
constexpr auto set_track_tap_point = action_schema<K::SetTrackTapPoint>(
    field<&SetTrackTapPoint::track_id>(), field<&SetTrackTapPoint::tap_point>());
constexpr auto set_track_time_offset = action_schema<K::SetTrackTimeOffset>(
    field<&SetTrackTimeOffset::track_id>(), field<&SetTrackTimeOffset::value_ms>());
// The trim is in dB: -6 stands for a factor of about 0.5, and 0 changes nothing.
constexpr auto set_track_gain_trim = action_schema<K::SetTrackGainTrim>(
    field<&SetTrackGainTrim::track_id>(), field<&SetTrackGainTrim::value>());

// Leaving a schema out here removes its command from the span while the file still compiles.
constexpr auto send_commands_readers = action_reader_group<ActionReaderGroup::Send>(
    set_track_send, set_send_level, set_send_pre_fader, set_send_bypassed, set_send_pan,
    set_track_sc_source, set_track_notes, set_track_locked, set_track_monitor_mode,
    set_track_listen, set_track_tap_point, set_track_time_offset, set_track_gain_trim);

}  // namespace

std::span<const ActionReaderEntry> send_action_readers() noexcept { return send_commands_readers; }

}  // namespace kv::server
