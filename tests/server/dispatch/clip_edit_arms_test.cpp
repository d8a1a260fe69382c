// Clip edits in place: warp settings, hitpoints, warp edit mode, take
// groups, relinks and the one-property commands. What the clip holds, the
// CLIP_CHANGED events in order, and the schedule bits.
#include <string>
#include <vector>

#include "core/session/clip_json.hpp"
#include "dispatch_fixture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using Json = nlohmann::json;
using TakeArms = DispatchTest;

// Mute changes, take group commands and relinks set all three bits, as the cases below show. Most
// other clip edits set one bit or none.
constexpr std::uint8_t kAllBits = kDirtyClips | kDirtyWarp | kDirtyMixer;

// The ids of the CLIP_CHANGED events, in order.
std::vector<std::string> changed_ids(const std::vector<Json>& events) {
    std::vector<std::string> ids;
    for (const auto& e : events) {
        // Other kinds of event are skipped, and the default given to value() lets an event without
        // that key pass instead of throwing. Repeated ids are kept, so a clip announced twice
        // shows up twice.
        if (e.value("event", "") == "CLIP_CHANGED") ids.push_back(e["clip"]["id"]);
    }
    return ids;
}

// Covers a clip without a warp, a clip with a full one, and an unknown id. A field in the command
// replaces the old value and a field left out keeps it; where there is no old warp, defaults fill
// the gaps.
TEST_F(TakeArms, WarpMarkersBuildOnTheOldWarp) {
    add_clip("plain", "t");
    // The second marker lies earlier in the source than the first and both target beat 1, so
    // sorting the list or merging equal beats would break the checks below.
    send(R"({"action":"SET_WARP_MARKERS","clip_id":"plain","warp_markers":[{"source_sec":2,"target_beat":1},{"source_sec":1,"target_beat":1}]})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const Json warp = ev[0]["clip"]["warp"];
    EXPECT_EQ(warp["algorithm"], "none");
    EXPECT_EQ(warp["original_bpm"], 120.0);
    // This command leaves the mode absent on a fresh warp. SET_HITPOINTS and SET_WARP_EDIT_MODE
    // write "off" there instead.
    EXPECT_FALSE(warp.contains("warp_mode"));
    ASSERT_EQ(warp["warp_markers"].size(), 2u);  // stored unsorted, as given
    EXPECT_EQ(warp["warp_markers"][0]["source_sec"], 2.0);
    EXPECT_EQ(take_dirty(), kDirtyWarp);

    auto& warped = add_clip("warped", "t");
    core::WarpInfo w;
    // "elastique" and 98 BPM differ from the "none" and 120 of a fresh warp, so a warp rebuilt
    // from defaults would fail the checks.
    w.algorithm = "elastique";
    w.original_bpm = 98.0;
    w.original_length_secs = 3.5;
    w.warp_mode = "beats";
    w.warp_markers = std::vector<core::WarpMarker>{{0.0, 0.0}, {1.0, 2.0}};
    w.hitpoint_beats = std::vector<double>{0.5};
    w.target_bpm = 120.0;
    warped.warp = w;
    // Sends only semitones and warp_realtime; the seven fields set above must all survive.
    send(R"({"action":"SET_WARP_MARKERS","clip_id":"warped","semitones":-3,"warp_realtime":true})");
    const core::WarpInfo& after = *state().clips[1].warp;
    EXPECT_EQ(after.algorithm, "elastique");
    EXPECT_EQ(after.original_bpm, 98.0);
    EXPECT_EQ(after.original_length_secs, 3.5);
    EXPECT_EQ(after.warp_mode, "beats");
    // No marker list was sent, which means keep the two old markers, not clear them.
    EXPECT_EQ(after.warp_markers->size(), 2u);
    EXPECT_EQ(after.hitpoint_beats, std::vector<double>{0.5});
    EXPECT_EQ(after.target_bpm, 120.0);
    EXPECT_EQ(after.semitones, -3.0);
    EXPECT_EQ(after.warp_realtime, true);

    (void)events();
    // events() hands over what has gathered since its last call. The events of the edit above were
    // dropped first, so an empty list here speaks for the unknown id alone.
    send(R"({"action":"SET_WARP_MARKERS","clip_id":"nope","semitones":1})");
    EXPECT_TRUE(events().empty());
    // The bits were last taken before the edit of "warped", so this value covers that edit and the
    // unknown id together.
    EXPECT_EQ(take_dirty(), kDirtyWarp);
}

// Clip "a" starts without a warp and "b" with one that lacks a mode. Both end with mode "off".
// Only "a" gets the default algorithm and tempo and an empty marker list; what "b" already holds
// stays.
TEST_F(TakeArms, HitpointsFillTheModeAndMarkers) {
    add_clip("a", "t");
    auto& b = add_clip("b", "t");
    core::WarpInfo w;
    w.algorithm = "x";
    w.original_bpm = 90.0;
    w.warp_markers = std::vector<core::WarpMarker>{{0.0, 0.0}};
    b.warp = w;
    send(R"({"action":"SET_HITPOINTS","clip_id":"a","hitpoint_beats":[3,1]})");
    send(R"({"action":"SET_HITPOINTS","clip_id":"b","hitpoint_beats":[]})");
    const core::WarpInfo& wa = *state().clips[0].warp;
    EXPECT_EQ(wa.warp_mode, "off");
    EXPECT_EQ(wa.algorithm, "none");
    EXPECT_EQ(wa.original_bpm, 120.0);
    // The list must be present and empty. An absent list would fail this check, so the two states
    // must not be mixed up.
    EXPECT_TRUE(wa.warp_markers && wa.warp_markers->empty());
    // The beats keep the order they were sent in, 3 before 1.
    EXPECT_EQ(wa.hitpoint_beats, (std::vector<double>{3, 1}));
    const core::WarpInfo& wb = *state().clips[1].warp;
    EXPECT_EQ(wb.warp_mode, "off");
    EXPECT_EQ(wb.algorithm, "x");
    EXPECT_EQ(wb.warp_markers->size(), 1u);
    // Nothing read the events between the two commands, so both are here. "b" is announced even
    // though its new list has no beats.
    EXPECT_EQ(changed_ids(events()), (std::vector<std::string>{"a", "b"}));
    // Hitpoints ask for no rescheduling, while SET_WARP_MARKERS sets kDirtyWarp.
    EXPECT_EQ(take_dirty(), 0);
}

// Enabling the mode on one clip takes it away from the clip that had it, so an enable can announce
// two clips. Each step builds on the state the previous one left.
TEST_F(TakeArms, WarpEditModeMovesFromClipToClipInOrder) {
    add_clip("a", "t");
    add_clip("b", "t");
    add_clip("c", "t");
    send(R"({"action":"SET_WARP_EDIT_MODE","clip_id":"a","enabled":true})");
    // "b" and "c" were not in the mode, so switching it on for "a" does not announce them.
    EXPECT_EQ(changed_ids(events()), std::vector<std::string>{"a"});
    send(R"({"action":"SET_WARP_EDIT_MODE","clip_id":"b","enabled":true})");
    const auto ev = events();
    // The clip losing the mode comes before the clip gaining it. Here that is also the order of
    // the clips in the state.
    EXPECT_EQ(changed_ids(ev), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ev[0]["clip"]["warp"]["warp_edit_mode"], false);
    EXPECT_EQ(ev[1]["clip"]["warp"]["warp_edit_mode"], true);
    EXPECT_EQ(ev[1]["clip"]["warp"]["warp_mode"], "off");  // the default warp
    // Disabling touches only the named clip, and gives it a warp.
    send(R"({"action":"SET_WARP_EDIT_MODE","clip_id":"c","enabled":false})");
    EXPECT_EQ(changed_ids(events()), std::vector<std::string>{"c"});
    // "b" keeps the mode: disabling it on "c" does not reach the clip that has it.
    EXPECT_EQ(state().clips[1].warp->warp_edit_mode, true);
    EXPECT_EQ(state().clips[2].warp->warp_edit_mode, false);
    EXPECT_EQ(take_dirty(), 0);
}

// All rows act on the same three clips, and each starts from the mutes and groups the row before
// it left. Moving or removing a row changes what the later ones must expect.
TEST_F(TakeArms, TakeGroupsKeepMutedOppositeToActive) {
    add_clip("c1", "t");
    add_clip("c2", "t");
    add_clip("c3", "t");
    struct Case {
        const char* frame;
        // Compared with its order, which follows the clips in the state and not the ids in the
        // command: the first row sends c2, c1 and expects c1, c2.
        std::vector<std::string> announced;
        std::vector<bool> muted;  // c1, c2, c3
    };
    // Grouping makes the first id sent the active take: c2 plays and c1 is muted. Activating c1
    // swaps them. Activating c3, which is not in "g", matches neither member, so both go silent
    // and c3 is left alone. An unknown group changes nothing. The new group "h" starts with c3, so
    // c3 plays and c2 stays muted. A group of no clips changes nothing.
    const Case cases[] = {
        {R"({"action":"GROUP_CLIPS_AS_TAKES","clip_ids":["c2","c1"],"take_id":"g"})", {"c1", "c2"}, {true, false, false}},
        {R"({"action":"SET_ACTIVE_TAKE","take_id":"g","clip_id":"c1"})", {"c1", "c2"}, {false, true, false}},
        {R"({"action":"SET_ACTIVE_TAKE","take_id":"g","clip_id":"c3"})", {"c1", "c2"}, {true, true, false}},
        {R"({"action":"SET_ACTIVE_TAKE","take_id":"nope","clip_id":"c3"})", {}, {true, true, false}},
        {R"({"action":"GROUP_CLIPS_AS_TAKES","clip_ids":["c3","c2"],"take_id":"h"})", {"c2", "c3"}, {true, true, false}},
        {R"({"action":"GROUP_CLIPS_AS_TAKES","clip_ids":[],"take_id":"h"})", {}, {true, true, false}},
    };
    for (const Case& c : cases) {
        send(c.frame);
        EXPECT_EQ(changed_ids(events()), c.announced) << c.frame;
        for (std::size_t i = 0; i < 3; ++i) {
            const core::Clip& clip = state().clips[i];
            EXPECT_EQ(clip.muted, c.muted[i]) << c.frame << " clip " << i;
            // The field is optional, and a clip that is in no group may hold none. The check
            // applies only where there is a value.
            if (clip.take_active) {
                EXPECT_EQ(*clip.take_active, !clip.muted) << c.frame;
            }
        }
        // The bits are set for every row, including the two that announce no clip.
        EXPECT_EQ(take_dirty(), kAllBits) << c.frame;
    }
    // c2 moved to "h" without touching its old partner. c1 stays in "g", muted, with no active
    // take beside it.
    EXPECT_EQ(state().clips[0].take_id, "g");  // left behind in the old group
    EXPECT_EQ(state().clips[1].take_id, "h");
}

// With a clip_id only that clip is relinked; without one, each clip whose hash equals from_hash
// is.
TEST_F(TakeArms, RelinkMovesClipsToTheNewAsset) {
    for (const char* id : {"a", "b", "c"}) add_clip(id, "t").asset_hash = "old";
    state().clips[2].asset_hash = "other";
    core::WarpInfo w;
    w.source_asset_hash = "old";
    state().clips[0].warp = w;
    send(R"({"action":"RELINK_CLIP_ASSET","clip_id":"b","from_hash":"old","to_hash":"new"})");
    // "a" holds the same old hash, but the command named "b".
    EXPECT_EQ(changed_ids(events()), std::vector<std::string>{"b"});
    EXPECT_EQ(state().clips[0].asset_hash, "old");
    send(R"({"action":"RELINK_CLIP_ASSET","from_hash":"old","to_hash":"new"})");
    // "b" already holds "new" and "c" holds "other", so "a" is the only match left.
    EXPECT_EQ(changed_ids(events()), std::vector<std::string>{"a"});
    EXPECT_EQ(state().clips[0].asset_hash, "new");
    // A relink changes the clip's own hash and leaves the one inside its warp as it was.
    EXPECT_EQ(state().clips[0].warp->source_asset_hash, "old");
    EXPECT_EQ(state().clips[2].asset_hash, "other");
    send(R"({"action":"RELINK_CLIP_ASSET","from_hash":"gone","to_hash":"new"})");
    EXPECT_TRUE(events().empty());
    // Taken once after three relinks, so it shows their bits combined, not those of the last one
    // alone.
    EXPECT_EQ(take_dirty(), kAllBits);
}

using ClipPropertyArms = DispatchTest;

// The rows share one clip and run in order. Some leave a field out on purpose and expect the value
// an earlier row stored, so keep them in sequence.
TEST_F(ClipPropertyArms, EachCommandSetsItsPropertyAndItsBits) {
    struct Case {
        const char* frame;
        const char* key;  // in the clip's JSON
        // The null case passes for a missing key and for a key holding null, so a row cannot tell
        // the two apart.
        Json shown;       // null: absent
        std::uint8_t dirty;
    };
    // Gains are kept as sent, even -0.5 and 1e39, which is beyond the range of a float. A fade_in
    // of -2 becomes 0, and bends are held within -1 to 1: 3 becomes 1 and -5 becomes -1. The third
    // fade row leaves out fade_out_bend and finds the -0.25 of the first. An empty envelope or
    // effect list removes the property, but pitch edits keep an empty object and go away only on
    // null. Json{1} builds the array [1], not the number 1.
    const Case cases[] = {
        {R"({"action":"RENAME_CLIP","clip_id":"c","name":"Verse"})", "name", "Verse", 0},
        {R"({"action":"SET_CLIP_MUTE","clip_id":"c","muted":true})", "muted", true, kAllBits},
        {R"({"action":"SET_CLIP_COLOR","clip_id":"c","color":"#abc"})", "color", "#abc", 0},
        {R"({"action":"SET_CLIP_COLOR","clip_id":"c","color":""})", "color", nullptr, 0},
        {R"({"action":"SET_CLIP_GAIN","clip_id":"c","gain":-0.5})", "gain", -0.5, kDirtyWarp},
        {R"({"action":"SET_CLIP_GAIN","clip_id":"c","gain":0})", "gain", 0.0, kDirtyWarp},
        {R"({"action":"SET_CLIP_GAIN","clip_id":"c","gain":1e39})", "gain", 1e39, kDirtyWarp},
        {R"({"action":"SET_CLIP_FADE","clip_id":"c","fade_in":-2,"fade_out":0.5,"fade_in_bend":3,"fade_out_bend":-0.25})",
         "fade_in", 0.0, kDirtyWarp},
        {R"({"action":"SET_CLIP_FADE","clip_id":"c","fade_in":1,"fade_out":0.5,"fade_in_bend":3})", "fade_in_bend", 1.0,
         kDirtyWarp},
        {R"({"action":"SET_CLIP_FADE","clip_id":"c","fade_in":1,"fade_out":0.5})", "fade_out_bend", -0.25, kDirtyWarp},
        {R"({"action":"SET_CROSSFADE","clip_id":"c","crossfade_beats":-1,"crossfade_bend":-5})", "crossfade_bend", -1.0, 0},
        {R"({"action":"SET_CROSSFADE","clip_id":"c","crossfade_beats":2})", "crossfade_bend", -1.0, 0},
        {R"({"action":"SET_CLIP_GAIN_ENVELOPE","clip_id":"c","gain_envelope":[{"b":0}]})", "gain_envelope",
         Json::parse(R"([{"b":0}])"), 0},
        {R"({"action":"SET_CLIP_GAIN_ENVELOPE","clip_id":"c","gain_envelope":{}})", "gain_envelope", nullptr, 0},
        {R"({"action":"SET_CLIP_GAIN_ENVELOPE","clip_id":"c","gain_envelope":[1]})", "gain_envelope", Json{1}, 0},
        {R"({"action":"SET_CLIP_GAIN_ENVELOPE","clip_id":"c","gain_envelope":[]})", "gain_envelope", nullptr, 0},
        {R"({"action":"SET_CLIP_FX","clip_id":"c","clip_fx":[{"kind":"eq"}]})", "clip_fx", Json::parse(R"([{"kind":"eq"}])"), 0},
        {R"({"action":"SET_CLIP_FX","clip_id":"c","clip_fx":[]})", "clip_fx", nullptr, 0},
        {R"({"action":"SET_PITCH_EDITS","clip_id":"c","pitch_edits":{}})", "pitch_edits", Json::object(), 0},
        {R"({"action":"SET_PITCH_EDITS","clip_id":"c","pitch_edits":null})", "pitch_edits", nullptr, 0},
        {R"({"action":"SET_CLIP_NOTATION","clip_id":"c","notation":[1,2]})", "notation", Json{1, 2}, 0},
        {R"({"action":"SET_CLIP_NOTATION","clip_id":"c","notation":null})", "notation", nullptr, 0},
        {R"({"action":"SET_CLIP_MIDI_CC","clip_id":"c","cc_events":[]})", "midi_cc", nullptr, kDirtyClips},
    };
    add_clip("c", "t");
    for (const Case& c : cases) {
        send(c.frame);
        const auto ev = events();
        // Exactly one event per command, also when the command removes a property.
        ASSERT_EQ(ev.size(), 1u) << c.frame;
        ASSERT_EQ(ev[0]["event"], "CLIP_CHANGED") << c.frame;
        const Json& clip = ev[0]["clip"];
        if (c.shown.is_null()) {
            EXPECT_TRUE(!clip.contains(c.key) || clip[c.key].is_null()) << c.frame << " " << clip.dump();
        } else {
            ASSERT_TRUE(clip.contains(c.key)) << c.frame;
            EXPECT_EQ(clip[c.key], c.shown) << c.frame;
        }
        EXPECT_EQ(take_dirty(), c.dirty) << c.frame;
        // These edits reach the engine without an audio command of their own; where the schedule
        // is affected, the bits say so.
        EXPECT_TRUE(commands().empty()) << c.frame;
    }
    // The table checks one key per row. These two lines cover the other values of the fade and
    // crossfade commands, as the last such row left them.
    EXPECT_EQ(state().clips[0].fade_out, 0.5);  // seconds, as sent
    EXPECT_EQ(state().clips[0].crossfade_beats, 2.0);
}

// Both commands drop the old list instead of adding to it: two notes remain, not three, and one
// controller event, not two.
TEST_F(ClipPropertyArms, NotesAndControllersReplaceTheWholeList) {
    auto& c = add_clip("c", "t");
    c.midi_notes.push_back(core::MidiNote{.id = "old", .start_beats = 0.0});
    c.midi_cc.push_back(core::MidiCcEvent{.id = "cc-old"});
    // The note at beat 9 is sent before the one at beat 8 to show that the order is kept.
    send(R"({"action":"SET_CLIP_MIDI_NOTES","clip_id":"c","notes":[{"id":"n2","start_beats":9,"length_beats":1,"note":60,"velocity":100,"channel":0},{"id":"n1","start_beats":8,"length_beats":1,"note":62,"velocity":90,"channel":1}]})");
    ASSERT_EQ(state().clips[0].midi_notes.size(), 2u);
    EXPECT_EQ(state().clips[0].midi_notes[0].id, "n2");  // not sorted
    EXPECT_EQ(state().clips[0].midi_notes[0].start_beats, 9.0);
    EXPECT_EQ(take_dirty(), kDirtyClips);
    send(R"({"action":"SET_CLIP_MIDI_CC","clip_id":"c","cc_events":[{"id":"x","cc":74,"beat":1,"value":0.5}]})");
    ASSERT_EQ(state().clips[0].midi_cc.size(), 1u);
    EXPECT_EQ(state().clips[0].midi_cc[0].cc, 74);
    (void)events();
}

// The bits follow from the kind of command, not from whether its clip was found. The bits here
// match those the same commands set on a real clip.
TEST_F(ClipPropertyArms, UnknownClipSendsNothingButStillSetsBits) {
    add_clip("c", "t");
    struct Case {
        const char* frame;
        std::uint8_t dirty;
    };
    const Case cases[] = {
        {R"({"action":"SET_CLIP_MUTE","clip_id":"x","muted":true})", kAllBits},
        {R"({"action":"SET_CLIP_GAIN","clip_id":"x","gain":2})", kDirtyWarp},
        {R"({"action":"SET_CLIP_MIDI_NOTES","clip_id":"x","notes":[]})", kDirtyClips},
        {R"({"action":"RENAME_CLIP","clip_id":"x","name":"n"})", 0},
    };
    for (const Case& c : cases) {
        send(c.frame);
        EXPECT_TRUE(events().empty()) << c.frame;
        EXPECT_EQ(take_dirty(), c.dirty) << c.frame;
    }
}

}  // namespace
}  // namespace kv::server
