// VST3 plug-ins hosted for real: the project's test bundles loaded over /ws
// into a track's insert slot and instrument slot, the mix exported and
// judged against the dry material. Each wait takes the event it wants and
// lets others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"
#include "support/fundamental.hpp"

namespace kv::e2e {
namespace {

std::string bundle(const char* name) { return std::string(KV_TEST_VST3_DIR) + "/" + name + ".vst3"; }

class Vst3E2E : public EngineTest {
  protected:
    // EXPORT_MIX of beats [0, 4) with the plug-in `instance` of `track`
    // playing. The plug-in is switched on first (a no-op when it is on): a
    // loaded machine may have made the engine bypass it live. A render waits
    // for the plug-in's every block and fails with a reason when it could
    // not have it, so an export reported done was made with the plug-in in
    // every block. The live stream may still bypass the plug-in meanwhile
    // (its diagnostic can arrive while the export runs); the exports' exact
    // content is what shows the plug-in played.
    std::optional<Wav> export_with_plugin(Client& ws, const std::string& track, const std::string& instance,
                                          std::uint32_t request_id) {
        command(ws, {{"action", "SET_PLUGIN_BYPASS"}, {"track_id", track}, {"instance_id", instance},
                     {"bypassed", false}},
                "TRACK_CHANGED");
        return export_mix(ws, 0.0, 4.0, request_id);
    }

    // A VST3 instrument we did not write (the mda collection beside the
    // checkout), chosen by `plugin_id`, plays the clip's note 69 from beat 1
    // (frame 24000 at 120 bpm) at 440 Hz, silent before it, in each of three
    // exports.
    void expect_third_party_instrument_plays(const char* plugin_id) {
        Client ws;
        const std::string mda = std::string(KV_TEST_SHARED_PLUGINS_DIR) + "/mda-vst3.vst3";
        if (!std::filesystem::exists(mda)) {
            GTEST_SKIP() << "no third-party VST3 bundle at " << mda << " (../shared/plugins is absent)";
        }
        claim_output(ws);
        add_track(ws, "mda", "midi");
        add_note69_clip(ws, "mda");  // before the instrument, as a user builds a song
        ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                      {"track_id", "mda"},
                      {"path", mda},
                      {"plugin_id", plugin_id},
                      {"format", "VST3"}});
        const Json loaded = ws.wait_event("INSTRUMENT_LOADED");
        ASSERT_TRUE(loaded.is_object());
        ASSERT_EQ(loaded["ok"], true) << loaded.dump();
        ASSERT_EQ(loaded["output_buses"].size(), 1U) << loaded.dump();
        EXPECT_EQ(loaded["output_buses"][0]["channels"], 2);
        for (std::uint32_t take = 1; take <= 3; ++take) {
            SCOPED_TRACE(take);
            auto wav = export_mix(ws, 0.0, 4.0, take);
            ASSERT_TRUE(wav.has_value());
            ASSERT_TRUE(all_finite(*wav));
            ASSERT_GE(wav->frames(), 96000U);
            EXPECT_EQ(peak(*wav, 0, 0, 24000), 0.0);
            const std::size_t onset = first_frame_above(*wav, 1e-4F);
            EXPECT_GE(onset, 24000U);
            EXPECT_LE(onset, 24064U) << "the note sounds late or never";
            EXPECT_NEAR(kv::test::fundamental_hz(wav->samples.data(), 2, 26400, 4096, 48000.0), 440.0, 4.4);
            EXPECT_NEAR(kv::test::fundamental_hz(wav->samples.data() + 1, 2, 33600, 4096, 48000.0), 440.0, 4.4);
        }
    }
};


