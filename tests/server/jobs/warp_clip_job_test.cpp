// WARP_CLIP: target durations, renders stored and dropped, the refusals,
// and which audio the clip-player job then plays (render, asset, warp
// source, with and without the warp bypass).
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_playback.hpp"
#include "../support/log_capture.hpp"
#include "jobs_rig.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/context/client_id.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/clip_players_job.hpp"
#include "server/jobs/warp_clip_job.hpp"

namespace kv::server {
namespace {

const ClientId kWarpClipJobClient{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                        0x77}};

using Players = audio::AudioCommand::InstallClipPlayers;

std::vector<float> tone(std::size_t frames, double hz, std::size_t channels = 1) {
    std::vector<float> out(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
        for (std::size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
    }
    return out;
}

struct WarpRig : test::JobsRig {
    WarpRig() : JobsRig("warp") {
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.sample_rate = 48000;
    }
    void send(const std::string& frame) { handle_action_text(frame, kWarpClipJobClient, app()); }
    void upload(const std::string& hash, std::vector<float> samples, std::uint16_t channels = 1) {
        insert_asset(*app().assets, hash, audio::make_decoded_audio(std::move(samples), 48000, channels));
    }
    void add_clip(const std::string& id, const std::string& asset, double length_beats,
                  std::optional<core::WarpInfo> warp = std::nullopt) {
        core::Clip c;
        c.id = id;
        c.track_id = "t1";
        c.kind = "audio";
        c.asset_hash = asset;
        c.length_beats = length_beats;
        c.gain = 1.0;
        c.warp = std::move(warp);
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.clips.push_back(std::move(c));
    }
    audio::SharedDecodedAudio render_of(const std::string& id) {
        std::lock_guard lock(app().clip_renders->mutex);
        const auto it = app().clip_renders->value.find(id);
        return it == app().clip_renders->value.end() ? nullptr : it->second;
    }
    std::optional<core::WarpInfo> warp_of(const std::string& id) {
        std::lock_guard lock(app().engine_state->mutex);
        for (const auto& c : app().engine_state->state.clips) {
            if (c.id == id) return c.warp;
        }
        return std::nullopt;
    }
    std::uint8_t take_dirty() { return app().schedule_dirty->exchange(0); }
    std::vector<nlohmann::json> drain() {
        std::vector<nlohmann::json> out;
        while (auto t = events.try_recv()) out.push_back(nlohmann::json::parse(**t));
        return out;
    }
    std::vector<Players> sets() {
        std::vector<Players> out;
        while (auto c = test->next_general()) {
            if (auto* x = std::get_if<Players>(&c->payload)) out.push_back(std::move(*x));
        }
        return out;
    }
};

TEST(WarpClipTarget, ClipLengthWinsOverTheWarpsTempoFields) {
    core::WarpInfo w;
    w.original_bpm = 100.0;
    w.target_bpm = 200.0;
    w.original_length_secs = 10.0;
    core::Clip eight;
    eight.length_beats = 8.0;
    core::Clip empty;
    struct Case {
        const core::Clip* clip;
        std::optional<double> target_bpm;
        double original_length;
        double bpm;
        double seconds;
    };
    const Case cases[] = {
        {&eight, 200.0, 10.0, 120.0, 4.0},   {&empty, 200.0, 10.0, 120.0, 5.0},
        {nullptr, 200.0, 10.0, 120.0, 5.0},  {&eight, 200.0, 10.0, 0.5, 480.0},  // plays at 1 bpm
        {&empty, std::nullopt, 10.0, 120.0, 10.0}, {&empty, 0.0, -3.0, 120.0, 0.0},
    };
    for (const Case& c : cases) {
        w.target_bpm = c.target_bpm;
        w.original_length_secs = c.original_length;
        EXPECT_DOUBLE_EQ(warp_target_seconds(c.clip, w, c.bpm), c.seconds) << c.seconds;
    }
}

TEST(WarpClip, RenderIsStoredAnnouncedAndPlayedInsteadOfTheAsset) {
    WarpRig rig;
    rig.upload("a", tone(96000, 440.0));
    core::WarpInfo old;
    old.algorithm = "old";
    rig.add_clip("c1", "a", 8.0, old);  // 4 s at 120 bpm
    rig.send(R"({"action":"WARP_CLIP","clip_id":"c1","warp":{"original_bpm":120,"original_length_secs":2,)"
             R"("algorithm":"tape","target_bpm":60}})");
    const auto render = rig.render_of("c1");
    ASSERT_TRUE(render);
    EXPECT_EQ(render->frames, 192000U);
    const auto ev = rig.drain();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0]["event"], "CLIP_CHANGED");
    EXPECT_EQ(ev[0]["clip"]["warp"]["algorithm"], "tape");
    EXPECT_EQ(ev[0]["clip"]["warp"]["target_bpm"], 60.0);
    EXPECT_EQ(rig.warp_of("c1")->algorithm, "tape");
    EXPECT_EQ(rig.take_dirty(), kDirtyWarp);

