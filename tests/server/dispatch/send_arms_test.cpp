// Sends, VCA targets and direct outputs: what the track holds after each
// command, what TRACK_CHANGED shows, and that the mixer is rebuilt.
#include <string>
#include <vector>

#include "dispatch_fixture.hpp"
#include "track_events.hpp"

namespace kv::server {
namespace {

using test_support::changed_track;
using test_support::DispatchTest;
using SendArms = DispatchTest;
using Json = nlohmann::json;

// A comparable copy of the send fields under test. The defaulted == compares the doubles exactly,
// so the tables hold the very values that were sent or clamped.
struct SendView {
    std::string target;
    double level;
    bool pre_fader;
    double pan;
    bool bypassed;
    friend bool operator==(const SendView&, const SendView&) = default;
};

// Keeps the track's order, so comparing two results also checks where a send stands in the list.
std::vector<SendView> sends_of(const core::Track& t) {
    std::vector<SendView> out;
    for (const auto& s : t.native_sends) out.push_back({s.target, s.level, s.pre_fader, s.pan, s.bypassed});
    return out;
}

// Each case runs on a fresh track "a" from its frames; the last frame's
// sends are checked.
TEST_F(SendArms, SendCommandsKeepOneSendPerTargetWithRememberedSettings) {
    struct Case {
        const char* name;
        std::vector<const char*> frames;
        std::vector<SendView> sends;
    };
    // A pan, bypass or pre-fader command for a target without a send creates none; the value is
    // remembered for a later one. SET_SEND_LEVEL takes up all three. SET_TRACK_SEND takes up the
    // bypass, but starts at pan 0 and brings its own pre_fader. A level of 1e-6 already removes
    // the send. Setting a level takes the send out and appends it again: from r, s a new level for
    // r gives s, r. 1e39 is beyond the range of a float, so the level has to stay a double.
    const Case cases[] = {
        {"level at the threshold removes",
         {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":true})",
          R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":1e-6,"pre_fader":true})"},
         {}},
        {"level above one is kept",
         {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":2.0,"pre_fader":false})"},
         {{"r", 2.0, false, 0.0, false}}},
        {"remembered pan reaches SET_SEND_LEVEL",
         {R"({"action":"SET_SEND_PAN","track_id":"a","return_id":"r","pan":0.7})",
          R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0.5})"},
         {{"r", 0.5, false, 0.7, false}}},
        {"SET_TRACK_SEND ignores the remembered pan",
         {R"({"action":"SET_SEND_PAN","track_id":"a","return_id":"r","pan":0.7})",
          R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":false})"},
         {{"r", 0.5, false, 0.0, false}}},
        {"pan is clamped",
         {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":false})",
          R"({"action":"SET_SEND_PAN","track_id":"a","return_id":"r","pan":-3})"},
         {{"r", 0.5, false, -1.0, false}}},
        {"remembered bypass reaches SET_SEND_LEVEL",
         {R"({"action":"SET_SEND_BYPASSED","track_id":"a","return_id":"r","bypassed":true})",
          R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0.5})"},
         {{"r", 0.5, false, 0.0, true}}},
        {"remembered bypass reaches SET_TRACK_SEND",
         {R"({"action":"SET_SEND_BYPASSED","track_id":"a","return_id":"r","bypassed":true})",
          R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":true})"},
         {{"r", 0.5, true, 0.0, true}}},
        {"remembered pre-fader reaches SET_SEND_LEVEL",
         {R"({"action":"SET_SEND_PRE_FADER","track_id":"a","return_id":"r","pre":true})",
          R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0.25})"},
         {{"r", 0.25, true, 0.0, false}}},
        {"an existing send's switches win over remembered ones",
         {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":true})",
          R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0.3})"},
         {{"r", 0.3, true, 0.0, false}}},
        {"a re-created send goes to the end, one per target",
         {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":false})",
          R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"s","level":0.4,"pre_fader":false})",
          R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0.6})"},
         {{"s", 0.4, false, 0.0, false}, {"r", 0.6, false, 0.0, false}}},
        {"level 1e39 is stored as sent",
         {R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":1e39,"pre_fader":false})"},
         {{"r", 1e39, false, 0.0, false}}},
    };
    for (const Case& c : cases) {
        // Remembered settings go with the track. Without a fresh one, the pan of 0.7 from one case
        // would turn up in the next.
        state().tracks.clear();
        add_track("a");
        for (const char* f : c.frames) send(f);
        EXPECT_EQ(sends_of(state().tracks[0]), c.sends) << c.name;
        // Reads and clears the flags for all frames of the case together.
        EXPECT_EQ(take_dirty(), kDirtyMixer) << c.name;
        // Send changes reach the engine through the mixer rebuild, not through commands of their
        // own.
        EXPECT_TRUE(commands().empty()) << c.name;
        (void)events();
    }
}

