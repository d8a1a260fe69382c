// No note outlives what takes it away, however many sound, judged on
// exported audio. Six hundred clip notes on ten sampler tracks end when an
// edit removes, empties or mutes their clips; 136 live notes on four tracks
// end at their note-offs although a plug-in was mounted on one of them
// meanwhile, and so do 1,152 live notes sent in a burst far past what the
// command channels hold. A removed track's sound is heard nowhere: a held live note, a
// clip note, a ringing kick and a drum pad of the track hit without naming
// it, of a muted track or of a quiet track panned hard left, stay silent (on
// the right) after the removal instead of playing on at full level in the
// middle of the master.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.hpp"
#include "test_plugin_dirs.hpp"

// Its own namespace: the unity batches join it with other test files.
namespace kv::e2e::note_removal {
namespace {

using namespace std::chrono_literals;

constexpr double kRemovalSilent = 3e-4;  // -70 dBFS; a note left sounding sits at -20 to -45
constexpr double kRemovalSounding = 3e-3;

double loudest(const Wav& w, std::size_t from, std::size_t to) {
    return std::max(peak(w, 0, from, to), peak(w, 1, from, to));
}

// A plain sine on the built-in synth with a short release.
const Json kSine = {{"osc1_wave", 0}, {"osc2_level", 0}, {"cutoff", 20000}, {"resonance", 0.7071},
                    {"attack", 0.001}, {"decay", 0.001}, {"sustain", 1},     {"release", 0.05}};

Json clip_note(int pitch, double start, double length) {
    return {{"id", "n" + std::to_string(pitch)}, {"start_beats", start}, {"length_beats", length},
            {"note", pitch},                     {"velocity", 100},      {"channel", 0}};
}

Json live_note(const std::string& track, int pitch, bool on) {
    Json frame = {{"action", on ? "MIDI_NOTE_ON" : "MIDI_NOTE_OFF"}, {"note", pitch}, {"channel", 0},
                  {"track_id", track}};
    if (on) frame["velocity"] = 100;
    return frame;
}

class NoteRemovalE2E : public EngineTest {
  protected:
    void set_preset(Client& ws, const std::string& track, const std::string& preset) {
        Json frame = {{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", track}, {"preset", preset}};
        if (preset == "synth") frame["voice"] = kSine;
        ws.send_json(frame);
        ASSERT_TRUE(ws.wait([&](const Json& e) {
                          return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == track &&
                                 e["track"].value("instrument_preset", "") == preset;
                      }).is_object())
            << "no preset on " << track;
    }

    // Sampler tracks playing a quiet 440 Hz sine sample (12 s) at its pitch.
    void add_sampler_tracks(Client& ws, const std::vector<std::string>& ids) {
        const auto sine = [](std::size_t k) { return tone(440.0, 0.02, k); };
        upload(ws, make_asset("removal-tone", 12.0, sine, sine));
        for (const std::string& id : ids) {
            add_track(ws, id, "sampler");
            const Json patch = {{"asset_hash", "removal-tone"}, {"root_note", 69}, {"attack", 0}, {"release", 0.05}};
            ws.send_json({{"action", "SET_SAMPLER"}, {"track_id", id}, {"sampler", patch}});
            ASSERT_TRUE(engine_->wait_for_line("Sampler mounted on " + id, 60s)) << "no sampler on " << id;
        }
    }

    static void add_note_clip(Client& ws, const std::string& track, const std::string& clip, Json notes,
                              double length) {
        ws.send_json({{"action", "ADD_CLIP"},
                      {"track_id", track},
                      {"clip_id", clip},
                      {"name", clip},
                      {"kind", "midi"},
                      {"start_beats", 0.0},
                      {"length_beats", length},
                      {"midi_notes", std::move(notes)}});
        ASSERT_TRUE(ws.wait([&](const Json& e) {
                          return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == clip;
                      }).is_object())
            << "no clip " << clip;
    }
};

// ---- 600 clip notes ---------------------------------------------------------

// Ten sampler tracks of 60 notes (pitches 36 to 95) starting 1 ms apart
// from beat 1, each 16 beats long (to 8.5 s to 9.1 s); the export plays
// beats 0 to 22 (11 s). The edit goes out once the render has played
// 1.5 s (beat 3), so 6 s of render time later every note is over.
constexpr int kTracks = 10;
constexpr int kNotesPerTrack = 60;
constexpr double kManyLength = 16.0;
constexpr double kManyExportEnd = 22.0;
constexpr std::size_t kAllSoundFrom = 57600;  // 1.2 s: every note has started
constexpr std::size_t kAllSoundTo = 67200;    // 1.4 s
constexpr std::size_t kManyLateFrom = 360000;     // 7.5 s
constexpr std::size_t kManyLateTo = 403200;       // 8.4 s: before the first note's own end
constexpr std::size_t kManyAfterFrom = 465600;    // 9.7 s

std::string many_track(int i) { return "s" + std::to_string(i); }
std::string many_clip(int i) { return "c" + std::to_string(i); }

struct ManyCase {
    const char* name;
    std::function<Json(int track)> edit;  // the command sent for each track's clip
};

void PrintTo(const ManyCase& c, std::ostream* os) { *os << c.name; }

class ManyNotesE2E : public NoteRemovalE2E, public ::testing::WithParamInterface<ManyCase> {};

TEST_P(ManyNotesE2E, EveryNoteEndsWhenTheEditTakesItAway) {
    const ManyCase& c = GetParam();
    Client ws;
    claim_output(ws);
    std::vector<std::string> tracks;
    for (int i = 0; i < kTracks; ++i) tracks.push_back(many_track(i));
    add_sampler_tracks(ws, tracks);
    if (HasFatalFailure()) return;
    for (int i = 0; i < kTracks; ++i) {
        Json notes = Json::array();
        for (int k = 0; k < kNotesPerTrack; ++k) {
            const double start = 1.0 + 0.002 * static_cast<double>(i * kNotesPerTrack + k);
            notes.push_back(clip_note(36 + k, start, kManyLength));
        }
        add_note_clip(ws, tracks[static_cast<std::size_t>(i)], many_clip(i), std::move(notes), 24.0);
        if (HasFatalFailure()) return;
    }
    const auto wav = export_playing(ws, kManyExportEnd, 7, [&] {
        await_played(ws, 1.3);
        if (HasFailure()) return;
        for (int i = 0; i < kTracks; ++i) ws.send_json(c.edit(i));
    });
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_GT(loudest(*wav, kAllSoundFrom, kAllSoundTo), kRemovalSounding) << "the notes do not sound before the edit";
    const double late = loudest(*wav, kManyLateFrom, kManyLateTo);
    EXPECT_LT(late, kRemovalSilent) << "notes sound on after the edit took them away: peak " << db_of(late) << " dBFS";
    const double after = loudest(*wav, kManyAfterFrom, wav->frames());
    EXPECT_LT(after, kRemovalSilent) << "notes never end: peak " << db_of(after) << " dBFS";
}

INSTANTIATE_TEST_SUITE_P(
    Edits, ManyNotesE2E,
    ::testing::Values(
        ManyCase{"ClipsRemoved", [](int i) { return Json{{"action", "REMOVE_CLIP"}, {"clip_id", many_clip(i)}}; }},
        ManyCase{"NotesCleared",
                 [](int i) {
                     return Json{{"action", "SET_CLIP_MIDI_NOTES"}, {"clip_id", many_clip(i)}, {"notes", Json::array()}};
                 }},
        ManyCase{"ClipsMuted",
                 [](int i) { return Json{{"action", "SET_CLIP_MUTE"}, {"clip_id", many_clip(i)}, {"muted", true}}; }}),
    [](const ::testing::TestParamInfo<ManyCase>& info) { return std::string(info.param.name); });

// ---- 136 live notes and a plug-in mount ----------------------------------

std::string note_removal_clap_file(const char* name) {
    return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap";
}

// Four notes on the built-in synth track "keys" (the oldest), 132 on three
// sampler tracks; the CLAP test synth is mounted on "keys", then every
// note-off goes out. The export's last 2 s, long after them, are silent.
TEST_F(NoteRemovalE2E, LiveNotesPastAHundredAndTwentyEightEndAfterAMount) {
    Client ws;
    claim_output(ws);
    add_track(ws, "keys", "instrument");
    set_preset(ws, "keys", "synth");
    if (HasFatalFailure()) return;
    add_sampler_tracks(ws, {"p0", "p1", "p2"});
    if (HasFatalFailure()) return;
    struct Played {
        std::string track;
        int pitch;
    };
    std::vector<Played> notes;
    for (int k = 0; k < 4; ++k) notes.push_back({"keys", 60 + k});
    for (int k = 0; k < 132; ++k) notes.push_back({"p" + std::to_string(k % 3), 36 + k / 3});
    const auto wav = export_playing(ws, 24.0, 9, [&] {
        for (const Played& n : notes) ws.send_json(live_note(n.track, n.pitch, true));
        await_played(ws, 0.5);
        if (HasFailure()) return;
        ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                      {"track_id", "keys"},
                      {"path", note_removal_clap_file("instrument")},
                      {"plugin_id", "kv.test.sine"},
                      {"format", "CLAP"}});
        const Json loaded = ws.wait([&](const Json& e) {
            return e.value("event", "") == "INSTRUMENT_LOADED" && e.value("track_id", "") == "keys";
        }, 60s);
        ASSERT_TRUE(loaded.is_object()) << "no INSTRUMENT_LOADED on keys";
        ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
        for (const Played& n : notes) ws.send_json(live_note(n.track, n.pitch, false));
    });
    ASSERT_TRUE(wav.has_value());
    const std::size_t tail = wav->frames() - 96000;
    EXPECT_GT(loudest(*wav, 0, tail), kRemovalSounding) << "the notes never sounded";
    const double after = loudest(*wav, tail, wav->frames());
    EXPECT_LT(after, kRemovalSilent) << "notes never ended: peak " << db_of(after) << " dBFS";
}

// ---- a burst past the command channels' room ---------------------------------

// Nine sampler tracks' whole keyboards, 1,152 note-ons and then their
// 1,152 note-offs as fast as the client sends them: far more than the
// audio thread's command channels hold at once. A note-on that found no
// room never sounded; every note that did ends at its note-off, so the
// export's last 2 s are silent.
TEST_F(NoteRemovalE2E, EveryNoteOfABurstPastTheChannelsEndsAtItsNoteOff) {
    Client ws;
    claim_output(ws);
    std::vector<std::string> tracks;
    for (int i = 0; i < 9; ++i) tracks.push_back("b" + std::to_string(i));
    add_sampler_tracks(ws, tracks);
    if (HasFatalFailure()) return;
    // Blocks of 85 ms: the audio thread takes 96 commands a block, far
    // fewer than the client sends meanwhile.
    play_at_largest_blocks(ws);
    if (HasFatalFailure()) return;
    const auto wav = export_playing(ws, 24.0, 9, [&] {
        for (bool on : {true, false}) {
            for (const std::string& track : tracks) {
                for (int pitch = 0; pitch < 128; ++pitch) ws.send_json(live_note(track, pitch, on));
            }
        }
    });
    ASSERT_TRUE(wav.has_value());
    const std::size_t tail = wav->frames() - 96000;
    EXPECT_GT(loudest(*wav, 0, tail), kRemovalSounding) << "the notes never sounded";
    const double after = loudest(*wav, tail, wav->frames());
    EXPECT_LT(after, kRemovalSilent) << "notes never ended: peak " << db_of(after) << " dBFS";
}

// ---- a removed track's sound ------------------------------------------------

// Track "a" sounds: a live note, a clip note (beats 1 to 17), a kick
// ringing 10 s, or drum pad 2, whose 12 s sample plays on "a" (its mount
// names the track), hit without a track. It is muted, or at fader 0.1 panned
// hard left; "a" is removed once the render has played 1.5 s, and a live
// note's note-off comes 2 s later. Nothing but "a" makes sound: a muted "a"
// leaves the whole export silent, a left one its right channel.
enum class Sound { Live, Clip, Kick, Pad };

struct RemovedCase {
    const char* name;
    Sound sound;
    bool muted;  // else fader 0.1, hard left
};

void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.name; }

class RemovedTrackE2E : public NoteRemovalE2E, public ::testing::WithParamInterface<RemovedCase> {};

TEST_P(RemovedTrackE2E, IsHeardNowhereAfterItsRemoval) {
    const RemovedCase& c = GetParam();
    Client ws;
    claim_output(ws);
    add_track(ws, "u0", "audio");
    if (c.sound == Sound::Pad) {
        const auto sine = [](std::size_t k) { return tone(330.0, 0.5, k); };
        upload(ws, make_asset("removal-pad", 12.0, sine, sine));
        add_track(ws, "a", "beats");
        const Json pad = {{"asset_hash", "removal-pad"}, {"root_note", 60}, {"attack", 0}, {"release", 2.0}};
        ws.send_json({{"action", "SET_DRUM_SAMPLE"}, {"slot", 2}, {"track_id", "a"}, {"sampler", pad}});
        ASSERT_TRUE(engine_->wait_for_line("Drum sample mounted on slot 2", 60s)) << "no sample on pad 2";
    } else {
        add_track(ws, "a", "instrument");
        set_preset(ws, "a", c.sound == Sound::Kick ? "synth-kick" : "synth");
    }
    if (HasFatalFailure()) return;
    if (c.muted) {
        ws.send_json({{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", true}});
    } else {
        ws.send_json({{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 0.1}});
        ws.send_json({{"action", "SET_PAN"}, {"track_id", "a"}, {"value", -1.0}});
    }
    if (c.sound == Sound::Kick) {
        for (const char* key : {"decay", "release", "sustain"}) {
            ws.send_json({{"action", "SET_KICK_PARAM"}, {"key", key}, {"value", std::string(key) == "sustain" ? 1.0 : 5.0}});
        }
    }
    if (c.sound == Sound::Clip || c.sound == Sound::Kick) {
        add_note_clip(ws, "a", "held", Json::array({clip_note(c.sound == Sound::Kick ? 36 : 69, 1.0, 16.0)}), 24.0);
        if (HasFatalFailure()) return;
    }
    const auto wav = export_playing(ws, 22.0, 7, [&] {
        if (c.sound == Sound::Live) ws.send_json(live_note("a", 69, true));
        if (c.sound == Sound::Pad) ws.send_json({{"action", "DRUM_TRIGGER"}, {"slot", 2}, {"velocity", 1.0}});
        await_played(ws, 1.3);
        if (HasFailure()) return;
        ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", "a"}});
        ASSERT_TRUE(ws.wait([](const Json& e) {
                          return e.value("event", "") == "TRACK_REMOVED" && e.value("track_id", "") == "a";
                      }).is_object())
            << "no TRACK_REMOVED";
        await_played(ws, 2.0);
        if (c.sound == Sound::Live) ws.send_json(live_note("a", 69, false));
    });
    ASSERT_TRUE(wav.has_value());
    const std::size_t frames = wav->frames();
    if (c.muted) {
        const double heard = loudest(*wav, 0, frames);
        EXPECT_LT(heard, 1e-6) << c.name << ": the muted track's sound is heard, peak " << db_of(heard) << " dBFS";
        return;
    }
    EXPECT_GT(peak(*wav, 0, 0, frames), 1e-3) << c.name << ": the sound never played on its track";
    const double right = peak(*wav, 1, 0, frames);
    EXPECT_LT(right, 1e-6) << c.name << ": the sound left its track (heard on the right at " << db_of(right)
                           << " dBFS)";
}

INSTANTIATE_TEST_SUITE_P(
    WhileSounding, RemovedTrackE2E,
    ::testing::Values(RemovedCase{"MutedLiveNote", Sound::Live, true},
                      RemovedCase{"LeftLiveNote", Sound::Live, false},
                      RemovedCase{"MutedClipNote", Sound::Clip, true},
                      RemovedCase{"LeftClipNote", Sound::Clip, false},
                      RemovedCase{"LeftKick", Sound::Kick, false},
                      RemovedCase{"MutedPad", Sound::Pad, true},
                      RemovedCase{"LeftPad", Sound::Pad, false}),
    [](const ::testing::TestParamInfo<RemovedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::e2e::note_removal
