// Recording settings (what is stored, what is announced) and the audio
// region list.
#include <string>
#include <vector>

#include "dispatch_fixture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using Json = nlohmann::json;
using RecordingSettingsArms = DispatchTest;

// The cases run in order on one state, so later frames overwrite earlier ones and the checks after
// the loop see the last value written. Moving a case can change those results.
TEST_F(RecordingSettingsArms, EachCommandWritesAndAnnouncesExactlyItsKeys) {
    struct Case {
        const char* frame;
        Json patch;  // null: no event
    };
    // Values are stored as sent: a punch-in of 20 after a punch-out of 10, a left locator beyond
    // the right one and a negative pre-roll all pass unchanged. A key left out of the frame is
    // also left out of the patch, as with lock_to_locators in the first case.
    const Case cases[] = {
        {R"({"action":"SET_PUNCH","enabled":true,"in":8,"out":16})",
         {{"punch_enabled", true}, {"punch_in", 8.0}, {"punch_out", 16.0}}},
        {R"({"action":"SET_PUNCH","enabled":true,"in":20,"out":10,"lock_to_locators":false})",
         {{"punch_enabled", true}, {"punch_in", 20.0}, {"punch_out", 10.0}, {"punch_lock_to_locators", false}}},
        {R"({"action":"SET_LOCATORS","left":6,"right":4})", {{"locator_left", 6.0}, {"locator_right", 4.0}}},
        {R"({"action":"SET_PRE_ROLL","beats":-2})", {{"pre_roll_beats", -2.0}}},
        {R"({"action":"SET_POST_ROLL","beats":1.5})", {{"post_roll_beats", 1.5}}},
        {R"({"action":"SET_COUNT_IN","beats":2})", {{"count_in_beats", 2.0}}},
        {R"({"action":"SET_RECORD_MODES"})", nullptr},
        {R"({"action":"SET_RECORD_MODES","midi":"replace"})", {{"midi_record_mode", "replace"}}},
        {R"({"action":"SET_RECORD_MODES","common":"a","audio":"b","auto_quantize":true})",
         {{"common_record_mode", "a"}, {"audio_record_mode", "b"}, {"midi_auto_quantize", true}}},
        {R"({"action":"SET_TIME_FORMAT","primary":"bars","secondary":"time"})", nullptr},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto ev = events();
        if (c.patch.is_null()) {
            EXPECT_TRUE(ev.empty()) << c.frame;
            continue;
        }
        ASSERT_EQ(ev.size(), 1u) << c.frame;
        // The whole event is compared, so an extra key in the patch fails too. nlohmann::json
        // compares numbers by value, so 8 and 8.0 count as equal here.
        EXPECT_EQ(ev[0], Json({{"event", "RECORDING_SETTINGS_CHANGED"}, {"patch", c.patch}})) << c.frame;
        // Recording settings mark nothing for a rebuild.
        EXPECT_EQ(take_dirty(), 0) << c.frame;
    }
    const core::SessionSettings& s = state().settings;
    // From the second SET_PUNCH; the first one had stored 8.
    EXPECT_EQ(s.at("punch_in"), 20.0);
    EXPECT_EQ(s.at("punch_lock_to_locators"), false);
    EXPECT_EQ(s.at("locator_left"), 6.0);
    // The time format is stored although its command sent no event.
    EXPECT_EQ(s.at("time_format"), "bars");
    EXPECT_EQ(s.at("time_format_secondary"), "time");
    EXPECT_EQ(s.at("midi_record_mode"), "replace");
    // The cases write four punch keys, two locators, three beat counts, four record mode keys and
    // two time formats, which makes 15. A new setting changes this number.
    EXPECT_EQ(s.size(), 15u);  // every key of the table
    EXPECT_TRUE(commands().empty());
}

TEST_F(RecordingSettingsArms, SnapshotCarriesTheSettingsAsStateKeys) {
    send(R"({"action":"SET_COUNT_IN","beats":2})");
    send(R"({"action":"SET_TIME_FORMAT","primary":"timecode"})");
    (void)events();
    const Json snap = Json::parse(snapshot_event_text(app()));
    // Accepts the keys either under "state" or at the top level. st refers into snap, and [] on a
    // const Json requires the key to exist.
    const Json& st = snap.contains("state") ? snap["state"] : snap;
    EXPECT_EQ(st["count_in_beats"], 2.0);
    EXPECT_EQ(st["time_format"], "timecode");
}

using AudioRegionArms = DispatchTest;

