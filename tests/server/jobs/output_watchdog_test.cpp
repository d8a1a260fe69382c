// The output watchdog: which states keep the streams up, one suspension line
// however often it is armed, and a claim that races the check.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "../support/log_capture.hpp"
#include "../support/test_app.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "core/util/engine_clock.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/output_watchdog.hpp"

namespace kv::server {
namespace {

constexpr std::string_view kSuspendLine = "Output unowned for 10 s — suspending audio streams (devices released)";

// The threads of this process, from /proc.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
}

// A runtime of one thread for the watch's timer.
struct Runtime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Runtime() {
        work.reset();
        io.stop();
        thread.join();
    }
};

struct Watchdog : ::testing::Test {
    std::unique_ptr<test::TestApp> t = test::make_test_app();
    std::optional<Runtime> runtime;
    void SetUp() override { start(); }
    void start() {
        runtime.emplace();
        start_output_watchdog(runtime->io, app());
    }
    AppState& app() { return t->app(); }
    core::ObserverState& observer() { return *app().observer; }
    bool wait_suspended(std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (observer().streams_suspended.load() == 0 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return observer().streams_suspended.load() != 0;
    }
};

TEST_F(Watchdog, AnythingThatNeedsTheOutputKeepsTheStreamsUp) {
    struct Case {
        const char* name;
        std::function<void(AppState&)> set;
    };
    const Case cases[] = {
        {"stopping", [](AppState& a) { a.observer->stop_requested.store(1); }},
        {"claimed", [](AppState& a) { a.output_owner->value.claimed = true; }},
        {"measurement claimed", [](AppState& a) { a.capture_lock->value.claimed = true; }},
        {"measurement running",
         [](AppState& a) { a.measurement_run->value.run = std::make_shared<audio::MeasurementCapture>(); }},
        {"capturing", [](AppState& a) { a.engine_flags->capture_running.store(1); }},
        // An export between its request and its first captured block.
        {"render requested",
         [](AppState& a) {
             RenderSlot slot;
             slot.request_id = 7;
             a.render_slot->value = slot;
         }},
        {"playing", [](AppState& a) { a.observer->playing_flag.store(1); }},
        {"armed track",
         [](AppState& a) {
             core::Track tr;
             tr.id = "t1";
             tr.armed = true;
             a.engine_state->state.tracks.push_back(tr);
         }},
    };
    for (const Case& c : cases) {
        auto fresh = test::make_test_app();
        test::LogCapture logs(core::LogTarget::ServerRoutes);
        c.set(fresh->app());
        EXPECT_FALSE(suspend_unowned_output(fresh->app())) << c.name;
        EXPECT_EQ(fresh->app().observer->streams_suspended.load(), 0) << c.name;
        EXPECT_EQ(logs.count_starting_with(kSuspendLine), 0u) << c.name;
    }
    // An unarmed track and a stopped transport do not count.
    core::Track idle;
    idle.id = "t2";
    app().engine_state->state.tracks.push_back(idle);
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    EXPECT_TRUE(suspend_unowned_output(app()));
    EXPECT_EQ(observer().streams_suspended.load(), 1);
    EXPECT_EQ(observer().suspensions.load(), 1u);  // streams built before it end, lifted or not
    EXPECT_FALSE(suspend_unowned_output(app()));  // suspended already
    EXPECT_EQ(observer().suspensions.load(), 1u);
    EXPECT_EQ(logs.count_starting_with("info " + std::string(kSuspendLine)), 1u);
}

TEST_F(Watchdog, ThreeArmingsWithNoClientLogOneSuspension) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    for (int i = 0; i < 3; ++i) arm_output_watchdog(app(), std::chrono::milliseconds(20));
    for (int i = 0; i < 400 && observer().streams_suspended.load() == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(observer().streams_suspended.load(), 1);
    // The line follows the flag; on a loaded machine it may take a while.
    for (int i = 0; i < 400 && logs.count_starting_with(kSuspendLine) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the other two watches check too
    EXPECT_EQ(logs.count_starting_with(kSuspendLine), 1u);
}

// Thousands of clients leaving arm thousands of checks: they cost no
// thread, and a nearer due time still wakes the one timer early.
TEST_F(Watchdog, ArmingsShareOneTimerOnTheRuntime) {
    const int before = thread_count();
    for (int i = 0; i < 300; ++i) arm_output_watchdog(app(), std::chrono::milliseconds(60'000));
    EXPECT_LE(thread_count(), before + 2);
    EXPECT_EQ(observer().streams_suspended.load(), 0);
    arm_output_watchdog(app(), std::chrono::milliseconds(10));
    EXPECT_TRUE(wait_suspended());
    std::lock_guard lock(app().output_watch->mutex);
    EXPECT_FALSE(app().output_watch->due.empty());  // the far ones still wait
}

// An arming made before the runtime runs the timer is checked once it does;
// a runtime that ends takes its timer with it, and the next one takes over.
TEST_F(Watchdog, ArmingsOutliveTheRuntimeThatRunsThem) {
    runtime.reset();
    arm_output_watchdog(app(), std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(observer().streams_suspended.load(), 0);  // nobody runs the timer
    start();
    EXPECT_TRUE(wait_suspended());
}

TEST_F(Watchdog, AWatchArmedBeforeAClaimLeavesTheClaimedOutputAlone) {
    arm_output_watchdog(app(), std::chrono::milliseconds(30));
    app().observer->ready.store(1);
    app().observer->heartbeat_ms.store(std::max(core::engine_clock_ms(), 1.0));
    handle_action_text(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})", ClientId{}, app());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(observer().streams_suspended.load(), 0);
}

// A claim that lands while the check is under way (here: while it waits for
// the session to read the armed flags) is seen by the check.
TEST_F(Watchdog, AClaimDuringTheCheckKeepsTheStreamsUp) {
    app().observer->ready.store(1);
    app().observer->heartbeat_ms.store(std::max(core::engine_clock_ms(), 1.0));
    std::thread watch;
    {
        std::lock_guard session(app().engine_state->mutex);
        watch = std::thread([&] { (void)suspend_unowned_output(app()); });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        handle_action_text(R"({"action":"SET_NATIVE_OUTPUT","enabled":true})", ClientId{}, app());
    }
    watch.join();
    EXPECT_TRUE(app().output_owner->value.claimed);
    EXPECT_EQ(observer().streams_suspended.load(), 0);
}

// A measurement claimed through its command holds the output while another
// client's leave arms the watch; once released, the output may go.
TEST_F(Watchdog, AMeasurementClaimKeepsTheStreamsUpUntilReleased) {
    runtime.reset();  // checks made here, not by the timer
    app().observer->ready.store(1);
    app().observer->heartbeat_ms.store(std::max(core::engine_clock_ms(), 1.0));
    const ClientId holder{};
    handle_action_text(R"({"action":"MEASURE_CLAIM","on":true})", holder, app());
    ASSERT_TRUE(app().capture_lock->value.claimed);
    EXPECT_FALSE(suspend_unowned_output(app()));
    EXPECT_EQ(observer().streams_suspended.load(), 0);
    handle_action_text(R"({"action":"MEASURE_CLAIM","on":false})", holder, app());
    ASSERT_FALSE(app().capture_lock->value.claimed);
    EXPECT_TRUE(suspend_unowned_output(app()));
}

TEST_F(Watchdog, LiftingASuspensionReopensTheStreamsOnce) {
    EXPECT_FALSE(lift_output_suspension(app()));
    EXPECT_EQ(observer().initializing.load(), 0);
    ASSERT_TRUE(suspend_unowned_output(app()));
    EXPECT_TRUE(lift_output_suspension(app()));
    EXPECT_EQ(observer().streams_suspended.load(), 0);
    EXPECT_EQ(observer().initializing.load(), 1);
}

}  // namespace
}  // namespace kv::server
