/*
 * Sends JSON track messages through the dispatcher and checks what each one leaves behind: the
 * project state, the events sent to clients and the dirty bits that ask for a schedule rebuild.
 * Reading the events empties their queue, so a later check sees only what came after the last
 * read. The tests put tracks and clips straight into the state first, which causes no events. The
 * last test skips the messages and calls the property functions that edit and announce a track's
 * extra members.
 */
#include "dispatch_fixture.hpp"
#include "server/dispatch/track_properties.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using TrackArms = DispatchTest;

TEST_F(TrackArms, AddTrackStartsFromTheDefaults) {
    send(R"({"action":"ADD_TRACK","kind":"audio","name":"Bass","track_id":"t1","input_id":"",)"
         R"("channel_mode":"STEREO","owner":"f"})");
    ASSERT_EQ(state().tracks.size(), 1u);
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "TRACK_ADDED");
    const auto& tr = ev[0]["track"];
    EXPECT_EQ(tr["id"], "t1");
    EXPECT_EQ(tr["name"], "Bass");
    EXPECT_EQ(tr["kind"], "audio");
    EXPECT_EQ(tr["color"], "#4f8ef7");
    EXPECT_EQ(tr["fader"], 1.0);
    EXPECT_EQ(tr["owner"], "f");
    // "STEREO" leaves no member in the event, whereas "mono" is kept on the track, as a later test
    // shows.
    EXPECT_FALSE(tr.contains("channel_mode"));
    // The default makes this hold both when the member is missing and when it is an explicit null;
    // the empty string sent must not come through.
    EXPECT_TRUE(tr.value("input_id", nlohmann::json()).is_null());
    EXPECT_EQ(take_dirty(), kDirtyMixer);
    // Adding a track only marks the mixer dirty. The audio commands come from the schedule pass
    // that acts on that bit, not from the message.
    EXPECT_TRUE(commands().empty());
}

// A taken id rejects the whole message: the old name stays, nothing is announced and no rebuild is
// asked for.
TEST_F(TrackArms, AddTrackWithATakenIdChangesNothing) {
    add_track("t1", "Old");
    send(R"({"action":"ADD_TRACK","kind":"audio","name":"New","track_id":"t1"})");
    EXPECT_EQ(state().tracks.size(), 1u);
    EXPECT_EQ(state().tracks[0].name, "Old");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), 0);
}

TEST_F(TrackArms, AddTrackWithoutIdGetsAVersionFourUuid) {
    send(R"({"action":"ADD_TRACK","kind":"midi","name":"Keys","channel_mode":"mono"})");
    const std::string id = state().tracks.at(0).id;
    // A UUID's text is 32 hex digits and 4 hyphens. The version digit opens the third group, at
    // index 8 + 1 + 4 + 1 = 14.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(state().tracks[0].channel_mode, "mono");
}

