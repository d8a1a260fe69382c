// Scenes, session clips, the session settings and the launch commands: the
// engine keeps them as the front end's documents, announces every change,
// and plays only clips copied to the arrangement.
#include <string>
#include <vector>

#include "core/session/session_json.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/session_clip_records.hpp"
#include "server/dispatch/session_view_ops.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using test_support::kClientB;
using SessionView = DispatchTest;
using nlohmann::json;

// Accepts a lower-case version 4 UUID. The length is tested before the fixed positions are read,
// so those indexes are in range, and index 14 must hold the version digit 4.
bool is_uuid(const json& v) {
    if (!v.is_string()) return false;
    const std::string s = v;
    if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-' || s[14] != '4') return false;
    return s.find_first_not_of("0123456789abcdef-") == std::string::npos;
}

// Returns the state of the single SNAPSHOT event. With any other number of events it records a
// failure and returns null JSON, so evs[0] is not read from an empty list; ASSERT can't be used
// here because it needs a function returning void.
json snapshot_state(const std::vector<json>& evs) {
    EXPECT_EQ(evs.size(), 1U);
    if (evs.size() != 1) return json();
    EXPECT_EQ(evs[0]["event"], "SNAPSHOT");
    return evs[0]["state"];
}

// Besides collecting the names in order, this checks that each scene's "index" equals its
// position. Every test that calls it therefore also verifies renumbering after an insert, move or
// removal.
std::vector<std::string> scene_names(const core::EngineState& st) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < st.scenes.size(); ++i) {
        EXPECT_EQ(st.scenes[i]["index"], i);
        out.push_back(st.scenes[i]["name"]);
    }
    return out;
}

// ---- scenes ----

TEST_F(SessionView, AddSceneDefaults) {
    send(R"({"action":"ADD_SCENE"})");
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0]["event"], "SCENE_ADDED");
    const json& scene = evs[0]["scene"];
    EXPECT_TRUE(is_uuid(scene["id"])) << scene;
    // The id is generated, so the expected object borrows it from the event. Comparing whole
    // objects also shows that no tempo or time signature key is added when none was sent.
    EXPECT_EQ(scene, (json{{"color", nullptr}, {"id", scene["id"]}, {"index", 0}, {"name", "Scene 1"}}));
    EXPECT_EQ(state().scenes, std::vector<json>{scene});
}

TEST_F(SessionView, AddSceneIndexes) {
    // The index is raw JSON text spliced into the frame, which lets a case send a fraction or a
    // quoted string as well as an integer.
    struct Case {
        const char* index;
        std::vector<std::string> names;
    };
    // A non-negative integer sets the position, and 99 is limited to the end. -1, 1.5 and "1" in
    // quotes append instead. The default name comes from the final position plus one, not from the
    // scene count: inserting at 0 gives "Scene 1", at 1 "Scene 2", and appending after two scenes
    // "Scene 3".
    const std::vector<Case> cases = {
        {"0", {"Scene 1", "A", "B"}},  {"99", {"A", "B", "Scene 3"}}, {"-1", {"A", "B", "Scene 3"}},
        {"1.5", {"A", "B", "Scene 3"}}, {"\"1\"", {"A", "B", "Scene 3"}}, {"1", {"A", "Scene 2", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        // All cases share one fixture, so the scenes of the previous case have to go first.
        state().scenes.clear();
        send(R"({"action":"ADD_SCENE","scene_id":"a","name":"A"})");
        send(R"({"action":"ADD_SCENE","scene_id":"b","name":"B"})");
        (void)events();
        send(std::string(R"({"action":"ADD_SCENE","index":)") + c.index + "}");
        EXPECT_EQ(scene_names(state()), c.names);
        (void)events();
    }
}

TEST_F(SessionView, AddSceneTakesValuesOfAnyKind) {
    // A name that isn't a string falls back to the default, while tempo and color are kept
    // whatever their type. The unknown key "extra" is dropped, and time_sig_den stays absent
    // because it wasn't sent.
    send(R"({"action":"ADD_SCENE","scene_id":"s","name":7,"tempo":"fast","color":5,"time_sig_num":3,"extra":1})");
    const json scene = events()[0]["scene"];
    EXPECT_EQ(scene, (json{{"color", 5}, {"id", "s"}, {"index", 0}, {"name", "Scene 1"}, {"tempo", "fast"},
                           {"time_sig_num", 3}}));
}

// Scene ids are not forced to be unique. A rename stops at the first match, but a removal takes
// every match and still sends one event.
TEST_F(SessionView, DuplicateSceneIdsRenameTheFirstAndRemoveBoth) {
    send(R"({"action":"ADD_SCENE","scene_id":"s","name":"one"})");
    send(R"({"action":"ADD_SCENE","scene_id":"s","name":"two"})");
    send(R"({"action":"ADD_SCENE","scene_id":"k","name":"keep"})");
    (void)events();
    send(R"({"action":"RENAME_SCENE","scene_id":"s","name":"first"})");
    auto evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0]["event"], "SCENE_CHANGED");
    EXPECT_EQ(evs[0]["scene"]["name"], "first");
    EXPECT_EQ(scene_names(state()), (std::vector<std::string>{"first", "two", "keep"}));
    send(R"({"action":"REMOVE_SCENE","scene_id":"s"})");
    evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0], (json{{"event", "SCENE_REMOVED"}, {"scene_id", "s"}}));
    // scene_names also confirms that the remaining scene, formerly at index 2, now has index 0.
    EXPECT_EQ(scene_names(state()), (std::vector<std::string>{"keep"}));
}

