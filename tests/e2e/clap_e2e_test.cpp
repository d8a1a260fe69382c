// CLAP plug-ins hosted for real: the project's test plug-ins loaded into a
// track's insert slot over /ws, the mix exported and judged against the dry
// material. Each wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) { return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap"; }

class ClapE2E : public EngineTest {};

// Switches insert `instance` of `track` on (a no-op when it is on) before an
// export: on a loaded machine the live stream may have switched it off for
// overrunning its time, and a render that meets it switched off fails with
// that reason instead of playing it.
void switch_on(Client& ws, const std::string& track, const std::string& instance) {
    command(ws, {{"action", "SET_PLUGIN_BYPASS"}, {"track_id", track}, {"instance_id", instance}, {"bypassed", false}},
            "TRACK_CHANGED");
}

Json load_insert(Client& ws, const std::string& track, const std::string& file, const std::string& plugin_id,
                 const std::string& instance) {
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", fixture(file.c_str())},
                  {"format", "CLAP"},
                  {"plugin_id", plugin_id},
                  {"track_id", track},
                  {"instance_id", instance}});
    return ws.wait([&](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == track &&
               e.value("instance_id", "") == instance;
    });
}

// The frames of an export where anything sounds, with their left values.
std::vector<std::pair<std::size_t, float>> sounding_frames(const Wav& w) {
    std::vector<std::pair<std::size_t, float>> heard;
    for (std::size_t k = 0; k < w.samples.size() / 2; ++k) {
        if (std::abs(w.samples[2 * k]) > 1e-6F || std::abs(w.samples[2 * k + 1]) > 1e-6F) {
            heard.emplace_back(k, w.samples[2 * k]);
        }
    }
    return heard;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


TEST_F(ClapE2E, GainPluginHalvesItsTrackAndUnloadingRestoresTheDryMix) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "clap-sine", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "clap-a", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);

    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", fixture("gain")},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.test.gain"},
                  {"track_id", "clap-a"},
                  {"instance_id", "gain-1"}});
    // The session learns of the plug-in before the answer is forwarded: a
    // later event found first makes the earlier wait skip it and time out.
    const Json changed = ws.wait([](const Json& e) {
        if (e.value("event", "") != "TRACK_CHANGED" || e["track"].value("id", "") != "clap-a") return false;
        for (const Json& p : e["track"].value("plugins", Json::array())) {
            if (p.value("instance_id", "") == "gain-1") return true;
        }
        return false;
    });
    ASSERT_TRUE(changed.is_object());
    const Json fx = ws.wait([](const Json& e) {
        return e.value("event", "") == "TRACK_FX_CHANGED" && e.value("track_id", "") == "clap-a";
    });
    ASSERT_TRUE(fx.is_object());
    EXPECT_EQ(fx["params"]["fxOrder"].back(), "plugin:gain-1") << fx.dump();
    const Json loaded = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == "clap-a";
    });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    EXPECT_EQ(loaded["format"], "CLAP");
    EXPECT_EQ(loaded["latency_samples"], 0);
    EXPECT_EQ(loaded["instance_id"], "gain-1");

    ws.send_json({{"action", "SET_PLUGIN_PARAM"},
                  {"track_id", "clap-a"},
                  {"instance_id", "gain-1"},
                  {"param_id", 7},
                  {"value", 0.5}});
    ws.send_json({{"action", "GET_PLUGIN_PARAMS"}, {"track_id", "clap-a"}, {"instance_id", "gain-1"}});
    const Json params = ws.wait_event("PLUGIN_PARAMS");
    ASSERT_TRUE(params.is_object());

    const std::size_t frames = frame_at(beats_to_secs(4.0));
    const std::vector<double> dry = expected_mix({track}, 1.0, 0.0, frames);
    switch_on(ws, "clap-a", "gain-1");
    auto wet = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(wet.has_value());
    ASSERT_EQ(wet->frames(), frames);
    double worst = 0.0;
    for (std::size_t i = 0; i < frames * 2; ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(wet->samples[i]) - 0.5 * dry[i]));
    }
    EXPECT_LT(worst, 1e-6);

    ws.send_json({{"action", "UNLOAD_PLUGIN"}, {"track_id", "clap-a"}, {"instance_id", "gain-1"}});
    const Json unloaded = ws.wait_event("PLUGIN_UNLOADED");
    ASSERT_TRUE(unloaded.is_object());
    EXPECT_EQ(unloaded["ok"], true);
    auto back = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(back.has_value());
    worst = 0.0;
    for (std::size_t i = 0; i < frames * 2; ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(back->samples[i]) - dry[i]));
    }
    EXPECT_LT(worst, 1e-6);
}

