/*
 * Checks how requests are queued for the plug-in host, and at which sample rate a plug-in is
 * activated. The fixture puts the sending end of a bounded channel into the app and keeps the
 * receiving end, so a test plays the host and reads back what was queued. Without that step the
 * app has no host, and requests turn into error events and log lines. Requests come from a
 * REMOVE_TRACK frame or from a direct send_plugin_host_command call. Suspended streams are
 * simulated by storing 1 in the observer's counter before a send.
 */
#include "../support/log_capture.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/plugin_relay.hpp"

namespace kv::server {
namespace {

using plugins::PluginHostCommand;
using plugins::PluginHostKind;
using test_support::DispatchTest;

class PluginRelay : public DispatchTest {
protected:
    core::BoundedReceiver<plugins::PluginHostCommand> host_rx;

    // Has to run before the first send. A small capacity lets a test fill the queue.
    void connect_host(std::size_t capacity = plugins::kPluginHostCommandCapacity) {
        auto [tx, rx] = core::bounded_channel<plugins::PluginHostCommand>(capacity);
        app().plugin_host_tx = std::move(tx);
        host_rx = std::move(rx);
    }
    // Empties the queue without waiting, so a second call returns just what was queued since the
    // first.
    std::vector<plugins::PluginHostCommand> host_commands() {
        std::vector<plugins::PluginHostCommand> out;
        while (auto c = host_rx.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    void add_track_with_plugins() {
        auto& t = add_track("t1");
        for (const char* id : {"p1", "p2"}) {
            core::PluginInstance p;
            p.instance_id = id;
            t.plugins.push_back(std::move(p));
        }
        // The instrument gets no instance id, so its unload is recognised by kind and track alone.
        t.instrument_plugin = core::PluginInstance{};
    }
};

TEST_F(PluginRelay, RemoveTrackUnloadsItsPluginsInOrder) {
    connect_host();
    add_track_with_plugins();
    send(R"({"action":"REMOVE_TRACK","track_id":"t1"})");
    const auto got = host_commands();
    // Two inserts and one instrument give three unloads, the inserts first and in list order.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, plugins::PluginHostKind::UnloadInsert);
    EXPECT_EQ(got[0].instance_id, "p1");
    EXPECT_EQ(got[1].instance_id, "p2");
    EXPECT_EQ(got[1].track, "t1");
    EXPECT_EQ(got[2].kind, plugins::PluginHostKind::UnloadInstrument);
    EXPECT_EQ(got[2].track, "t1");
    EXPECT_TRUE(state().tracks.empty());
}

TEST_F(PluginRelay, AnUnreachableHostIsReportedAndTheRemovalGoesOn) {
    add_track_with_plugins();  // the test app has no plug-in host thread
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    send(R"({"action":"REMOVE_TRACK","track_id":"t1"})");
    const auto ev = texts();
    ASSERT_EQ(ev.size(), 4u);
    // One error for each failed unload (p1, p2, the instrument), all before TRACK_REMOVED.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ev[i], R"({"event":"ERROR","message":"plugin host thread is unavailable"})");
    EXPECT_EQ(ev[3], R"({"event":"TRACK_REMOVED","track_id":"t1"})");
    EXPECT_EQ(logs.count_starting_with("error plugin host thread is unavailable"), 3u);
    EXPECT_TRUE(state().tracks.empty());
}

TEST_F(PluginRelay, AFullQueueDropsTheNewRequestOnly) {
    // Nothing drains the channel here, so four requests fill it and the fifth finds no room.
    connect_host(4);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(send_plugin_host_command(app(), plugins::PluginHostCommand{.kind = plugins::PluginHostKind::GetParams}));
    }
    app().observer->streams_suspended.store(1);
    EXPECT_FALSE(send_plugin_host_command(app(), plugins::PluginHostCommand{.kind = plugins::PluginHostKind::SetParam}));
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"ERROR","message":"plugin host command queue is full"})"});
    EXPECT_EQ(app().observer->streams_suspended.load(), 0);  // lifted although the send failed
    // Still the four GetParams requests: the refused one neither joins the queue nor pushes an
    // older one out.
    EXPECT_EQ(host_commands().size(), 4u);
}

TEST_F(PluginRelay, OnlyRequestsThatNeedStreamsResumeThem) {
    connect_host();
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    app().observer->streams_suspended.store(1);
    for (auto kind : {plugins::PluginHostKind::GetParams, plugins::PluginHostKind::OpenEditor, plugins::PluginHostKind::LoadState,
                      plugins::PluginHostKind::CheckSampleRate}) {
        (void)send_plugin_host_command(app(), plugins::PluginHostCommand{.kind = kind});
    }
    // None of the four kinds above touched the counter.
    EXPECT_EQ(app().observer->streams_suspended.load(), 1);
    (void)send_plugin_host_command(app(), plugins::PluginHostCommand{.kind = plugins::PluginHostKind::LoadClapInsert});
    (void)send_plugin_host_command(app(), plugins::PluginHostCommand{.kind = plugins::PluginHostKind::SaveState});
    EXPECT_EQ(app().observer->streams_suspended.load(), 0);
    EXPECT_EQ(app().observer->initializing.load(), 1);
    // One line for all six sends: once the counter is back at 0 there is nothing left to resume.
    EXPECT_EQ(logs.count_starting_with("Plugin command needs an active stream — resuming audio streams"), 1u);
}

// Before the stream is up the stored rate is 0: a plug-in activated at a
// placeholder rate (1 Hz) would render its tones far out of tune.
TEST_F(PluginRelay, APlugInIsActivatedAtTheStreamsRateOrTheOneItWillOpenAt) {
    struct Case {
        std::uint32_t running;
        std::uint32_t requested;
        double expected;
    };
    // A running rate wins, so 96000 beats a requested 44100. With none running the requested rate
    // counts, but 0 and 100 are not usable and give 48000.
    for (const Case c : {Case{0, 0, 48000.0}, Case{0, 44100, 44100.0}, Case{0, 100, 48000.0},
                         Case{96000, 44100, 96000.0}, Case{44100, 0, 44100.0}}) {
        state().sample_rate = c.running;
        state().requested_sample_rate = c.requested;
        EXPECT_EQ(current_sample_rate(app()), c.expected) << c.running << " " << c.requested;
    }
}

}  // namespace
}  // namespace kv::server
