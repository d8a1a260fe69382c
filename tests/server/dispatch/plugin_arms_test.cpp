// LOAD_PLUGIN's refusals, the commands the plug-in arms relay to the host
// thread, the session side of bypass and reorder, and the instrument
// plug-in requests.
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>

#include "dispatch_fixture.hpp"
#include "plugins/plugin_host_status.hpp"
#include "plugins/quarantine.hpp"
#include "server/dispatch/plugin_arms.hpp"

namespace kv::server {
namespace {

using plugins::PluginHostCommand;
using plugins::PluginHostKind;
using test_support::DispatchTest;

// Puts the test in the place of the plug-in host thread: commands for the host land in a channel
// the test owns and are read back as plain data.
class PluginArms : public DispatchTest {
protected:
    core::BoundedReceiver<plugins::PluginHostCommand> host_rx;

    void SetUp() override {
        // The base fixture goes first, because app() is used right after it.
        DispatchTest::SetUp();
        // Nothing drains this channel while a frame is being handled, so its 16 places must cover
        // everything a test sends between two reads.
        auto [tx, rx] = core::bounded_channel<plugins::PluginHostCommand>(16);
        app().plugin_host_tx = std::move(tx);
        host_rx = std::move(rx);
    }
    void TearDown() override {
        // The status is published through a free function, outside the fixture's own objects, so
        // it is withdrawn here to keep one test's busy host from refusing loads in the next.
        plugins::publish_plugin_host_status(nullptr);
        DispatchTest::TearDown();
    }
    // Takes whatever is queued without blocking, so an empty result means that nothing was relayed
    // since the last call.
    std::vector<plugins::PluginHostCommand> host_commands() {
        std::vector<plugins::PluginHostCommand> out;
        while (auto c = host_rx.try_recv()) out.push_back(std::move(*c));
        return out;
    }
};

TEST(PluginHostBusy, RefusesOnlyAnotherPathAfterTheGrace) {
    plugins::PluginHostStatus status;
    plugins::set_plugin_host_busy(status, std::string("/p/Slow Synth.clap"), 1000.0);
    struct Case {
        double now_ms;
        const char* path;
        bool refused;
    };
    // The host became busy at 1000 ms. After 46 s another path is refused, after exactly 45 s it
    // still is not, and the path that is loading is never held up by itself.
    for (const Case c : {Case{1000.0 + 46000.0, "/p/other.clap", true}, Case{1000.0 + 45000.0, "/p/other.clap", false},
                         Case{1000.0 + 46000.0, "/p/Slow Synth.clap", false}}) {
        const auto text = load_refusal_for_busy_host(&status, c.path, c.now_ms);
        EXPECT_EQ(text.has_value(), c.refused) << c.now_ms << " " << c.path;
        if (text) {
            // The name in the message is the file name without its folder or extension.
            EXPECT_EQ(*text,
                      "'Slow Synth' has been loading for 46 s and is holding the plugin host — nothing else can "
                      "load until it finishes. Restart the engine to escape it; it will be quarantined on the way "
                      "back up.");
        }
    }
    // Clearing the busy path lifts the refusal however late it is, and a missing status counts as
    // a host that is not busy.
    plugins::set_plugin_host_busy(status, std::nullopt, 0.0);
    EXPECT_FALSE(load_refusal_for_busy_host(&status, "/p/other.clap", 1e9).has_value());
    EXPECT_FALSE(load_refusal_for_busy_host(nullptr, "/p/other.clap", 1e9).has_value());
}

TEST_F(PluginArms, ABusyHostRefusesTheLoadWithItsReason) {
    auto status = std::make_shared<plugins::PluginHostStatus>();
    // A start far before the clock's zero puts the wait well past the grace without the test
    // having to sleep.
    plugins::set_plugin_host_busy(*status, std::string("/p/slow.clap"), -1e6);  // long ago
    plugins::publish_plugin_host_status(status);
    send(R"({"action":"LOAD_PLUGIN","path":"/p/b.clap","format":"CLAP","plugin_id":"x","instance_id":"i","track_id":"t1"})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "PLUGIN_LOADED");
    EXPECT_EQ(ev[0]["ok"], false);
    EXPECT_EQ(ev[0]["reason"], "host_busy");
    EXPECT_EQ(ev[0]["format"], "CLAP");
    EXPECT_EQ(ev[0]["track_id"], "t1");
    // The refusal is answered by the dispatcher itself, so the stuck host is not given more work.
    EXPECT_TRUE(host_commands().empty());
}

TEST_F(PluginArms, FormatIsMatchedWithoutCaseAndOthersAreRefused) {
    send(R"({"action":"LOAD_PLUGIN","path":"/p/a.clap","format":"clap","plugin_id":"x","instance_id":"i"})");
    auto got = host_commands();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, plugins::PluginHostKind::LoadClapInsert);
    // The frame names no track, so the insert goes to the master strip.
    EXPECT_EQ(got[0].track, "__master__");
    EXPECT_EQ(got[0].path, "/p/a.clap");
    EXPECT_EQ(got[0].plugin_id, "x");
    EXPECT_EQ(got[0].instance_id, "i");
    EXPECT_GT(got[0].sample_rate, 0.0);

    // An unsupported format is answered with an error text. Unlike the busy refusal, this event
    // carries neither a format nor a reason.
    send(R"({"action":"LOAD_PLUGIN","path":"/p/a.component","format":"AU","plugin_id":"x","instance_id":"i"})");
    EXPECT_TRUE(host_commands().empty());
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["error"], "realtime hosting for AU is not supported");
    EXPECT_FALSE(ev[0].contains("format"));
    EXPECT_FALSE(ev[0].contains("reason"));
}

TEST_F(PluginArms, RelayedCommandsCarryTheirFields) {
    send(R"({"action":"SET_PLUGIN_PARAM","track_id":"t1","instance_id":"i","param_id":7,"value":0.5})");
    send(R"({"action":"UNLOAD_PLUGIN","track_id":"t1","instance_id":"i"})");
    send(R"({"action":"GET_PLUGIN_PARAMS","instance_id":"i"})");
    send(R"({"action":"SAVE_PLUGIN_STATE","track_id":"t1","instance_id":"i"})");
    send(R"({"action":"LOAD_PLUGIN_STATE","track_id":"t1","instance_id":"i","state":"AAEC"})");
    // Does not decode as base64, so it is dropped. That is why six frames give five commands
    // below.
    send(R"({"action":"LOAD_PLUGIN_STATE","track_id":"t1","instance_id":"i","state":"not base64!"})");
    const auto got = host_commands();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].kind, plugins::PluginHostKind::SetParam);
    EXPECT_EQ(got[0].param_id, 7u);
    EXPECT_EQ(got[0].value, 0.5);
    EXPECT_EQ(got[1].kind, plugins::PluginHostKind::UnloadInsert);
    EXPECT_EQ(got[2].kind, plugins::PluginHostKind::GetParams);
    // With no track in the frame, the request falls back to the master here too.
    EXPECT_EQ(got[2].track, "__master__");
    EXPECT_EQ(got[3].kind, plugins::PluginHostKind::SaveState);
    EXPECT_EQ(got[4].kind, plugins::PluginHostKind::LoadState);
    // "AAEC" is base64 for the bytes 0, 1 and 2; the host receives decoded data, not text.
    EXPECT_EQ(got[4].state, (std::vector<std::uint8_t>{0, 1, 2}));
}