TEST_F(ClapE2E, LoadsThatCannotSucceedAreRefusedWithTheirReason) {
    Client ws;
    add_track(ws, "clap-b");
    struct Case {
        const char* format;
        std::string path;
        const char* plugin_id;
        const char* error_part;
        const char* reason;  // null: no "reason" key
    };
    const std::vector<Case> cases{
        {"AU", fixture("gain"), "kv.test.gain", "realtime hosting for AU is not supported", nullptr},
        {"VST3", fixture("gain"), "", "no GetPluginFactory in", ""},  // a CLAP file is no VST3 module
        {"clap", fixture("instrument"), "", "is an instrument, not an effect", "instrument_on_insert"},
    };
    for (const Case& c : cases) {
        ws.send_json({{"action", "LOAD_PLUGIN"},
                      {"path", c.path},
                      {"format", c.format},
                      {"plugin_id", c.plugin_id},
                      {"track_id", "clap-b"},
                      {"instance_id", "x"}});
        const Json e = ws.wait_event("PLUGIN_LOADED");
        ASSERT_TRUE(e.is_object()) << c.format;
        EXPECT_EQ(e["ok"], false) << c.format;
        EXPECT_NE(e.value("error", "").find(c.error_part), std::string::npos) << e.dump();
        if (c.reason == nullptr) {
            EXPECT_FALSE(e.contains("reason")) << e.dump();
            EXPECT_FALSE(e.contains("format")) << e.dump();
        } else if (*c.reason != '\0') {
            EXPECT_EQ(e["reason"], c.reason) << e.dump();
        }
    }
}

TEST_F(ClapE2E, BypassingTheGainPluginGivesTheDryMixBack) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "clap-byp", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "byp", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);
    const Json loaded = load_insert(ws, "byp", "gain", "kv.test.gain", "g");
    ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "byp"}, {"instance_id", "g"}, {"param_id", 7},
                  {"value", 0.5}});
    // The bypass answers with the track's new state; the export waits for it.
    const auto bypass = [&ws](bool on) {
        ws.send_json({{"action", "SET_PLUGIN_BYPASS"}, {"track_id", "byp"}, {"instance_id", "g"}, {"bypassed", on}});
        return ws.wait([on](const Json& e) {
            if (e.value("event", "") != "TRACK_CHANGED" || e["track"].value("id", "") != "byp") return false;
            for (const Json& p : e["track"].value("plugins", Json::array())) {
                if (p.value("instance_id", "") == "g" && p.value("bypassed", false) == on) return true;
            }
            return false;
        });
    };
    ASSERT_TRUE(bypass(true).is_object());
    const std::size_t frames = frame_at(beats_to_secs(4.0));
    const std::vector<double> dry = expected_mix({track}, 1.0, 0.0, frames);
    auto bypassed = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(bypassed.has_value());
    EXPECT_LT(worst_difference(*bypassed, dry, frames), 1e-6);

    std::vector<double> half = dry;
    for (double& v : half) v *= 0.5;
    // A render waits for the plug-in's every block and fails with a reason
    // when it could not have it: one export, reported done, is exact. (The
    // live stream may bypass the plug-in meanwhile on a loaded machine; that
    // does not reach the render.)
    ASSERT_TRUE(bypass(false).is_object());
    const auto wet = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(wet.has_value());
    EXPECT_LT(worst_difference(*wet, half, frames), 1e-6);
}