TEST_F(Vst3E2E, GainBundleHalvesItsTrackListsItsParamsAndRestoresItsState) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "vst3-sine", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "v3", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);

    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", bundle("KvGain")},
                  {"format", "VST3"},
                  {"plugin_id", ""},
                  {"track_id", "v3"},
                  {"instance_id", "g"}});
    const Json loaded = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == "v3";
    });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    EXPECT_EQ(loaded["format"], "VST3");
    EXPECT_EQ(loaded["plugin_id"], "KV Gain");

    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "v3"}, {"instance_id", "g"}, {"param_id", 0},
                  {"value", 0.5}});
    ws.send_json({{"action", "GET_PLUGIN_PARAMS"}, {"track_id", "v3"}, {"instance_id", "g"}});
    const Json params = ws.wait_event("PLUGIN_PARAMS");
    ASSERT_TRUE(params.is_object());
    ASSERT_GE(params["params"].size(), 1U) << params.dump();
    EXPECT_EQ(params["params"][0]["name"], "Gain");
    EXPECT_EQ(params["params"][0]["value"], 0.5);
    EXPECT_EQ(params["params"][0]["min"], 0.0);
    EXPECT_EQ(params["params"][0]["max"], 1.0);

    const std::size_t frames = frame_at(beats_to_secs(4.0));
    const std::vector<double> dry = expected_mix({track}, 1.0, 0.0, frames);
    auto half = export_with_plugin(ws, "v3", "g", 1);
    ASSERT_TRUE(half.has_value());
    ASSERT_EQ(half->frames(), frames);
    EXPECT_LT(worst_difference(*half, dry, frames, 0.5), 1e-6);

    // Saved at 0.5, changed to 0.25, loaded back: half again.
    ws.send_json({{"action", "SAVE_PLUGIN_STATE"}, {"track_id", "v3"}, {"instance_id", "g"}});
    const Json state = ws.wait_event("PLUGIN_STATE");
    ASSERT_TRUE(state.is_object());
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "v3"}, {"instance_id", "g"}, {"param_id", 0},
                  {"value", 0.25}});
    auto quarter = export_with_plugin(ws, "v3", "g", 2);
    ASSERT_TRUE(quarter.has_value());
    EXPECT_LT(worst_difference(*quarter, dry, frames, 0.25), 1e-6);
    ws.send_json({{"action", "LOAD_PLUGIN_STATE"}, {"track_id", "v3"}, {"instance_id", "g"},
                  {"state", state["state"]}});
    const Json restored = ws.wait_event("PLUGIN_PARAMS");
    ASSERT_TRUE(restored.is_object());
    EXPECT_EQ(restored["params"][0]["value"], 0.5) << restored.dump();
    auto again = export_with_plugin(ws, "v3", "g", 3);
    ASSERT_TRUE(again.has_value());
    EXPECT_LT(worst_difference(*again, dry, frames, 0.5), 1e-6);
}

TEST_F(Vst3E2E, ALatencyRestartIsReportedWithTheNewLatencyAndTheInsertKeepsSounding) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "vst3-lat", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "v3l", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", bundle("KvGain")},
                  {"format", "VST3"},
                  {"plugin_id", "KV Gain"},
                  {"track_id", "v3l"},
                  {"instance_id", "g"}});
    const Json loaded = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == "v3l";
    });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    // Parameter 1 makes the controller announce 1000 × value samples and ask
    // for a restart with the latency flag.
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "v3l"}, {"instance_id", "g"}, {"param_id", 1},
                  {"value", 0.25}});
    const Json changed = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LATENCY_CHANGED" && e.value("track_id", "") == "v3l";
    });
    ASSERT_TRUE(changed.is_object());
    EXPECT_EQ(changed["latency_samples"], 250) << changed.dump();
    EXPECT_EQ(changed["format"], "VST3");
    // Reattached after the restart: the plug-in processes again (half gain).
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "v3l"}, {"instance_id", "g"}, {"param_id", 0},
                  {"value", 0.5}});
    ws.send_json({{"action", "GET_PLUGIN_PARAMS"}, {"track_id", "v3l"}, {"instance_id", "g"}});
    const Json params = ws.wait_event("PLUGIN_PARAMS");
    ASSERT_TRUE(params.is_object());
    ASSERT_EQ(params["params"].size(), 3U);
    EXPECT_GE(params["params"][2]["value"].get<double>(), 0.002) << "reactivated at least once after the load";
    auto wav = export_with_plugin(ws, "v3l", "g", 1);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_NEAR(peak(*wav, 0, 48000, 96000), 0.25, 0.01);
}