    rebuild_clip_players(rig.app());
    auto sets = rig.sets();
    ASSERT_EQ(sets.size(), 1U);
    ASSERT_EQ(sets[0].players->players.size(), 1U);
    EXPECT_EQ(sets[0].players->players[0].source, render);
}

TEST(WarpClip, NoneOrMissingAudioDropsTheRenderAndKeepsTheWarp) {
    WarpRig rig;
    rig.upload("a", tone(48000, 440.0));
    core::WarpInfo old;
    old.algorithm = "tape";
    rig.add_clip("c1", "a", 4.0, old);
    rig.send(R"({"action":"WARP_CLIP","clip_id":"c1","warp":{"original_bpm":120,"original_length_secs":1,)"
             R"("algorithm":"tape"}})");
    ASSERT_TRUE(rig.render_of("c1"));
    (void)rig.drain();
    (void)rig.take_dirty();
    for (const char* frame :
         {R"({"action":"WARP_CLIP","clip_id":"c1","warp":{"original_bpm":1,"original_length_secs":1,"algorithm":"none"}})",
          R"({"action":"WARP_CLIP","clip_id":"gone","warp":{"original_bpm":1,"original_length_secs":1,"algorithm":"tape"}})"}) {
        rig.send(frame);
        EXPECT_TRUE(rig.drain().empty()) << frame;
        EXPECT_EQ(rig.take_dirty(), kDirtyWarp) << frame;
    }
    EXPECT_FALSE(rig.render_of("c1"));
    EXPECT_EQ(rig.warp_of("c1")->algorithm, "tape");
}

TEST(WarpClip, FormantFlagNeedsTheExactName) {
    WarpRig rig;
    std::vector<float> voice = tone(48000, 150.0);
    const std::vector<float> upper = tone(48000, 1500.0);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = 0.6F * voice[i] + 0.3F * upper[i];
    rig.upload("a", voice);
    rig.add_clip("exact", "a", 2.0);
    rig.add_clip("cased", "a", 2.0);
    rig.add_clip("plain", "a", 2.0);
    rig.send(R"({"action":"WARP_CLIP","clip_id":"exact","warp":{"original_bpm":120,"original_length_secs":1,)"
             R"("algorithm":"elastique-pro-pitch","semitones":3}})");
    rig.send(R"({"action":"WARP_CLIP","clip_id":"cased","warp":{"original_bpm":120,"original_length_secs":1,)"
             R"("algorithm":"Elastique-Pro-Pitch","semitones":3}})");
    rig.send(R"({"action":"WARP_CLIP","clip_id":"plain","warp":{"original_bpm":120,"original_length_secs":1,)"
             R"("algorithm":"phase","semitones":3}})");
    const auto exact = rig.render_of("exact"), cased = rig.render_of("cased"), plain = rig.render_of("plain");
    ASSERT_TRUE(exact && cased && plain);
    EXPECT_EQ(cased->samples, plain->samples);
    EXPECT_NE(exact->samples, plain->samples);
}

