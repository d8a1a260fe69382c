// Per-track settings kept in the track's property map: what TRACK_CHANGED
// shows, the rebuilds that follow, and the values the strip gets for listen,
// time offset and gain trim.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "dispatch_fixture.hpp"
#include "track_events.hpp"

namespace kv::server {
namespace {

using test_support::changed_track;
using test_support::DispatchTest;
using TrackSettingsArms = DispatchTest;

// Sends per-track settings one frame at a time and checks the property shown in TRACK_CHANGED, the
// rebuild bits and, for listen, time offset and gain trim, the command the strip receives. Plain
// settings only touch the property map and sometimes ask for a rebuild; the three strip settings
// also queue an audio command at once. Events, commands and rebuild bits gather until they are
// read, so the tables read them after each frame.
TEST_F(TrackSettingsArms, SettingsAreStoredAsSentWithTheirRebuilds) {
    add_track("t");
    struct Case {
        const char* frame;
        const char* key;
        nlohmann::json shown;
        std::uint8_t dirty;
    };
    // Values are kept without being judged or reordered: a follow mode of "anything" is accepted
    // and the sources stay "b", "a". Monitor mode asks for the armed inputs, MIDI inserts for the
    // clips and the sc_source rows for the mixer; the rest ask for nothing. A track that names
    // itself as its sc_source, or sends an empty id, ends with null in place of the "kick" stored
    // before.
    const Case cases[] = {
        {R"({"action":"SET_TRACK_NOTES","track_id":"t","notes":"take 3 best"})", "notes",
         "take 3 best", 0},
        {R"({"action":"SET_TRACK_LOCKED","track_id":"t","locked":true})", "locked", true, 0},
        {R"({"action":"SET_TRACK_TAP_POINT","track_id":"t","tap_point":"pre"})", "tap_point", "pre",
         0},
        {R"({"action":"SET_TRACK_MIDI_QUANTIZE","track_id":"t","value":"1/16"})", "midi_quantize",
         "1/16", 0},
        {R"({"action":"SET_FOLLOW_MODE","track_id":"t","mode":"anything"})", "follow_mode",
         "anything", 0},
        {R"({"action":"SET_TRACK_INPUT_SOURCES","track_id":"t","sources":["b","a"]})",
         "input_sources", nlohmann::json{"b", "a"}, 0},
        {R"({"action":"SET_FOLDER_GROUP_EDIT","track_id":"t","group_edit":true})", "group_edit",
         true, 0},
        {R"({"action":"SET_TRACK_MONITOR_MODE","track_id":"t","monitor_mode":"in"})",
         "monitor_mode", "in", kDirtyArmedInputs},
        {R"({"action":"SET_TRACK_MIDI_INSERTS","track_id":"t","inserts":[{"type":"arp"},null]})",
         "midi_inserts", nlohmann::json::parse(R"([{"type":"arp"},null])"), kDirtyClips},
        {R"({"action":"SET_TRACK_ROLE","track_id":"t","role":{"lead":true}})",
         "role",
         {{"lead", true}},
         0},
        {R"({"action":"SET_TRACK_ICON","track_id":"t","icon":"drum"})", "icon", "drum", 0},
        {R"({"action":"SET_TRACK_TIME_BASE","track_id":"t","time_base":"seconds"})", "time_base",
         "seconds", 0},
        {R"({"action":"SET_TRACK_DRUM_Q","track_id":"t","lanes":[1,2]})", "drum_lane_q",
         nlohmann::json{1, 2}, 0},
        {R"({"action":"SET_TRACK_TAG_GROUP","track_id":"t","group":"strings"})", "tag_group",
         "strings", 0},
        {R"({"action":"SET_TRACK_SC_SOURCE","track_id":"t","source_id":"kick"})", "sc_source",
         "kick", kDirtyMixer},
        {R"({"action":"SET_TRACK_SC_SOURCE","track_id":"t","source_id":"t"})", "sc_source", nullptr,
         kDirtyMixer},
        {R"({"action":"SET_TRACK_SC_SOURCE","track_id":"t","source_id":""})", "sc_source", nullptr,
         kDirtyMixer},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.frame;
        // For the rows that expect null the key must be present and hold null, which is different
        // from a removed key. The check also keeps the const lookup below from reading a missing
        // key.
        ASSERT_TRUE(track->contains(c.key)) << c.frame;
        EXPECT_EQ((*track)[c.key], c.shown) << c.frame;
        EXPECT_EQ(take_dirty(), c.dirty) << c.frame;
        EXPECT_TRUE(commands().empty()) << c.frame;
    }
}

TEST_F(TrackSettingsArms, NullRemovesAClearableSettingAndUnknownTracksStillRebuild) {
    add_track("t");
    send(R"({"action":"SET_TRACK_ROLE","track_id":"t","role":"bass"})");
    ASSERT_TRUE(changed_track(events()).has_value());
    // A null role takes the property out of the map altogether, where a cleared sc_source stays as
    // null. The role is set first so that there is something to remove.
    send(R"({"action":"SET_TRACK_ROLE","track_id":"t","role":null})");
    const auto track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_FALSE(track->contains("role"));
    EXPECT_FALSE(state().tracks[0].extra.contains("role"));

    send(R"({"action":"SET_TRACK_MIDI_INSERTS","track_id":"ghost","inserts":[]})");
    send(R"({"action":"SET_TRACK_MONITOR_MODE","track_id":"ghost","monitor_mode":"in"})");
    EXPECT_TRUE(events().empty());
    // The rebuild bits of both frames add up until they are taken, so one read shows the clips
    // from the inserts and the armed inputs from the monitor mode, although neither track exists.
    EXPECT_EQ(take_dirty(), kDirtyClips | kDirtyArmedInputs);
}

// The property keeps what was sent; the strip gets the delay in samples,
// limited to 0..50 ms, at the session rate (48000 when none is known).
TEST_F(TrackSettingsArms, TimeOffsetIsSentInSamplesWithinFiftyMilliseconds) {
    add_track("t");
    struct Case {
        std::uint32_t rate;
        const char* ms;
        double stored;
        std::uint64_t samples;
    };
    // Samples are ms * rate / 1000, rounded to the nearest. 80 ms is cut to 50, and 50 * 48 =
    // 2400; -5 becomes 0. With rate 0, 10 ms gives 480 as at 48000. At 44100, 0.01 ms is 0.441
    // samples and gives 0, while 0.0115 ms is about 0.507 and gives 1, which cutting off the
    // fraction would not.
    const Case cases[] = {
        {48000, "80", 80.0, 2400}, {48000, "-5", -5.0, 0},       {0, "10", 10.0, 480},
        {44100, "0.01", 0.01, 0},  {44100, "0.0115", 0.0115, 1}, {96000, "12.5", 12.5, 1200},
    };
    for (const Case& c : cases) {
        state().sample_rate = c.rate;
        send(std::string(R"({"action":"SET_TRACK_TIME_OFFSET","track_id":"t","value_ms":)") + c.ms +
             "}");
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.ms;
        // The property still shows 80 or -5 as sent; the limit applies only to the samples given
        // to the strip.
        EXPECT_EQ((*track)["time_offset_ms"], c.stored) << c.ms;
        const auto cmd = only_command<audio::AudioCommand::SetTimeOffset>();
        EXPECT_EQ(cmd.track_id, "t");
        EXPECT_EQ(cmd.offset_samples, c.samples) << c.ms << " ms at " << c.rate;
    }
    // No such track: the strip is still told.
    send(R"({"action":"SET_TRACK_TIME_OFFSET","track_id":"ghost","value_ms":1})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(only_command<audio::AudioCommand::SetTimeOffset>().track_id, "ghost");
}

TEST_F(TrackSettingsArms, GainTrimIsLimitedToTwentyFourDecibels) {
    add_track("t");
    struct Case {
        const char* db;
        double stored;
        float gain;
    };
    // Here the limit applies to the stored value too, unlike the time offset: 30 is kept as 24 and
    // -100 as -24. The strip gets the linear gain 10^(dB / 20), so -6 dB gives about 0.501 and 24
    // dB about 15.85.
    const Case cases[] = {
        {"30", 24.0, 15.848932F}, {"-6", -6.0, 0.5011872F}, {"-100", -24.0, 0.063095734F}};
    for (const Case& c : cases) {
        send(std::string(R"({"action":"SET_TRACK_GAIN_TRIM","track_id":"t","value":)") + c.db +
             "}");
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.db;
        EXPECT_EQ((*track)["gain_trim_db"], c.stored) << c.db;
        const auto cmd = only_command<audio::AudioCommand::SetGainTrim>();
        // The gain comes from a power computed in floating point, so it is compared within a small
        // tolerance instead of exactly.
        EXPECT_NEAR(cmd.trim, c.gain, 1e-5F) << c.db;
    }
}

TEST_F(TrackSettingsArms, ListenIsStoredAndSentToTheStrip) {
    add_track("t");
    send(R"({"action":"SET_TRACK_LISTEN","track_id":"t","listen":true})");
    const auto track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ((*track)["listen"], true);
    const auto cmd = only_command<audio::AudioCommand::SetListen>();
    EXPECT_EQ(cmd.track_id, "t");
    EXPECT_TRUE(cmd.on);
    // The strip has already been told by the command, so listen asks for no rebuild.
    EXPECT_EQ(take_dirty(), 0);
}

}  // namespace
}  // namespace kv::server
