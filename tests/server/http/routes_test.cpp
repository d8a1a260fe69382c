/*
 * Calls the route functions directly on a test app, without a socket, and checks both the JSON
 * text they return and what they leave behind. A route's effects show up in several places: the
 * engine state, the output claim, the observer's atomics, the audio command channels and the event
 * broadcast. Tests that check events subscribe before calling the route and drain the receiver
 * afterwards. The engine.pid file's parser, writer and reader are tested here as well.
 */
#include "server/http/routes.hpp"

#include <filesystem>
#include <fstream>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/test_app.hpp"

namespace kv::server {
namespace {

TEST(EnginePid, Parsing) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> expected;
    };
    // Whitespace around the number and a single plus sign are accepted, but nothing may stand
    // between or after the digits. 4294967295 is the largest 32-bit value; one more must give
    // nullopt and not wrap to 0.
    const Case cases[] = {
        {"1234", 1234u},          {" 1234\n", 1234u},   {"+42", 42u},
        {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"-1", std::nullopt},
        {"12a4", std::nullopt},   {"", std::nullopt},   {"  \n", std::nullopt},
        {"++1", std::nullopt},    {"+", std::nullopt},  {"1 2", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_engine_pid(c.text), c.expected) << '"' << c.text << '"';
}

TEST(EnginePid, WrittenWithoutLineEndAndReplaced) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    const auto dir = std::filesystem::temp_directory_path() / ("kv-pid-test-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    write_engine_pid(dir / "nested", 111);
    // The second number is shorter on purpose: written over "111" without truncating, "22" would
    // leave "221" in the file.
    write_engine_pid(dir / "nested", 22);
    std::ifstream in(dir / "nested" / "engine.pid", std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "22");
    EXPECT_EQ(read_engine_pid(dir / "nested"), 22u);
    EXPECT_EQ(read_engine_pid(dir / "missing"), std::nullopt);
    std::filesystem::remove_all(dir);
}

TEST(HealthRoute, ReportsAudioFlagsAndHeartbeatAge) {
    auto t = test::make_test_app();
    auto& obs = *t->app().observer;
    auto body = nlohmann::json::parse(health_body(t->app(), false, 100.0, 77));
    EXPECT_EQ(body["ok"], true);
    EXPECT_EQ(body["name"], "kv-engine");
    EXPECT_EQ(body["version"], "0.5.1");
    EXPECT_EQ(body["pid"], 77);
    EXPECT_EQ(body["origin_ok"], false);
    EXPECT_EQ(body["caps"], nlohmann::json({{"asio", true}, {"clap", true}, {"vst3", true}}));
    EXPECT_TRUE(body["audio"]["heartbeat_age_ms"].is_null());  // streams never ran
    EXPECT_EQ(body["audio"]["ready"], false);

    // With the clock passed in as 100.0, the age is 100.0 - 96.75 = 3.25. These values are exact
    // in binary, so comparing for equality is sound.
    obs.heartbeat_ms.store(96.75);
    obs.ready.store(1);
    obs.initializing.store(1);
    body = nlohmann::json::parse(health_body(t->app(), true, 100.0, 77));
    EXPECT_EQ(body["audio"]["heartbeat_age_ms"], 3.25);
    EXPECT_EQ(body["audio"]["ready"], true);
    EXPECT_EQ(body["audio"]["initializing"], true);

    // 100.0 - 150.0 would be -50, which must be clamped.
    obs.heartbeat_ms.store(150.0);  // a heartbeat ahead of the clock reads as 0
    body = nlohmann::json::parse(health_body(t->app(), true, 100.0, 77));
    EXPECT_EQ(body["audio"]["heartbeat_age_ms"], 0.0);
}

TEST(HealthRoute, KeysComeOutSorted) {
    auto t = test::make_test_app();
    const std::string text = health_body(t->app(), true, 0.0, 5);
    // Comparing the whole text instead of parsed JSON also pins the key order, the absence of
    // spaces and the absence of further keys.
    EXPECT_EQ(text,
              R"({"audio":{"heartbeat_age_ms":null,"initializing":false,"playing":false,"ready":false},)"
              R"("caps":{"asio":true,"clap":true,"vst3":true},"name":"kv-engine","ok":true,"origin_ok":true,)"
              R"("pid":5,"version":"0.5.1"})");
}

// Takes events until none is pending. They are consumed, so a later call on the same receiver
// returns just what was sent in between.
std::vector<nlohmann::json> drain_events(EventReceiver& rx) {
    std::vector<nlohmann::json> out;
    while (auto ev = rx.try_recv()) out.push_back(nlohmann::json::parse(**ev));
    return out;
}

// Empties the priority channel before the general one, so the result does not show the sending
// order across the two channels.
std::vector<audio::AudioCommand> drain_commands(test::TestApp& t) {
    std::vector<audio::AudioCommand> out;
    while (auto c = t.command_rx.priority.try_recv()) out.push_back(std::move(*c));
    while (auto c = t.command_rx.general.try_recv()) out.push_back(std::move(*c));
    return out;
}

// /panic stops the transport and says so, whether it was rolling or
// already stopped, then releases a claim once and announces that.
TEST(PanicRoute, PausesAndAnnouncesTheTransportThenReleasesAClaimOnce) {
    for (const char* before : {"playing", "stopped"}) {
        auto t = test::make_test_app();
        auto rx = t->app().event_tx.subscribe();
        {
            // The inner block gives the mutex up before panic_route works on the same state.
            std::lock_guard lock(t->app().engine_state->mutex);
            t->app().engine_state->state.transport.status = before;
        }
        {
            std::lock_guard lock(t->app().output_owner->mutex);
            t->app().output_owner->value.claimed = true;
        }
        // A claim is recorded twice, in output_owner and in this atomic, so the setup sets both to
        // agree.
        t->app().clients->output_claimed.store(1);
        EXPECT_EQ(panic_route(t->app()), R"({"ok":true,"released_output":true})") << before;
        EXPECT_EQ(t->app().clients->output_claimed.load(), 0);
        {
            std::lock_guard lock(t->app().engine_state->mutex);
            EXPECT_EQ(t->app().engine_state->state.transport.status, "paused") << before;
        }
        const auto commands = drain_commands(*t);
        // Exactly one command over both channels: the pause is neither repeated nor sent on each
        // of them.
        ASSERT_EQ(commands.size(), 1U) << before;
        EXPECT_TRUE(std::holds_alternative<audio::AudioCommand::Pause>(commands[0].payload)) << before;
        auto ev = drain_events(rx);
        ASSERT_EQ(ev.size(), 2U) << before;
        EXPECT_EQ(ev[0]["event"], "TRANSPORT_CHANGED") << before;
        EXPECT_EQ(ev[0]["state"]["status"], "paused") << before;
        EXPECT_EQ(ev[1].dump(), R"({"event":"NATIVE_OUTPUT_OWNER_CHANGED","owned":false})");

        // The first call cleared the claim, so this one reports false, yet it still announces the
        // pause.
        EXPECT_EQ(panic_route(t->app()), R"({"ok":true,"released_output":false})");
        ev = drain_events(rx);
        ASSERT_EQ(ev.size(), 1U);  // the pause again, no claim to release
        EXPECT_EQ(ev[0]["event"], "TRANSPORT_CHANGED");
    }
}

// /shutdown announces itself, pauses the transport without a
// TRANSPORT_CHANGED, then raises the signal.
TEST(ShutdownRoute, AnnouncesPausesQuietlyThenRaisesTheSignal) {
    auto t = test::make_test_app();
    auto rx = t->app().event_tx.subscribe();
    {
        std::lock_guard lock(t->app().engine_state->mutex);
        t->app().engine_state->state.transport.status = "playing";
    }
    EXPECT_EQ(shutdown_route(t->app()), R"({"ok":true})");
    const auto ev = drain_events(rx);
    // A single event proves the silence about the transport, since the status checked below did
    // change to "paused".
    ASSERT_EQ(ev.size(), 1U);
    EXPECT_EQ(ev[0].dump(), R"({"event":"ENGINE_SHUTTING_DOWN"})");
    const auto commands = drain_commands(*t);
    ASSERT_EQ(commands.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<audio::AudioCommand::Pause>(commands[0].payload));
    {
        std::lock_guard lock(t->app().engine_state->mutex);
        EXPECT_EQ(t->app().engine_state->state.transport.status, "paused");
    }
    EXPECT_TRUE(t->app().shutdown_notifier->is_raised());
    // The stop is published in two places, the notifier and this observer flag, and both must be
    // set.
    EXPECT_EQ(t->app().observer->stop_requested.load(), 1);
}

}  // namespace
}  // namespace kv::server
