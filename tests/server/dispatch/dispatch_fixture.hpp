// A dispatcher over a test AppState: send frames, then look at the events
// every client got, the engine commands that went out and the session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/test_app.hpp"
#include "core/session/session_state.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server::test_support {

inline const ClientId kClientA{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55,
                                0x66, 0x77}};
inline const ClientId kClientB{{0xaa, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55,
                                0x66, 0x77}};

class DispatchTest : public ::testing::Test {
protected:
    // Out of line (dispatch_fixture.cpp): the fixture is compiled once, not
    // in every test file.
    DispatchTest();
    ~DispatchTest() override;

    std::unique_ptr<test::TestApp> t;
    EventReceiver rx;

    AppState& app() { return t->app(); }

    void send(std::string_view frame, const ClientId& client = kClientA);

    // Every event text so far.
    std::vector<std::string> texts();
    std::vector<nlohmann::json> events();
    // Engine commands so far: the priority channel's, then the general one's.
    std::vector<audio::AudioCommand> commands();
    // The one engine command of type V among those sent so far.
    template <class V>
    V only_command() {
        auto all = commands();
        EXPECT_EQ(all.size(), 1u);
        if (all.size() != 1 || !std::holds_alternative<V>(all[0].payload)) {
            ADD_FAILURE() << "expected one command of the wanted kind";
            return V{};
        }
        return std::move(std::get<V>(all[0].payload));
    }
    // The session; only while no task of the dispatcher runs.
    core::EngineState& state() { return app().engine_state->state; }

    std::uint8_t take_dirty();

    core::Track& add_track(std::string id, std::string name = "T", std::string kind = "audio");
    core::Clip& add_clip(std::string id, std::string track_id, double start = 0.0, double length = 4.0);
};

// Polls `done` every millisecond up to `limit`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

}  // namespace kv::server::test_support
