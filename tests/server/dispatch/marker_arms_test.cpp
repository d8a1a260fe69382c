// The marker commands (generated ids and names, cycle ranges, order by
// position) and the document commands, which store a document whole and
// announce it; SET_AUTOMATION also replaces the lanes playback plays.
#include <string>
#include <vector>

#include "../support/log_capture.hpp"
#include "core/log/log.hpp"
#include "dispatch_fixture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using MarkerArms = DispatchTest;
using nlohmann::json;

// Reads only the newest event, so after several commands the caller gets the final list. ASSERT
// macros need a void function, hence EXPECT with an early return: back() on an empty vector is
// undefined. The null it returns then also counts as empty, but the test has already failed by
// that point.
json last_markers(std::vector<json> evs) {
    EXPECT_FALSE(evs.empty());
    if (evs.empty()) return json();
    EXPECT_EQ(evs.back()["event"], "MARKERS_CHANGED");
    return evs.back()["markers"];
}

// Ids come from a running counter, names from the length of the list. All markers share position
// 1, so the list keeps the order of adding and the index can be compared with the number in the
// id.
TEST_F(MarkerArms, GeneratedIdsAreNeverReusedAndNamesCountTheList) {
    for (int i = 0; i < 3; ++i) send(R"({"action":"ADD_MARKER","position":1})");
    auto m = last_markers(events());
    ASSERT_EQ(m.size(), 3U);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(m[i]["id"], "mkr_" + std::to_string(i + 1));
        EXPECT_EQ(m[i]["name"], "Marker " + std::to_string(i + 1));
        EXPECT_EQ(m[i]["type"], "marker");
        // A plain marker leaves the key out altogether instead of carrying a null.
        EXPECT_FALSE(m[i].contains("end"));
        EXPECT_FALSE(m[i].contains("color"));
    }
    send(R"({"action":"DELETE_MARKER","marker_id":"mkr_2"})");
    EXPECT_EQ(last_markers(events()).size(), 2U);
    send(R"({"action":"ADD_MARKER","position":1})");
    m = last_markers(events());
    ASSERT_EQ(m.size(), 3U);
    // With mkr_2 deleted, two markers remain. The counter goes on to 4, while the name is the
    // list's length plus one, 3. Names can therefore repeat: the marker mkr_3 is called "Marker 3"
    // as well, and only the id tells them apart.
    EXPECT_EQ(m[2]["id"], "mkr_4");
    EXPECT_EQ(m[2]["name"], "Marker 3");
}

