#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_player.hpp"
#include "core/tempo/tempo_map.hpp"
#include "dispatch_fixture.hpp"
#include "server/assets/asset_table.hpp"
#include "server/jobs/clip_players_job.hpp"
#include "server/jobs/session_helpers.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using ClipArms = DispatchTest;

constexpr std::uint8_t kAllClipBits = kDirtyClips | kDirtyWarp | kDirtyMixer;

TEST_F(ClipArms, AddClipFillsTheDefaults) {
    send(R"({"action":"ADD_CLIP","track_id":"t1","name":"Riff","start_beats":2,"length_beats":4})");
    send(R"({"action":"ADD_CLIP","track_id":"t1","name":"Loop","start_beats":0,"length_beats":0,"asset_hash":"h"})");
    ASSERT_EQ(state().clips.size(), 2u);
    const auto& midi = state().clips[0];
    EXPECT_EQ(midi.kind, "midi");
    EXPECT_EQ(midi.gain, 1.0);
    EXPECT_EQ(midi.source, "desktop");
    EXPECT_EQ(midi.id.size(), 36u);
    const auto& audio = state().clips[1];
    EXPECT_EQ(audio.kind, "audio");
    EXPECT_EQ(audio.length_beats, 0.0);  // the asset is not uploaded: the length stays
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "CLIP_ADDED");
    EXPECT_EQ(ev[0]["clip"]["name"], "Riff");
    EXPECT_EQ(take_dirty(), kAllClipBits);
    EXPECT_TRUE(commands().empty());
}

TEST_F(ClipArms, SameIdTwiceEditsTheFirstAndRemovesBoth) {
    for (int i = 0; i < 2; ++i) {
        send(R"({"action":"ADD_CLIP","clip_id":"c","track_id":"t1","name":"A","start_beats":0,"length_beats":4})");
    }
    send(R"({"action":"RESIZE_CLIP","clip_id":"c","new_length_beats":8})");
    EXPECT_EQ(state().clips[0].length_beats, 8.0);
    EXPECT_EQ(state().clips[1].length_beats, 4.0);
    (void)events();
    send(R"({"action":"REMOVE_CLIP","clip_id":"c"})");
    EXPECT_TRUE(state().clips.empty());
    send(R"({"action":"REMOVE_CLIP","clip_id":"unknown"})");
    EXPECT_EQ(texts(), (std::vector<std::string>{R"({"clip_id":"c","event":"CLIP_REMOVED"})",
                                                  R"({"clip_id":"unknown","event":"CLIP_REMOVED"})"}));
    EXPECT_EQ(take_dirty(), kAllClipBits);
}

TEST_F(ClipArms, MoveCarriesTheNotes) {
    auto& c = add_clip("c", "t1", 4.0);
    c.midi_notes.push_back(core::MidiNote{.start_beats = 5.0});
    send(R"({"action":"MOVE_CLIP","clip_id":"c","new_start_beats":6,"new_track_id":"nowhere"})");
    EXPECT_EQ(state().clips[0].start_beats, 6.0);
    EXPECT_EQ(state().clips[0].midi_notes[0].start_beats, 7.0);
    EXPECT_EQ(state().clips[0].track_id, "nowhere");
    send(R"({"action":"MOVE_CLIP","clip_id":"c","new_start_beats":6})");
    EXPECT_EQ(state().clips[0].midi_notes[0].start_beats, 7.0);
    EXPECT_EQ(events().size(), 2u);
    send(R"({"action":"MOVE_CLIP","clip_id":"none","new_start_beats":1})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), kAllClipBits);
}

TEST_F(ClipArms, TrimLeftKeepsTheRightEdge) {
    struct Case {
        double to, start, length, offset;
    };
    const Case cases[] = {{11.99, 11.9375, 0.0625, 3.9375}, {-3.0, 0.0, 12.0, 0.0}, {9.0, 9.0, 3.0, 1.0}};
    for (const auto& k : cases) {
        state().clips.clear();
        add_clip("c", "t1", 8.0, 4.0);
        send(R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":)" + std::to_string(k.to) + "}");
        const auto& c = state().clips[0];
        EXPECT_DOUBLE_EQ(c.start_beats, k.start) << k.to;
        EXPECT_DOUBLE_EQ(c.length_beats, k.length) << k.to;
        EXPECT_DOUBLE_EQ(c.source_offset.value_or(-1), k.offset) << k.to;
    }
    EXPECT_EQ(take_dirty(), kDirtyWarp);
}

TEST_F(ClipArms, TrimOfAClipTooShortToTrimLeavesItAlone) {
    add_clip("c", "t1", 0.0, 0.03);
    send(R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":0.01})");
    EXPECT_EQ(state().clips[0].start_beats, 0.0);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), kDirtyWarp);
}

