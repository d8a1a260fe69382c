/*
 * Binds the members of each nested record to a constexpr schema and routes both reading and
 * showing through it. The read_value overloads take one record each, chosen by the type of the
 * output argument, while the public readers wrap them for whole lists or a single record. A member
 * that is not listed in its schema is neither read nor shown from there.
 */
#include "core/session/record_readers.hpp"

namespace kv::core {
namespace {

using enum Presence;

// A note that lacks pitch_offset or muted is still accepted, as these two are marked Defaulted.
// Keys outside the list go to extra, so declaring a new field here also takes its key out of
// extra.
constexpr auto midi_note = record_schema(
    field<&MidiNote::id>(), field<&MidiNote::start_beats>(), field<&MidiNote::length_beats>(),
    field<&MidiNote::note>(), field<&MidiNote::velocity>(), field<&MidiNote::channel>(),
    field<&MidiNote::pitch_offset>(Defaulted), field<&MidiNote::muted>(Defaulted), extra_keys<&MidiNote::extra>());

// The order of the fields is part of the format, because the positional array form is matched by
// it: ["a", 7, 1.5, 0.5, 0.1] gives id "a", cc 7, beat 1.5, value 0.5 and curve 0.1. Reordering
// them would change what such arrays mean.
constexpr auto midi_cc_event = record_schema(field<&MidiCcEvent::id>(), field<&MidiCcEvent::cc>(),
                                             field<&MidiCcEvent::beat>(), field<&MidiCcEvent::value>(),
                                             field<&MidiCcEvent::curve>());

constexpr auto warp_marker = record_schema(field<&WarpMarker::source_sec>(), field<&WarpMarker::target_beat>());

// warp_markers is a list of records in its own right, whose elements follow the WarpMarker schema
// above.
constexpr auto warp_info = record_schema(
    field<&WarpInfo::original_bpm>(), field<&WarpInfo::original_length_secs>(), field<&WarpInfo::target_bpm>(),
    field<&WarpInfo::algorithm>(), field<&WarpInfo::semitones>(), field<&WarpInfo::preserve_formants>(),
    field<&WarpInfo::formant_shift>(), field<&WarpInfo::warp_markers>(), field<&WarpInfo::warp_mode>(),
    field<&WarpInfo::source_asset_hash>(), field<&WarpInfo::warp_realtime>(), field<&WarpInfo::warp_edit_mode>(),
    field<&WarpInfo::hitpoint_beats>());

// The curve stays plain text at this stage, so an unfamiliar curve name is not a read error.
constexpr auto tempo_point_wire = record_schema(field<&TempoPointWire::beat>(), field<&TempoPointWire::bpm>(),
                                                field<&TempoPointWire::curve>());

}  // namespace

ReadStatus read_value(BufferedValue&& value, MidiNote& out) { return midi_note.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, MidiCcEvent& out) { return midi_cc_event.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, WarpMarker& out) { return warp_marker.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, WarpInfo& out) { return warp_info.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, TempoPointWire& out) {
    return tempo_point_wire.read(std::move(value), out);
}

nlohmann::json show_value(const MidiNote& v) {
    nlohmann::json j = midi_note.show(v);
    // Extras are laid over the declared fields at the same level, so on a name clash the value
    // from extra is the one shown.
    for (const auto& [key, value] : v.extra) j[key] = value;
    return j;
}
nlohmann::json show_value(const MidiCcEvent& v) { return midi_cc_event.show(v); }
nlohmann::json show_value(const WarpMarker& v) { return warp_marker.show(v); }
nlohmann::json show_value(const WarpInfo& v) { return warp_info.show(v); }
nlohmann::json show_value(const TempoPointWire& v) { return tempo_point_wire.show(v); }

ReadResult<std::vector<MidiNote>> read_midi_note(BufferedValue&& value) { return read_list<MidiNote>(std::move(value)); }
ReadResult<std::vector<MidiCcEvent>> read_midi_cc_event(BufferedValue&& value) {
    return read_list<MidiCcEvent>(std::move(value));
}
ReadResult<std::vector<WarpMarker>> read_warp_marker(BufferedValue&& value) {
    return read_list<WarpMarker>(std::move(value));
}
ReadResult<std::vector<TempoPointWire>> read_tempo_point_wire(BufferedValue&& value) {
    return read_list<TempoPointWire>(std::move(value));
}
// Takes one record, unlike the list readers above.
ReadResult<WarpInfo> read_warp_info(BufferedValue&& value) { return read_one<WarpInfo>(std::move(value)); }

}  // namespace kv::core
