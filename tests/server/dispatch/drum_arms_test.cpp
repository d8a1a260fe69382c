// The kick and drum commands: what each sends to the audio thread, and the
// kick record the session keeps.
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/drum_schedule.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using DrumArms = DispatchTest;

// A velocity outside 0 to 1 is pulled to the nearer end: 1.7 gives 1 and -0.2 gives 0. 1e39 is
// valid JSON and fits a double but lies beyond the float range, so the row checks that such a
// value still ends at exactly 1.
TEST_F(DrumArms, TriggersClampTheVelocityAndCarryTheRest) {
    struct Row {
        const char* frame;
        float velocity;
    };
    for (const Row& r : {Row{R"({"action":"KICK_TRIGGER","velocity":1.7})", 1.0f},
                         Row{R"({"action":"KICK_TRIGGER","velocity":-0.2,"track_id":"k"})", 0.0f},
                         Row{R"({"action":"KICK_TRIGGER","velocity":1e39})", 1.0f}}) {
        send(r.frame);
        const auto c = only_command<audio::AudioCommand::KickTrigger>();
        EXPECT_EQ(c.velocity, r.velocity) << r.frame;
    }
    send(R"({"action":"KICK_TRIGGER","velocity":0.5,"track_id":"kick-track"})");
    EXPECT_EQ(only_command<audio::AudioCommand::KickTrigger>().track_id.view(), "kick-track");

    // All fields but the note are given, so trigger_flag shows its default while the oversized
    // velocity is held to 1 as for the kick.
    send(R"({"action":"DRUM_TRIGGER","slot":7,"velocity":1e39,"track_id":"d"})");
    auto d = only_command<audio::AudioCommand::DrumTrigger>();
    EXPECT_EQ(d.velocity, 1.0f);
    EXPECT_EQ(d.slot, 7);
    EXPECT_EQ(d.trigger_flag, 60);  // the note, 60 when absent
    EXPECT_EQ(d.track_id.view(), "d");
    // Slot 200 goes through unchanged, so the slot is not narrowed to a small kit here. Leaving
    // out track_id gives an empty id instead of a refusal.
    send(R"({"action":"DRUM_TRIGGER","slot":200,"velocity":0.25,"note":38})");
    d = only_command<audio::AudioCommand::DrumTrigger>();
    EXPECT_EQ(d.slot, 200);
    EXPECT_EQ(d.trigger_flag, 38);
    EXPECT_TRUE(d.track_id.empty());
    EXPECT_TRUE(texts().empty());  // no drum command answers
}

// The session holds one kick record. Each edit changes one entry of it, held to that key's range,
// and then the whole record is sent, so values set by earlier edits must reappear in later
// commands.
TEST_F(DrumArms, KickParameterChangesAreKeptAndSentWhole) {
    send(R"({"action":"SET_KICK_PARAM","key":"startPitch","value":5000})");
    auto c = only_command<audio::AudioCommand::SetKickParam>();
    EXPECT_EQ(c.params.start_pitch, 1000.0f);
    EXPECT_EQ(c.params.end_pitch, 50.0f);  // the rest of the record comes too
    EXPECT_TRUE(c.params.limiter_enabled);
    // The session copy holds the clamped 1000, not the 5000 that was asked for, so the record and
    // the audio thread agree.
    EXPECT_EQ(state().kick_params.values[0], 1000.0f);

    // Waveform is a whole number with 3 as its highest value, so 7.8 arrives as 3. The commands of
    // this edit and the next are drained, leaving just the last one for the check below.
    send(R"({"action":"SET_KICK_PARAM","key":"waveform","value":7.8})");
    (void)commands();
    send(R"({"action":"SET_KICK_PARAM","key":"satType","value":2})");
    (void)commands();
    // A switch is not simply "anything but zero": 0.5 turns the limiter off, although it was on in
    // the first command.
    send(R"({"action":"SET_KICK_PARAM","key":"limiterEnabled","value":0.5})");
    c = only_command<audio::AudioCommand::SetKickParam>();
    EXPECT_EQ(c.params.waveform, 3);
    EXPECT_EQ(c.params.sat_type, 2);
    EXPECT_FALSE(c.params.limiter_enabled);
    EXPECT_EQ(c.params.start_pitch, 1000.0f);  // earlier changes are kept

    // An unknown key leaves the record as it was.
    send(R"({"action":"SET_KICK_PARAM","key":"nope","value":3})");
    c = only_command<audio::AudioCommand::SetKickParam>();  // still sent
    EXPECT_EQ(c.params.waveform, 3);
}

