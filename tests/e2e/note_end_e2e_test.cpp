// Notes end when an edit takes them away. A long clip note sounds in an
// export; an edit arriving while it sounds that removes its end (the clip
// removed, moved, shortened, muted, the note re-pitched, the track's
// transpose, routing, MIDI output or MIDI inserts changed) ends it at once
// with the instrument's release, for every kind of instrument, while an edit
// that keeps the note leaves it sounding to its own end. Live notes end where
// they started: a plug-in mounted over a sounding built-in synth note, an
// armed track changed before the release, an armed "audio" track ahead of
// the instrument track, a stamped note-on followed at once by an unstamped
// note-off, and note-offs sent right behind a clip removal on a track whose
// instrument (built-in or hosted) still plays the clip's note.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "test_plugin_dirs.hpp"

// Its own namespace: the unity batches join it with other test files.
namespace kv::e2e::note_end {
namespace {

using namespace std::chrono_literals;

// The note: beats 1 to 17 (0.5 s to 8.5 s) of a clip from beat 0 to 24; the
// export plays beats 0 to 22 (11 s). The edit goes out once the render has
// played 1.5 s, so 6 s of render time later the note is long over when the
// edit ends it, and 1.2 s after its own end it is over in any case.
constexpr double kNoteStart = 1.0;
constexpr double kNoteLength = 16.0;
constexpr double kExportEnd = 22.0;
constexpr std::size_t kSoundFrom = 33600;   // 0.7 s
constexpr std::size_t kSoundTo = 67200;     // 1.4 s
constexpr std::size_t kLateFrom = 360000;   // 7.5 s
constexpr std::size_t kLateTo = 403200;     // 8.4 s
constexpr std::size_t kAfterFrom = 465600;  // 9.7 s
constexpr double kSilent = 3e-4;            // -70 dBFS; a stranded note sits at -7 to -40
constexpr double kSounding = 3e-3;

enum class Instrument { Synth, Sampler, SynthEngine, Orchestra, Clap };

std::string note_end_clap_file(const char* name) {
    return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap";
}

double note_end_peak(const Wav& w, std::size_t from, std::size_t to) {
    return std::max(peak(w, 0, from, to), peak(w, 1, from, to));
}

Json held_note(double start, double length, int pitch) {
    return {{"id", "n"}, {"start_beats", start}, {"length_beats", length}, {"note", pitch}, {"velocity", 100},
            {"channel", 0}};
}

// A plain sine on the built-in synth with a short release.
const Json kSineVoice = {{"osc1_wave", 0}, {"osc2_level", 0}, {"cutoff", 20000}, {"resonance", 0.7071},
                         {"attack", 0.001}, {"decay", 0.001}, {"sustain", 1}, {"release", 0.05}};

void set_synth_preset(Client& ws, const std::string& track, const Json& voice = kSineVoice) {
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", track}, {"preset", "synth"},
                  {"voice", voice}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == track &&
                             e["track"].contains("instrument_voice");
                  }).is_object())
        << "the preset was not taken on " << track;
}

void load_clap_instrument(Client& ws, const std::string& track) {
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", track},
                  {"path", note_end_clap_file("instrument")},
                  {"plugin_id", "kv.test.sine"},
                  {"format", "CLAP"}});
    const Json loaded = ws.wait([&](const Json& e) {
        return e.value("event", "") == "INSTRUMENT_LOADED" && e.value("track_id", "") == track;
    }, 60s);
    ASSERT_TRUE(loaded.is_object()) << "no INSTRUMENT_LOADED on " << track;
    ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
}