TEST_F(MarkerArms, AddMarkerRangesPositionsAndColours) {
    struct Case {
        const char* frame;
        double position;
        json end;  // null: no end
        json color;
    };
    // A cycle without an end gets one four beats after the position as sent, before that is raised
    // to 0: 8 gives 12, and -2 gives position 0 with end 2, not 4. An end before the position is
    // raised to it, so 5 becomes 8. Only the exact type "cycle" keeps an end. A colour of blanks
    // counts as none, but " #f00" keeps its leading space.
    const std::vector<Case> cases = {
        {R"({"action":"ADD_MARKER","position":8,"marker_type":"cycle"})", 8, 12.0, nullptr},
        {R"({"action":"ADD_MARKER","position":8,"marker_type":"cycle","end":5})", 8, 8.0, nullptr},
        {R"({"action":"ADD_MARKER","position":8,"marker_type":"marker","end":12})", 8, nullptr, nullptr},
        {R"({"action":"ADD_MARKER","position":-2})", 0, nullptr, nullptr},
        {R"({"action":"ADD_MARKER","position":-2,"marker_type":"cycle"})", 0, 2.0, nullptr},
        {R"({"action":"ADD_MARKER","position":1,"color":"   "})", 1, nullptr, nullptr},
        {R"({"action":"ADD_MARKER","position":1,"color":" #f00"})", 1, nullptr, " #f00"},
        {R"({"action":"ADD_MARKER","position":1,"marker_type":"Cycle"})", 1, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        // Each case starts from an empty list and an empty event queue, so the marker at index 0
        // is the one this frame added.
        state().markers.clear();
        (void)events();
        send(c.frame);
        const json m = last_markers(events());
        ASSERT_EQ(m.size(), 1U);
        EXPECT_EQ(m[0]["position"].get<double>(), c.position);
        // The document is const, and operator[] on a const object must not be given a missing key,
        // so contains comes first. An absent key is turned into null to match the table.
        EXPECT_EQ(m[0].contains("end") ? m[0]["end"] : json(nullptr), c.end);
        EXPECT_EQ(m[0].contains("color") ? m[0]["color"] : json(nullptr), c.color);
    }
}

// Markers arrive at 2, 6 and 4, so the third must be inserted between the others and not appended.
// The move to 10 then shows that a changed position sorts the list again.
TEST_F(MarkerArms, ListStaysSortedByPosition) {
    send(R"({"action":"ADD_MARKER","marker_id":"a","position":2})");
    send(R"({"action":"ADD_MARKER","marker_id":"c","position":6})");
    send(R"({"action":"ADD_MARKER","marker_id":"b","position":4})");
    auto ids = [](const json& m) {
        std::vector<std::string> out;
        for (const auto& x : m) out.push_back(x["id"]);
        return out;
    };
    EXPECT_EQ(ids(last_markers(events())), (std::vector<std::string>{"a", "b", "c"}));
    send(R"({"action":"MOVE_MARKER","marker_id":"a","position":10})");
    EXPECT_EQ(ids(last_markers(events())), (std::vector<std::string>{"b", "c", "a"}));
    // Equal positions keep their order.
    send(R"({"action":"ADD_MARKER","marker_id":"d","position":4})");
    // "d" has the same position as "b", 4, and goes after it because it came later.
    EXPECT_EQ(ids(last_markers(events())), (std::vector<std::string>{"b", "d", "c", "a"}));
}

TEST_F(MarkerArms, MoveStoresTheEndAsGivenAndRenameKeepsOrder) {
    send(R"({"action":"ADD_MARKER","marker_id":"c","position":10,"marker_type":"cycle"})");
    // ADD_MARKER would raise an end of 1 to the position 10; MOVE_MARKER stores it as given,
    // before the start.
    send(R"({"action":"MOVE_MARKER","marker_id":"c","position":10,"end":1})");
    json m = last_markers(events());
    EXPECT_EQ(m[0]["end"].get<double>(), 1.0);
    // A move without an end keeps the stored one: the end stays 1 and does not shift with the
    // position, which is raised from -3 to 0.
    send(R"({"action":"MOVE_MARKER","marker_id":"c","position":-3})");
    m = last_markers(events());
    EXPECT_EQ(m[0]["position"].get<double>(), 0.0);
    EXPECT_EQ(m[0]["end"].get<double>(), 1.0);
    send(R"({"action":"RENAME_MARKER","marker_id":"c","name":"Verse"})");
    EXPECT_EQ(last_markers(events())[0]["name"], "Verse");
}

// Ids given by the client may repeat. A rename then changes the first match in the list, while a
// delete removes all matches. Code that looks a marker up by id cannot assume there is just one.
TEST_F(MarkerArms, UnknownIdsSendNothingAndSharedIdsAreDeletedTogether) {
    send(R"({"action":"ADD_MARKER","marker_id":"x","position":1,"name":"one"})");
    send(R"({"action":"ADD_MARKER","marker_id":"x","position":2,"name":"two"})");
    (void)events();
    // The events of the two adds were taken out before this loop, so any event seen here would
    // come from a command on the unknown id.
    for (const char* frame : {R"({"action":"RENAME_MARKER","marker_id":"nope","name":"n"})",
                              R"({"action":"DELETE_MARKER","marker_id":"nope"})",
                              R"({"action":"MOVE_MARKER","marker_id":"nope","position":3})"}) {
        send(frame);
        EXPECT_TRUE(events().empty()) << frame;
    }
    send(R"({"action":"RENAME_MARKER","marker_id":"x","name":"first"})");
    const json m = last_markers(events());
    EXPECT_EQ(m[0]["name"], "first");
    EXPECT_EQ(m[1]["name"], "two");
    send(R"({"action":"DELETE_MARKER","marker_id":"x"})");
    // Deleting the last markers still announces the list, now empty; last_markers fails the test
    // if no such event came.
    EXPECT_TRUE(last_markers(events()).empty());
    EXPECT_TRUE(state().markers.empty());
}

TEST_F(MarkerArms, DocumentsAreStoredWholeAndAnnounced) {
    struct Case {
        const char* frame;
        const char* event;
        const char* key;
        json announced;
        std::optional<json> core::EngineState::*optional_member;
    };
    // The session lives on through the rows, so their order matters: the null layout and the
    // missing arranger each follow a row that stored a value, and show that it is replaced.
    // Contents are not checked for shape, as the string "x" for points shows. The extra coalesce
    // field is neither announced nor stored.
    const std::vector<Case> cases = {
        {R"({"action":"SET_SCORE_LAYOUT","layout":{"a":1}})", "SCORE_LAYOUT_CHANGED", "layout", {{"a", 1}},
         &core::EngineState::score_layout},
        {R"({"action":"SET_SCORE_LAYOUT","layout":null})", "SCORE_LAYOUT_CHANGED", "layout", nullptr,
         &core::EngineState::score_layout},
        {R"({"action":"SET_ARRANGER","arranger":[1]})", "ARRANGER_CHANGED", "arranger", {1},
         &core::EngineState::arranger},
        {R"({"action":"SET_ARRANGER"})", "ARRANGER_CHANGED", "arranger", nullptr, &core::EngineState::arranger},
        {R"({"action":"SET_SIGNATURE_MAP","points":[{"b":0}]})", "SIGNATURE_MAP_CHANGED", "points",
         json::array({{{"b", 0}}}), &core::EngineState::signature_map},
        {R"({"action":"SET_TRANSPOSE_MAP","points":"x"})", "TRANSPOSE_MAP_CHANGED", "points", "x",
         &core::EngineState::transpose_map},
        {R"({"action":"SET_HARMONIC_DOC","harmonic_doc":{"k":2}})", "HARMONIC_DOC_CHANGED", "harmonic_doc",
         {{"k", 2}}, &core::EngineState::harmonic_doc},
        {R"({"action":"SET_HARMONIC_DOC","harmonic_doc":{"k":2},"coalesce":"c"})", "HARMONIC_DOC_CHANGED",
         "harmonic_doc", {{"k", 2}}, &core::EngineState::harmonic_doc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        send(c.frame);
        const auto evs = events();
        ASSERT_EQ(evs.size(), 1U);
        // Comparing the whole object also catches a field that should not be in the event.
        EXPECT_EQ(evs[0], (json{{"event", c.event}, {c.key, c.announced}}));
        const auto& stored = state().*(c.optional_member);
        // An empty optional and a stored null both read as null here, so the test accepts either
        // form for a cleared document.
        EXPECT_EQ(stored ? *stored : json(nullptr), c.announced);
    }
}

TEST_F(MarkerArms, ListDocumentsAndGlobalModulation) {
    send(R"({"action":"SET_CHORD_EVENTS","chord_events":[{"c":1},2]})");
    send(R"({"action":"SET_LINK_GROUPS","link_groups":[]})");
    send(R"({"action":"SET_MIXER_SNAPSHOTS","mixer_snapshots":["s"]})");
    send(R"({"action":"SET_GLOBAL_MOD","routes":[1]})");
    const auto evs = events();
    ASSERT_EQ(evs.size(), 4U);
    EXPECT_EQ(evs[0], (json{{"event", "CHORD_EVENTS_CHANGED"}, {"chord_events", json::array({{{"c", 1}}, 2})}}));
    EXPECT_EQ(evs[1], (json{{"event", "LINK_GROUPS_CHANGED"}, {"link_groups", json::array()}}));
    EXPECT_EQ(evs[2], (json{{"event", "MIXER_SNAPSHOTS_CHANGED"}, {"mixer_snapshots", json::array({"s"})}}));
    // A field left out of SET_GLOBAL_MOD is written as null, in the event and in the session
    // alike.
    EXPECT_EQ(evs[3], (json{{"event", "GLOBAL_MOD_CHANGED"}, {"routes", json::array({1})}, {"sources", nullptr}}));
    EXPECT_EQ(state().chord_events.size(), 2U);
    EXPECT_EQ(state().mixer_snapshots.size(), 1U);
    EXPECT_EQ(*state().global_mod, (json{{"routes", json::array({1})}, {"sources", nullptr}}));
}

TEST_F(MarkerArms, SetAutomationStoresTheLanesAndHandsTheReadableOnesToPlayback) {
    // An object is not a list of lanes, yet it is stored and announced unchanged. Playback gets an
    // empty list, not a null pointer.
    send(R"({"action":"SET_AUTOMATION","lanes":{}})");
    auto evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0], (json{{"event", "AUTOMATION_CHANGED"}, {"lanes", json::object()}}));
    EXPECT_EQ(*state().automation, json::object());
    ASSERT_NE(app().automation_lanes->value, nullptr);
    EXPECT_TRUE(app().automation_lanes->value->empty());

    // The second lane has no target: it alone is dropped.
    send(R"({"action":"SET_AUTOMATION","lanes":[
        {"target":{"kind":"trackGain","trackId":"t"},"points":[{"beat":0,"value":-6}]},
        {"points":[{"beat":0,"value":1}]},
        {"target":{"kind":"trackPan","trackId":"t"},"points":[{"beat":0,"value":0.5}]}]})");
    evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0]["lanes"].size(), 3U);
    ASSERT_EQ(app().automation_lanes->value->size(), 2U);
    // Playback's list closes up over the dropped lane: the pan lane is third in the document but
    // has index 1 here. An index into one list is therefore no index into the other.
    EXPECT_EQ((*app().automation_lanes->value)[1].target.kind, audio::AutomationTargetKind::TrackPan);

    send(R"({"action":"SET_AUTOMATION"})");
    evs = events();
    EXPECT_EQ(evs[0], (json{{"event", "AUTOMATION_CHANGED"}, {"lanes", nullptr}}));
    // A command without lanes also clears the two that playback held from the step before.
    EXPECT_TRUE(app().automation_lanes->value->empty());
}