TEST_F(ClipArms, TrimAndSlipKeepSecondsForAudio) {
    state().transport.bpm = 120.0;
    auto& c = add_clip("c", "t1", 8.0, 4.0);
    c.asset_hash = "h";
    send(R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":10})");
    EXPECT_DOUBLE_EQ(*state().clips[0].source_offset_sec, 1.0);
    EXPECT_DOUBLE_EQ(*state().clips[0].clip_duration_sec, 1.0);
    send(R"({"action":"SLIP_CLIP","clip_id":"c","source_offset":-4})");
    EXPECT_EQ(state().clips[0].source_offset, 0.0);
    EXPECT_EQ(state().clips[0].source_offset_sec, 0.0);
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(ClipArms, SetClipAsset) {
    state().transport.bpm = 120.0;
    auto& c = add_clip("c", "t1", 0.0, 4.0);
    c.asset_hash = "old";
    send(R"({"action":"SET_CLIP_ASSET","clip_id":"c","asset_hash":"new"})");
    EXPECT_EQ(state().clips[0].asset_hash, "new");
    EXPECT_EQ(state().clips[0].length_beats, 4.0);
    send(R"({"action":"SET_CLIP_ASSET","clip_id":"c","asset_hash":"n2","length_secs":3,"source_offset_sec":-1})");
    EXPECT_EQ(state().clips[0].length_beats, 6.0);
    EXPECT_EQ(state().clips[0].source_offset_sec, 0.0);
    EXPECT_EQ(state().clips[0].clip_duration_sec, 3.0);
    send(R"({"action":"SET_CLIP_ASSET","clip_id":"c","asset_hash":""})");
    EXPECT_FALSE(state().clips[0].asset_hash.has_value());
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(take_dirty(), kDirtyWarp);
}

// Where an audio clip's source plays on the timeline, heard through the
// clip's player as the clip-player job builds it and the audio thread reads
// it. The source is a ramp whose every sample holds 1 + its own source
// time, so the value heard names the source second played.
class ClipPlacement : public DispatchTest {
protected:
    static constexpr std::uint32_t kRampRate = 48000;
    static constexpr double kSilent = std::numeric_limits<double>::quiet_NaN();
    // ADD_CLIP of clip "c" playing the ramp, up to its position fields.
    const std::string add_ramp = R"({"action":"ADD_CLIP","clip_id":"c","track_id":"t1","name":"A","asset_hash":"ramp",)";
    const std::string map_60_from_4 = R"({"action":"SET_TEMPO_MAP","points":[{"beat":4,"bpm":60}]})";

    ClipPlacement() {
        std::vector<float> s(16 * kRampRate);
        for (std::size_t i = 0; i < s.size(); ++i) {
            s[i] = static_cast<float>(1.0 + static_cast<double>(i) / kRampRate);
        }
        insert_asset(*app().assets, "ramp", audio::make_decoded_audio(std::move(s), kRampRate, 1));
        send(R"({"action":"SET_BPM","bpm":120})");
    }

    // The player of the session's first audio clip over the session's map.
    audio::AudioClipPlayer player() {
        const core::TempoMap map = core::build_tempo_map(state().tempo_points, state().transport.bpm);
        std::size_t at = 0;
        const auto clip = next_warp_clip(state().clips, at);
        EXPECT_TRUE(clip.has_value());
        audio::AudioClipPlayer p = clip ? clip_player_for(*clip, find_asset(*app().assets, clip->asset_hash), map)
                                        : audio::AudioClipPlayer{};
        p.strip_row = 0;
        return p;
    }

    // The source second the clip plays at timeline second `secs`; NaN
    // where it is silent.
    double heard_at(double secs) {
        const audio::AudioClipPlayer p = player();
        if (!p.source) return kSilent;
        std::array<float, 1> left{};
        std::array<float, 1> right{};
        const audio::StripInput input{left, right};
        auto input_of = [](const void* owner, std::size_t) noexcept {
            return *static_cast<const audio::StripInput*>(owner);
        };
        const audio::StripInputs strips{&input, 1, input_of};
        const std::array<double, 1> times{secs};
        audio::render_track_audio_clips_rt(p, strips, times, 1, true);
        return left[0] > 0.5F ? static_cast<double>(left[0]) - 1.0 : kSilent;
    }
};

// A left trim leaves every remaining sample of an audio clip where it
// played, whatever tempo the session plays and wherever its tempo map
// changes, and `clip_duration_sec` becomes what the player plays from the
// new start to the unchanged end.
TEST_F(ClipPlacement, LeftTrimKeepsTheAudioInPlace) {
    // 120 bpm falling linearly to 60 at beat 8: beat b plays at -8 ln(1 - b/16) s.
    const double ramp_t2 = -8.0 * std::log(1.0 - 2.0 / 16.0);
    struct Case {
        const char* what;
        std::vector<std::string> setup;
        double trim_to;
        double probe;   // a timeline second inside the trimmed clip
        double heard;   // the source second heard there, before and after
        double offset;  // source_offset after the trim: the beats its seconds span
    };
    const Case cases[] = {
        {"after SET_BPM",
         {add_ramp + R"("start_beats":0,"length_beats":4})",
          R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":1})",
          R"({"action":"SET_BPM","bpm":60})"},
         2.0, 2.05, 1.55, 1.5},
        {"in a tempo map", {map_60_from_4, add_ramp + R"("start_beats":4,"length_beats":3})"}, 5.0, 3.05, 1.05,
         1.0},
        {"out to the left across a tempo change",
         {map_60_from_4,
          add_ramp + R"("start_beats":4,"length_beats":3,"source_offset":4,"source_offset_sec":2})"},
         2.0, 3.05, 3.05, 2.0},
        {"along a ramp",
         {R"({"action":"SET_TEMPO_MAP","points":[{"beat":0,"bpm":120,"curve":"linear"},{"beat":8,"bpm":60}]})",
          add_ramp + R"("start_beats":2,"length_beats":6})"},
         5.0, 3.5, 3.5 - ramp_t2, 3.0},
        {"with an offset in beats only",
         {add_ramp + R"("start_beats":0,"length_beats":4,"source_offset":2})"}, 1.0, 0.75, 0.75, 1.0},
        // The player starts a clip from before beat 0 at 0 s.
        {"from before beat 0", {add_ramp + R"("start_beats":-2,"length_beats":4})"}, 0.5, 0.5, 0.5, 0.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        state().clips.clear();
        state().tempo_points.clear();
        send(R"({"action":"SET_BPM","bpm":120})");
        for (const std::string& frame : k.setup) send(frame);
        const audio::AudioClipPlayer before = player();
        EXPECT_NEAR(heard_at(k.probe), k.heard, 1e-5);
        // Nine times across the untrimmed clip, clear of its de-click fades.
        auto grid_time = [&](int i) { return before.start_secs + 0.01 + i * (before.length_secs - 0.02) / 8; };
        std::vector<double> grid;
        for (int i = 0; i <= 8; ++i) grid.push_back(heard_at(grid_time(i)));

        send(R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":)" + nlohmann::json(k.trim_to).dump() +
             "}");
        const core::Clip& c = state().clips[0];
        EXPECT_EQ(c.start_beats, k.trim_to);
        EXPECT_EQ(c.source_offset, k.offset);
        const audio::AudioClipPlayer after = player();
        ASSERT_TRUE(c.clip_duration_sec.has_value());
        EXPECT_NEAR(*c.clip_duration_sec, after.length_secs, 1e-9);
        EXPECT_NEAR(after.start_secs + after.length_secs, before.start_secs + before.length_secs, 1e-9);
        EXPECT_NEAR(heard_at(k.probe), k.heard, 1e-5);
        for (int i = 0; i <= 8; ++i) {
            const double t = grid_time(i);
            if (t < after.start_secs + 0.01) continue;  // trimmed away
            EXPECT_NEAR(heard_at(t), grid[static_cast<std::size_t>(i)], 1e-5) << "at " << t << " s";
        }
    }
}

// A trim out past the source's start and back leaves the clip as it was,
// and every trim leaves the offset in beats that a slip reads back as the
// same seconds: slipping to the offset the clip reports changes nothing.
// The silence before the source's start has no offset in beats.
TEST_F(ClipPlacement, SlipToTheOffsetATrimReportsKeepsTheAudio) {
    struct Trim {
        double to;
        double offset;  // the source_offset the clip reports after it, in beats
    };
    // Out to 0.25 (before the source's start), back to 1, then in to 3: the
    // source's start stays at beat 1, so the last trim leaves it 2 beats
    // before the clip's start, whatever the tempo.
    const std::vector<Trim> trims = {{0.25, 0.0}, {1.0, 0.0}, {3.0, 2.0}};
    struct Case {
        const char* what;
        const char* tempo;
    };
    const Case cases[] = {
        {"with no tempo points", R"({"action":"SET_TEMPO_MAP","points":[]})"},
        {"across a tempo change", R"({"action":"SET_TEMPO_MAP","points":[{"beat":0.5,"bpm":60}]})"},
        {"along a ramp",
         R"({"action":"SET_TEMPO_MAP","points":[{"beat":0,"bpm":120,"curve":"linear"},{"beat":8,"bpm":60}]})"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        state().clips.clear();
        send(R"({"action":"SET_BPM","bpm":120})");
        send(k.tempo);
        send(add_ramp + R"("start_beats":1,"length_beats":6})");
        const audio::AudioClipPlayer untouched = player();
        // Times across the untouched clip, clear of its de-click fades.
        auto grid_time = [&](int i) {
            return untouched.start_secs + 0.01 + i * (untouched.length_secs - 0.02) / 16;
        };
        std::vector<double> grid;
        for (int i = 0; i <= 16; ++i) grid.push_back(heard_at(grid_time(i)));
        auto expect_untouched = [&](const char* after) {
            const double start = player().start_secs;
            for (int i = 0; i <= 16; ++i) {
                const double t = grid_time(i);
                if (t < start + 0.01) continue;  // trimmed away
                EXPECT_NEAR(heard_at(t), grid[static_cast<std::size_t>(i)], 1e-5)
                    << after << ", at " << t << " s";
            }
        };

        for (const Trim& trim : trims) {
            const std::string to = nlohmann::json(trim.to).dump();
            send(R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":)" + to + "}");
            const double offset = state().clips[0].source_offset.value_or(-1.0);
            EXPECT_NEAR(offset, trim.offset, 1e-9) << "trim to " << to;
            expect_untouched(("trim to " + to).c_str());
            // A slip cannot reach before the source's start.
            if (state().clips[0].source_offset_sec.value_or(0.0) < 0.0) continue;
            send(R"({"action":"SLIP_CLIP","clip_id":"c","source_offset":)" +
                 nlohmann::json(offset).dump() + "}");
            expect_untouched(("slip after the trim to " + to).c_str());
        }
    }
}

// A slip of o beats starts the clip at the source second that plays the o
// beats before its start on the session's tempo map (the first tempo held
// before beat 0), so a slip to the offset a trim left changes nothing.
TEST_F(ClipPlacement, SlipReadsItsBeatsThroughTheTempoMap) {
    struct Case {
        const char* what;
        std::vector<std::string> setup;
        double slip_to;
        double offset_secs;
    };
    const Case cases[] = {
        // The trim left source_offset 1 and source_offset_sec 1.
        {"to the offset a trim left", {map_60_from_4, add_ramp + R"("start_beats":4,"length_beats":3})",
          R"({"action":"TRIM_CLIP_LEFT","clip_id":"c","new_start_beats":5})"}, 1.0, 1.0},
        {"across a tempo change", {map_60_from_4, add_ramp + R"("start_beats":6,"length_beats":2})"}, 3.0, 2.5},
        {"reaching before beat 0",
         {R"({"action":"SET_TEMPO_MAP","points":[{"beat":0,"bpm":60},{"beat":4,"bpm":120}]})",
          add_ramp + R"("start_beats":1,"length_beats":2})"},
         3.0, 3.0},
        {"at one tempo", {R"({"action":"SET_BPM","bpm":90})", add_ramp + R"("start_beats":8,"length_beats":2})"},
         3.0, 2.0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        state().clips.clear();
        state().tempo_points.clear();
        send(R"({"action":"SET_BPM","bpm":120})");
        for (const std::string& frame : k.setup) send(frame);
        send(R"({"action":"SLIP_CLIP","clip_id":"c","source_offset":)" + std::to_string(k.slip_to) + "}");
        EXPECT_EQ(state().clips[0].source_offset, k.slip_to);
        EXPECT_NEAR(state().clips[0].source_offset_sec.value_or(-1.0), k.offset_secs, 1e-12);
    }
}

// A length taken from an asset's seconds is the beats they span from the
// clip's start on the tempo map: the player plays the whole asset and no
// more. SET_CLIP_ASSET's offset in beats is the one a slip reads back as
// the same seconds.
TEST_F(ClipPlacement, AssetLengthsSpanTheirSecondsOnTheTempoMap) {
    insert_asset(*app().assets, "four-seconds",
                 audio::make_decoded_audio(std::vector<float>(4 * 48000, 0.5F), 48000, 1));
    struct Case {
        const char* what;
        const char* tempo;
        double start;
        double length_beats;
        double offset_beats;  // 1.5 s before the start
    };
    const Case cases[] = {
        {"at one tempo", R"({"action":"SET_TEMPO_MAP","points":[]})", 2.0, 8.0, 3.0},
        {"across a tempo change", R"({"action":"SET_TEMPO_MAP","points":[{"beat":4,"bpm":60}]})", 2.0, 5.0, 3.0},
        {"after a tempo change", R"({"action":"SET_TEMPO_MAP","points":[{"beat":4,"bpm":60}]})", 6.0, 4.0, 1.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        state().clips.clear();
        send(k.tempo);
        send(R"({"action":"ADD_CLIP","clip_id":"c","track_id":"t1","name":"A","asset_hash":"four-seconds",)"
             R"("length_beats":0,"start_beats":)" +
             std::to_string(k.start) + "}");
        EXPECT_DOUBLE_EQ(state().clips[0].length_beats, k.length_beats);
        EXPECT_NEAR(player().length_secs, 4.0, 1e-9);

        state().clips[0].length_beats = 1.0;
        send(R"({"action":"SET_CLIP_ASSET","clip_id":"c","asset_hash":"ramp","length_secs":4,"source_offset_sec":1.5})");
        EXPECT_DOUBLE_EQ(state().clips[0].length_beats, k.length_beats);
        EXPECT_NEAR(player().length_secs, 4.0, 1e-9);
        const double offset = state().clips[0].source_offset.value_or(-1.0);
        EXPECT_DOUBLE_EQ(offset, k.offset_beats);
        send(R"({"action":"SLIP_CLIP","clip_id":"c","source_offset":)" + nlohmann::json(offset).dump() + "}");
        EXPECT_NEAR(state().clips[0].source_offset_sec.value_or(-1.0), 1.5, 1e-9);
    }
}

}  // namespace
}  // namespace kv::server