// The list starts with a bare number and an object without an id. No command can address them, so
// both must stay at the front through all the cases, which share one list.
TEST_F(AudioRegionArms, RegionsAreReplacedUpdatedAndDeletedById) {
    state().audio_regions.push_back(7);
    state().audio_regions.push_back(Json{{"name", "no id"}});
    struct Case {
        const char* frame;
        // The complete list after the frame, not a difference, because the event carries the
        // complete list as well.
        Json list;
    };
    const Json foreign = 7;
    const Json unnamed = {{"name", "no id"}};
    // A missing name is stored as "" and a missing color as null. UPDATE changes the keys it was
    // sent and keeps the region's place: s gets end_sec 3 and stays ahead of r. Times are not
    // checked against each other, so an end of -1 with a start of 5 is kept.
    const Case cases[] = {
        {R"({"action":"ADD_AUDIO_REGION","region_id":"r","asset_hash":"h","start_sec":1,"end_sec":2})",
         Json::array({foreign, unnamed,
                      {{"id", "r"}, {"asset_hash", "h"}, {"name", ""}, {"start_sec", 1.0}, {"end_sec", 2.0},
                       {"color", nullptr}}})},
        {R"({"action":"ADD_AUDIO_REGION","region_id":"s","asset_hash":"h","name":"S","start_sec":0,"end_sec":1,"color":"#f00"})",
         Json::array({foreign, unnamed,
                      {{"id", "r"}, {"asset_hash", "h"}, {"name", ""}, {"start_sec", 1.0}, {"end_sec", 2.0},
                       {"color", nullptr}},
                      {{"id", "s"}, {"asset_hash", "h"}, {"name", "S"}, {"start_sec", 0.0}, {"end_sec", 1.0},
                       {"color", "#f00"}}})},
        // The same id again: replaced, at the end.
        {R"({"action":"ADD_AUDIO_REGION","region_id":"r","asset_hash":"h2","name":"R","start_sec":5,"end_sec":-1})",
         Json::array({foreign, unnamed,
                      {{"id", "s"}, {"asset_hash", "h"}, {"name", "S"}, {"start_sec", 0.0}, {"end_sec", 1.0},
                       {"color", "#f00"}},
                      {{"id", "r"}, {"asset_hash", "h2"}, {"name", "R"}, {"start_sec", 5.0}, {"end_sec", -1.0},
                       {"color", nullptr}}})},
        {R"({"action":"UPDATE_AUDIO_REGION","region_id":"s","end_sec":3})",
         Json::array({foreign, unnamed,
                      {{"id", "s"}, {"asset_hash", "h"}, {"name", "S"}, {"start_sec", 0.0}, {"end_sec", 3.0},
                       {"color", "#f00"}},
                      {{"id", "r"}, {"asset_hash", "h2"}, {"name", "R"}, {"start_sec", 5.0}, {"end_sec", -1.0},
                       {"color", nullptr}}})},
        {R"({"action":"DELETE_AUDIO_REGION","region_id":"r"})",
         Json::array({foreign, unnamed,
                      {{"id", "s"}, {"asset_hash", "h"}, {"name", "S"}, {"start_sec", 0.0}, {"end_sec", 3.0},
                       {"color", "#f00"}}})},
        {R"({"action":"DELETE_AUDIO_REGION","region_id":"unknown"})",
         Json::array({foreign, unnamed,
                      {{"id", "s"}, {"asset_hash", "h"}, {"name", "S"}, {"start_sec", 0.0}, {"end_sec", 3.0},
                       {"color", "#f00"}}})},
        {R"({"action":"UPDATE_AUDIO_REGION","region_id":"unknown","name":"x"})",
         Json::array({foreign, unnamed,
                      {{"id", "s"}, {"asset_hash", "h"}, {"name", "S"}, {"start_sec", 0.0}, {"end_sec", 3.0},
                       {"color", "#f00"}}})},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto ev = events();
        // Exactly one event even for an unknown id, where the list comes back unchanged.
        ASSERT_EQ(ev.size(), 1u) << c.frame;
        EXPECT_EQ(ev[0], Json({{"event", "AUDIO_REGIONS_CHANGED"}, {"audio_regions", c.list}})) << c.frame;
        // The stored list is compared as well as the event, so the two cannot drift apart
        // unnoticed.
        EXPECT_EQ(Json(state().audio_regions), c.list) << c.frame;
    }
    // Read once after all seven frames: none of them may mark anything for a rebuild.
    EXPECT_EQ(take_dirty(), 0);
}

}  // namespace
}  // namespace kv::server
