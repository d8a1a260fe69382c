// SET_CONTROL_ROOM and SET_TALKBACK_ACTIVE store into the control-room block
// the audio thread reads, answer nothing, and a talkback or external source
// keeps the input capture wanted.
#include <array>
#include <optional>
#include <string>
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
    // The external gain is limited on the way in: 3.0 is stored as 1.5.
    EXPECT_EQ(p.external_gain, 1.5F);
    EXPECT_TRUE(p.external_to_master);
    // Two routing bytes were sent for four places; the places never set hold 255.
    EXPECT_EQ(p.cue_routing, (std::array<std::uint8_t, 4>{1, 2, 255, 255}));
    EXPECT_EQ(app().engine_flags->capture_wanted.load(), 1U) << "talkback and external source need the input";
    const auto routes = only_command<audio::AudioCommand::SetMonitorRoutes>();
    // The routes pointer must be set even when there are no routes, so an empty table still
    // reaches the engine as a table.
    ASSERT_TRUE(routes.routes);
    EXPECT_TRUE(routes.routes->routes.empty());

    // Each live input alone keeps the capture; neither releases it. A later
    // document keeps the cue bytes it does not reach.
    struct Case {
        const char* doc;
        std::uint8_t wanted;
    };
    // Source 0 is a real input and keeps the capture wanted. A key left out turns that source off,
    // so the second row holds the capture through the external source alone and the empty document
    // releases it.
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
    // Sources missing from the document fall back to -1, unlike the cue bytes, which keep their
    // values.
    EXPECT_EQ(p.talkback_source, -1);
    EXPECT_EQ(p.external_source, -1);
    EXPECT_FALSE(p.external_to_master);
    // The first row's [3] replaced the first byte; the 2 from the opening frame is still there
    // after three more documents.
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

// The session keeps the cue level as sent; the monitor plays it limited to
// 0..1.5.
TEST_F(MonitoringArms, CueLevelIsKeptAsSentAndPlayedWithinRange) {
    struct Case {
        const char* level;
        double stored;
        float gain;
    };
    // 2.0 is stored as sent but played at 1.5, -1 is played at 0, and 0.25 passes through
    // unchanged. The values are exact in float, so plain equality works.
    const Case cases[] = {{"2.0", 2.0, 1.5F}, {"-1", -1.0, 0.0F}, {"0.25", 0.25, 0.25F}};
    for (const Case& c : cases) {
        send(std::string(R"({"action":"SET_CUE_LEVEL","level":)") + c.level + "}");
        // Fatal because the next line dereferences the optional.
        ASSERT_TRUE(state().cue_level) << c.level;
        EXPECT_EQ(*state().cue_level, c.stored) << c.level;
        EXPECT_EQ(app().observer->cue_level.load(), c.gain) << c.level;
    }
    EXPECT_TRUE(texts().empty());
    EXPECT_TRUE(commands().empty());
}

TEST_F(MonitoringArms, GlobalScaleWithoutIdClearsItAndStillSetsTheRoot) {
    send(R"({"action":"SET_GLOBAL_SCALE","scale_id":"dorian","root":2})");
    EXPECT_EQ(state().global_scale_id, std::optional<std::string>("dorian"));
    EXPECT_EQ(state().global_scale_root, std::optional<std::int64_t>(2));
    // With both keys missing the two fields behave differently: the scale id is cleared, while the
    // root is set to 0 and does not keep the earlier 2.
    send(R"({"action":"SET_GLOBAL_SCALE"})");
    EXPECT_FALSE(state().global_scale_id);
    EXPECT_EQ(state().global_scale_root, std::optional<std::int64_t>(0));
    EXPECT_TRUE(texts().empty());
}

}  // namespace
}  // namespace kv::server
