// What sounds for a track stays on that track while the mixer changes under
// it, judged from outside on exported audio: a muted drum track's pads stay
// silent whatever mixer comes after (and when the drum schedule arrives
// before its track's strip), and a held built-in synth note and a ringing
// kick keep their track's fader and pan, the note ending at its note-off,
// when a track before them is removed, one is added or one is moved while
// the export plays. Every wait takes the event it wants and lets others
// pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

class TrackRowsE2E : public EngineTest {
  protected:
    static void set_up_track(Client& ws, const std::string& id, const std::string& kind,
                             const std::string& preset = {}) {
        add_track(ws, id, kind);
        if (preset.empty()) return;
        ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", id}, {"preset", preset}});
        ASSERT_TRUE(ws.wait([&](const Json& e) {
                          return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == id &&
                                 e["track"].value("instrument_preset", "") == preset;
                      }).is_object())
            << "no preset on " << id;
    }
};

// ---- the drum kit -------------------------------------------------------

struct DrumCase {
    const char* name;
    bool schedule_at_once;  // SET_DRUM_SCHEDULE right after its ADD_TRACK
    std::function<void(Client&)> edit;  // after the mute; none: no edit
};

void PrintTo(const DrumCase& c, std::ostream* os) { *os << c.name; }

class MutedDrumTrackE2E : public TrackRowsE2E, public ::testing::WithParamInterface<DrumCase> {};

// One default pad hit at beat 0.5 on the drum track "d".
void send_drum_schedule(Client& ws) {
    ws.send_json({{"action", "SET_DRUM_SCHEDULE"},
                  {"track_id", "d"},
                  {"events", Json::array({{{"beat", 0.5}, {"slot", 0}, {"velocity", 1.0}}})}});
}

TEST_P(MutedDrumTrackE2E, StaysSilent) {
    const DrumCase& c = GetParam();
    Client ws;
    claim_output(ws);
    if (c.schedule_at_once) {
        // A front end loading a session: the schedule follows at once, before
        // the track's strip exists on the audio side.
        ws.send_json({{"action", "ADD_TRACK"}, {"kind", "beats"}, {"name", "d"}, {"track_id", "d"}});
        send_drum_schedule(ws);
        ASSERT_TRUE(ws.wait([](const Json& e) {
                          return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "d";
                      }).is_object());
    } else {
        add_track(ws, "d", "beats");
        send_drum_schedule(ws);
    }
    add_track(ws, "x", "audio");
    // The pad plays through the drum track.
    const auto heard = export_mix(ws, 0.0, 2.0, 1);
    ASSERT_TRUE(heard.has_value());
    ASSERT_GT(peak(*heard, 0, 0, heard->frames()), 0.05) << "the pad does not play";

    ws.send_json({{"action", "SET_MUTE"}, {"track_id", "d"}, {"muted", true}});
    if (c.edit) c.edit(ws);
    const auto muted = export_mix(ws, 0.0, 2.0, 2);
    ASSERT_TRUE(muted.has_value());
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_LT(peak(*muted, ch, 0, muted->frames()), 1e-6)
            << c.name << ": the muted drum track's pad is heard on channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    AfterMixerChanges, MutedDrumTrackE2E,
    ::testing::Values(
        DrumCase{"AnotherTrackAdded", false, [](Client& ws) { add_track(ws, "y", "audio"); }},
        DrumCase{"AnOutputSetAnywhere", false,
                 [](Client& ws) {
                     ws.send_json({{"action", "SET_TRACK_OUTPUT"}, {"track_id", "x"}, {"output_id", ""}});
                 }},
        DrumCase{"ScheduleRightAfterItsAddTrack", true, {}}),
    [](const ::testing::TestParamInfo<DrumCase>& info) { return std::string(info.param.name); });

// ---- a held synth note and a ringing kick ---------------------------------

// Tracks u0 (audio), then the sounding track "s" (fader 0.1, hard left),
// then "b" (audio, hard right). Nothing but "s" makes sound, so the right
// channel is silent exactly as long as the sound stays on "s".
struct SoundingCase {
    const char* name;
    bool kick;  // a ringing kick; else a held synth note
    std::function<void(Client&)> edit;
};