std::vector<std::string> ids_of(const std::vector<core::PluginInstance>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.instance_id);
    return out;
}
// Shares its name with the plugins namespace. Both can be used side by side because name lookup
// before :: ignores functions.
std::vector<core::PluginInstance> plugins(std::initializer_list<const char*> ids) {
    std::vector<core::PluginInstance> out;
    for (const char* id : ids) out.push_back(core::PluginInstance{.instance_id = id});
    return out;
}

TEST(PluginQuarantineArm, ClearingReleasesAllOrTheCaseFoldedPathAndReportsTheRest) {
    // The process id keeps test processes running at the same time out of each other's folders.
    const auto dir = std::filesystem::path(::testing::TempDir()) /
                     ("kv_quarantine_arm_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    struct Case {
        std::optional<std::string> path;
        const char* log;
        std::vector<std::string> left;
    };
    // Without a path everything is released. A path is matched regardless of case, so "/P/B.CLAP"
    // releases "/p/b.clap", and an unknown path releases nothing but still reports the full list.
    const Case cases[] = {
        {std::nullopt, "plugin quarantine: released 3 entries", {}},
        {std::string("/P/B.CLAP"), "plugin quarantine: released 1 entry", {"/p/a.clap", "/p/c.vst3"}},
        {std::string("/p/none.clap"), "plugin quarantine: released 0 entries", {"/p/a.clap", "/p/b.clap", "/p/c.vst3"}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty folder, so entries saved by the previous case cannot
        // change the count.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        plugins::QuarantineList list(dir / "plugin-quarantine.json");
        list.quarantine_plugin("/p/a.clap", "clap", "crash", "one");
        list.quarantine_plugin("/p/b.clap", "CLAP", "timeout", "no reply within 5000 ms");
        list.quarantine_plugin("/p/c.vst3", "vst3", "crash", "three");
        ::testing::internal::CaptureStdout();
        // The log line goes to standard output, so the capture has to surround exactly this call.
        const nlohmann::json ev = clear_plugin_quarantine(list, c.path);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(ev["event"], "PLUGIN_QUARANTINE");
        ASSERT_TRUE(ev["entries"].is_array());
        std::vector<std::string> left;
        for (const auto& e : ev["entries"]) left.push_back(e["path"]);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(list.list().size(), c.left.size()) << "the list itself is cleared";
        // Formats are reported in capitals even for entries recorded as "clap" or "vst3".
        for (const auto& e : ev["entries"]) EXPECT_TRUE(e["format"] == "CLAP" || e["format"] == "VST3") << e;
    }
    std::filesystem::remove_all(dir);
}

TEST(ReorderPlugins, ListAndEffectOrderFollowTheGivenIds) {
    using V = std::vector<std::string>;
    // Named plug-ins move to the front in the given order and the others follow in their old
    // order.
    EXPECT_EQ(ids_of(reorder_plugin_list(plugins({"a", "b", "c"}), {"b"})), (V{"b", "a", "c"}));
    // "x" matches nothing and the second "c" finds no record left to move, so the result is c, a,
    // then the unnamed b. No plug-in is lost or doubled.
    EXPECT_EQ(ids_of(reorder_plugin_list(plugins({"a", "b", "c"}), {"x", "c", "c", "a"})), (V{"c", "a", "b"}));
    // Two records with one id: a repeated id moves the second one too.
    EXPECT_EQ(ids_of(reorder_plugin_list(plugins({"a", "b", "a"}), {"a", "a"})), (V{"a", "a", "b"}));

    // Built-in effects keep their places while the plug-in slots are refilled in order: the first
    // slot takes b, and with no ids left the other two slots disappear.
    EXPECT_EQ(reorder_fx_order_names({"comp", "plugin:a", "eq", "plugin:b", "plugin:c"}, {"b"}),
              (V{"comp", "plugin:b", "eq"}));
    // A repeated id takes one slot only, and ids are not checked against the names already
    // present.
    EXPECT_EQ(reorder_fx_order_names({"plugin:a", "plugin:b"}, {"x", "x"}), (V{"plugin:x"}));
    // With no plug-in slots to fill, the ids are added at the end in the given order.
    EXPECT_EQ(reorder_fx_order_names({"comp", "eq"}, {"a", "b"}), (V{"comp", "eq", "plugin:a", "plugin:b"}));
}

TEST_F(PluginArms, BypassChangesTheSessionAndTheStripEvenForAnUnknownInstance) {
    core::Track& t = add_track("t1");
    t.plugins = plugins({"a", "b"});
    send(R"({"action":"SET_PLUGIN_BYPASS","track_id":"t1","instance_id":"b","bypassed":true})");
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "TRACK_CHANGED");
    EXPECT_TRUE(state().tracks[0].plugins[1].bypassed);
    EXPECT_FALSE(state().tracks[0].plugins[0].bypassed);
    auto cmd = only_command<audio::AudioCommand::SetPluginBypass>();
    EXPECT_EQ(cmd.track_id, "t1");
    EXPECT_EQ(cmd.instance_id, "b");
    EXPECT_TRUE(cmd.bypass);

    // No instance changes in the session, so clients get no event, but the command still goes out
    // to the strip.
    send(R"({"action":"SET_PLUGIN_BYPASS","track_id":"t1","instance_id":"zz","bypassed":true})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(only_command<audio::AudioCommand::SetPluginBypass>().instance_id, "zz");
}

TEST_F(PluginArms, ReorderOnTheMasterChangesOnlyThePluginList) {
    send(R"({"action":"REORDER_PLUGINS","order":["b"]})");
    // The loop body may run zero times. The test forbids the effect-order event on the master and
    // says nothing about the others.
    for (const auto& e : events()) EXPECT_NE(e["event"], "TRACK_FX_CHANGED") << e.dump();
    auto cmd = only_command<audio::AudioCommand::ReorderPlugins>();
    EXPECT_EQ(cmd.track_id, "__master__");
    ASSERT_TRUE(cmd.instance_ids);
    EXPECT_EQ(*cmd.instance_ids, (std::vector<std::string>{"b"}));
}

TEST_F(PluginArms, ReorderOnATrackRewritesItsEffectOrderAndLayout) {
    core::Track& t = add_track("t1");
    t.plugins = plugins({"a", "b", "c"});
    send(R"({"action":"REORDER_PLUGINS","track_id":"t1","order":["c","a"]})");
    // The order matters on both outputs: the changed track is announced before its effects, and
    // the new layout is installed before the plug-ins are reordered.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "TRACK_CHANGED");
    EXPECT_EQ(ev[1]["event"], "TRACK_FX_CHANGED");
    // The effect order ends with the last id given, a, although the plug-in list below still ends
    // with the unnamed b.
    EXPECT_EQ(ev[1]["params"]["fxOrder"].back(), "plugin:a") << ev[1].dump();
    EXPECT_EQ(ids_of(state().tracks[0].plugins), (std::vector<std::string>{"c", "a", "b"}));
    const auto cmds = commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<audio::AudioCommand::InstallInsertLayout>(cmds[0].payload));
    EXPECT_TRUE(std::holds_alternative<audio::AudioCommand::ReorderPlugins>(cmds[1].payload));
}