TEST_F(ClapE2E, ReorderingPluginsReordersTheListAndTheEffectOrder) {
    Client ws;
    add_track(ws, "ord");
    for (const char* id : {"a", "b", "c"}) {
        const Json loaded = load_insert(ws, "ord", "gain", "kv.test.gain", id);
        ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    }
    ws.send_json({{"action", "REORDER_PLUGINS"}, {"track_id", "ord"}, {"order", {"c", "a"}}});
    const Json changed = ws.wait([](const Json& e) {
        return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == "ord" &&
               e["track"].value("plugins", Json::array()).size() == 3 &&
               e["track"]["plugins"][0].value("instance_id", "") == "c";
    });
    ASSERT_TRUE(changed.is_object());
    std::vector<std::string> ids;
    for (const Json& p : changed["track"]["plugins"]) ids.push_back(p.value("instance_id", ""));
    EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
    const Json fx = ws.wait([](const Json& e) {
        return e.value("event", "") == "TRACK_FX_CHANGED" && e.value("track_id", "") == "ord" &&
               e["params"].contains("fxOrder");
    });
    ASSERT_TRUE(fx.is_object());
    std::vector<std::string> plugin_entries;
    for (const Json& name : fx["params"]["fxOrder"]) {
        if (name.get<std::string>().starts_with("plugin:")) plugin_entries.push_back(name.get<std::string>());
    }
    EXPECT_EQ(plugin_entries, (std::vector<std::string>{"plugin:c", "plugin:a"})) << fx.dump();
}

TEST_F(ClapE2E, AnInstrumentPluginPlaysItsTracksClipNote) {
    Client ws;
    claim_output(ws);
    add_track(ws, "inst", "midi");
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", "inst"},
                  {"path", fixture("instrument")},
                  {"plugin_id", "kv.test.sine"},
                  {"format", "CLAP"}});
    const Json loading = ws.wait_event("INSTRUMENT_LOADING");
    ASSERT_TRUE(loading.is_object());
    EXPECT_EQ(loading["track_id"], "inst");
    EXPECT_EQ(loading["name"], "kv-test-instrument");
    const Json loaded = ws.wait_event("INSTRUMENT_LOADED");
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    EXPECT_EQ(loaded["output_buses"].size(), 2U) << loaded.dump();

    add_note69_clip(ws, "inst");
    auto wav = export_mix(ws, 0.0, 3.0, 1);
    ASSERT_TRUE(wav.has_value());
    ASSERT_TRUE(all_finite(*wav));
    // Beat 1 at 120 bpm is frame 24000: silence before, the 440 Hz sine
    // from there until the note ends at beat 2.
    EXPECT_EQ(peak(*wav, 0, 0, 24000), 0.0);
    EXPECT_GT(peak(*wav, 0, 24000, 24100), 0.01) << "the tone starts at its frame";
    EXPECT_NEAR(peak(*wav, 0, 24000, 48000), 0.25, 0.01);
    EXPECT_GT(amplitude_at(*wav, 440.0, 26000, 46000), 0.1);
    EXPECT_LT(peak(*wav, 0, 49000, wav->frames()), 1e-3) << "the note ends";
}