void PrintTo(const SoundingCase& c, std::ostream* os) { *os << c.name; }

class SoundingTrackE2E : public TrackRowsE2E, public ::testing::WithParamInterface<SoundingCase> {};

constexpr double kNoteEndBeats = 8.0;  // the synth note: beats 0 to 8 (4 s)
constexpr double kExportBeats = 14.0;  // 7 s

TEST_P(SoundingTrackE2E, StaysOnItsTrack) {
    const SoundingCase& c = GetParam();
    Client ws;
    claim_output(ws);
    add_track(ws, "u0", "audio");
    set_up_track(ws, "s", "instrument", c.kick ? "synth-kick" : "synth");
    add_track(ws, "b", "audio");
    ws.send_json({{"action", "SET_FADER"}, {"track_id", "s"}, {"value", 0.1}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "s"}, {"value", -1.0}});
    ws.send_json({{"action", "SET_PAN"}, {"track_id", "b"}, {"value", 1.0}});
    if (c.kick) {
        // About 10 s of ring: full level for 5 s, then a 5 s fade.
        for (const char* key : {"decay", "release", "sustain"}) {
            ws.send_json({{"action", "SET_KICK_PARAM"}, {"key", key}, {"value", std::string(key) == "sustain" ? 1.0 : 5.0}});
        }
    }
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", "s"},
                  {"clip_id", "held"},
                  {"name", "held"},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", kExportBeats},
                  {"midi_notes",
                   {{{"id", "n"}, {"start_beats", 0.0}, {"length_beats", kNoteEndBeats}, {"note", 57},
                     {"velocity", 110}, {"channel", 0}}}}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "held";
                  }).is_object());

    // The edit goes out while the sound plays: the export renders at real
    // time at the fastest, and the note lasts 4 s, the kick 10 s.
    const auto wav = export_playing(ws, kExportBeats, 7, [&] { c.edit(ws); });
    ASSERT_TRUE(wav.has_value());
    const std::size_t frames = wav->frames();
    ASSERT_EQ(frames, frame_at(beats_to_secs(kExportBeats)));

    EXPECT_LT(peak(*wav, 1, 0, frames), 1e-6) << c.name << ": the sound left its track (heard on the right)";
    const std::size_t note_end = frame_at(beats_to_secs(kNoteEndBeats));
    if (c.kick) {
        // Still ringing at the end of the export, on its own track.
        EXPECT_GT(peak(*wav, 0, frames - 24000, frames), 1e-3) << c.name << ": the kick is gone from its track";
        return;
    }
    // Sounding on its track up to its note-off, then ended by it.
    const double held = peak(*wav, 0, note_end - 24000, note_end);
    EXPECT_GT(held, 1e-3) << c.name << ": the note is gone from its track before its end";
    EXPECT_LT(peak(*wav, 0, note_end + 48000, frames), held * 1e-3)
        << c.name << ": the note sounds on past its note-off";
    EXPECT_LT(peak(*wav, 1, note_end, frames), 1e-6) << c.name;
}

void remove_first_track(Client& ws) {
    ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", "u0"}});
}
void add_another_track(Client& ws) {
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", "late"}, {"track_id", "late"}});
}
void move_first_track_last(Client& ws) {
    ws.send_json({{"action", "REORDER_TRACK"}, {"track_id", "u0"}, {"new_index", 2}});
}

INSTANTIATE_TEST_SUITE_P(
    DuringAnExport, SoundingTrackE2E,
    ::testing::Values(SoundingCase{"SynthNoteTrackBeforeRemoved", false, &remove_first_track},
                      SoundingCase{"SynthNoteTrackAdded", false, &add_another_track},
                      SoundingCase{"SynthNoteTrackBeforeMovedAfter", false, &move_first_track_last},
                      SoundingCase{"KickTrackBeforeRemoved", true, &remove_first_track},
                      SoundingCase{"KickTrackAdded", true, &add_another_track}),
    [](const ::testing::TestParamInfo<SoundingCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::e2e