TEST_F(SessionView, SceneTempoAndColourPatches) {
    send(R"({"action":"ADD_SCENE","scene_id":"s","tempo":120,"time_sig_num":3,"time_sig_den":4})");
    (void)events();
    // Leaving out the tempo clears it to null, whereas leaving out a time signature field keeps
    // its old value.
    send(R"({"action":"SET_SCENE_TEMPO","scene_id":"s"})");
    json scene = events()[0]["scene"];
    EXPECT_TRUE(scene["tempo"].is_null());
    EXPECT_EQ(scene["time_sig_num"], 3);
    EXPECT_EQ(scene["time_sig_den"], 4);
    // Only the denominator is sent, so the numerator must remain 3.
    send(R"({"action":"SET_SCENE_TEMPO","scene_id":"s","tempo":90.5,"time_sig_den":8})");
    scene = events()[0]["scene"];
    EXPECT_EQ(scene["tempo"], 90.5);
    EXPECT_EQ(scene["time_sig_num"], 3);
    EXPECT_EQ(scene["time_sig_den"], 8);
    send(R"({"action":"SET_SCENE_COLOR","scene_id":"s","color":"#fff"})");
    EXPECT_EQ(events()[0]["scene"]["color"], "#fff");
    // As with the tempo, a missing color means null rather than no change.
    send(R"({"action":"SET_SCENE_COLOR","scene_id":"s"})");
    EXPECT_TRUE(events()[0]["scene"]["color"].is_null());
    // Edits that name an unknown scene are dropped without any event.
    for (const char* frame : {R"({"action":"SET_SCENE_COLOR","scene_id":"x"})",
                              R"({"action":"RENAME_SCENE","scene_id":"x","name":"n"})",
                              R"({"action":"SET_SCENE_TEMPO","scene_id":"x"})",
                              R"({"action":"REORDER_SCENE","scene_id":"x","new_index":0})"}) {
        send(frame);
        EXPECT_TRUE(events().empty()) << frame;
    }
}

TEST_F(SessionView, RemoveSceneTakesItsClipsWithoutClipEvents) {
    send(R"({"action":"ADD_SCENE","scene_id":"s"})");
    // Set directly in the state to get mixed records: a matching scene id, null, a number, another
    // scene's id, and an element that isn't an object. Only the first may be removed, and the
    // others must not upset the comparison.
    state().session_clips = {json{{"id", "1"}, {"scene_id", "s"}}, json{{"id", "2"}, {"scene_id", nullptr}},
                             json{{"id", "3"}, {"scene_id", 5}}, json{{"id", "4"}, {"scene_id", "t"}}, json("x")};
    (void)events();
    send(R"({"action":"REMOVE_SCENE","scene_id":"nope"})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(state().session_clips.size(), 5U);
    send(R"({"action":"REMOVE_SCENE","scene_id":"s"})");
    const auto evs = events();
    // The removed clip gets no event of its own, so clients have to drop a scene's clips
    // themselves when they see SCENE_REMOVED.
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0]["event"], "SCENE_REMOVED");
    ASSERT_EQ(state().session_clips.size(), 4U);
    EXPECT_EQ(state().session_clips[0]["id"], "2");
}