TEST_F(SendArms, BypassWithoutASendOnlyRemembers) {
    add_track("a");
    send(R"({"action":"SET_SEND_BYPASSED","track_id":"a","return_id":"r","bypassed":true})");
    const auto track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ((*track)["send_bypassed"], Json({{"r", true}}));
    // With no send on the track the key is left out, not shown as an empty list.
    EXPECT_FALSE(track->contains("native_sends"));
    send(R"({"action":"SET_SEND_PAN","track_id":"a","return_id":"r","pan":-3})");
    // The pan is clamped when it is remembered, not just when it is applied to a send: -3 becomes
    // -1.
    EXPECT_EQ((*changed_track(events()))["send_pan"], Json({{"r", -1.0}}));
}

// The event is a mix of new and old: "sends" already shows r at 0, while "native_sends" still
// lists the send that the state no longer has. Clients see this exact form, so reordering the
// removal and the event would change it.
TEST_F(SendArms, LevelZeroAnnouncesTheNewLevelBesideTheOldSend) {
    add_track("a");
    send(R"({"action":"SET_TRACK_SEND","track_id":"a","target_id":"r","level":0.5,"pre_fader":false})");
    (void)events();
    send(R"({"action":"SET_SEND_LEVEL","track_id":"a","return_id":"r","gain":0})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["track"]["sends"], Json({{"r", 0.0}}));
    ASSERT_EQ(ev[0]["track"]["native_sends"].size(), 1u);
    EXPECT_TRUE(state().tracks[0].native_sends.empty());
}

// No track "x" exists. The mixer is marked for a rebuild whether or not the track is found, but
// TRACK_CHANGED needs a track to show.
TEST_F(SendArms, UnknownTrackSendsNothingButRebuilds) {
    add_track("a");
    for (const char* f : {R"({"action":"SET_TRACK_SEND","track_id":"x","target_id":"r","level":0.5,"pre_fader":false})",
                          R"({"action":"SET_SEND_LEVEL","track_id":"x","return_id":"r","gain":0.5})",
                          R"({"action":"SET_SEND_PAN","track_id":"x","return_id":"r","pan":0.5})",
                          R"({"action":"SET_VCA_OFFSET","track_id":"x","value_db":-6})",
                          R"({"action":"ADD_VCA_TARGET","track_id":"x","target_id":"a"})"}) {
        send(f);
        EXPECT_TRUE(events().empty()) << f;
        EXPECT_EQ(take_dirty(), kDirtyMixer) << f;
    }
}

// The cases build on one another on the single track "v". Ids are not looked up: "a" is accepted
// as a target although no such track exists, and "v" may target itself.
TEST_F(SendArms, VcaTargetsAndDirectOutputsAreIdLists) {
    add_track("v", "V", "vca");
    struct Case {
        const char* frame;
        const char* key;
        Json shown;  // null: the key is absent
        std::uint8_t dirty;
    };
    // Json{"a"} is an array with one element, not a string. Adding "a" twice keeps one entry.
    // Removing an output from a track that never had one leaves the key absent, while removing the
    // last output leaves an empty array.
    const Case cases[] = {
        {R"({"action":"REMOVE_DIRECT_OUTPUT","track_id":"v","output_id":"o1"})", "output_ids", nullptr, 0},
        {R"({"action":"ADD_VCA_TARGET","track_id":"v","target_id":"a"})", "vca_targets", Json{"a"}, kDirtyMixer},
        {R"({"action":"ADD_VCA_TARGET","track_id":"v","target_id":"a"})", "vca_targets", Json{"a"}, kDirtyMixer},
        {R"({"action":"ADD_VCA_TARGET","track_id":"v","target_id":"v"})", "vca_targets", Json{"a", "v"}, kDirtyMixer},
        {R"({"action":"REMOVE_VCA_TARGET","track_id":"v","target_id":"a"})", "vca_targets", Json{"v"}, kDirtyMixer},
        {R"({"action":"SET_VCA_OFFSET","track_id":"v","value_db":-60})", "vca_offset_db", -60.0, kDirtyMixer},
        {R"({"action":"ADD_DIRECT_OUTPUT","track_id":"v","output_id":"o1"})", "output_ids", Json{"o1"}, 0},
        {R"({"action":"REMOVE_DIRECT_OUTPUT","track_id":"v","output_id":"o1"})", "output_ids", Json::array(), 0},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.frame;  // sent also when nothing changed
        if (c.shown.is_null()) {
            EXPECT_FALSE(track->contains(c.key)) << c.frame;
        } else {
            EXPECT_EQ((*track)[c.key], c.shown) << c.frame;
        }
        // VCA changes need a mixer rebuild; direct outputs do not.
        EXPECT_EQ(take_dirty(), c.dirty) << c.frame;
    }
    // A list of another form is left alone; other elements survive a removal.
    state().tracks[0].extra["vca_targets"] = Json{1, "a", "b", "a"};
    send(R"({"action":"REMOVE_VCA_TARGET","track_id":"v","target_id":"a"})");
    // Both "a" entries go in one removal, and the number 1 is passed over. The outer parentheses
    // keep the macro from splitting its argument at the comma inside the braces.
    EXPECT_EQ(state().tracks[0].extra["vca_targets"], (Json{1, "b"}));
    state().tracks[0].extra["vca_targets"] = "a";
    send(R"({"action":"ADD_VCA_TARGET","track_id":"v","target_id":"b"})");
    // The key holds a string, not a list, so the add neither converts nor replaces it.
    EXPECT_EQ(state().tracks[0].extra["vca_targets"], "a");
}

using TrackVersionArms = DispatchTest;

// Returns a copy, or null when the track has no versions. A caller has to fetch it again after
// each command to see the change.
Json versions(const core::Track& t) {
    const auto it = t.extra.find("track_versions");
    return it == t.extra.end() ? Json() : it->second;
}

// One long sequence on a single track: each step relies on the versions and ids left by the step
// before, and the event counts cover what was sent since the last events() call.
TEST_F(TrackVersionArms, CreateActivateRenameAndDelete) {
    add_track("t");
    send(R"({"action":"CREATE_TRACK_VERSION","track_id":"t","name":"Mix B"})");
    Json v = versions(state().tracks[0]);
    // The first CREATE makes two entries: one for the track as it was, with a default Hebrew name
    // meaning "Version 1", and the new one, which becomes active.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]["name"], "גרסה 1");
    EXPECT_EQ(v[0]["active"], false);
    EXPECT_EQ(v[1]["name"], "Mix B");
    EXPECT_EQ(v[1]["active"], true);
    EXPECT_EQ(v[0]["id"].get<std::string>().size(), 36u);
    EXPECT_NE(v[0]["id"], v[1]["id"]);
    // The active version is recorded twice, as a flag in the list and as an id on the track. The
    // two have to agree.
    EXPECT_EQ(state().tracks[0].extra["active_version_id"], v[1]["id"]);
    EXPECT_TRUE(changed_track(events()).has_value());

    send(R"({"action":"CREATE_TRACK_VERSION","track_id":"t","name":"Mix C"})");
    v = versions(state().tracks[0]);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0]["active"], false);
    EXPECT_EQ(v[1]["active"], false);
    EXPECT_EQ(v[2]["active"], true);
    // The ids are copied out because they are generated during the run and v is overwritten
    // further down.
    const std::string first = v[0]["id"], second = v[1]["id"], third = v[2]["id"];

    send(R"({"action":"SET_ACTIVE_TRACK_VERSION","track_id":"t","version_id":"nope"})");
    // An unknown id is not refused: it matches no entry, so all flags go off, and it is stored as
    // the active id all the same.
    for (const auto& x : versions(state().tracks[0])) EXPECT_EQ(x["active"], false);
    EXPECT_EQ(state().tracks[0].extra["active_version_id"], "nope");

    // Makes the second version active again, so that the next deletion removes an inactive one.
    send(R"({"action":"SET_ACTIVE_TRACK_VERSION","track_id":"t","version_id":")" + second + R"("})");
    send(R"({"action":"RENAME_TRACK_VERSION","track_id":"t","version_id":"nope","name":"X"})");
    // Mix C, both activations and the rename of no version: all announced.
    EXPECT_EQ(events().size(), 4u);

    // Deleting an inactive version leaves the active one.
    send(R"({"action":"DELETE_TRACK_VERSION","track_id":"t","version_id":")" + third + R"("})");
    EXPECT_EQ(state().tracks[0].extra["active_version_id"], second);
    // Deleting the active one activates the first remaining.
    send(R"({"action":"DELETE_TRACK_VERSION","track_id":"t","version_id":")" + second + R"("})");
    v = versions(state().tracks[0]);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["active"], true);
    EXPECT_EQ(state().tracks[0].extra["active_version_id"], first);
    // One event for each of the two deletions.
    EXPECT_EQ(events().size(), 2u);
    // An id no version has: nothing, no event.
    send(R"({"action":"DELETE_TRACK_VERSION","track_id":"t","version_id":"nope"})");
    EXPECT_TRUE(events().empty());
    // The only version: both keys go.
    send(R"({"action":"DELETE_TRACK_VERSION","track_id":"t","version_id":")" + first + R"("})");
    // Unlike "output_ids", an emptied version list is not kept as an empty array.
    EXPECT_FALSE(state().tracks[0].extra.contains("track_versions"));
    EXPECT_FALSE(state().tracks[0].extra.contains("active_version_id"));
    // Covers the whole sequence: no version command marks a rebuild or sends anything to the
    // engine.
    EXPECT_TRUE(take_dirty() == 0 && commands().empty());
}

