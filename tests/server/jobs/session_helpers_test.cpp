/*
 * Checks the small helpers the server's jobs use to read tracks and clips, plus the repair of
 * clips whose kind does not match their content. Most tests build tracks, clips or an engine state
 * by hand and call one helper on them, so no server runs. The clip repair test is the exception:
 * it edits the live engine state of a JobsRig under its mutex, then reads the resulting event back
 * from the rig.
 */
#include "server/jobs/session_helpers.hpp"

#include <gtest/gtest.h>

#include "jobs_rig.hpp"
#include "server/jobs/clip_repair.hpp"

namespace kv::server {
namespace {

// Puts the JSON under the key in the track's extra data where the helpers look for a rig. Any JSON
// shape is accepted, so a test can also pass a malformed rig.
core::Track with_rig(nlohmann::json rig) {
    core::Track t;
    t.id = "t";
    t.extra["instrument_rig"] = std::move(rig);
    return t;
}

TEST(SessionHelpers, FreezeAndBypass) {
    struct Case {
        const char* name;
        nlohmann::json rig;
        std::optional<std::string> render;
        bool inactive;
    };
    // A render id counts only if it is a string and the status matches exactly, including case.
    // Without a usable id the track stays active: a frozen status with id 7 gives no render and is
    // not inactive. A stale freeze still yields its render, and it makes the track inactive even
    // with the bypass flag false.
    const Case cases[] = {
        {"frozen", {{"freeze", {{"status", "frozen"}, {"renderId", "r1"}}}}, "r1", true},
        {"stale", {{"instrumentBypassed", false}, {"freeze", {{"status", "stale"}, {"renderId", "r2"}}}}, "r2", true},
        {"numeric id", {{"freeze", {{"status", "frozen"}, {"renderId", 7}}}}, std::nullopt, false},
        {"capital status", {{"freeze", {{"status", "Frozen"}, {"renderId", "r"}}}}, std::nullopt, false},
        {"bypassed", {{"instrumentBypassed", true}}, std::nullopt, true},
        {"bypass as text", {{"instrumentBypassed", "true"}}, std::nullopt, false},
        {"rig not an object", nlohmann::json::array(), std::nullopt, false},
    };
    for (const Case& c : cases) {
        const core::Track t = with_rig(c.rig);
        EXPECT_EQ(frozen_render_id(t), c.render) << c.name;
        EXPECT_EQ(instrument_bypassed_or_frozen(t), c.inactive) << c.name;
    }
}

TEST(SessionHelpers, TuningCents) {
    const auto cents = [](std::size_t n, double first) {
        nlohmann::json a = nlohmann::json::array();
        for (std::size_t i = 0; i < n; ++i) a.push_back(i == 0 ? first : 0.0);
        return a;
    };
    // Each of these three breaks one condition: 11 entries are too few, twelve zeros amount to no
    // tuning, and the number 1 is not the boolean true.
    EXPECT_FALSE(track_tuning_cents(with_rig({{"tuningAppliesToTrack", true}, {"tuning", {{"cents", cents(11, 50)}}}})));
    EXPECT_FALSE(track_tuning_cents(with_rig({{"tuningAppliesToTrack", true}, {"tuning", {{"cents", cents(12, 0)}}}})));
    EXPECT_FALSE(track_tuning_cents(with_rig({{"tuningAppliesToTrack", 1}, {"tuning", {{"cents", cents(12, 50)}}}})));
    // Thirteen entries: the text at index 1 reads as 0, -12.5 sits at index 11, the last one
    // checked, and the surplus 99 does not make the array invalid.
    auto c = nlohmann::json::array({50, "x", 0, 0, 0, 0, 0, 0, 0, 0, 0, -12.5, 99});
    const auto got = track_tuning_cents(with_rig({{"tuningAppliesToTrack", true}, {"tuning", {{"cents", c}}}}));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ((*got)[0], 50.0);
    EXPECT_EQ((*got)[1], 0.0);
    EXPECT_EQ((*got)[11], -12.5);
}

TEST(SessionHelpers, TrackSynthPatch) {
    core::EngineState st;
    const auto add = [&](std::string id, std::string kind, std::optional<std::string> preset,
                         std::optional<std::map<std::string, double>> voice = std::nullopt, bool plugin = false) {
        core::Track t;
        t.id = std::move(id);
        t.kind = std::move(kind);
        t.instrument_preset = std::move(preset);
        t.instrument_voice = std::move(voice);
        if (plugin) t.instrument_plugin = core::PluginInstance{};
        st.tracks.push_back(std::move(t));
    };
    add("fm", "instrument", "synth-fm");
    // The cutoff lies above the limit and comes back as 20000, while the timbre of 2.0 becomes the
    // integer 2.
    add("tuned", "instrument", "synth", std::map<std::string, double>{{"cutoff", 50000.0}, {"timbre", 2.0}});
    add("midi", "midi", "synth-fm");
    add("plugin", "instrument", "synth-fm", std::nullopt, true);
    add("empty", "instrument", "");
    add("none", "instrument", std::nullopt);
    // This track would qualify but for its empty id, so the lookup of "" below must refuse the id
    // itself and not merely fail to find a track.
    add("", "instrument", "synth-fm");

    const auto fm = track_synth_patch(st, "fm");
    ASSERT_TRUE(fm.has_value());
    EXPECT_EQ(fm->timbre, 1);
    const auto tuned = track_synth_patch(st, "tuned");
    ASSERT_TRUE(tuned.has_value());
    EXPECT_EQ(tuned->cutoff, 20000.0F);
    EXPECT_EQ(tuned->timbre, 2);
    for (const char* id : {"midi", "plugin", "empty", "none", "", "missing"}) {
        EXPECT_FALSE(track_synth_patch(st, id).has_value()) << id;
    }
}

TEST(SessionHelpers, NextWarpClipSkipsWhatTheWarpJobCannotPlay) {
    // The first three clips each fail for one reason: muted, no asset, not audio. Only the last
    // can be returned.
    std::vector<core::Clip> clips(4);
    clips[0].kind = "audio";
    clips[0].muted = true;
    clips[0].asset_hash = "h0";
    clips[1].kind = "audio";
    clips[2].kind = "midi";
    clips[2].asset_hash = "h2";
    clips[3].id = "c3";
    clips[3].kind = "audio";
    clips[3].asset_hash = "h3";
    clips[3].fade_in = -0.5;
    clips[3].fade_out = 0.25;
    // The position is both input and output. It ends one past the returned clip, here 3 + 1 = 4,
    // so a second call resumes there and finds nothing.
    std::size_t at = 0;
    const auto s = next_warp_clip(clips, at);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->id, "c3");
    EXPECT_EQ(s->fade_in, 0.0);
    EXPECT_EQ(s->fade_out, 0.25);
    EXPECT_FALSE(s->warp_markers.has_value());
    EXPECT_EQ(at, 4U);
    EXPECT_FALSE(next_warp_clip(clips, at).has_value());
}

TEST(SessionHelpers, StoreParamIfChanged) {
    std::map<std::string, double, std::less<>> sent;
    EXPECT_TRUE(store_param_if_changed(sent, "k", 0.5));
    // A change of 0.00009 is too small to store, while 0.0002 is enough.
    EXPECT_FALSE(store_param_if_changed(sent, "k", 0.50009));
    EXPECT_TRUE(store_param_if_changed(sent, "k", 0.5002));
    EXPECT_EQ(sent["k"], 0.5002);
    // NaN counts as a change even when NaN is already stored.
    EXPECT_TRUE(store_param_if_changed(sent, "k", std::nan("")));
    EXPECT_TRUE(store_param_if_changed(sent, "k", std::nan("")));
}

TEST(ClipRepair, AudioClipWithNotesAndNoAssetBecomesMidi) {
    test::JobsRig rig("repair");
    std::vector<core::Clip> repaired;
    {
        // The lock covers both the edit and the repair, and its scope closes before the
        // announcement, which works from the returned copies.
        std::lock_guard lock(rig.app().engine_state->mutex);
        auto& clips = rig.app().engine_state->state.clips;
        core::Clip notes;
        notes.id = "a";
        notes.kind = "audio";
        notes.midi_notes.push_back(core::MidiNote{});
        // Copied with its note, so the asset hash is all that keeps this clip audio.
        core::Clip with_asset = notes;
        with_asset.id = "b";
        with_asset.asset_hash = "h";
        core::Clip empty;
        empty.id = "c";
        empty.kind = "audio";
        clips = {notes, with_asset, empty};
        repaired = repair_midi_clip_kinds(rig.app().engine_state->state);
        EXPECT_EQ(clips[0].kind, "midi");
        EXPECT_EQ(clips[1].kind, "audio");
        EXPECT_EQ(clips[2].kind, "audio");
    }
    ASSERT_EQ(repaired.size(), 1U);
    announce_repaired_clips(rig.app(), repaired);
    auto e = rig.event("CLIP_CHANGED");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["clip"]["kind"], "midi");
    EXPECT_EQ((*e)["clip"]["id"], "a");
}

}  // namespace
}  // namespace kv::server