// The cap limits playback alone. Of 4100 lanes the first 4096 are played and the other 4 are named
// in the warning, while the session and the event keep all 4100.
TEST_F(MarkerArms, LanesBeyondThePlayedCapAreStoredAndWarnedAbout) {
    json lanes = json::array();
    const json lane = {{"target", {{"kind", "trackGain"}, {"trackId", "t"}}},
                       {"points", json::array({{{"beat", 0}, {"value", 0}}})}};
    for (int i = 0; i < 4100; ++i) lanes.push_back(lane);
    {
        // The capture has a scope of its own, so it has ended before the second one below starts,
        // and the warning is counted here only.
        test::LogCapture logs(core::LogTarget::Server);
        send(json{{"action", "SET_AUTOMATION"}, {"lanes", lanes}}.dump());
        EXPECT_EQ(logs.count_starting_with("SET_AUTOMATION: 4100 lanes, only the first 4096 are played; 4 lane(s)"),
                  1U);
    }
    EXPECT_EQ(app().automation_lanes->value->size(), 4096U);
    EXPECT_EQ(state().automation->size(), 4100U);
    EXPECT_EQ(events()[0]["lanes"].size(), 4100U);

    // A list within the cap must log nothing that starts with the command's name, so the shorter
    // prefix is used to catch other warnings too.
    test::LogCapture quiet(core::LogTarget::Server);
    send(json{{"action", "SET_AUTOMATION"}, {"lanes", json::array({lane})}}.dump());
    EXPECT_EQ(quiet.count_starting_with("SET_AUTOMATION"), 0U);
}

}  // namespace
}  // namespace kv::server