// Elements without an id cannot be deleted or activated by a command, but they must survive the
// deletion of their neighbours and must not hide the versions behind them.
TEST_F(TrackVersionArms, DeletingKeepsVersionsBehindAnElementWithoutId) {
    struct Case {
        const char* name;
        Json list;
        Json active;  // "active_version_id" before; null: absent
        const char* deleted;
        Json list_after;
        Json active_after;  // null: absent
    };
    const Json no_id = {{"name", "orphan"}};
    // In the first case a is deleted and the orphan is next, but it has no id, so c becomes
    // active. In the second just the orphan remains: it gets no active flag and the stored id is
    // erased. In the third c was inactive, so a stays active.
    const Case cases[] = {
        {"first remaining has no id",
         Json::array({{{"id", "a"}, {"name", "A"}, {"active", true}}, no_id, {{"id", "c"}, {"name", "C"}, {"active", false}}}),
         "a", "a",
         Json::array({no_id, {{"id", "c"}, {"name", "C"}, {"active", true}}}), "c"},
        {"no remaining element has an id",
         Json::array({{{"id", "a"}, {"name", "A"}, {"active", true}}, no_id}), "a", "a", Json::array({no_id}),
         nullptr},
        {"inactive deleted, active kept",
         Json::array({{{"id", "a"}, {"name", "A"}, {"active", true}}, no_id, {{"id", "c"}, {"name", "C"}, {"active", false}}}),
         "a", "c",
         Json::array({{{"id", "a"}, {"name", "A"}, {"active", true}}, no_id}), "a"},
    };
    for (const Case& c : cases) {
        state().tracks.clear();
        auto& t = add_track("t");
        t.extra["track_versions"] = c.list;
        // An absent key and a key holding null are different states, so null in the table means
        // the key is not written.
        if (!c.active.is_null()) t.extra["active_version_id"] = c.active;
        // The raw literal ends inside the JSON string, so the last piece has to close both the
        // quote and the object.
        send(std::string(R"({"action":"DELETE_TRACK_VERSION","track_id":"t","version_id":")") + c.deleted + "\"}");
        EXPECT_EQ(versions(state().tracks[0]), c.list_after) << c.name;
        // Looked up after the command, because the deletion may have erased or rewritten the
        // entry.
        const auto a = state().tracks[0].extra.find("active_version_id");
        if (c.active_after.is_null()) {
            EXPECT_EQ(a, state().tracks[0].extra.end()) << c.name;
        } else {
            ASSERT_NE(a, state().tracks[0].extra.end()) << c.name;
            EXPECT_EQ(a->second, c.active_after) << c.name;
        }
        EXPECT_TRUE(changed_track(events()).has_value()) << c.name;
    }
}