TEST_F(ClapE2E, AHangingPluginIsCutOffWhileTheOtherTrackKeepsSounding) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "clap-hang", 2.5, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    upload(ws, sine);
    const TrackMix a{.id = "ok-track", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    const TrackMix b{.id = "hang-track", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, a);
    add_track_with_clip(ws, b);
    std::vector<Json> seen;
    const Json loaded = load_insert(ws, "hang-track", "faults", "kv.test.hang", "h");
    ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    const auto is_bypass = [](const Json& e) {
        return e.value("event", "") == "ENGINE_DIAGNOSTIC" && e.value("kind", "") == "plugin_auto_bypassed";
    };
    const Json bypassed = ws.wait(is_bypass, 60s);
    ASSERT_TRUE(bypassed.is_object()) << "no report of the cut-off plug-in";
    const auto health = test::request(kPort, test::HttpMethod::Get, "/health", {});
    EXPECT_EQ(health.status, 200U);

    // The cut-off insert passes its track dry: the mix is both tracks.
    const std::size_t frames = frame_at(beats_to_secs(4.0));
    const std::vector<double> dry = expected_mix({a, b}, 1.0, 0.0, frames);
    auto wav = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(wav.has_value());
    EXPECT_LT(worst_difference(*wav, dry, frames), 1e-6);

    ws.send_json({{"action", "UNLOAD_PLUGIN"}, {"track_id", "hang-track"}, {"instance_id", "h"}});
    const Json unloaded = ws.wait_event("PLUGIN_UNLOADED");
    ASSERT_TRUE(unloaded.is_object());
    EXPECT_EQ(unloaded["ok"], true) << unloaded.dump();
}

// A plug-in whose every call overruns its block (120 ms asleep in each) is
// switched off by the live stream while its last call is still out. Each
// later export fails, as designed, because the render meets the insert
// switched off; its reset before the render takes the plug-in at once
// instead of waiting out its park limit for a call nobody settles.
TEST_F(ClapE2E, AnInsertSwitchedOffForOverrunningHoldsNoExportsResetUp) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "clap-slow", 1.5, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    upload(ws, sine);
    add_track_with_clip(
        ws, TrackMix{.id = "slow-track", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 2.0});
    const Json loaded = load_insert(ws, "slow-track", "faults", "kv.test.slow", "s");
    ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    const Json bypassed = ws.wait(
        [](const Json& e) {
            return e.value("event", "") == "ENGINE_DIAGNOSTIC" && e.value("kind", "") == "plugin_auto_bypassed";
        },
        60s);
    ASSERT_TRUE(bypassed.is_object()) << "the slow plug-in was not switched off";
    for (std::uint32_t request = 1; request <= 2; ++request) {
        SCOPED_TRACE(request);
        ws.send_json({{"action", "EXPORT_MIX"},
                      {"path", (root_ / ("mix-" + std::to_string(request) + ".wav")).string()},
                      {"start_beats", 0.0},
                      {"end_beats", 2.0},
                      {"bit_depth", 32},
                      {"request_id", request}});
        const Json done = await_export_end(ws, request);
        ASSERT_TRUE(done.is_object()) << "the export did not end";
        EXPECT_EQ(done.value("event", ""), "EXPORT_FAILED") << done.dump();
        EXPECT_NE(done.value("message", "").find("switched off"), std::string::npos) << done.dump();
    }
    for (const std::string& line : engine_->lines()) {
        EXPECT_EQ(line.find("did not come back from its call in time"), std::string::npos) << line;
    }
}

TEST_F(ClapE2E, ASampleRateChangeReportsThePluginStillAtItsOldRate) {
    Client ws;
    add_track(ws, "sr");
    const Json loaded = load_insert(ws, "sr", "gain", "", "g");
    ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    ws.send_json({{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 44100}});
    const Json stale = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_SAMPLE_RATE_STALE" && e.value("track_id", "") == "sr";
    });
    ASSERT_TRUE(stale.is_object()) << "no report of the plug-in left at its old rate";
    EXPECT_EQ(stale["instance_id"], "g");
    EXPECT_EQ(stale["format"], "CLAP");
    EXPECT_EQ(stale["name"], "Test Gain");
    EXPECT_EQ(stale["path"], fixture("gain"));
    EXPECT_EQ(stale["stream_sample_rate"], 44100.0);
    EXPECT_NE(stale["loaded_sample_rate"], 44100.0);
}

