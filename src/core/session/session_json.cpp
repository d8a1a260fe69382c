/*
 * Renders session records as JSON by emitting them into a sink. A ValueSink collects a value tree
 * that take() hands out, while a TextSink appends text straight to a string. The snapshot's value
 * and text forms both go through emit_snapshot with the same arguments, which keeps them in step
 * when the format changes.
 */
#include "core/session/session_json.hpp"

#include "core/session/json_forms.hpp"

namespace kv::core {


nlohmann::json plugin_hosting_features_json(PluginHostingFeatures f) {
    detail::ValueSink sink;
    detail::emit_plugin_hosting(sink, f.asio, f.clap, f.vst3);
    return sink.take();
}

nlohmann::json build_snapshot_json(const EngineState& state, PluginHostingFeatures f) {
    detail::ValueSink sink;
    detail::emit_snapshot(sink, state, f.asio, f.clap, f.vst3);
    return sink.take();
}

namespace {

// A rough upper estimate of the snapshot's size, so that the text of a large
// session is written into one allocation instead of growing through copies.
// Documents and free-keyed values are not counted; the string grows for them.
std::size_t estimated_snapshot_bytes(const EngineState& s) {
    // The weights are bytes per item. One plain track and one clip of ten notes with 8-character
    // ids, and nothing else, come to 2048 + 768 + 448 + 10 * 136 = 4624.
    std::size_t n =
        2048 + s.settings.size() * 64 + s.markers.size() * 160 + s.tempo_points.size() * 64;
    for (const auto& t : s.tracks) {
        n += 768 + t.extra.size() * 64 + t.native_sends.size() * 96 +
             t.midi_out_track_ids.size() * 40;
        for (const auto& p : t.plugins) n += 320 + p.params.size() * 96;
        if (t.instrument_plugin) n += 320 + t.instrument_plugin->params.size() * 96;
    }
    for (const auto& c : s.clips) {
        n += 448 + c.midi_cc.size() * 96;
        for (const auto& note : c.midi_notes) n += 128 + note.id.size() + note.extra.size() * 48;
        // The marker list is optional inside the optional warp record, so both must be present
        // before its size is read.
        if (c.warp) n += 512 + (c.warp->warp_markers ? c.warp->warp_markers->size() * 48 : 0);
    }
    return n;
}

}  // namespace

void append_snapshot_text(std::string& out, const EngineState& state, PluginHostingFeatures f) {
    // reserve() takes a total capacity, not an addition, so the text already in out has to be
    // counted. Too low an estimate costs only a reallocation.
    out.reserve(out.size() + estimated_snapshot_bytes(state));
    // The sink writes into out itself, so what the string held before stays in front of the
    // snapshot.
    detail::TextSink sink(out);
    detail::emit_snapshot(sink, state, f.asio, f.clap, f.vst3);
}

std::string write_snapshot_text(const EngineState& state, PluginHostingFeatures f) {
    std::string out;
    append_snapshot_text(out, state, f);
    return out;
}

nlohmann::json transport_to_json(const TransportState& transport) {
    detail::ValueSink sink;
    detail::emit_transport(sink, transport);
    return sink.take();
}

// Only the transport part of the state is read.
nlohmann::json build_transport_changed_event(const EngineState& state, bool position_changed) {
    detail::ValueSink sink;
    detail::emit_transport_changed(sink, state.transport, position_changed);
    return sink.take();
}

// The span merely views the caller's points, which must stay alive and unchanged during the call.
nlohmann::json tempo_points_to_json_value(std::span<const NamedTempoPoint> points) {
    detail::ValueSink sink;
    detail::emit_tempo_points(sink, points);
    return sink.take();
}

nlohmann::json marker_to_json_value(const Marker& marker) {
    detail::ValueSink sink;
    detail::emit_marker(sink, marker);
    return sink.take();
}

}  // namespace kv::core