class NoteEndE2E : public EngineTest {
  protected:
    // Track "lead" playing `kind`, and the held note on it in clip "held".
    void set_up(Client& ws, Instrument kind) {
        switch (kind) {
            case Instrument::Synth:
                add_track(ws, "lead", "instrument");
                set_synth_preset(ws, "lead");
                break;
            case Instrument::Sampler: {
                const auto sine = [](std::size_t k) { return tone(440.0, 0.5, k); };
                upload(ws, make_asset("note-end-tone", 12.0, sine, sine));
                add_track(ws, "lead", "sampler");
                const Json patch = {{"asset_hash", "note-end-tone"}, {"root_note", 69}, {"attack", 0},
                                    {"release", 0.05}};
                ws.send_json({{"action", "SET_SAMPLER"}, {"track_id", "lead"}, {"sampler", patch}});
                ASSERT_TRUE(engine_->wait_for_line("Sampler mounted on lead", 60s));
                break;
            }
            case Instrument::SynthEngine:
                add_track(ws, "lead", "instrument");
                ws.send_json({{"action", "SET_HYPER_DOC"}, {"track_id", "lead"}, {"params", Json::array()}});
                for (auto [id, v] : {std::pair{1030, 0.0}, std::pair{765, 0.5}, std::pair{766, 0.0}}) {
                    ws.send_json({{"action", "SET_HYPER_PARAM"}, {"track_id", "lead"}, {"id", id}, {"value", v}});
                }
                break;
            case Instrument::Orchestra:
                add_track(ws, "lead", "instrument");
                ws.send_json({{"action", "SET_ORCH_DOC"}, {"track_id", "lead"}, {"sections", 1}, {"voices", 1}});
                break;
            case Instrument::Clap:
                add_track(ws, "lead", "midi");
                load_clap_instrument(ws, "lead");
                break;
        }
        if (HasFatalFailure()) return;
        add_held_clip(ws, "lead", 69);
    }

    // Clip "held" on `track` (beats 0 to 24) holding `pitch` from beat 1 to 17.
    static void add_held_clip(Client& ws, const std::string& track, int pitch) {
        ws.send_json({{"action", "ADD_CLIP"},
                      {"track_id", track},
                      {"clip_id", "held"},
                      {"name", "held"},
                      {"kind", "midi"},
                      {"start_beats", 0.0},
                      {"length_beats", 24.0},
                      {"midi_notes", Json::array({held_note(kNoteStart, kNoteLength, pitch)})}});
        ASSERT_TRUE(ws.wait([](const Json& e) {
                          return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "held";
                      }).is_object());
    }

    // The export, with `edit` sent once the render has played 1.5 s.
    std::optional<Wav> export_with_edit(Client& ws, const std::function<void()>& edit) {
        return export_playing(ws, kExportEnd, 7, [&] {
            await_played(ws, 1.3);
            if (!HasFailure()) edit();
        });
    }
};

struct EditCase {
    const char* name;
    Instrument instrument;
    // Sent before the export (a second track, a switched-on insert).
    std::function<void(Client&)> prepare;
    std::function<void(Client&)> edit;
    bool ends_note;  // false: the note sounds on to its own end
};

Json note_frame(const char* clip, std::vector<Json> notes) {
    return {{"action", "SET_CLIP_MIDI_NOTES"}, {"clip_id", clip}, {"notes", std::move(notes)}};
}

void add_second_synth_track(Client& ws) {
    add_track(ws, "other", "instrument");
    set_synth_preset(ws, "other");
}

void add_chord_insert(Client& ws) {
    // The chord insert plays its chord on the note.
    ws.send_json({{"action", "SET_TRACK_MIDI_INSERTS"},
                  {"track_id", "lead"},
                  {"inserts", Json::array({{{"type", "chord"}, {"enabled", true}}})}});
}

const auto kNothing = [](Client&) {};

// The track's notes go to a MIDI output from now on; this one names no port
// there is, so what it gets is dropped and only the instrument is heard.
void set_midi_output(Client& ws, const char* output) {
    ws.send_json({{"action", "SET_TRACK_MIDI_OUTPUT"}, {"track_id", "lead"}, {"output_id", output}});
}
const auto kToMidiOutput = [](Client& ws) { set_midi_output(ws, "kv-note-end-no-such-port"); };