TEST(WarpClip, RefusalsLeaveTheClipAsItWas) {
    WarpRig rig;
    rig.upload("a", tone(48000, 440.0));
    // Four minutes of mono: ×32 and two octaves up would need 2^29 samples.
    rig.upload("long", std::vector<float>(4200000, 0.1F));
    rig.add_clip("c1", "a", 4.0);
    rig.add_clip("big", "long", 11200.0);
    struct Case {
        std::string clip;
        std::string warp;
        std::string message;
    };
    const Case cases[] = {
        {"c1", R"({"algorithm":"phase","semitones":24.5})", "WARP_CLIP c1: semitones must be a number between -24 and 24"},
        {"c1", R"({"algorithm":"phase","semitones":-300})", "WARP_CLIP c1: semitones must be a number between -24 and 24"},
        {"big", R"({"algorithm":"phase","semitones":24})", "WARP_CLIP big: the render would exceed the 2 GiB audio limit"},
    };
    for (const Case& c : cases) {
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        rig.send(R"({"action":"WARP_CLIP","clip_id":")" + c.clip +
                 R"(","warp":{"original_bpm":120,"original_length_secs":1,)" + c.warp.substr(1) + "}");
        const auto ev = rig.drain();
        ASSERT_EQ(ev.size(), 1U) << c.message;
        EXPECT_EQ(ev[0], (nlohmann::json{{"event", "ERROR"}, {"message", c.message}}));
        EXPECT_EQ(logs.count_starting_with(c.message), 1U);
        EXPECT_EQ(rig.take_dirty(), 0);
        EXPECT_FALSE(rig.render_of(c.clip));
        EXPECT_FALSE(rig.warp_of(c.clip).has_value());
    }

    // With every heavy-job slot taken the render is refused; one freed slot
    // lets it run.
    for (std::uint32_t i = 0; i < kMaxHeavyJobs; ++i) ASSERT_TRUE(try_take_heavy_job_slot());
    const std::string frame =
        R"({"action":"WARP_CLIP","clip_id":"c1","warp":{"original_bpm":120,"original_length_secs":1,"algorithm":"phase"}})";
    rig.send(frame);
    auto ev = rig.drain();
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0]["message"], "WARP_CLIP c1: too many analysis/bake/separation jobs already running");
    EXPECT_FALSE(rig.render_of("c1"));
    release_heavy_job_slot();
    rig.send(frame);
    EXPECT_TRUE(rig.render_of("c1"));
    EXPECT_EQ(heavy_job_slots().load(), kMaxHeavyJobs - 1);  // the render gave its slot back
    for (std::uint32_t i = 1; i < kMaxHeavyJobs; ++i) release_heavy_job_slot();
}

TEST(WarpClip, RemovedOrRelinkedClipsDropTheirRender) {
    WarpRig rig;
    rig.upload("a", tone(48000, 440.0));
    rig.add_clip("c1", "a", 4.0);
    rig.add_clip("c2", "a", 4.0);
    for (const char* id : {"c1", "c2"}) {
        rig.send(std::string(R"({"action":"WARP_CLIP","clip_id":")") + id +
                 R"(","warp":{"original_bpm":120,"original_length_secs":1,"algorithm":"tape"}})");
        ASSERT_TRUE(rig.render_of(id));
    }
    rig.send(R"({"action":"REMOVE_CLIP","clip_id":"c1"})");
    rig.send(R"({"action":"SET_CLIP_ASSET","clip_id":"c2","asset_hash":"b"})");
    EXPECT_FALSE(rig.render_of("c1"));
    EXPECT_FALSE(rig.render_of("c2"));
}

TEST(ClipPlayerRows, RenderAssetAndWarpSourceWithAndWithoutBypass) {
    // R: a render; A: the asset; S: the warp source.
    struct Case {
        bool render, asset, source, bypass;
        const char* plays;  // "R", "A", "S" or "" (no player)
    };
    const Case cases[] = {
        {true, true, true, false, "R"},  {false, true, true, false, "A"}, {false, false, true, false, "S"},
        {true, true, true, true, "S"},   {true, true, false, true, "R"},  {false, true, false, true, "A"},
        {false, false, false, true, ""},
    };
    for (const Case& c : cases) {
        WarpRig rig;
        auto render = audio::make_decoded_audio(std::vector<float>(4800, 0.1F), 48000, 1);
        if (c.asset) rig.upload("asset", std::vector<float>(4800, 0.2F));
        if (c.source) rig.upload("pristine", std::vector<float>(9600, 0.3F));
        core::WarpInfo w;
        w.source_asset_hash = "pristine";
        w.warp_realtime = true;
        w.warp_mode = "musical";
        w.original_bpm = 60.0;
        rig.add_clip("c1", "asset", 2.0, w);
        if (c.render) {
            std::lock_guard lock(rig.app().clip_renders->mutex);
            rig.app().clip_renders->value["c1"] = render;
        }
        rig.app().warp_bypass->store(c.bypass);
        rebuild_clip_players(rig.app());
        auto sets = rig.sets();
        ASSERT_EQ(sets.size(), 1U);
        const auto& players = sets[0].players->players;
        const std::string want = c.plays;
        const std::string label = want + (c.bypass ? " bypassed" : "");
        if (want.empty()) {
            EXPECT_TRUE(players.empty()) << label;
            continue;
        }
        ASSERT_EQ(players.size(), 1U) << label;
        const auto expected = want == "R" ? render : find_asset(*rig.app().assets, want == "A" ? "asset" : "pristine");
        EXPECT_EQ(players[0].source, expected) << label;
        // Only a clip playing its asset or (unbypassed) warp source is live-warped;
        // a render never is.
        EXPECT_EQ(players[0].stretcher != nullptr, !c.bypass && want != "R") << label;
    }
}

}  // namespace
}  // namespace kv::server