TEST_F(Vst3E2E, ABadBundleIsRefusedWithItsText) {
    Client ws;
    add_track(ws, "v3b");
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", bundle("KvBadEntry")},
                  {"format", "VST3"},
                  {"plugin_id", ""},
                  {"track_id", "v3b"},
                  {"instance_id", "x"}});
    const Json e = ws.wait_event("PLUGIN_LOADED");
    ASSERT_TRUE(e.is_object());
    EXPECT_EQ(e["ok"], false);
    EXPECT_NE(e.value("error", "").find("': ModuleEntry failed"), std::string::npos) << e.dump();
    EXPECT_EQ(e["format"], "VST3");
}

TEST_F(Vst3E2E, SynthBundlePlaysItsTracksClipNote) {
    Client ws;
    claim_output(ws);
    add_track(ws, "v3i", "midi");
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", "v3i"},
                  {"path", bundle("KvSynth")},
                  {"plugin_id", ""},
                  {"format", "VST3"}});
    const Json loaded = ws.wait_event("INSTRUMENT_LOADED");
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    ASSERT_EQ(loaded["output_buses"].size(), 3U) << loaded.dump();
    EXPECT_EQ(loaded["output_buses"][1]["channels"], 1);

    add_note69_clip(ws, "v3i");
    auto wav = export_mix(ws, 0.0, 3.0, 1);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    // Beat 1 at 120 bpm is frame 24000: silence before, a 440 Hz sine until
    // the note ends at beat 2.
    EXPECT_EQ(peak(*wav, 0, 0, 24000), 0.0);
    EXPECT_NEAR(peak(*wav, 0, 24000, 48000), 0.25, 0.01);
    EXPECT_GT(amplitude_at(*wav, 440.0, 26000, 46000), 0.1);
    EXPECT_LT(peak(*wav, 0, 49000, wav->frames()), 1e-3) << "the note ends";
}

TEST_F(Vst3E2E, ThirdPartyDefaultInstrumentPlaysTheClipsNoteAtItsPitchFromItsFrame) {
    expect_third_party_instrument_plays("");  // mda DX10
}

TEST_F(Vst3E2E, ThirdPartyPianoPlaysTheClipsNoteAtItsPitchFromItsFrame) {
    expect_third_party_instrument_plays("mda Piano");
}

// The synth's second bus is mono; routed to a bus track it sounds there on
// both sides. The synth's own track is faded out, so all the export holds
// is what the route carries.
TEST_F(Vst3E2E, TheSynthsMonoBusRoutedToABusSoundsOnBothSidesThere) {
    Client ws;
    claim_output(ws);
    add_track(ws, "v3m", "midi");
    add_track(ws, "aux", "bus");
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", "v3m"},
                  {"path", bundle("KvSynth")},
                  {"plugin_id", ""},
                  {"format", "VST3"}});
    const Json loaded = ws.wait_event("INSTRUMENT_LOADED");
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_RIG"},
                  {"track_id", "v3m"},
                  {"rig", {{"multiOut", {{"enabled", true}, {"activeBuses", {1}}, {"busTrackIds", {{"1", "aux"}}}}}}}});
    command(ws, {{"action", "SET_FADER"}, {"track_id", "v3m"}, {"value", 0.0}}, "TRACK_PATCHED");
    add_note69_clip(ws, "v3m");
    auto wav = export_mix(ws, 0.0, 3.0, 1);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    EXPECT_EQ(peak(*wav, 0, 0, 24000), 0.0);
    EXPECT_NEAR(peak(*wav, 0, 24000, 48000), 0.25, 0.01) << "the routed bus sounds on the left";
    EXPECT_NEAR(peak(*wav, 1, 24000, 48000), 0.25, 0.01) << "and on the right";
    for (std::size_t k = 24000; k < 48000; ++k) ASSERT_EQ(wav->samples[2 * k], wav->samples[2 * k + 1]) << k;
    EXPECT_GT(amplitude_at(*wav, 440.0, 26000, 46000), 0.1);
}