TEST_F(TrackArms, ReturnTracksMayShareAnId) {
    send(R"({"action":"ADD_RETURN_TRACK","name":"Verb","track_id":"r"})");
    // Unlike ADD_TRACK, a repeated id is accepted here. An explicit empty colour is kept, while
    // the first message, which has none, gets the default.
    send(R"({"action":"ADD_RETURN_TRACK","name":"Verb 2","track_id":"r","color":""})");
    ASSERT_EQ(state().tracks.size(), 2u);
    EXPECT_EQ(state().tracks[1].kind, "fx_return");
    EXPECT_EQ(state().tracks[0].color, "#4f8ef7");
    EXPECT_EQ(state().tracks[1].color, "");
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(TrackArms, DuplicateCopiesTheTrackItsClipsAndItsEffects) {
    add_track("t0", "Drums");
    // All writes through this reference come before the next add_track, which may move the tracks
    // in memory as the list grows.
    auto& bass = add_track("t1", "Bass");
    bass.armed = true;
    bass.plugins.push_back(core::PluginInstance{});
    bass.extra["role"] = "low";
    add_track("t9", "Pads");
    add_clip("c1", "t1", 0.0);
    // A clip of another track lies between the two Bass clips, so the copies must skip it and
    // still keep their order. Three clips plus two copies make five, with the copies at the end.
    add_clip("x", "t0", 0.0);
    add_clip("c2", "t1", 4.0);
    state().track_fx["t1"] = nlohmann::json{{"eq", true}};
    send(R"({"action":"DUPLICATE_TRACK","track_id":"t1","new_track_id":"t2"})");

    ASSERT_EQ(state().tracks.size(), 4u);
    const auto& copy = state().tracks[2];
    EXPECT_EQ(copy.id, "t2");
    EXPECT_EQ(copy.name, "Bass copy");
    // Arming and plugins are not carried over to the copy, but the extra members are.
    EXPECT_FALSE(copy.armed);
    EXPECT_TRUE(copy.plugins.empty());
    EXPECT_EQ(copy.extra.at("role"), "low");
    // The copy goes in at 2 and pushes Pads to 3, so the index members must be renumbered.
    // Reordering, by contrast, leaves them alone.
    for (std::size_t i = 0; i < state().tracks.size(); ++i) EXPECT_EQ(state().tracks[i].index, i);
    ASSERT_EQ(state().clips.size(), 5u);
    EXPECT_EQ(state().clips[3].id, "t2::c1");
    EXPECT_EQ(state().clips[4].id, "t2::c2");
    EXPECT_EQ(state().clips[4].track_id, "t2");
    EXPECT_EQ(state().track_fx.at("t2"), state().track_fx.at("t1"));

    const auto ev = events();
    // One event for the track, one for its effects and one for each of the two clips. The track
    // comes first, so a client reading in order knows t2 before anything refers to it.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0]["event"], "TRACK_ADDED");
    EXPECT_EQ(ev[0]["track"]["name"], "Bass copy");
    EXPECT_EQ(ev[0]["track"]["index"], 2);
    EXPECT_EQ(ev[1]["event"], "TRACK_FX_CHANGED");
    EXPECT_EQ(ev[1]["track_id"], "t2");
    EXPECT_EQ(ev[2]["clip"]["id"], "t2::c1");
    EXPECT_EQ(ev[3]["clip"]["id"], "t2::c2");
    EXPECT_EQ(take_dirty(), kDirtyClips | kDirtyWarp | kDirtyMixer);
}

TEST_F(TrackArms, DuplicateOfTheSecondTrackLandsAtIndexOne) {
    add_track("t0", "Drums");
    add_track("t1", "Bass");
    add_clip("c1", "t1");
    add_clip("c2", "t1");
    // Move Bass first, so the copy goes right after it at index 1.
    std::swap(state().tracks[0], state().tracks[1]);
    // After the swap Bass stands at position 0 but still carries index 1. The copy's index of 1
    // therefore comes from the position, 0 + 1; the stale member would have given 2. With no
    // effects stored for t1, no TRACK_FX_CHANGED is sent.
    send(R"({"action":"DUPLICATE_TRACK","track_id":"t1","new_track_id":"t2"})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0]["track"]["name"], "Bass copy");
    EXPECT_EQ(ev[0]["track"]["index"], 1);
    EXPECT_EQ(ev[1]["clip"]["id"], "t2::c1");
    EXPECT_EQ(ev[2]["clip"]["id"], "t2::c2");
}

TEST_F(TrackArms, DuplicateOfAMissingTrackIsSilent) {
    send(R"({"action":"DUPLICATE_TRACK","track_id":"none"})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), 0);
}

// Both tracks that share the id go at once. For "ghost" there is no track, yet its clip is removed
// and the event is sent all the same.
TEST_F(TrackArms, RemoveTakesTheTrackAndItsClipsEvenWhenNoTrackHasTheId) {
    add_track("t1");
    add_track("t1");
    add_clip("c1", "t1");
    add_clip("c2", "ghost");
    add_clip("c3", "t2");
    send(R"({"action":"REMOVE_TRACK","track_id":"t1"})");
    EXPECT_TRUE(state().tracks.empty());
    send(R"({"action":"REMOVE_TRACK","track_id":"ghost"})");
    ASSERT_EQ(state().clips.size(), 1u);
    EXPECT_EQ(state().clips[0].id, "c3");
    // Whole texts are compared, so this also fixes the order of the members within each event.
    EXPECT_EQ(texts(), (std::vector<std::string>{R"({"event":"TRACK_REMOVED","track_id":"t1"})",
                                                  R"({"event":"TRACK_REMOVED","track_id":"ghost"})"}));
    EXPECT_EQ(take_dirty(), kDirtyClips | kDirtyWarp | kDirtyMixer);
}

TEST_F(TrackArms, RenameChangesOnlyAnExistingTrack) {
    add_track("t1", "Old");
    send(R"({"action":"RENAME_TRACK","track_id":"nope","name":"X"})");
    EXPECT_TRUE(events().empty());
    send(R"({"action":"RENAME_TRACK","track_id":"t1","name":""})");
    // An empty name is a valid new name, not a missing one. Renaming asks for no rebuild.
    EXPECT_EQ(state().tracks[0].name, "");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "TRACK_CHANGED");
    EXPECT_EQ(ev[0]["track"]["name"], "");
    EXPECT_EQ(take_dirty(), 0);
}

TEST_F(TrackArms, ReorderClampsToTheLastPosition) {
    for (const char* id : {"a", "b", "c", "d", "e"}) add_track(id);
    // b is taken out of position 1, leaving four tracks, so 1000 is clamped to 4 and b lands at
    // the end.
    send(R"({"action":"REORDER_TRACK","track_id":"b","new_index":1000})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"TRACK_ORDER_CHANGED","track_ids":["a","c","d","e","b"]})"});
    EXPECT_EQ(state().tracks[4].index, 1u);  // index members are not renumbered
    EXPECT_EQ(take_dirty(), kDirtyMixer);
    send(R"({"action":"REORDER_TRACK","track_id":"zz","new_index":0})");
    EXPECT_TRUE(events().empty());
    // An unknown id sends no event, yet the mixer bit is still expected.
    EXPECT_EQ(take_dirty(), kDirtyMixer);
}

TEST_F(TrackArms, PropertyStore) {
    add_track("t1");
    EXPECT_FALSE(emit_track_changed(app(), "nope", "notes", "x"));
    EXPECT_TRUE(events().empty());

    EXPECT_TRUE(set_or_clear_track_property(app(), "t1", "icon", nullptr));  // absent: unchanged, still announced
    EXPECT_EQ(events().size(), 1u);
    EXPECT_TRUE(emit_track_changed(app(), "t1", "sends", 3));
    // "sends" holds the number 3, which cannot take an entry, so the value stays. The call still
    // returns true and announces the track, which counts towards the events below.
    EXPECT_TRUE(set_track_property_entry(app(), "t1", "sends", "r1", 0.5));  // not an object: stays
    EXPECT_EQ(state().tracks[0].extra.at("sends"), 3);
    // Here the member does not exist yet, so an object is created to hold the entry.
    EXPECT_TRUE(set_track_property_entry(app(), "t1", "send_pan", "r1", -0.5));
    EXPECT_EQ(state().tracks[0].extra.at("send_pan"), (nlohmann::json{{"r1", -0.5}}));

    EXPECT_TRUE(set_insert_ab(app(), "t1", "fx1", nlohmann::json{{"a", 1}}));
    // A null value removes the entry. It was the last one, so the whole insert_ab member goes too
    // and no empty object is left behind.
    EXPECT_TRUE(set_insert_ab(app(), "t1", "fx1", nullptr));
    EXPECT_FALSE(state().tracks[0].extra.contains("insert_ab"));
    const auto ev = events();
    // The first event was read earlier. The five left are "sends", the refused entry, "send_pan",
    // and the setting and clearing of insert_ab, which puts "send_pan" at 2 and the clearing at 4.
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(ev[2]["track"]["send_pan"]["r1"], -0.5);  // entries are top-level members of the track
    EXPECT_FALSE(ev[4]["track"].contains("insert_ab"));
}

}  // namespace
}  // namespace kv::server
