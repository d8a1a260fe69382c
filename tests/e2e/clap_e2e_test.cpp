// CLAP plug-ins hosted for real: the project's test plug-ins loaded into a
// track's insert slot over /ws, the mix exported and judged against the dry
// material. Each wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) { return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap"; }

class ClapE2E : public EngineTest {};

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
        {"VST3", fixture("gain"), "", "realtime hosting for VST3 is not supported", ""},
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

}  // namespace
}  // namespace kv::e2e