// Two tracks with the same impulse, one through the gain bundle. Its
// latency changes (a restart with the latency flag): the export still has
// both impulses on one frame.
TEST_F(Vst3E2E, ALatencyChangeKeepsTheExportAligned) {
    Client ws;
    claim_output(ws);
    constexpr std::size_t kAt = 200;
    const auto pulse = [](std::size_t k) { return k == kAt ? 0.25F : 0.0F; };
    const Asset impulse = make_asset("vst3-restart-impulse", 0.05, pulse, pulse);
    upload(ws, impulse);
    for (const char* id : {"dry", "late"}) {
        add_track_with_clip(
            ws, TrackMix{.id = id, .asset = &impulse, .clip_start_beats = 1.0, .clip_length_beats = 0.1});
    }
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", bundle("KvGain")},
                  {"format", "VST3"},
                  {"plugin_id", "KV Gain"},
                  {"track_id", "late"},
                  {"instance_id", "g"}});
    const Json loaded = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == "late";
    });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "late"}, {"instance_id", "g"}, {"param_id", 1},
                  {"value", 0.3}});
    const Json changed = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LATENCY_CHANGED" && e.value("track_id", "") == "late";
    });
    ASSERT_TRUE(changed.is_object());
    EXPECT_EQ(changed["latency_samples"], 300) << changed.dump();
    auto wav = export_mix(ws, 0.0, 2.0, 1);
    ASSERT_TRUE(wav.has_value());
    std::vector<std::pair<std::size_t, float>> heard;
    for (std::size_t k = 0; k < wav->samples.size() / 2; ++k) {
        if (std::abs(wav->samples[2 * k]) > 1e-6F) heard.emplace_back(k, wav->samples[2 * k]);
    }
    ASSERT_EQ(heard.size(), 1U) << "the two impulses land apart";
    EXPECT_EQ(heard[0].first, 24000 + kAt);
    EXPECT_FLOAT_EQ(heard[0].second, 0.5F);
}

// A crash inside a VST3 insert's process names it in the rendering marker.
TEST_F(Vst3E2E, ACrashInsideProcessIsNamedInTheRenderingMarker) {
    Client ws;
    claim_output(ws);
    add_track(ws, "v3c");
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", bundle("KvFaults")},
                  {"format", "VST3"},
                  {"plugin_id", ""},
                  {"track_id", "v3c"},
                  {"instance_id", "x"}});
    const Json loaded = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == "v3c";
    });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    // Mode 6: the next block raises SIGSEGV inside process.
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "v3c"}, {"instance_id", "x"}, {"param_id", 0},
                  {"value", 0.6}});
    // The sanitizer's report of the crash is symbolised before the process
    // ends, which a loaded machine stretches past half a minute.
    const auto exit = engine_->wait_exit(std::chrono::seconds(90));
    ASSERT_TRUE(exit.has_value()) << "the engine did not end";
    EXPECT_NE(*exit, 0);
    engine_.reset();
    const std::filesystem::path marker = root_ / "Korvel" / "plugin-rendering.json";
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::ifstream in(marker, std::ios::binary);
    const Json named = Json::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    EXPECT_EQ(named["path"], bundle("KvFaults"));
    EXPECT_EQ(named["format"], "VST3");
}

}  // namespace
}  // namespace kv::e2e
