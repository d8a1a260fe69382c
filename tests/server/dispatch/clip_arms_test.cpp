#include "dispatch_fixture.hpp"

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

}  // namespace
}  // namespace kv::server
