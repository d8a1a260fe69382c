// A late start or stop of a transport task against a newer transport
// command: the task's command either reaches the audio thread first or is
// not sent at all.
#include <latch>
#include <thread>
#include <variant>

#include "dispatch_fixture.hpp"
#include "server/dispatch/transport_tasks.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test_support::DispatchTest;

using TransportOrder = DispatchTest;

TEST_F(TransportOrder, ARaisedGenerationRefusesTheOldOnes) {
    const std::uint32_t play = raise_transport_generation(app(), false);
    EXPECT_EQ(app().engine_flags->capture_generation.load(), 0u);
    const std::uint32_t render = app().engine_flags->capture_generation.load();
    app().engine_flags->capture_running.store(1);
    (void)raise_transport_generation(app(), true);
    EXPECT_EQ(app().engine_flags->capture_running.load(), 0u);
    EXPECT_FALSE(send_if_transport_current(app(), play, AudioCommand::Play{}));
    EXPECT_FALSE(send_if_render_current(app(), render, AudioCommand::Stop{}));
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(send_if_transport_current(app(), play + 1, AudioCommand::Play{}));
    EXPECT_TRUE(send_if_render_current(app(), render + 1, AudioCommand::Stop{}));
    EXPECT_EQ(commands().size(), 2u);
}

// A deferred start racing a STOP, many times over: whenever the start is
// sent at all it precedes the Stop, so the transport never plays on.
TEST_F(TransportOrder, ALateStartNeverFollowsAStop) {
    for (int round = 0; round < 300; ++round) {
        send(R"({"action":"PLAY"})");
        (void)commands();
        const std::uint32_t generation = app().transport_generation->load();
        std::latch both(2);
        std::thread task([&] {
            both.arrive_and_wait();
            (void)send_if_transport_current(app(), generation, AudioCommand::Play{});
        });
        both.arrive_and_wait();
        send(R"({"action":"STOP"})");
        task.join();
        const auto sent = commands();
        ASSERT_FALSE(sent.empty());
        EXPECT_TRUE(std::holds_alternative<AudioCommand::Stop>(sent.back().payload)) << "round " << round;
        (void)texts();
    }
}

}  // namespace
}  // namespace kv::server
