// SET_CONTROL_ROOM and SET_TALKBACK_ACTIVE store into the control-room block
// the audio thread reads, answer nothing, and a talkback or external source
// keeps the input capture wanted.
#include <array>
#include <cstdint>

#include "audio/engine/monitor_routes.hpp"
#include "core/observer/observer_state.hpp"
#include "dispatch_fixture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using MonitoringArms = DispatchTest;

TEST_F(MonitoringArms, ControlRoomIsStoredAndLiveInputsWantTheCapture) {
    send(R"({"action":"SET_CONTROL_ROOM","control_room":{"talkbackSource":2,"externalSource":4,
             "externalGain":3.0,"externalToMaster":true,"talkbackTargets":17,"cueRouting":[1,2]}})");
    core::ControlRoomParams p = app().observer->control_room.read();
    EXPECT_EQ(p.talkback_source, 2);
    EXPECT_EQ(p.talkback_targets, 17U);
    EXPECT_EQ(p.external_source, 4);
    EXPECT_EQ(p.external_gain, 1.5F);
    EXPECT_TRUE(p.external_to_master);
    EXPECT_EQ(p.cue_routing, (std::array<std::uint8_t, 4>{1, 2, 255, 255}));
    EXPECT_EQ(app().engine_flags->capture_wanted.load(), 1U) << "talkback and external source need the input";
    const auto routes = only_command<audio::AudioCommand::SetMonitorRoutes>();
    ASSERT_TRUE(routes.routes);
    EXPECT_TRUE(routes.routes->routes.empty());

    // Each live input alone keeps the capture; neither releases it. A later
    // document keeps the cue bytes it does not reach.
    struct Case {
        const char* doc;
        std::uint8_t wanted;
    };
    const Case cases[] = {
        {R"({"talkbackSource":0,"cueRouting":[3]})", 1},
        {R"({"externalSource":0})", 1},
        {R"({})", 0},
    };
    for (const Case& c : cases) {
        send(std::string(R"({"action":"SET_CONTROL_ROOM","control_room":)") + c.doc + "}");
        EXPECT_EQ(app().engine_flags->capture_wanted.load(), c.wanted) << c.doc;
    }
    p = app().observer->control_room.read();
    EXPECT_EQ(p.talkback_source, -1);
    EXPECT_EQ(p.external_source, -1);
    EXPECT_FALSE(p.external_to_master);
    EXPECT_EQ(p.cue_routing, (std::array<std::uint8_t, 4>{3, 2, 255, 255}));
    EXPECT_TRUE(texts().empty()) << "no event, in particular no ENGINE_UNSUPPORTED_ACTION";
}

TEST_F(MonitoringArms, TalkbackSwitchIsStoredSilently) {
    send(R"({"action":"SET_TALKBACK_ACTIVE","active":true})");
    EXPECT_EQ(app().observer->talkback_active.load(), 1U);
    send(R"({"action":"SET_TALKBACK_ACTIVE","active":false})");
    EXPECT_EQ(app().observer->talkback_active.load(), 0U);
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(commands().empty());
}

}  // namespace
}  // namespace kv::server