std::vector<EditCase> edit_cases() {
    using I = Instrument;
    std::vector<EditCase> cases = {
        {"RemoveClip", I::Synth, kNothing,
         [](Client& ws) { ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "held"}}); }, true},
        {"MoveClipLater", I::Synth, kNothing,
         [](Client& ws) { ws.send_json({{"action", "MOVE_CLIP"}, {"clip_id", "held"}, {"new_start_beats", 30}}); },
         true},
        {"MoveClipToAnotherTrack", I::Synth, add_second_synth_track,
         [](Client& ws) {
             ws.send_json({{"action", "MOVE_CLIP"}, {"clip_id", "held"}, {"new_start_beats", 0},
                           {"new_track_id", "other"}});
         },
         true},
        {"ResizeClipBeforeNow", I::Synth, kNothing,
         [](Client& ws) { ws.send_json({{"action", "RESIZE_CLIP"}, {"clip_id", "held"}, {"new_length_beats", 2}}); },
         true},
        {"NoteRemoved", I::Synth, kNothing, [](Client& ws) { ws.send_json(note_frame("held", {})); }, true},
        {"NoteShortened", I::Synth, kNothing,
         [](Client& ws) { ws.send_json(note_frame("held", {held_note(kNoteStart, 1.0, 69)})); }, true},
        {"NoteRepitched", I::Synth, kNothing,
         [](Client& ws) { ws.send_json(note_frame("held", {held_note(kNoteStart, kNoteLength, 72)})); }, true},
        {"NoteMuted", I::Synth, kNothing,
         [](Client& ws) {
             Json muted = held_note(kNoteStart, kNoteLength, 69);
             muted["muted"] = true;
             ws.send_json(note_frame("held", {muted}));
         },
         true},
        {"ClipMuted", I::Synth, kNothing,
         [](Client& ws) { ws.send_json({{"action", "SET_CLIP_MUTE"}, {"clip_id", "held"}, {"muted", true}}); }, true},
        {"TrackTransposed", I::Synth, kNothing,
         [](Client& ws) {
             ws.send_json({{"action", "SET_TRACK_MIDI_TRANSPOSE"}, {"track_id", "lead"}, {"semitones", 2}});
         },
         true},
        {"OutTracksAdded", I::Synth, add_second_synth_track,
         [](Client& ws) {
             ws.send_json({{"action", "SET_TRACK_MIDI_OUT_TRACKS"}, {"track_id", "lead"},
                           {"target_track_ids", {"other"}}});
         },
         true},
        // The insert's chord goes; the note itself plays on to its end.
        {"InsertRemoved", I::Synth, add_chord_insert,
         [](Client& ws) {
             ws.send_json({{"action", "SET_TRACK_MIDI_INSERTS"}, {"track_id", "lead"}, {"inserts", Json::array()}});
         },
         false},
        {"InsertSwitchedOff", I::Synth, add_chord_insert,
         [](Client& ws) {
             ws.send_json({{"action", "SET_TRACK_MIDI_INSERTS"},
                           {"track_id", "lead"},
                           {"inserts", Json::array({{{"type", "chord"}, {"enabled", false}}})}});
         },
         false},
        // Edits that keep the note: it sounds on to its own end.
        {"NoteKept", I::Synth, kNothing,
         [](Client& ws) { ws.send_json(note_frame("held", {held_note(kNoteStart, kNoteLength, 69)})); }, false},
        {"NoteLengthenedOthersAdded", I::Synth, kNothing,
         [](Client& ws) {
             Json other = held_note(17.5, 0.5, 69);
             other["id"] = "m";
             ws.send_json(note_frame("held", {held_note(kNoteStart, kNoteLength, 69), other}));
         },
         false},
        // Every kind of instrument.
        {"SamplerClipRemoved", I::Sampler, kNothing,
         [](Client& ws) { ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "held"}}); }, true},
        {"SynthEngineClipRemoved", I::SynthEngine, kNothing,
         [](Client& ws) { ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "held"}}); }, true},
        {"OrchestraClipRemoved", I::Orchestra, kNothing,
         [](Client& ws) { ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "held"}}); }, true},
        {"ClapClipRemoved", I::Clap, kNothing,
         [](Client& ws) { ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "held"}}); }, true},
        {"ClapTransposed", I::Clap, kNothing,
         [](Client& ws) {
             ws.send_json({{"action", "SET_TRACK_MIDI_TRANSPOSE"}, {"track_id", "lead"}, {"semitones", 2}});
         },
         true},
        // The track's notes moved to a MIDI output: its instrument's note
        // ends, whatever the instrument. Naming the instrument again keeps it.
        {"MidiOutputSet", I::Synth, kNothing, kToMidiOutput, true},
        {"SamplerMidiOutputSet", I::Sampler, kNothing, kToMidiOutput, true},
        {"SynthEngineMidiOutputSet", I::SynthEngine, kNothing, kToMidiOutput, true},
        {"OrchestraMidiOutputSet", I::Orchestra, kNothing, kToMidiOutput, true},
        {"ClapMidiOutputSet", I::Clap, kNothing, kToMidiOutput, true},
        {"MidiOutputStaysInternal", I::Synth, kNothing, [](Client& ws) { set_midi_output(ws, "__internal__"); },
         false},
        // A plug-in instrument mounted over the sounding built-in synth
        // note: the new schedule still ends it, and its note-off reaches the
        // synth voice, not the plug-in.
        {"PluginMountedOverSynth", I::Synth, kNothing, [](Client& ws) { load_clap_instrument(ws, "lead"); }, false},
    };
    return cases;
}

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class NoteEndByEdit : public NoteEndE2E, public ::testing::WithParamInterface<EditCase> {};

