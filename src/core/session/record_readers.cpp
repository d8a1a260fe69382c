#include "core/session/record_readers.hpp"

namespace kv::core {
namespace {

using enum Presence;

constexpr FieldSpec midi_note_fields[] = {
    field<&MidiNote::id>("id", Required),
    field<&MidiNote::start_beats>("start_beats", Required),
    field<&MidiNote::length_beats>("length_beats", Required),
    field<&MidiNote::note>("note", Required),
    field<&MidiNote::velocity>("velocity", Required),
    field<&MidiNote::channel>("channel", Required),
    field<&MidiNote::pitch_offset>("pitch_offset", Defaulted),
    field<&MidiNote::muted>("muted", Defaulted),
};
constexpr RecordSchema midi_note{SchemaKind::Struct, "MidiNote", midi_note_fields,
                                 extra_fields<&MidiNote::extra>(), /*object_only=*/true};

constexpr FieldSpec midi_cc_event_fields[] = {
    field<&MidiCcEvent::id>("id", Required),
    field<&MidiCcEvent::cc>("cc", Required),
    field<&MidiCcEvent::beat>("beat", Required),
    field<&MidiCcEvent::value>("value", Required),
    field<&MidiCcEvent::curve>("curve", Optional),
};
constexpr RecordSchema midi_cc_event{SchemaKind::Struct, "MidiCcEvent", midi_cc_event_fields};

constexpr FieldSpec warp_marker_fields[] = {
    field<&WarpMarker::source_sec>("source_sec", Required),
    field<&WarpMarker::target_beat>("target_beat", Required),
};
constexpr RecordSchema warp_marker{SchemaKind::Struct, "WarpMarker", warp_marker_fields};

constexpr FieldSpec warp_info_fields[] = {
    field<&WarpInfo::original_bpm>("original_bpm", Required),
    field<&WarpInfo::original_length_secs>("original_length_secs", Required),
    field<&WarpInfo::target_bpm>("target_bpm", Optional),
    field<&WarpInfo::algorithm>("algorithm", Required),
    field<&WarpInfo::semitones>("semitones", Optional),
    field<&WarpInfo::preserve_formants>("preserve_formants", Optional),
    field<&WarpInfo::formant_shift>("formant_shift", Optional),
    field<&WarpInfo::warp_markers>("warp_markers", Optional),
    field<&WarpInfo::warp_mode>("warp_mode", Optional),
    field<&WarpInfo::source_asset_hash>("source_asset_hash", Optional),
    field<&WarpInfo::warp_realtime>("warp_realtime", Optional),
    field<&WarpInfo::warp_edit_mode>("warp_edit_mode", Optional),
    field<&WarpInfo::hitpoint_beats>("hitpoint_beats", Optional),
};
constexpr RecordSchema warp_info{SchemaKind::Struct, "WarpInfo", warp_info_fields};

constexpr FieldSpec tempo_point_wire_fields[] = {
    field<&TempoPointWire::beat>("beat", Required),
    field<&TempoPointWire::bpm>("bpm", Required),
    field<&TempoPointWire::curve>("curve", Optional),
};
constexpr RecordSchema tempo_point_wire{SchemaKind::Struct, "TempoPointWire", tempo_point_wire_fields};

template <class T>
ReadResult<std::vector<T>> read_list(BufferedValue&& value) {
    std::vector<T> out;
    if (auto st = read_value(std::move(value), out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

}  // namespace

const RecordSchema& midi_note_schema() noexcept { return midi_note; }
const RecordSchema& midi_cc_event_schema() noexcept { return midi_cc_event; }
const RecordSchema& warp_marker_schema() noexcept { return warp_marker; }
const RecordSchema& warp_info_schema() noexcept { return warp_info; }
const RecordSchema& tempo_point_wire_schema() noexcept { return tempo_point_wire; }

ReadStatus read_value(BufferedValue&& value, MidiNote& out) {
    return read_record_value(midi_note, &out, std::move(value));
}
ReadStatus read_value(BufferedValue&& value, MidiCcEvent& out) {
    return read_record_value(midi_cc_event, &out, std::move(value));
}
ReadStatus read_value(BufferedValue&& value, WarpMarker& out) {
    return read_record_value(warp_marker, &out, std::move(value));
}
ReadStatus read_value(BufferedValue&& value, WarpInfo& out) {
    return read_record_value(warp_info, &out, std::move(value));
}
ReadStatus read_value(BufferedValue&& value, TempoPointWire& out) {
    return read_record_value(tempo_point_wire, &out, std::move(value));
}

nlohmann::json show_value(const MidiNote& v) {
    nlohmann::json j = show_record(midi_note, &v);
    for (const auto& [key, value] : v.extra) j[key] = value;
    return j;
}
nlohmann::json show_value(const MidiCcEvent& v) { return show_record(midi_cc_event, &v); }
nlohmann::json show_value(const WarpMarker& v) { return show_record(warp_marker, &v); }
nlohmann::json show_value(const WarpInfo& v) { return show_record(warp_info, &v); }
nlohmann::json show_value(const TempoPointWire& v) { return show_record(tempo_point_wire, &v); }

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
ReadResult<WarpInfo> read_warp_info(BufferedValue&& value) {
    WarpInfo out;
    if (auto st = read_value(std::move(value), out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

}  // namespace kv::core