// The ab value is stored as it comes, whether object or string, and null erases it. "insert_ab" is
// a map from fx_id to such a value.
TEST_F(TrackVersionArms, AbStatesAreStoredAndCleared) {
    add_track("t");
    send(R"({"action":"SET_TRACK_AB","track_id":"t","ab":{"a":1}})");
    EXPECT_EQ((*changed_track(events()))["track_ab"], Json({{"a", 1}}));
    send(R"({"action":"SET_TRACK_AB","track_id":"t","ab":null})");
    // A cleared state is missing from the event, not shown as null.
    EXPECT_FALSE(changed_track(events())->contains("track_ab"));
    send(R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","fx_id":"f1","ab":"A"})");
    send(R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","fx_id":"f2","ab":"B"})");
    send(R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","fx_id":"f1","ab":null})");
    // Clearing f1 must leave the entry of f2 alone.
    EXPECT_EQ(state().tracks[0].extra["insert_ab"], Json({{"f2", "B"}}));
    send(R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","fx_id":"f2","ab":null})");
    // The map itself goes with its last entry, so no empty object is left on the track.
    EXPECT_FALSE(state().tracks[0].extra.contains("insert_ab"));
    // The four insert commands, clearing ones included. The two SET_TRACK_AB events were already
    // taken above.
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(take_dirty(), 0);
}

}  // namespace
}  // namespace kv::server