TEST_P(NoteEndByEdit, TheNoteEndsWhenTheEditTakesItsEndAway) {
    const EditCase& c = GetParam();
    Client ws;
    claim_output(ws);
    set_up(ws, c.instrument);
    if (HasFatalFailure()) return;
    c.prepare(ws);
    if (HasFatalFailure()) return;
    const auto wav = export_with_edit(ws, [&] { c.edit(ws); });
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_GT(note_end_peak(*wav, kSoundFrom, kSoundTo), kSounding) << "the note does not sound before the edit";
    const double late = note_end_peak(*wav, kLateFrom, kLateTo);
    if (c.ends_note) {
        EXPECT_LT(late, kSilent) << "the note sounds on after the edit took it away: peak " << db_of(late) << " dBFS";
    } else {
        EXPECT_GT(late, kSounding) << "the edit ended a note it kept";
    }
    const double after = note_end_peak(*wav, kAfterFrom, wav->frames());
    EXPECT_LT(after, kSilent) << "the note never ends: peak " << db_of(after) << " dBFS after its end";
}

INSTANTIATE_TEST_SUITE_P(Edits, NoteEndByEdit, ::testing::ValuesIn(edit_cases()),
                         [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// Live notes, played while an export of 12 s plays: the note sounds, and
// the export's last 2 s, long after its note-off, are silent.
class LiveNoteEndE2E : public EngineTest {
  protected:
    void expect_sounds_then_ends(Client& ws, const std::function<void()>& play, bool must_sound = true) {
        const auto wav = export_playing(ws, 24.0, 9, play);
        ASSERT_TRUE(wav.has_value());
        const std::size_t tail = wav->frames() - 96000;
        if (must_sound) {
            EXPECT_GT(note_end_peak(*wav, 0, tail), kSounding) << "the note never sounded";
        }
        const double after = note_end_peak(*wav, tail, wav->frames());
        EXPECT_LT(after, kSilent) << "the note never ended: peak " << db_of(after) << " dBFS";
    }
};

Json live_on(const std::optional<std::string>& track, double age_ms = 0.0) {
    Json frame = {{"action", "MIDI_NOTE_ON"}, {"note", 69}, {"velocity", 100}, {"channel", 0}};
    if (track) frame["track_id"] = *track;
    if (age_ms > 0.0) frame["age_ms"] = age_ms;
    return frame;
}

Json live_off(const std::optional<std::string>& track) {
    Json frame = {{"action", "MIDI_NOTE_OFF"}, {"note", 69}, {"channel", 0}};
    if (track) frame["track_id"] = *track;
    return frame;
}

// The connection's commands are taken in order: the notes after it find
// the track armed.
void arm(Client& ws, const std::string& track, bool armed) {
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", track}, {"armed", armed}});
}

TEST_F(LiveNoteEndE2E, APluginMountedOverASoundingSynthNoteLetsItsNoteOffEndIt) {
    Client ws;
    claim_output(ws);
    add_track(ws, "lead", "instrument");
    set_synth_preset(ws, "lead");
    if (HasFatalFailure()) return;
    expect_sounds_then_ends(ws, [&] {
        ws.send_json(live_on("lead"));
        await_played(ws, 0.5);
        load_clap_instrument(ws, "lead");
        ws.send_json(live_off("lead"));
    });
}

TEST_F(LiveNoteEndE2E, TheNoteOffGoesWhereTheNoteOnWentWhenTheArmedTrackChanges) {
    Client ws;
    claim_output(ws);
    for (const char* id : {"a", "b"}) {
        add_track(ws, id, "instrument");
        set_synth_preset(ws, id);
        if (HasFatalFailure()) return;
    }
    arm(ws, "a", true);
    expect_sounds_then_ends(ws, [&] {
        ws.send_json(live_on(std::nullopt));
        await_played(ws, 0.5);
        arm(ws, "a", false);
        arm(ws, "b", true);
        ws.send_json(live_off(std::nullopt));
    });
}

TEST_F(LiveNoteEndE2E, AnArmedAudioTrackAheadDoesNotTakeTheNote) {
    Client ws;
    claim_output(ws);
    add_track(ws, "rec", "audio");
    add_track(ws, "keys", "instrument");
    set_synth_preset(ws, "keys");
    if (HasFatalFailure()) return;
    arm(ws, "rec", true);
    arm(ws, "keys", true);
    expect_sounds_then_ends(ws, [&] {
        ws.send_json(live_on(std::nullopt));
        await_played(ws, 0.5);
        ws.send_json(live_off(std::nullopt));
    });
}

TEST_F(LiveNoteEndE2E, AnUnstampedNoteOffRightAfterAStampedNoteOnEndsIt) {
    for (const double age : {1.0, 4.0}) {
        Client ws;
        claim_output(ws);
        if (age == 1.0) {
            add_track(ws, "lead", "instrument");
            set_synth_preset(ws, "lead", kSineVoice);
            if (HasFatalFailure()) return;
        }
        // Both act at one frame: the voice starts and is released before
        // its attack is heard, so only its end is judged. A note-off acting
        // before the note-on would leave the note sounding for good.
        expect_sounds_then_ends(
            ws,
            [&] {
                ws.send_json(live_on("lead", age));
                ws.send_json(live_off("lead"));
            },
            false);
        if (HasFatalFailure()) return;
    }
}


// ---- Live notes behind a clip removal -----------------------------------------

// Track "k" plays the held clip note 48 and the live notes 60 and 64; once the
// render has played 1.5 s the clip is removed and at once both note-offs go
// out. The rebuilt mixer and schedule reach the audio thread with or right
// behind the note-offs: the clip note ends at the removal, the live notes at
// their note-offs, and from 7.5 s on (more than 5 s after them) the export is
// silent.
enum class LiveKeys { BuiltinSynth, ClapExampleSynth, ClapTestSine, Vst3TestSynth };

struct LiveKeysCase {
    const char* name;
    LiveKeys kind;
};

void PrintTo(const LiveKeysCase& c, std::ostream* os) { *os << c.name; }

class LiveNotesBehindARemoval : public NoteEndE2E, public ::testing::WithParamInterface<LiveKeysCase> {
  protected:
    void mount_plugin(Client& ws, const std::string& path, const char* plugin_id, const char* format) {
        add_track(ws, "k", "midi");
        ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                      {"track_id", "k"},
                      {"path", path},
                      {"plugin_id", plugin_id},
                      {"format", format}});
        const Json loaded = ws.wait([&](const Json& e) {
            return e.value("event", "") == "INSTRUMENT_LOADED" && e.value("track_id", "") == "k";
        }, 60s);
        ASSERT_TRUE(loaded.is_object()) << "no INSTRUMENT_LOADED on k";
        ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    }
};

