// The JSON forms of the session records, written once for both sinks of
// json_sink.hpp. Every object's keys are emitted in byte order; the comments
// name the rules that decide whether a key is written, written as null or
// left out. Internal to the session writers.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/session/json_sink.hpp"
#include "core/session/records.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/version.hpp"

// Each form lists its keys one per line in byte order, so the layout is kept
// by hand.
// clang-format off
namespace kv::core::detail {

// ---- small helpers ---------------------------------------------------------

// An optional value, or null when absent.
template <class Sink, class T>
void opt_or_null(Sink& s, const std::optional<T>& v) {
    // Without this check an optional integer would compile, fall through to the last branch and be
    // written as a boolean: a stored 7 would come out as true.
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, double> || std::is_same_v<T, bool>);
    if (!v) {
        // The caller has already written the key, so an absent value must still write something.
        // If nothing followed, TextSink would print the next key straight after the colon.
        s.null();
    } else if constexpr (std::is_same_v<T, std::string>) {
        s.string(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        s.f64(*v);
    } else {
        s.boolean(*v);
    }
}

// The items are finished JSON values, passed through without a look at their shape. An empty span
// gives []; whether an empty list should have a key at all is the caller's decision.
template <class Sink>
void json_list(Sink& s, std::span<const Json> items) {
    s.begin_array();
    for (const auto& item : items) s.raw(item);
    s.end_array();
}

// ---- tracks ----------------------------------------------------------------

template <class Sink>
void emit_plugin_param(Sink& s, const PluginParam& p) {
    // Every key is written for every parameter. Numbers go through f64, so a whole value keeps its
    // fraction in the text: a maximum of 1 prints as 1.0. TextSink prints a NaN or an infinity as
    // null.
    s.begin_object();
    s.key("default"); s.f64(p.default_value);
    s.key("id"); s.u64(p.id);
    s.key("max"); s.f64(p.max);
    s.key("min"); s.f64(p.min);
    s.key("name"); s.string(p.name);
    s.key("value"); s.f64(p.value);
    s.end_object();
}

// Serves both the instrument slot and the insert list of emit_track, so a change here shows in
// both places. No field is optional, and an instance without parameters writes "params" as [].
template <class Sink>
void emit_plugin_instance(Sink& s, const PluginInstance& p) {
    s.begin_object();
    s.key("bypassed"); s.boolean(p.bypassed);
    s.key("format"); s.string(p.format);
    s.key("id"); s.string(p.id);
    s.key("instance_id"); s.string(p.instance_id);
    s.key("is_instrument"); s.boolean(p.is_instrument);
    s.key("latency_samples"); s.u64(p.latency_samples);
    s.key("name"); s.string(p.name);
    s.key("params");
    // Opening the array uses up the pending "params" key. ValueSink holds just one pending key,
    // and the parameter objects overwrite it with their own, so a key must be followed at once by
    // its value or container.
    s.begin_array();
    for (const auto& param : p.params) emit_plugin_param(s, param);
    s.end_array();
    s.key("path"); s.string(p.path);
    s.key("vendor"); s.string(p.vendor);
    s.end_object();
}

// Writes [] for an empty span. The rule that a track without sends has no "native_sends" key is
// kept by emit_track, not here.
template <class Sink>
void emit_native_sends(Sink& s, std::span<const NativeSend> sends) {
    s.begin_array();
    for (const auto& send : sends) {
        s.begin_object();
        s.key("bypassed"); s.boolean(send.bypassed);
        s.key("level"); s.f64(send.level);
        s.key("pan"); s.f64(send.pan);
        s.key("pre_fader"); s.boolean(send.pre_fader);
        s.key("target"); s.string(send.target);
        s.end_object();
    }
    s.end_array();
}

// Absent optionals: "channel_mode", "owner", "instrument_voice",
// "midi_out_track_ids" (empty) and "native_sends" (empty) are left out; the
// other optionals are null. `extra` entries join the declared keys and
// replace a declared key of the same name.
template <class Sink>
void emit_track(Sink& s, const Track& t) {
    // A cursor over the track's free entries that moves forward only. The before() calls below
    // must therefore stay in byte order of their keys, and a new field has to be inserted at its
    // sorted place, not appended.
    ExtraKeys<Sink> x(s, t.extra);
    s.begin_object();
    // With extra entries "aux" and "color" and no channel mode, before("armed") writes nothing and
    // returns true. The call for "chord_target_track_id" then writes "aux", and the call for
    // "color" writes the extra value and returns false, so t.color is skipped.
    if (x.before("armed")) { s.key("armed"); s.boolean(t.armed); }
    // The presence test comes first, so an absent mode does not move the cursor. An extra entry
    // named "channel_mode" is then written by the next before() call, which flushes everything
    // that sorts below its own key.
    if (t.channel_mode && x.before("channel_mode")) { s.key("channel_mode"); s.string(*t.channel_mode); }
    // Here the optional is tested after before(), so an extra entry of this name replaces even the
    // null that an absent target would give.
    if (x.before("chord_target_track_id")) {
        s.key("chord_target_track_id"); opt_or_null(s, t.chord_target_track_id);
    }
    if (x.before("color")) { s.key("color"); s.string(t.color); }
    if (x.before("fader")) { s.key("fader"); s.f64(t.fader); }
    if (x.before("id")) { s.key("id"); s.string(t.id); }
    if (x.before("index")) { s.key("index"); s.u64(t.index); }
    if (x.before("input_id")) { s.key("input_id"); opt_or_null(s, t.input_id); }
    // Key and value both sit inside the branch. When before() returns false, the extra entry has
    // already written this key with its own value, and anything more would be a duplicate.
    if (x.before("instrument_plugin")) {
        s.key("instrument_plugin");
        if (t.instrument_plugin) {
            emit_plugin_instance(s, *t.instrument_plugin);
        } else {
            s.null();
        }
    }
    if (x.before("instrument_preset")) { s.key("instrument_preset"); opt_or_null(s, t.instrument_preset); }
    // Tests presence, not content: a voice that is set but has no entries is written as {}.
    if (t.instrument_voice && x.before("instrument_voice")) {
        s.key("instrument_voice");
        s.begin_object();
        // These names are data, not literals, and go out in the container's own iteration order;
        // nothing here sorts them.
        for (const auto& [name, value] : *t.instrument_voice) {
            s.key(name);
            s.f64(value);
        }
        s.end_object();
    }
    if (x.before("kind")) { s.key("kind"); s.string(t.kind); }
    if (x.before("midi_channel")) { s.key("midi_channel"); s.u64(t.midi_channel); }
    // This key comes before "midi_output_id" because the two first differ at '_' against 'p', and
    // '_' (0x5F) is the lower byte. The same rule puts "solo_safe" before "soloed".
    if (!t.midi_out_track_ids.empty() && x.before("midi_out_track_ids")) {
        s.key("midi_out_track_ids");
        s.begin_array();
        for (const auto& id : t.midi_out_track_ids) s.string(id);
        s.end_array();
    }
    if (x.before("midi_output_id")) { s.key("midi_output_id"); opt_or_null(s, t.midi_output_id); }
    // Signed, so a downward transpose keeps its sign: -12 prints as -12. The channel and the index
    // above use the unsigned writer.
    if (x.before("midi_transpose")) { s.key("midi_transpose"); s.i64(t.midi_transpose); }
    if (x.before("midi_velocity_offset")) { s.key("midi_velocity_offset"); s.f64(t.midi_velocity_offset); }
    if (x.before("midi_velocity_scale")) { s.key("midi_velocity_scale"); s.f64(t.midi_velocity_scale); }
    if (x.before("muted")) { s.key("muted"); s.boolean(t.muted); }
    if (x.before("name")) { s.key("name"); s.string(t.name); }
    if (!t.native_sends.empty() && x.before("native_sends")) {
        s.key("native_sends");
        emit_native_sends(s, t.native_sends);
    }
    if (x.before("output_id")) { s.key("output_id"); opt_or_null(s, t.output_id); }
    if (t.owner && x.before("owner")) { s.key("owner"); s.string(*t.owner); }
    if (x.before("pan")) { s.key("pan"); s.f64(t.pan); }
    if (x.before("phase_invert")) { s.key("phase_invert"); s.boolean(t.phase_invert); }
    if (x.before("plugins")) {
        s.key("plugins");
        // Unlike the sends, an empty plugin list keeps its key and is written as [].
        s.begin_array();
        for (const auto& p : t.plugins) emit_plugin_instance(s, p);
        s.end_array();
    }
    if (x.before("solo_safe")) { s.key("solo_safe"); s.boolean(t.solo_safe); }
    if (x.before("soloed")) { s.key("soloed"); s.boolean(t.soloed); }
    // Writes the extra entries that sort after the last declared key tested, such as "width" after
    // "soloed". Without this call they would be lost, and after end_object() they would land
    // outside the track.
    x.rest();
    s.end_object();
}

// ---- clips -----------------------------------------------------------------

// Every declared key always; the front end's own keys join them and replace
// a declared key of the same name.
template <class Sink>
void emit_midi_note(Sink& s, const MidiNote& n) {
    s.begin_object();
    // Notes without extra keys skip the cursor and its string comparisons. Both branches must
    // yield the same keys, order and number forms, so a field added to one has to be added to the
    // other.
    if (n.extra.empty()) {
        s.key("channel"); s.u64(n.channel);
        s.key("id"); s.string(n.id);
        s.key("length_beats"); s.f64(n.length_beats);
        s.key("muted"); s.boolean(n.muted);
        s.key("note"); s.u64(n.note);
        s.key("pitch_offset"); s.f64(n.pitch_offset);
        s.key("start_beats"); s.f64(n.start_beats);
        s.key("velocity"); s.u64(n.velocity);
    } else {
        // An extra "lyric" sorts after "length_beats" and before "muted", so the before("muted")
        // call writes it between those two.
        ExtraKeys<Sink> x(s, n.extra);
        if (x.before("channel")) { s.key("channel"); s.u64(n.channel); }
        if (x.before("id")) { s.key("id"); s.string(n.id); }
        if (x.before("length_beats")) { s.key("length_beats"); s.f64(n.length_beats); }
        if (x.before("muted")) { s.key("muted"); s.boolean(n.muted); }
        if (x.before("note")) { s.key("note"); s.u64(n.note); }
        if (x.before("pitch_offset")) { s.key("pitch_offset"); s.f64(n.pitch_offset); }
        if (x.before("start_beats")) { s.key("start_beats"); s.f64(n.start_beats); }
        if (x.before("velocity")) { s.key("velocity"); s.u64(n.velocity); }
        // Flushes what sorts after "velocity", for example "voice".
        x.rest();
    }
    s.end_object();
}

// Notes keep the order of the span; they are not sorted by start or pitch. An empty span gives [],
// which emit_clip relies on for clips without notes.
template <class Sink>
void emit_midi_notes(Sink& s, std::span<const MidiNote> notes) {
    s.begin_array();
    for (const auto& n : notes) emit_midi_note(s, n);
    s.end_array();
}

template <class Sink>
void emit_midi_cc_event(Sink& s, const MidiCcEvent& e) {
    s.begin_object();
    s.key("beat"); s.f64(e.beat);
    s.key("cc"); s.u64(e.cc);
    // An absent curve is null rather than left out, so every event carries the same five keys.
    s.key("curve"); opt_or_null(s, e.curve);
    s.key("id"); s.string(e.id);
    s.key("value"); s.f64(e.value);
    s.end_object();
}

// The array form alone: emit_clip calls it just for a non-empty list, which is why a clip without
// controller events has no "midi_cc" key.
template <class Sink>
void emit_midi_cc_events(Sink& s, std::span<const MidiCcEvent> events) {
    s.begin_array();
    for (const auto& e : events) emit_midi_cc_event(s, e);
    s.end_array();
}

// One pair that ties a position in the source, in seconds, to a beat. emit_warp_info writes the
// markers in stored order.
template <class Sink>
void emit_warp_marker(Sink& s, const WarpMarker& m) {
    s.begin_object();
    s.key("source_sec"); s.f64(m.source_sec);
    s.key("target_beat"); s.f64(m.target_beat);
    s.end_object();
}

// "target_bpm", "semitones", "preserve_formants" and "formant_shift" are null
// when absent; the other optionals are left out. An empty marker list is
// written as [] (no list: no key).
template <class Sink>
void emit_warp_info(Sink& s, const WarpInfo& w) {
    s.begin_object();
    s.key("algorithm"); s.string(w.algorithm);
    s.key("formant_shift"); opt_or_null(s, w.formant_shift);
    // Three states stay distinct: no list leaves the key out, an empty list gives [], and beats
    // 1.5 and 2 give [1.5,2.0] in the text.
    if (w.hitpoint_beats) {
        s.key("hitpoint_beats");
        s.begin_array();
        for (double b : *w.hitpoint_beats) s.f64(b);
        s.end_array();
    }
    s.key("original_bpm"); s.f64(w.original_bpm);
    s.key("original_length_secs"); s.f64(w.original_length_secs);
    s.key("preserve_formants"); opt_or_null(s, w.preserve_formants);
    s.key("semitones"); opt_or_null(s, w.semitones);
    if (w.source_asset_hash) { s.key("source_asset_hash"); s.string(*w.source_asset_hash); }
    s.key("target_bpm"); opt_or_null(s, w.target_bpm);
    // Asks whether the flag is present, not whether it is true. A stored false is written as
    // false, which a reader can tell from a missing key; "warp_realtime" follows the same rule.
    if (w.warp_edit_mode) { s.key("warp_edit_mode"); s.boolean(*w.warp_edit_mode); }
    if (w.warp_markers) {
        s.key("warp_markers");
        s.begin_array();
        for (const auto& m : *w.warp_markers) emit_warp_marker(s, m);
        s.end_array();
    }
    if (w.warp_mode) { s.key("warp_mode"); s.string(*w.warp_mode); }
    if (w.warp_realtime) { s.key("warp_realtime"); s.boolean(*w.warp_realtime); }
    s.end_object();
}

// "asset_hash", "color" and "warp" are null when absent, "midi_notes" is []
// when empty; every other optional (and an empty "midi_cc") is left out.
template <class Sink>
void emit_clip(Sink& s, const Clip& c) {
    // Tests presence, so a stored zero is still written. These helpers check no order: each call
    // below must stand at the byte-order place of its key.
    const auto opt_f64 = [&s](std::string_view key, const std::optional<double>& v) {
        if (v) { s.key(key); s.f64(*v); }
    };
    // The stored document is passed on whole. One that holds a JSON null is present and is written
    // as null, whereas an absent one leaves no key.
    const auto opt_doc = [&s](std::string_view key, const std::optional<Json>& v) {
        if (v) { s.key(key); s.raw(*v); }
    };
    s.begin_object();
    s.key("asset_hash"); opt_or_null(s, c.asset_hash);
    opt_f64("clip_duration_sec", c.clip_duration_sec);
    opt_doc("clip_fx", c.clip_fx);
    s.key("color"); opt_or_null(s, c.color);
    if (c.comp_of) { s.key("comp_of"); s.string(*c.comp_of); }
    opt_f64("crossfade_beats", c.crossfade_beats);
    opt_f64("crossfade_bend", c.crossfade_bend);
    // A key that is a prefix of another sorts first, so "fade_in" precedes "fade_in_bend", and
    // "source" precedes "source_offset" further down.
    opt_f64("fade_in", c.fade_in);
    opt_f64("fade_in_bend", c.fade_in_bend);
    opt_f64("fade_out", c.fade_out);
    opt_f64("fade_out_bend", c.fade_out_bend);
    s.key("gain"); s.f64(c.gain);
    opt_doc("gain_envelope", c.gain_envelope);
    s.key("id"); s.string(c.id);
    s.key("kind"); s.string(c.kind);
    s.key("length_beats"); s.f64(c.length_beats);
    if (!c.midi_cc.empty()) { s.key("midi_cc"); emit_midi_cc_events(s, c.midi_cc); }
    s.key("midi_notes"); emit_midi_notes(s, c.midi_notes);
    s.key("muted"); s.boolean(c.muted);
    s.key("name"); s.string(c.name);
    opt_doc("notation", c.notation);
    if (c.orch_section) { s.key("orch_section"); s.u64(*c.orch_section); }
    opt_doc("pitch_edits", c.pitch_edits);
    opt_doc("sequencer_config", c.sequencer_config);
    s.key("source"); s.string(c.source);
    opt_f64("source_offset", c.source_offset);
    opt_f64("source_offset_sec", c.source_offset_sec);
    s.key("start_beats"); s.f64(c.start_beats);
    if (c.take_active) { s.key("take_active"); s.boolean(*c.take_active); }
    if (c.take_id) { s.key("take_id"); s.string(*c.take_id); }
    s.key("track_id"); s.string(c.track_id);
    // The key is written before the branch, so each arm must write exactly one value.
    s.key("warp");
    if (c.warp) {
        emit_warp_info(s, *c.warp);
    } else {
        s.null();
    }
    s.end_object();
}

// ---- session-wide forms ----------------------------------------------------

template <class Sink>
void emit_marker(Sink& s, const Marker& m) {
    // An absent colour or end is left out here, while a clip writes its absent colour as null. Do
    // not swap in opt_or_null, as the output would gain keys.
    s.begin_object();
    if (m.color) { s.key("color"); s.string(*m.color); }
    if (m.end) { s.key("end"); s.f64(*m.end); }
    s.key("id"); s.string(m.id);
    s.key("name"); s.string(m.name);
    s.key("position"); s.f64(m.position);
    s.key("type"); s.string(m.type);
    s.end_object();
}

// Shared by the snapshot's "transport" entry and the TRANSPORT_CHANGED event, so both have the
// same shape and a key added here appears in both. Sample and millisecond counts are written as
// integers, beats and seconds as floats.
template <class Sink>
void emit_transport(Sink& s, const TransportState& t) {
    s.begin_object();
    s.key("bpm"); s.f64(t.bpm);
    s.key("engine_samples"); s.u64(t.engine_samples);
    s.key("host_time_ms"); s.u64(t.host_time_ms);
    s.key("loop_enabled"); s.boolean(t.loop_enabled);
    s.key("loop_end_beats"); s.f64(t.loop_end_beats);
    s.key("loop_start_beats"); s.f64(t.loop_start_beats);
    s.key("position_beats"); s.f64(t.position_beats);
    s.key("position_secs"); s.f64(t.position_secs);
    s.key("status"); s.string(t.status);
    s.key("time_signature_den"); s.u64(t.time_signature_den);
    s.key("time_signature_num"); s.u64(t.time_signature_num);
    s.end_object();
}

// The flags come from the caller, not from the engine state. They are three adjacent bools, so
// swapped arguments would compile; every function that passes them on keeps the order asio, clap,
// vst3.
template <class Sink>
void emit_plugin_hosting(Sink& s, bool asio, bool clap, bool vst3) {
    s.begin_object();
    s.key("asio"); s.boolean(asio);
    s.key("clap"); s.boolean(clap);
    s.key("vst3"); s.boolean(vst3);
    s.end_object();
}

// Overload for points whose curve is optional: it is copied as stored, or null when absent. The
// element type of the span picks between this and the next overload.
template <class Sink>
void emit_tempo_points(Sink& s, std::span<const NamedTempoPoint> points) {
    s.begin_array();
    for (const auto& p : points) {
        s.begin_object();
        s.key("beat"); s.f64(p.beat);
        s.key("bpm"); s.f64(p.bpm);
        s.key("curve"); opt_or_null(s, p.curve);
        s.end_object();
    }
    s.end_array();
}

// Overload for the tempo map's own points. The curve is turned into text by tempo_curve_text, so
// it is a string for every point and never null.
template <class Sink>
void emit_tempo_points(Sink& s, std::span<const TempoPoint> points) {
    s.begin_array();
    for (const auto& p : points) {
        s.begin_object();
        s.key("beat"); s.f64(p.beat);
        s.key("bpm"); s.f64(p.bpm);
        s.key("curve"); s.string(tempo_curve_text(p.curve));
        s.end_object();
    }
    s.end_array();
}

// The snapshot's state object. The session settings are written under their
// own keys; were one to share a key with the table, the settings value
// replaces the transport, list and option keys but yields to "arranger",
// "signature_map", "transpose_map", "harmonic_doc" and "audio_regions",
// which are inserted after the settings.
template <class Sink>
void emit_state(Sink& s, const EngineState& st, bool asio, bool clap, bool vst3) {
    const TransportState& t = st.transport;
    // One cursor over the settings serves the whole object, and the helpers below all advance it.
    // Calling them out of byte order could print a key twice: a settings "bpm" already flushed by
    // a later key would be followed by the declared one.
    ExtraKeys<Sink> x(s, st.settings);
    // Gives a name to the true passed as the last argument of opt_doc and list, marking the keys
    // whose declared value beats a settings entry.
    constexpr bool kAfterSettings = true;
    const auto opt_doc = [&](std::string_view key, const std::optional<Json>& v, bool wins = false) {
        // Presence must be tested first. With wins set, before() steps over an equal settings
        // entry without writing it, so calling it for an absent document would drop the settings
        // value and put nothing in its place.
        if (v && x.before(key, wins)) { s.key(key); s.raw(*v); }
    };
    const auto opt_bool = [&](std::string_view key, const std::optional<bool>& v) {
        if (v && x.before(key)) { s.key(key); s.boolean(*v); }
    };
    const auto opt_f64 = [&](std::string_view key, const std::optional<double>& v) {
        if (v && x.before(key)) { s.key(key); s.f64(*v); }
    };
    const auto opt_string = [&](std::string_view key, const std::optional<std::string>& v) {
        if (v && x.before(key)) { s.key(key); s.string(*v); }
    };
    const auto list = [&](std::string_view key, std::span<const Json> items, bool only_when_not_empty,
                          bool wins = false) {
        // A list that is skipped for being empty does not touch the cursor either, so a settings
        // entry of the same name survives and is written by a later before() or by rest().
        if ((!only_when_not_empty || !items.empty()) && x.before(key, wins)) {
            s.key(key);
            json_list(s, items);
        }
    };

    s.begin_object();
    // If both exist, the settings "arranger" is passed over and st.arranger is written. If
    // st.arranger is absent, the settings value goes out at the next before() call, the one for
    // "audio_device_id".
    opt_doc("arranger", st.arranger, kAfterSettings);
    if (x.before("audio_device_id")) { s.key("audio_device_id"); opt_or_null(s, st.audio_device_id); }
    if (x.before("audio_host_id")) { s.key("audio_host_id"); opt_or_null(s, st.audio_host_id); }
    list("audio_regions", st.audio_regions, true, kAfterSettings);
    opt_doc("automation", st.automation);
    // Tempo, loop and time signature appear here and again inside "transport". A settings entry
    // replaces just this copy: with "bpm" 140 in the settings and 120 in the transport, the object
    // shows 140 here and 120.0 under "transport".
    if (x.before("bpm")) { s.key("bpm"); s.f64(t.bpm); }
    if (x.before("buffer_size")) { s.key("buffer_size"); s.u64(st.buffer_size); }
    // The false keeps the key for an empty list, so "chord_events", "scenes" and "session_clips"
    // are written as [], while the lists passed true are left out.
    list("chord_events", st.chord_events, false);
    if (x.before("clips")) {
        s.key("clips");
        s.begin_array();
        for (const auto& c : st.clips) emit_clip(s, c);
        s.end_array();
    }
    opt_f64("cue_level", st.cue_level);
    if (x.before("engine_version")) { s.key("engine_version"); s.string(kSnapshotEngineVersion); }
    opt_bool("follow_actions_enabled", st.follow_actions_enabled);
    opt_doc("global_mod", st.global_mod);
    opt_string("global_scale_id", st.global_scale_id);
    // Written out by hand because the helpers cover documents, flags, floats and strings, and this
    // value is a signed integer.
    if (st.global_scale_root && x.before("global_scale_root")) {
        s.key("global_scale_root");
        s.i64(*st.global_scale_root);
    }
    opt_doc("harmonic_doc", st.harmonic_doc, kAfterSettings);
    list("link_groups", st.link_groups, true);
    if (x.before("loop_enabled")) { s.key("loop_enabled"); s.boolean(t.loop_enabled); }
    if (x.before("loop_end_beats")) { s.key("loop_end_beats"); s.f64(t.loop_end_beats); }
    if (x.before("loop_start_beats")) { s.key("loop_start_beats"); s.f64(t.loop_start_beats); }
    if (x.before("markers")) {
        s.key("markers");
        s.begin_array();
        for (const auto& m : st.markers) emit_marker(s, m);
        s.end_array();
    }
    opt_f64("master_fader", st.master_fader);
    opt_doc("master_fx", st.master_fx);
    list("mixer_snapshots", st.mixer_snapshots, true);
    if (x.before("plugin_hosting")) { s.key("plugin_hosting"); emit_plugin_hosting(s, asio, clap, vst3); }
    opt_bool("record_on_scene_launch", st.record_on_scene_launch);
    opt_doc("reference_track", st.reference_track);
    opt_bool("safety_lock_enabled", st.safety_lock_enabled);
    if (x.before("sample_rate")) { s.key("sample_rate"); s.u64(st.sample_rate); }
    opt_bool("scale_guard_enabled", st.scale_guard_enabled);
    list("scenes", st.scenes, false);
    opt_doc("score_layout", st.score_layout);
    opt_bool("select_next_scene_on_launch", st.select_next_scene_on_launch);
    list("session_clips", st.session_clips, false);
    opt_string("session_launch_quantize", st.session_launch_quantize);
    opt_doc("session_slot_stop", st.session_slot_stop);
    opt_doc("signature_map", st.signature_map, kAfterSettings);
    // Without tempo points the key is left out, not written as []; the tempo is then found in
    // "bpm" alone.
    if (!st.tempo_points.empty() && x.before("tempo_map")) {
        s.key("tempo_map");
        // The explicit span names the TempoPoint overload, the one that writes the curve as text.
        emit_tempo_points(s, std::span<const TempoPoint>(st.tempo_points));
    }
    if (x.before("time_signature_den")) { s.key("time_signature_den"); s.u64(t.time_signature_den); }
    if (x.before("time_signature_num")) { s.key("time_signature_num"); s.u64(t.time_signature_num); }
    if (!st.track_fx.empty() && x.before("track_fx")) {
        s.key("track_fx");
        s.begin_object();
        // One entry per id with its document passed on as stored, in the container's iteration
        // order. The ids are not checked against st.tracks.
        for (const auto& [id, value] : st.track_fx) {
            s.key(id);
            s.raw(value);
        }
        s.end_object();
    }
    if (x.before("tracks")) {
        s.key("tracks");
        s.begin_array();
        // Each track runs its own cursor over its extra entries on the same sink. The settings
        // cursor x stays where it is meanwhile and resumes at "transport".
        for (const auto& tr : st.tracks) emit_track(s, tr);
        s.end_array();
    }
    if (x.before("transport")) { s.key("transport"); emit_transport(s, t); }
    opt_doc("transpose_map", st.transpose_map, kAfterSettings);
    // Writes the settings that sort after the last key tested. A settings "transpose_map" also
    // ends up here when the state has none of its own.
    x.rest();
    s.end_object();
}

// The envelope around the state: a fixed event name, then the whole object as the value of
// "state". It runs unchanged on either sink.
template <class Sink>
void emit_snapshot(Sink& s, const EngineState& st, bool asio, bool clap, bool vst3) {
    s.begin_object();
    s.key("event"); s.string("SNAPSHOT");
    s.key("state"); emit_state(s, st, asio, clap, vst3);
    s.end_object();
}

// The caller says whether the position changed; nothing is compared here. The full transport is
// sent each time, so a receiver need not merge partial updates.
template <class Sink>
void emit_transport_changed(Sink& s, const TransportState& t, bool position_changed) {
    s.begin_object();
    s.key("event"); s.string("TRANSPORT_CHANGED");
    s.key("position_changed"); s.boolean(position_changed);
    s.key("state"); emit_transport(s, t);
    s.end_object();
}

}  // namespace kv::core::detail
// clang-format on