TEST_F(SessionView, ReorderSceneSendsOneSnapshotToEveryClient) {
    for (const char* id : {"a", "b", "c"}) send(std::string(R"({"action":"ADD_SCENE","name":")") + id + "\"}");
    (void)events();
    // The scene ids were generated, so the id is read from the state; dump() writes it with its
    // quotes, ready to be spliced into the frame. Sending as client B shows that the result
    // doesn't depend on the default sender.
    send(R"({"action":"REORDER_SCENE","scene_id":)" + state().scenes[2]["id"].dump() + R"(,"new_index":0})",
         kClientB);
    json st = snapshot_state(events());
    ASSERT_EQ(st["scenes"].size(), 3U);
    EXPECT_EQ(st["scenes"][0]["name"], "c");
    EXPECT_EQ(st["scenes"][0]["index"], 0);
    EXPECT_FALSE(st.contains("client_id"));
    // The new index 3 lies one past the last position of three scenes and is taken as the end, so
    // c, a, b becomes a, b, c.
    send(R"({"action":"REORDER_SCENE","scene_id":)" + state().scenes[0]["id"].dump() + R"(,"new_index":3})");
    (void)events();
    EXPECT_EQ(scene_names(state()), (std::vector<std::string>{"a", "b", "c"}));
}

// ---- session clips ----

TEST_F(SessionView, SessionClipPatches) {
    // No track "t" or scene "s" was created; a session clip may refer to either without it
    // existing.
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"c","track_id":"t","scene_id":"s"})");
    (void)events();
    // After the frame is handled, the announced clip must hold this value under this key.
    struct Case {
        const char* frame;
        const char* key;
        json value;
    };
    // The order matters, because every case edits the same clip. The first move has no
    // new_track_id, so the track is still "t", and the later move changes it to "u". A gain of
    // -0.5 is raised to 0.0, missing notes become null, and notes of the wrong type are stored as
    // sent.
    const std::vector<Case> cases = {
        {R"({"action":"SET_SESSION_CLIP_GAIN","clip_id":"c","gain":-0.5})", "gain", 0.0},
        {R"({"action":"SET_SESSION_CLIP_GAIN","clip_id":"c","gain":0.7})", "gain", 0.7},
        {R"({"action":"SET_SESSION_CLIP_MIDI_NOTES","clip_id":"c"})", "midi_notes", nullptr},
        {R"({"action":"SET_SESSION_CLIP_MIDI_NOTES","clip_id":"c","notes":"text"})", "midi_notes", "text"},
        {R"({"action":"MOVE_SESSION_CLIP","clip_id":"c","new_scene_id":"nowhere"})", "scene_id", "nowhere"},
        {R"({"action":"MOVE_SESSION_CLIP","clip_id":"c","new_scene_id":"nowhere"})", "track_id", "t"},
        {R"({"action":"MOVE_SESSION_CLIP","clip_id":"c","new_scene_id":"s","new_track_id":"u"})", "track_id", "u"},
        {R"({"action":"RENAME_SESSION_CLIP","clip_id":"c","name":"Hook"})", "name", "Hook"},
        {R"({"action":"SET_SESSION_CLIP_LOOP","clip_id":"c","loop":false})", "loop", false},
        {R"({"action":"SET_SESSION_CLIP_LAUNCH_QUANTIZE","clip_id":"c","launch_quantize":"1/4"})",
         "launch_quantize", "1/4"},
        {R"({"action":"SET_SESSION_CLIP_LAUNCH_MODE","clip_id":"c","launch_mode":"gate"})", "launch_mode", "gate"},
        {R"({"action":"SET_SESSION_CLIP_FOLLOW_ACTION","clip_id":"c","follow_action":"next"})", "follow_action",
         "next"},
        {R"({"action":"SET_SESSION_CLIP_LEGATO","clip_id":"c","legato":true})", "legato", true},
        {R"({"action":"SET_SESSION_CLIP_MUTED","clip_id":"c","muted":true})", "muted", true},
        {R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","clip_id":"c","chance":0.5})", "chance", 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        send(c.frame);
        const auto evs = events();
        ASSERT_EQ(evs.size(), 1U);
        EXPECT_EQ(evs[0]["event"], "SESSION_CLIP_CHANGED");
        EXPECT_EQ(evs[0]["clip"][c.key], c.value);
        // The event has to carry the complete stored clip, not only the changed field.
        EXPECT_EQ(evs[0]["clip"], state().session_clips[0]);
    }
}