TEST_F(ClapE2E, ACrashInsideProcessIsNamedAndQuarantinedOnTheNextStart) {
    Client ws;
    // Owned, the output keeps playing: an engine whose output nobody owns
    // suspends its streams after 10 s, which a loaded machine can spend
    // before the plug-in is loaded, and then nothing ever calls it.
    claim_output(ws);
    add_track(ws, "boom");
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", fixture("faults")},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.test.crash"},
                  {"track_id", "boom"},
                  {"instance_id", "x"}});
    const auto exit = engine_->wait_exit(60s);
    ASSERT_TRUE(exit.has_value()) << "the engine did not end";
    EXPECT_NE(*exit, 0);
    engine_.reset();
    const std::filesystem::path marker = root_ / "Korvel" / "plugin-rendering.json";
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::ifstream in(marker, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const Json named = Json::parse(text);
    EXPECT_EQ(named["path"], fixture("faults"));
    EXPECT_EQ(named["format"], "CLAP");

    engine_ = start_listening_engine(
        EngineEnv{{"LOCALAPPDATA", root_.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine_) << "the engine did not start again";
    EXPECT_FALSE(std::filesystem::exists(marker)) << "the marker is consumed at start";
    Client again;
    add_track(again, "boom");
    const Json refused = load_insert(again, "boom", "faults", "kv.test.crash", "x");
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["reason"], "quarantined") << refused.dump();

    // The list names it with the rendering marker's detail; clearing it
    // (the path's letter case aside) lets the file load again.
    const auto is_list = [](const Json& e) { return e.value("event", "") == "PLUGIN_QUARANTINE"; };
    again.send_json({{"action", "GET_PLUGIN_QUARANTINE"}});
    const Json listed = again.wait(is_list);
    ASSERT_TRUE(listed.is_object());
    ASSERT_EQ(listed["entries"].size(), 1U) << listed.dump();
    const Json& entry = listed["entries"][0];
    EXPECT_EQ(entry["path"], fixture("faults"));
    EXPECT_EQ(entry["format"], "CLAP");
    EXPECT_EQ(entry["reason"], "crash");
    EXPECT_NE(entry.value("detail", "").find("process"), std::string::npos) << entry.dump();
    EXPECT_EQ(entry["engine_version"], "0.5.1");
    EXPECT_GT(entry.value("at_ms", 0ULL), 0ULL);

    std::string other_case = fixture("faults");
    for (char& ch : other_case) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    again.send_json({{"action", "CLEAR_PLUGIN_QUARANTINE"}, {"path", other_case}});
    const Json cleared = again.wait(is_list);
    ASSERT_TRUE(cleared.is_object());
    EXPECT_TRUE(cleared["entries"].empty()) << cleared.dump();
    const Json loaded = load_insert(again, "boom", "faults", "kv.test.silent", "y");
    ASSERT_TRUE(loaded.is_object());
    EXPECT_EQ(loaded["ok"], true) << loaded.dump();
}

// Two tracks with the same impulse, one through the latency plug-in. The
// plug-in changes its latency and asks to be restarted: the host
// reactivates it, reports the new latency, and the export still has both
// impulses on one frame.
TEST_F(ClapE2E, ALatencyChangedByARestartKeepsTheExportAligned) {
    Client ws;
    claim_output(ws);
    constexpr std::size_t kAt = 200;
    const auto pulse = [](std::size_t k) { return k == kAt ? 0.25F : 0.0F; };
    const Asset impulse = make_asset("clap-restart-impulse", 0.05, pulse, pulse);
    upload(ws, impulse);
    for (const char* id : {"dry", "late"}) {
        add_track_with_clip(
            ws, TrackMix{.id = id, .asset = &impulse, .clip_start_beats = 1.0, .clip_length_beats = 0.1});
    }
    const Json loaded = load_insert(ws, "late", "latency", "", "lat");
    ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
    EXPECT_EQ(loaded["latency_samples"], 64);
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "late"}, {"instance_id", "lat"}, {"param_id", 1},
                  {"value", 100}});
    const Json changed = ws.wait(
        [](const Json& e) {
            return e.value("event", "") == "PLUGIN_LATENCY_CHANGED" && e.value("track_id", "") == "late";
        },
        60s);
    ASSERT_TRUE(changed.is_object()) << "no latency report after the restart";
    EXPECT_EQ(changed["latency_samples"], 100) << changed.dump();
    EXPECT_EQ(changed["format"], "CLAP");
    switch_on(ws, "late", "lat");
    auto wav = export_mix(ws, 0.0, 2.0, 1);
    ASSERT_TRUE(wav.has_value());
    const auto heard = sounding_frames(*wav);
    ASSERT_EQ(heard.size(), 1U) << "the two impulses land apart";
    EXPECT_EQ(heard[0].first, 24000 + kAt);
    EXPECT_FLOAT_EQ(heard[0].second, 0.5F);
}