Json keys_note(int pitch, bool on) {
    Json frame = {{"action", on ? "MIDI_NOTE_ON" : "MIDI_NOTE_OFF"}, {"note", pitch}, {"channel", 0},
                  {"track_id", "k"}};
    if (on) frame["velocity"] = 100;
    return frame;
}

TEST_P(LiveNotesBehindARemoval, EndAtTheirNoteOffs) {
    const LiveKeysCase& c = GetParam();
    const std::string example = std::string(KV_TEST_SHARED_PLUGINS_DIR) + "/clap-plugins.clap";
    if (c.kind == LiveKeys::ClapExampleSynth && !std::filesystem::exists(example)) {
        GTEST_SKIP() << "no third-party CLAP file at " << example << " (../shared/plugins is absent)";
    }
    Client ws;
    claim_output(ws);
    switch (c.kind) {
        case LiveKeys::BuiltinSynth:
            add_track(ws, "k", "instrument");
            set_synth_preset(ws, "k");
            break;
        case LiveKeys::ClapExampleSynth:
            mount_plugin(ws, example, "com.github.free-audio.clap.synth", "CLAP");
            break;
        case LiveKeys::ClapTestSine:
            mount_plugin(ws, note_end_clap_file("instrument"), "kv.test.sine", "CLAP");
            break;
        case LiveKeys::Vst3TestSynth:
            mount_plugin(ws, std::string(KV_TEST_VST3_DIR) + "/KvSynth.vst3", "KV Synth", "VST3");
            break;
    }
    if (HasFatalFailure()) return;
    add_held_clip(ws, "k", 48);
    if (HasFatalFailure()) return;
    const auto wav = export_playing(ws, kExportEnd, 7, [&] {
        ws.send_json(keys_note(60, true));
        ws.send_json(keys_note(64, true));
        await_played(ws, 1.3);
        if (HasFailure()) return;
        ws.send_json({{"action", "REMOVE_CLIP"}, {"clip_id", "held"}});
        ws.send_json(keys_note(60, false));
        ws.send_json(keys_note(64, false));
    });
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_GT(note_end_peak(*wav, kSoundFrom, kSoundTo), kSounding) << "the notes do not sound before the removal";
    const double late = note_end_peak(*wav, kLateFrom, wav->frames());
    EXPECT_LT(late, kSilent) << "notes sound on after their note-offs: peak " << db_of(late) << " dBFS";
}

INSTANTIATE_TEST_SUITE_P(Instruments, LiveNotesBehindARemoval,
                         ::testing::Values(LiveKeysCase{"BuiltinSynth", LiveKeys::BuiltinSynth},
                                           LiveKeysCase{"ClapExampleSynth", LiveKeys::ClapExampleSynth},
                                           LiveKeysCase{"ClapTestSine", LiveKeys::ClapTestSine},
                                           LiveKeysCase{"Vst3TestSynth", LiveKeys::Vst3TestSynth}),
                         [](const ::testing::TestParamInfo<LiveKeysCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kv::e2e::note_end