TEST_F(SessionView, FollowSettingsWithOnlyTheIdAnnounceTheUnchangedClipAndMayRenameIt) {
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"c"})");
    const json added = events()[0]["clip"];
    // With no settings to merge, the clip is still announced, and it must equal the one first
    // added.
    send(R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","clip_id":"c"})");
    auto evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0]["clip"], added);
    // An "id" among the settings is merged like any other field, so the clip is called "d" from
    // here on and the rename addressed to "c" below finds nothing.
    send(R"({"action":"SET_SESSION_CLIP_FOLLOW_SETTINGS","clip_id":"c","id":"d"})");
    EXPECT_EQ(events()[0]["clip"]["id"], "d");
    send(R"({"action":"RENAME_SESSION_CLIP","clip_id":"c","name":"x"})");
    EXPECT_TRUE(events().empty());
}

// Adding a clip doesn't check for an existing id, so two records can share one. Removal takes both
// at once.
TEST_F(SessionView, RemoveSessionClipRemovesSharedIdsWithOneEvent) {
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"c"})");
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"c"})");
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"k"})");
    (void)events();
    send(R"({"action":"REMOVE_SESSION_CLIP","clip_id":"c"})");
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0], (json{{"event", "SESSION_CLIP_REMOVED"}, {"clip_id", "c"}}));
    ASSERT_EQ(state().session_clips.size(), 1U);
    // Nothing matches any more, and a removal without a match is silent.
    send(R"({"action":"REMOVE_SESSION_CLIP","clip_id":"c"})");
    EXPECT_TRUE(events().empty());
}

TEST_F(SessionView, CopyClipToSessionMakesANewSessionClip) {
    add_track("t");
    // The fields set through this reference must reach the clip in the state, since the copy made
    // below is checked against them.
    core::Clip& c = add_clip("arr", "t", 8.0, 2.0);
    c.gain = 0.5;
    c.asset_hash = "h";
    c.kind = "audio";
    c.muted = true;
    // An unknown arrangement clip neither creates a session clip nor sends an event.
    send(R"({"action":"COPY_CLIP_TO_SESSION","arrangement_clip_id":"nope","scene_id":"s"})");
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(state().session_clips.empty());
    send(R"({"action":"COPY_CLIP_TO_SESSION","arrangement_clip_id":"arr","scene_id":"s","track_id":"u"})");
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1U);
    EXPECT_EQ(evs[0]["event"], "SESSION_CLIP_ADDED");
    const json& clip = evs[0]["clip"];
    EXPECT_TRUE(is_uuid(clip["id"]));
    // The track in the request wins over the source clip's own track "t".
    EXPECT_EQ(clip["track_id"], "u");
    EXPECT_EQ(clip["scene_id"], "s");
    EXPECT_EQ(clip["length_beats"], 2.0);
    EXPECT_EQ(clip["gain"], 0.5);
    EXPECT_EQ(clip["asset_hash"], "h");
    EXPECT_EQ(clip["kind"], "audio");
    // The mute is not carried over although the source clip is muted.
    EXPECT_EQ(clip["muted"], false);
    EXPECT_EQ(clip["launch_mode"], "trigger");
    // A session clip has no place on the timeline, so the source's start of 8.0 is left out.
    EXPECT_FALSE(clip.contains("start_beats"));
    // Session clips are not played, so the copy marks nothing for rebuilding.
    EXPECT_EQ(take_dirty(), 0);
}