// Eight strips on one level run on the mixer's workers, each with its own
// plug-in; the one that crashes is the one the marker names, every time.
// The engines here leave the fault to the crash handler and the system's
// default action, as a build without the address sanitizer does: the
// sanitizer's report of a deliberate fault (its stacks symbolized while
// the other threads still run) says nothing and takes seconds on a loaded
// machine.
TEST_F(ClapE2E, WithEightStripsInParallelTheCrashMarkerNamesThePluginThatCrashed) {
    const std::filesystem::path marker = root_ / "Korvel" / "plugin-rendering.json";
    const char* runs_text = std::getenv("KV_E2E_CRASH_RUNS");
    const int runs = runs_text != nullptr ? std::max(1, std::atoi(runs_text)) : 3;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":handle_segv=0";
    stop_engine();
    for (int run = 0; run < runs; ++run) {
        if (!engine_) {
            engine_ = start_listening_engine(EngineEnv{{"LOCALAPPDATA", root_.string()},
                                                       {"KV_ENGINE_TOKEN", std::nullopt},
                                                       {"NO_COLOR", "1"},
                                                       {"ASAN_OPTIONS", asan_options}});
            ASSERT_TRUE(engine_) << "the engine did not start (run " << run << ")";
        }
        Client ws;
        claim_output(ws);
        for (int i = 0; i < 7; ++i) {
            const std::string track = "s" + std::to_string(i);
            add_track(ws, track);
            const Json loaded = load_insert(ws, track, "gain", "", "g");
            ASSERT_EQ(loaded.value("ok", false), true) << loaded.dump();
        }
        add_track(ws, "s7");
        ws.send_json({{"action", "LOAD_PLUGIN"},
                      {"path", fixture("faults")},
                      {"format", "CLAP"},
                      {"plugin_id", "kv.test.crash"},
                      {"track_id", "s7"},
                      {"instance_id", "x"}});
        // Loading the plug-in and ending a process of some forty threads on
        // two loaded processors takes seconds: a generous limit.
        const auto exit = engine_->wait_exit(60s);
        ASSERT_TRUE(exit.has_value()) << "the engine did not end (run " << run << ")";
        EXPECT_EQ(*exit, -SIGSEGV) << "run " << run;
        engine_.reset();
        ASSERT_TRUE(std::filesystem::exists(marker)) << "run " << run;
        const Json named = Json::parse(read_text(marker));
        ASSERT_EQ(named["path"], fixture("faults")) << "run " << run;
        EXPECT_EQ(named["format"], "CLAP");
        // Consumed here, so the next start quarantines nothing.
        std::filesystem::remove(marker);
    }
}

}  // namespace
}  // namespace kv::e2e