TEST_F(PluginArms, InstrumentPluginRequestsAndTheirRefusals) {
    // Track t9 was never added to the session. The request is handled by id alone, including the
    // loading mark and the engine flag.
    send(R"({"action":"SET_TRACK_INSTRUMENT_PLUGIN","track_id":"t9","path":"/p/Synth.clap","plugin_id":"s","format":"clap"})");
    auto got = host_commands();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, plugins::PluginHostKind::LoadClapInstrument);
    EXPECT_EQ(got[0].track, "t9");
    EXPECT_EQ(got[0].path, "/p/Synth.clap");
    EXPECT_GT(got[0].sample_rate, 0.0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], nlohmann::json::parse(R"({"event":"INSTRUMENT_LOADING","format":"clap","name":"Synth",
                                               "path":"/p/Synth.clap","track_id":"t9"})"));
    EXPECT_TRUE(state().instrument_loading_tracks.contains("t9"));
    auto flag = only_command<audio::AudioCommand::SetInstrumentPluginFlag>();
    EXPECT_TRUE(flag.on);
    // Masked because the request may mark other things dirty as well; the clips bit is the one
    // that matters here.
    EXPECT_EQ(take_dirty() & kDirtyClips, kDirtyClips);

    send(R"({"action":"SET_TRACK_INSTRUMENT_PLUGIN","track_id":"t9","path":"/p/x.component","plugin_id":"s","format":"AU"})");
    EXPECT_TRUE(host_commands().empty());
    ev = events();
    // Even an unsupported format is first announced as loading, then answered with the error, so a
    // client sees the loading state end.
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["event"], "INSTRUMENT_LOADING");
    EXPECT_EQ(ev[1]["error"], "realtime hosting for AU is not supported");
    EXPECT_EQ(ev[1]["ok"], false);
    // The refusal must also undo the loading mark, or the track would stay in the loading set with
    // no host reply to come.
    EXPECT_FALSE(state().instrument_loading_tracks.contains("t9"));
    const auto flags = commands();
    ASSERT_EQ(flags.size(), 2u);
    // The flag is raised with the announcement and lowered by the refusal, so the second command
    // must be the one that turns it off.
    EXPECT_FALSE(std::get<audio::AudioCommand::SetInstrumentPluginFlag>(flags[1].payload).on);

    // The unload is relayed although the last load was refused and the track is no longer marked
    // as loading.
    send(R"({"action":"CLEAR_TRACK_INSTRUMENT_PLUGIN","track_id":"t9"})");
    got = host_commands();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, plugins::PluginHostKind::UnloadInstrument);
    EXPECT_EQ(got[0].track, "t9");
}

}  // namespace
}  // namespace kv::server