TEST_F(SessionView, CopySessionClipToArrangementAddsAPlayedClip) {
    // The gain and mute are set to values other than the defaults so that the checks below can
    // tell whether they are carried over.
    send(R"({"action":"ADD_SESSION_CLIP","clip_id":"sc","track_id":"t","gain":0.3,"length_beats":8,"muted":true})");
    (void)events();
    (void)take_dirty();
    send(R"({"action":"COPY_SESSION_CLIP_TO_ARRANGEMENT","session_clip_id":"nope","start_beats":2})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), 0);
    // The second round sends the same clip_id again. It is not refused or merged: the arrangement
    // ends up with two clips called "a".
    for (int i = 0; i < 2; ++i) {
        send(R"({"action":"COPY_SESSION_CLIP_TO_ARRANGEMENT","session_clip_id":"sc","start_beats":-4,"clip_id":"a"})");
        const auto evs = events();
        ASSERT_EQ(evs.size(), 1U);
        EXPECT_EQ(evs[0]["event"], "CLIP_ADDED");
        // The requested start of -4 is raised to 0.0.
        EXPECT_EQ(evs[0]["clip"]["start_beats"], 0.0);
        // The session gain of 0.3 is left behind and the new clip starts at unity.
        EXPECT_EQ(evs[0]["clip"]["gain"], 1.0);
        EXPECT_EQ(evs[0]["clip"]["id"], "a");
        // Unlike the copy in the other direction, this adds something that is played, so the clip,
        // warp and mixer bits must all be set, and no others.
        EXPECT_EQ(take_dirty(), kDirtyClips | kDirtyWarp | kDirtyMixer);
    }
    ASSERT_EQ(state().clips.size(), 2U);
    EXPECT_EQ(state().clips[1].length_beats, 8.0);
    EXPECT_FALSE(state().clips[1].muted);
    // The session clip is copied, not moved.
    EXPECT_EQ(state().session_clips.size(), 1U);
}

// ---- session clip records ----

TEST(SessionClipRecords, BuildFillsDefaults) {
    // With no fields at all, the record is made of defaults and a generated id.
    const json clip = build_session_clip({});
    EXPECT_TRUE(is_uuid(clip["id"]));
    json expected = {{"id", clip["id"]},         {"track_id", nullptr},     {"scene_id", nullptr},
                     {"length_beats", 4},        {"name", ""},              {"color", nullptr},
                     {"kind", "midi"},           {"muted", false},          {"gain", 1.0},
                     {"midi_notes", json::array()}, {"asset_hash", nullptr}, {"warp", nullptr},
                     {"loop", true},             {"launch_quantize", "global"}, {"launch_mode", "trigger"},
                     {"follow_action", "stop"},  {"legato", false},         {"source", "desktop"}};
    EXPECT_EQ(clip, expected);
    // As JSON, 4 and 4.0 compare equal, so the comparison above would not notice a default that
    // had become floating point.
    EXPECT_TRUE(clip["length_beats"].is_number_integer());
}

// Known fields replace the defaults without a type check, apart from those with a rule of their
// own: kind, muted and clip_id.
TEST(SessionClipRecords, BuildKeyRules) {
    struct Case {
        core::ExtraFields fields;
        const char* key;
        json value;
    };
    // A string kind is taken as given. Otherwise a non-null asset_hash makes the clip "audio" and
    // anything else "midi", which is why kind 3 with a hash gives "audio". A muted flag that was
    // sent is ignored, an explicit null replaces the default loop, an unknown key is kept, and
    // clip_id is stored as "id".
    const std::vector<Case> cases = {
        {{{"asset_hash", "h"}}, "kind", "audio"},
        {{{"asset_hash", nullptr}}, "kind", "midi"},
        {{{"asset_hash", "h"}, {"kind", 3}}, "kind", "audio"},
        {{{"kind", "drum"}}, "kind", "drum"},
        {{{"muted", true}}, "muted", false},
        {{{"length_beats", "long"}}, "length_beats", "long"},
        {{{"loop", nullptr}}, "loop", nullptr},
        {{{"mood", "calm"}}, "mood", "calm"},
        {{{"clip_id", "x"}}, "id", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(build_session_clip(c.fields)[c.key], c.value);
    }
    // A clip_id that isn't a string is replaced by a generated id. Neither it nor the action name
    // of the frame may end up in the record.
    const json numbered = build_session_clip({{"clip_id", 5}, {"action", "ADD_SESSION_CLIP"}});
    EXPECT_TRUE(is_uuid(numbered["id"]));
    EXPECT_FALSE(numbered.contains("clip_id"));
    EXPECT_FALSE(numbered.contains("action"));
}

// An arrangement clip has typed fields, so here values of the wrong type fall back to defaults
// instead of being kept as they are in session records.
TEST(SessionClipRecords, ClipFromSessionClip) {
    const json note = {{"id", "n"}, {"start_beats", 0}, {"length_beats", 1}, {"note", 60}, {"velocity", 90},
                       {"channel", 0}};
    // A note without its velocity can't be read as a note.
    json bad_note = note;
    bad_note.erase("velocity");
    struct Case {
        json object;
        double length;
        std::size_t notes;
    };
    // A length in quotes is not converted and gives the default of 4.0. Notes are taken all or
    // none: one unreadable note next to a good one leaves the clip with no notes.
    const std::vector<Case> cases = {
        {{{"length_beats", "8"}}, 4.0, 0},
        {{{"length_beats", 8}}, 8.0, 0},
        {{{"length_beats", 2.5}, {"midi_notes", json::array({note})}}, 2.5, 1},
        {{{"midi_notes", json::array({note, bad_note})}}, 4.0, 0},
        {{{"midi_notes", "x"}}, 4.0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object.dump());
        const core::Clip clip = clip_from_session_clip(c.object, std::nullopt, std::nullopt, 1.0);
        EXPECT_EQ(clip.length_beats, c.length);
        EXPECT_EQ(clip.midi_notes.size(), c.notes);
    }
    // A null track becomes an empty string. The kind falls back to "audio" here, where
    // build_session_clip without a hash would choose "midi", and the start of -2.5 is raised to 0.
    const core::Clip clip = clip_from_session_clip({{"track_id", nullptr}, {"gain", 0.2}, {"kind", 1}},
                                                   std::nullopt, std::nullopt, -2.5);
    EXPECT_EQ(clip.start_beats, 0.0);
    EXPECT_EQ(clip.track_id, "");
    EXPECT_EQ(clip.kind, "audio");
    EXPECT_EQ(clip.gain, 1.0);
    EXPECT_EQ(clip.source, "desktop");
    EXPECT_TRUE(is_uuid(clip.id));
    // Track "u", passed as an argument, takes precedence over the "t" inside the document.
    EXPECT_EQ(clip_from_session_clip({{"track_id", "t"}}, "c", "u", 3.0).track_id, "u");
}

// ---- settings and launch commands ----

TEST_F(SessionView, SettingsAreStoredAndSentAsOneSnapshot) {
    const char* keys[] = {"session_launch_quantize", "session_slot_stop",    "select_next_scene_on_launch",
                          "record_on_scene_launch",  "follow_actions_enabled", "scale_guard_enabled",
                          "safety_lock_enabled",     "reference_track"};
    send(R"({"action":"REQUEST_SNAPSHOT"})");
    const json before = snapshot_state(events());
    // A setting that was never made is left out of the snapshot altogether, rather than sent with
    // a default.
    for (const char* key : keys) EXPECT_FALSE(before.contains(key)) << key;

    // The value is what the snapshot must hold under this key after the frame has been handled.
    struct Case {
        const char* frame;
        const char* key;
        json value;  // null: absent
    };
    // The cases build on each other. Slot stop settings collect in one object keyed "scene:track":
    // switching s:t off keeps its entry as false, and adding s:u leaves that entry in place.
    // Sending SET_REFERENCE_TRACK without a reference clears the one set just before.
    const std::vector<Case> cases = {
        {R"({"action":"SET_SESSION_LAUNCH_QUANTIZE","launch_quantize":""})", "session_launch_quantize", ""},
        {R"({"action":"SET_SELECT_NEXT_SCENE_ON_LAUNCH","enabled":true})", "select_next_scene_on_launch", true},
        {R"({"action":"SET_RECORD_ON_SCENE_LAUNCH","enabled":true})", "record_on_scene_launch", true},
        {R"({"action":"SET_FOLLOW_ACTIONS_ENABLED","enabled":false})", "follow_actions_enabled", false},
        {R"({"action":"SET_SCALE_GUARD","enabled":false})", "scale_guard_enabled", false},
        {R"({"action":"SET_SAFETY_LOCK","enabled":true})", "safety_lock_enabled", true},
        {R"({"action":"SET_REFERENCE_TRACK","reference":{"track_id":"t","gain":-3}})", "reference_track",
         {{"track_id", "t"}, {"gain", -3}}},
        {R"({"action":"SET_REFERENCE_TRACK"})", "reference_track", nullptr},
        {R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","scene_id":"s","track_id":"t","enabled":true})",
         "session_slot_stop", {{"s:t", true}}},
        {R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","scene_id":"s","track_id":"t","enabled":false})",
         "session_slot_stop", {{"s:t", false}}},
        {R"({"action":"SET_SESSION_SLOT_STOP_BUTTON","scene_id":"s","track_id":"u","enabled":true})",
         "session_slot_stop", {{"s:t", false}, {"s:u", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        send(c.frame, kClientB);
        const json st = snapshot_state(events());
        // An absent key and a null one count as the same here, so a cleared setting may be
        // reported either way.
        EXPECT_EQ(st.contains(c.key) ? st[c.key] : json(nullptr), c.value);
    }
}

TEST_F(SessionView, SafetyLockGoesToTheAudioThread) {
    // Besides being stored, the lock is sent on as an audio command, and each change must queue
    // exactly one.
    send(R"({"action":"SET_SAFETY_LOCK","enabled":true})");
    EXPECT_TRUE(only_command<audio::AudioCommand::SetSafetyLock>().on);
    send(R"({"action":"SET_SAFETY_LOCK","enabled":false})");
    EXPECT_FALSE(only_command<audio::AudioCommand::SetSafetyLock>().on);
}

TEST_F(SessionView, RefusedSafetyLockIsOfferedAgainWithTheLatestValue) {
    // Fill the general channel.
    std::size_t filled = 0;
    while (audio::try_send_general(*app().commands, audio::AudioCommand::SetSafetyLock{false})) ++filled;
    ASSERT_GT(filled, 0U);
    // Three changes in a row while the channel is full. State and snapshots follow at once, while
    // the audio side keeps one pending value that each new request overwrites, so the last one,
    // on, is what remains.
    send(R"({"action":"SET_SAFETY_LOCK","enabled":true})");
    send(R"({"action":"SET_SAFETY_LOCK","enabled":false})");
    send(R"({"action":"SET_SAFETY_LOCK","enabled":true})");
    const auto evs = events();
    ASSERT_EQ(evs.size(), 3U);
    EXPECT_EQ(evs[2]["state"]["safety_lock_enabled"], true);
    EXPECT_EQ(state().safety_lock_enabled, true);
    // The pending slot reads 2 while "on" is waiting to be delivered and 0 once nothing is left to
    // send.
    EXPECT_EQ(app().pending_safety_lock->load(), 2);

    retry_safety_lock(app());  // still full: stays pending
    EXPECT_EQ(app().pending_safety_lock->load(), 2);
    // The count matches the filler commands exactly, so neither the three requests nor the failed
    // retry added anything.
    EXPECT_EQ(commands().size(), filled);  // drains the channel
    // There is room now, so the retry delivers the waiting value and clears the slot.
    retry_safety_lock(app());
    EXPECT_EQ(app().pending_safety_lock->load(), 0);
    EXPECT_TRUE(only_command<audio::AudioCommand::SetSafetyLock>().on);
    // With the slot cleared, a further retry must not send the command twice.
    retry_safety_lock(app());
    EXPECT_TRUE(commands().empty());
}

// Launch frames are recognised but have no effect, whatever they carry: the list includes absent
// ids, wrong types and unknown fields.
TEST_F(SessionView, LaunchCommandsAreAcceptedAndDropped) {
    add_track("t");
    // Built directly from the state rather than requested by a frame, so no event is queued.
    // Comparing it with a second one at the end covers the whole announced state, not just single
    // fields.
    const json before = core::build_snapshot_json(state(), app().hosting);
    for (const char* frame : {R"({"action":"LAUNCH_CLIP","clip_id":"c","anything":[1,2]})",
                              R"({"action":"STOP_CLIP"})", R"({"action":"TRIGGER_SCENE","scene_id":5})",
                              R"({"action":"TRIGGER_GROUP","group":{}})", R"({"action":"STOP_ALL_CLIPS"})",
                              R"({"action":"BACK_TO_ARRANGEMENT","x":null})"}) {
        send(frame);
        EXPECT_TRUE(events().empty()) << frame;
        EXPECT_TRUE(commands().empty()) << frame;
    }
    EXPECT_EQ(core::build_snapshot_json(state(), app().hosting), before);
    EXPECT_EQ(take_dirty(), 0);
}

}  // namespace
}  // namespace kv::server