// The parameter list has a fixed length of 70. A shorter list fills the front and leaves the rest
// at zero; a longer one is cut.
TEST_F(DrumArms, DrumParamsAreSeventyNumbers) {
    send(R"({"action":"SET_DRUM_PARAMS","slot":4,"params":[1,2,3]})");
    auto c = only_command<audio::AudioCommand::SetDrumParams>();
    EXPECT_EQ(c.slot, 4);
    std::array<float, 70> want{};
    want[0] = 1;
    want[1] = 2;
    want[2] = 3;
    EXPECT_EQ(c.request.values, want);
    // Builds the list 0 to 79, with a comma before every number except the first. Each value
    // equals its index, so a shifted copy would show up at index 69.
    std::string eighty = R"({"action":"SET_DRUM_PARAMS","slot":1,"params":[)";
    for (int i = 0; i < 80; ++i) eighty += (i ? "," : "") + std::to_string(i);
    send(eighty + "]}");
    c = only_command<audio::AudioCommand::SetDrumParams>();
    EXPECT_EQ(c.request.values[69], 69.0f);
    send(R"({"action":"SET_DRUM_CHOKE_GROUP","slot":3,"group":9})");
    const auto g = only_command<audio::AudioCommand::SetDrumChokeGroup>();
    EXPECT_EQ(g.slot, 3);
    EXPECT_EQ(g.group, 9);
}

// The events arrive as slots 0, 1, 2, 3 at beats 2, 0.5, 1, 1 and leave as slots 1, 2, 3, 0. The
// sort must be stable, since slots 2 and 3 share beat 1.
TEST_F(DrumArms, ScheduleIsConvertedAndSortedByBeat) {
    send(R"({"action":"SET_DRUM_SCHEDULE","track_id":"drums","events":[
        {"beat":2,"slot":0,"velocity":0.5},
        {"beat":0.5,"slot":1,"velocity":1e39,"gain":7,"dur_secs":-1},
        {"beat":1,"slot":2,"velocity":-1,"gain":9,"dur_secs":0.1,"note":38,
         "overrides":[[0,1],[1,1],[2,1],[3,1],[4,1],[5,1],[6,1],[7,1],[8,1],[9,1]]},
        {"beat":1,"slot":3,"velocity":0.25}]})");
    auto c = only_command<audio::AudioCommand::InstallDrumSchedule>();
    EXPECT_EQ(c.drum_track_id.view(), "drums");
    ASSERT_TRUE(c.schedule);
    const auto& hits = c.schedule->hits;
    ASSERT_EQ(hits.size(), 4u);
    std::vector<int> slots;
    for (const auto& h : hits) slots.push_back(h.slot);
    EXPECT_EQ(slots, (std::vector<int>{1, 2, 3, 0}));  // equal beats keep their order
    // After sorting, the first hit is the slot 1 event: its gain of 7 is capped at 4 and its
    // negative duration becomes 0.
    EXPECT_EQ(hits[0].velocity, 1.0f);
    EXPECT_EQ(hits[0].gain, 4.0f);
    EXPECT_EQ(hits[0].length, 0.0f);
    EXPECT_EQ(hits[1].velocity, 0.0f);
    EXPECT_EQ(hits[1].gain, 4.0f);
    EXPECT_FLOAT_EQ(hits[1].length, 0.1f);
    EXPECT_EQ(hits[1].note, 38);
    // A hit has room for eight overrides. Ten were sent, so the first eight stay in their given
    // order and the last two are dropped.
    EXPECT_EQ(hits[1].override_count, 8);
    EXPECT_EQ(hits[1].overrides[7].param_index, 7);
    EXPECT_EQ(hits[3].gain, 1.0f);  // defaults: gain 1, no length, note 60
    EXPECT_EQ(hits[3].length, 0.0f);
    EXPECT_EQ(hits[3].note, 60);
    EXPECT_EQ(hits[3].override_count, 0);
}

// Converts an event directly, because JSON has no way to write NaN or infinity. An infinite gain
// becomes the default 1, not the cap of 4 that a large finite gain gets; NaN velocity and duration
// become 0.
TEST(DrumSchedule, NonFiniteValues) {
    core::DrumEventWire w;
    w.velocity = std::numeric_limits<float>::quiet_NaN();
    w.gain = std::numeric_limits<float>::infinity();
    w.dur_secs = std::numeric_limits<float>::quiet_NaN();
    const audio::DrumHit h = drum_hit_from_wire(w);
    EXPECT_EQ(h.velocity, 0.0f);
    EXPECT_EQ(h.gain, 1.0f);
    EXPECT_EQ(h.length, 0.0f);
}

}  // namespace
}  // namespace kv::server
