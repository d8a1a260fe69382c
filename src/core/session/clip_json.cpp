/*
 * Writes clips and their parts as JSON through emit functions that take a sink. A ValueSink
 * collects a JSON tree, handed over by take(), while a TextSink writes characters straight into a
 * string. Both clip outputs go through emit_clip, so a change to the clip's form there reaches
 * both.
 */
#include "core/session/clip_json.hpp"

#include "core/session/json_forms.hpp"

namespace kv::core {

nlohmann::json clip_to_json_value(const Clip& clip) {
    detail::ValueSink sink;
    detail::emit_clip(sink, clip);
    return sink.take();
}

std::string clip_event_text(std::string_view event, const Clip& clip) {
    // For 1000 notes and 100 controller points the reservation is 512 + 128000 + 9600 = 138112
    // bytes.
    std::string out;
    // Room for the usual clip at once; a larger one grows the buffer a few times.
    out.reserve(512 + clip.midi_notes.size() * 128 + clip.midi_cc.size() * 96);
    {
        detail::TextSink sink(out);
        sink.begin_object();
        // "clip" goes before "event" because nlohmann's objects sort their keys; swapping them
        // would break the byte equality the header promises.
        sink.key("clip");
        detail::emit_clip(sink, clip);
        sink.key("event");
        sink.string(event);
        sink.end_object();
    }
    return out;
}

nlohmann::json midi_note_to_json_value(const MidiNote& note) {
    detail::ValueSink sink;
    detail::emit_midi_note(sink, note);
    return sink.take();
}

nlohmann::json midi_notes_to_json_value(std::span<const MidiNote> notes) {
    detail::ValueSink sink;
    detail::emit_midi_notes(sink, notes);
    return sink.take();
}

nlohmann::json midi_cc_event_to_json_value(const MidiCcEvent& event) {
    detail::ValueSink sink;
    detail::emit_midi_cc_event(sink, event);
    return sink.take();
}

nlohmann::json midi_cc_events_to_json_value(std::span<const MidiCcEvent> events) {
    detail::ValueSink sink;
    detail::emit_midi_cc_events(sink, events);
    return sink.take();
}

nlohmann::json warp_marker_to_json_value(const WarpMarker& marker) {
    detail::ValueSink sink;
    detail::emit_warp_marker(sink, marker);
    return sink.take();
}

nlohmann::json warp_info_to_json_value(const WarpInfo& warp) {
    detail::ValueSink sink;
    detail::emit_warp_info(sink, warp);
    return sink.take();
}

}  // namespace kv::core
