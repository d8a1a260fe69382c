// The pump's plug-in host step: load and unload reports edit the session
// and announce the track before the report itself goes out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/session_state.hpp"
#include "engine/plugin_host_replies.hpp"

namespace kv::engine {
namespace {

using Json = nlohmann::json;

// Holds a session with the single track "t1" and both ends of the command channels, so what a
// report sends to the audio side can be counted without an audio thread.
struct Rig {
    std::shared_ptr<kv::core::SessionState> session = kv::core::new_session_state();
    kv::audio::AudioCommandChannels channels = kv::audio::new_audio_command_channels();
    Rig() {
        kv::core::Track t;
        t.id = "t1";
        session->state.tracks.push_back(t);
    }
    // Hands the report over as text, as the function takes it, and returns the resulting event
    // texts parsed and in their order.
    std::vector<Json> apply(const Json& report) {
        std::vector<Json> out;
        for (const std::string& text : apply_plugin_host_report(*session, channels.senders, report.dump())) {
            out.push_back(Json::parse(text));
        }
        return out;
    }
    // Empties both queues and drops commands of other kinds, so a call counts the layouts sent
    // since the previous call.
    std::size_t layouts_sent() {
        std::size_t n = 0;
        for (auto* rx : {&channels.receivers.priority, &channels.receivers.general}) {
            while (auto c = rx->try_recv()) {
                if (std::holds_alternative<kv::audio::AudioCommand::InstallInsertLayout>(c->payload)) ++n;
            }
        }
        return n;
    }
};

// The ok argument is a Json so that a test can pass a value of the wrong type. The latency is 2^32
// + 1, which leaves 1 in a 32-bit field.
Json loaded(const char* instance, Json ok = true) {
    return Json{{"event", "PLUGIN_LOADED"}, {"ok", ok},           {"track_id", "t1"},       {"instance_id", instance},
                {"plugin_id", "kv.test.gain"}, {"name", "Test Gain"}, {"format", "CLAP"},
                {"latency_samples", 4294967297ULL}, {"path", "/p/gain.clap"}};
}

// The repeated report changes no list, yet it still gives both events and one new layout.
TEST(PluginHostReports, ALoadAddsOnePluginAndOneOrderNameHoweverOftenReported) {
    Rig rig;
    for (int round = 0; round < 2; ++round) {
        const auto out = rig.apply(loaded("fx1"));
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(out[0]["event"], "TRACK_CHANGED");
        EXPECT_EQ(out[1]["event"], "TRACK_FX_CHANGED");
        EXPECT_EQ(out[1]["params"]["fxOrder"].back(), "plugin:fx1");
        EXPECT_EQ(rig.layouts_sent(), 1u);
    }
    const auto& t = rig.session->state.tracks[0];
    ASSERT_EQ(t.plugins.size(), 1u);
    EXPECT_EQ(t.plugins[0].instance_id, "fx1");
    EXPECT_EQ(t.plugins[0].latency_samples, 1u);  // low 32 bits
    EXPECT_FALSE(t.plugins[0].is_instrument);
    const auto& order = rig.session->state.track_fx_params.at("t1").fx_order;
    EXPECT_EQ(std::count(order.begin(), order.end(), "plugin:fx1"), 1);
}

// Covers a success flag of the wrong type, a failed load, an unknown track and an event that is
// neither a load nor an unload.
TEST(PluginHostReports, FailuresAndStrangersChangeNothing) {
    Rig rig;
    EXPECT_TRUE(rig.apply(loaded("fx1", "true")).empty());  // a string is not success
    EXPECT_TRUE(rig.apply(loaded("fx1", false)).empty());
    Json other = loaded("fx1");
    other["track_id"] = "nobody";
    EXPECT_TRUE(rig.apply(other).empty());
    EXPECT_TRUE(rig.apply(Json{{"event", "PLUGIN_PARAMS"}, {"track_id", "t1"}}).empty());
    EXPECT_TRUE(rig.session->state.tracks[0].plugins.empty());
    // The queues were not read before this, so the zero covers all four reports.
    EXPECT_EQ(rig.layouts_sent(), 0u);
}

TEST(PluginHostReports, AnUnloadRemovesTheNameAndStillAnnounces) {
    Rig rig;
    (void)rig.apply(loaded("fx1"));
    (void)rig.layouts_sent();
    // The second round finds nothing left to remove and must still send both events and a layout.
    // The load's own layout was drained before the loop, so each round counts just its own.
    for (int round = 0; round < 2; ++round) {
        const auto out = rig.apply(Json{{"event", "PLUGIN_UNLOADED"}, {"ok", true}, {"track_id", "t1"}, {"instance_id", "fx1"}});
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(rig.layouts_sent(), 1u);
    }
    EXPECT_TRUE(rig.session->state.tracks[0].plugins.empty());
    const auto& order = rig.session->state.track_fx_params.at("t1").fx_order;
    EXPECT_EQ(std::count(order.begin(), order.end(), "plugin:fx1"), 0);
}

}  // namespace
}  // namespace kv::engine
