// The 16 ms publishers tick on the one tick thread, never on the engine's
// runtime, so an idle tick wakes no runtime thread.
#include "server/publish/tick_runtime.hpp"

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <bit>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/taps/analysis_tap.hpp"
#include "audio/taps/tap_registry.hpp"
#include "core/observer/observer_state.hpp"
#include "platform/thread.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/publish/server_tasks.hpp"
#include "../support/test_app.hpp"

namespace kv::server {
namespace {

namespace asio = boost::asio;

// A stand-in for the engine's runtime: one thread of its own name, so a task
// that ran there would say so.
struct Runtime {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] {
        platform::set_current_thread_name("kv-runtime");
        io.run();
    }};
    ~Runtime() {
        work.reset();
        io.stop();
        thread.join();
    }
};

// The name of the thread that sends the next item on `events` (wakers run
// on the sending thread), or "" when nothing came within two seconds.
std::string sender_thread_of(EventReceiver& events, const std::function<void()>& start) {
    auto named = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    events.set_waker([named, once] { std::call_once(*once, [&] { named->set_value(platform::current_thread_name()); }); });
    auto got = named->get_future();
    start();
    if (got.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return "";
    const std::string name = got.get();
    events.set_waker({});
    return name;
}

TEST(TickRuntime, RunsEverythingOnOneNamedThread) {
    std::promise<std::pair<std::string, std::thread::id>> first;
    std::promise<std::thread::id> second;
    asio::post(tick_runtime(), [&] { first.set_value({platform::current_thread_name(), std::this_thread::get_id()}); });
    asio::post(tick_runtime(), [&] { second.set_value(std::this_thread::get_id()); });
    const auto [name, id] = first.get_future().get();
    EXPECT_EQ(name, "kv-ticks");
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(second.get_future().get(), id);
    EXPECT_EQ(&tick_runtime(), &tick_runtime());
}

TEST(TickRuntime, MeterPublisherSendsFromTheTickThread) {
    auto test_app = test::make_test_app();
    AppState& app = test_app->app();
    app.clients->json_meter_clients.store(1);  // someone listens: the first tick sends
    EventReceiver events = app.event_tx.subscribe();
    Runtime runtime;
    EXPECT_EQ(sender_thread_of(events, [&] { start_server_publishers(runtime.io, app); }), "kv-ticks");
    app.clients->json_meter_clients.store(0);
}

TEST(TickRuntime, AutomationPlaybackTicksWithoutTheRuntime) {
    auto test_app = test::make_test_app();
    AppState& app = test_app->app();
    // No runtime runs in this test: a pending safety lock that the first
    // automation tick sends shows that the task ticks on its own thread.
    app.pending_safety_lock->store(2);
    start_automation_playback_task(app);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (app.pending_safety_lock->load() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(app.pending_safety_lock->load(), 0) << "the automation task never ticked";
    app.observer->stop_requested.store(1);  // ends the task at its next tick
}

// With nothing to play the automation task sleeps instead of ticking every
// 16 ms, and its bell wakes it at once.
TEST(TickRuntime, AnIdleAutomationTaskSleepsUntilItsBellRings) {
    auto test_app = test::make_test_app();
    AppState& app = test_app->app();
    const auto started = std::chrono::steady_clock::now();
    start_automation_playback_task(app);
    // The first tick (16 ms) finds nothing and the task sleeps for the long
    // look; a flag stored without the bell stays pending meanwhile, where
    // a ticking task would have sent it within 16 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    app.pending_safety_lock->store(2);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const bool still_pending = app.pending_safety_lock->load() != 0;
    const bool before_look = std::chrono::steady_clock::now() - started < kAutomationIdleLook;
    if (before_look) {
        EXPECT_TRUE(still_pending) << "the idle task still ticks";
    }
    ring_automation_bell();
    const auto rung = std::chrono::steady_clock::now();
    while (app.pending_safety_lock->load() != 0 && std::chrono::steady_clock::now() - rung < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(app.pending_safety_lock->load(), 0) << "the bell did not wake the task";
    if (before_look) {
        EXPECT_LT(std::chrono::steady_clock::now() - rung, kAutomationIdleLook / 2);
    }
    app.observer->stop_requested.store(1);
    ring_automation_bell();  // ends the task now instead of at its next look
}

// With nothing registered the tap publishers sleep instead of ticking every
// 33 ms; a registration must wake them, or a tap mounted after a quiet
// spell would never be read.
TEST(TickRuntime, TapPublishersWakeWhenATapIsRegistered) {
    auto test_app = test::make_test_app();
    AppState& app = test_app->app();
    ASSERT_TRUE(app.taps);
    BinaryFrameReceiver binary = app.binary_frame_tx.subscribe();
    Runtime runtime;
    start_server_publishers(runtime.io, app);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first ticks found nothing
    auto tap = audio::new_analysis_tap(audio::AnalysisTapKind::Bass);
    audio::fill_analysis_tap_rt(*tap, [](std::span<float> v) { std::fill(v.begin(), v.end(), 0.25F); });
    audio::register_analysis_tap(*app.taps, audio::AnalysisTapKind::Bass, "trk-wake", tap);
    bool sent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!sent && std::chrono::steady_clock::now() < deadline) {
        auto f = binary.recv_timeout(std::chrono::milliseconds(100));
        sent = f && *f && !(**f).empty() && (**f)[0] == 0xA8;  // other frames may pass
    }
    EXPECT_TRUE(sent) << "the registration did not wake the tap publisher";
    audio::forget_tap(*app.taps, audio::TapRegistryKind::Bass, "trk-wake");
}

// The excursion reports sleep while there is nothing to report; setting the
// flag must wake them each time, also after they went back to sleep, and
// every report of the first wake must come as it would from a ticking task.
TEST(TickRuntime, ExcursionReportsWakeEachTimeTheFlagIsSet) {
    auto test_app = test::make_test_app();
    AppState& app = test_app->app();
    ASSERT_TRUE(app.observer);
    core::ObserverState& o = *app.observer;
    EventReceiver events = app.event_tx.subscribe();
    Runtime runtime;
    // The next "MONITOR_EXCURSION" event, or null when none came in 5 s.
    const auto next_report = [&events] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            auto e = events.recv_timeout(std::chrono::milliseconds(100));
            if (!e || !*e) continue;
            auto j = nlohmann::json::parse(**e);
            if (j.value("event", "") == "MONITOR_EXCURSION") return j;
        }
        return nlohmann::json();
    };
    const auto no_report_waiting = [&events] {
        for (auto e = events.try_recv(); e; e = events.try_recv()) {
            if (*e && nlohmann::json::parse(**e).value("event", "") == "MONITOR_EXCURSION") return false;
        }
        return true;
    };
    start_server_publishers(runtime.io, app);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // Long enough for the task to have found nothing and gone to sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_TRUE(no_report_waiting()) << "a report while the flag was clear";
        o.monitor_excursion_peak_l.store(std::bit_cast<std::uint32_t>(0.5F));
        o.monitor_excursion_peak_r.store(std::bit_cast<std::uint32_t>(0.25F));
        o.monitor_excursion_active.store(1);
        nlohmann::json first = next_report();
        ASSERT_FALSE(first.is_null()) << "setting the flag did not wake the excursion reports";
        EXPECT_EQ(first["active"], true);
        EXPECT_EQ(first["l"], 0.5);
        EXPECT_EQ(first["r"], 0.25);
        nlohmann::json second = next_report();
        ASSERT_FALSE(second.is_null()) << "the reports stopped while the flag stayed set";
        EXPECT_EQ(second["active"], true);
        EXPECT_EQ(second["l"], 0.0) << "each value is reported once";
        o.monitor_excursion_active.store(0);
        nlohmann::json last = next_report();
        while (!last.is_null() && last["active"] == true) last = next_report();  // ticks before the clear
        ASSERT_FALSE(last.is_null()) << "no report that the excursion stopped";
        EXPECT_EQ(last["active"], false);
    }
}

// Tasks whose timers fall due together (the pump and the meter publisher on
// the shared grid) each ring a session; the rings wait until every due task
// has run, then run in the order asked. Off the tick thread a wake runs at
// once.
TEST(TickRuntime, WakesAskedForInOneRoundRunAfterTheRoundsTicks) {
    std::vector<std::string> order;  // written on the tick thread only
    bool ran_here = false;
    wake_after_due_ticks([&] { ran_here = true; });
    EXPECT_TRUE(ran_here) << "a wake asked for off the tick thread must run at once";

    // Timers due at one instant run in no fixed order: each wake is named
    // after the tick that asked for it.
    std::vector<std::string> asked;
    int wakes = 0;
    std::promise<void> done;
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    auto first = std::make_shared<asio::steady_timer>(tick_runtime(), due);
    auto second = std::make_shared<asio::steady_timer>(tick_runtime(), due);
    const auto ask = [&](const std::string& name) {
        asked.push_back(name);
        wake_after_due_ticks([&, name] {
            order.push_back(name);
            if (++wakes == 3) done.set_value();
        });
    };
    asio::post(tick_runtime(), [&] {
        first->async_wait([&](const boost::system::error_code&) {
            order.push_back("tick");
            ask("wake 1");
        });
        second->async_wait([&](const boost::system::error_code&) {
            order.push_back("tick");
            ask("wake 2");
            ask("wake 3");
        });
    });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(order.size(), 5U);
    EXPECT_EQ(order[0], "tick");
    EXPECT_EQ(order[1], "tick") << "a wake ran before every due tick had run";
    EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()), asked);

    // The next round holds its wakes again.
    std::promise<std::vector<std::string>> next;
    asio::post(tick_runtime(), [&] {
        order.clear();
        wake_after_due_ticks([&] {
            order.push_back("wake");
            next.set_value(order);
        });
        order.push_back("tick");
    });
    auto again = next.get_future();
    ASSERT_EQ(again.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(again.get(), (std::vector<std::string>{"tick", "wake"}));
}

// Every task on the grid ticks in one handler a round, in the order the
// tasks were added, and the wakes they ask for run once the round's last
// tick is done, in the order asked.
TEST(TickRuntime, GridTicksRunAsOneRoundBeforeTheirWakes) {
    struct Log {
        std::mutex mutex;
        std::vector<std::string> entries;
        int wakes_of_b = 0;
        bool stopped = false;  // the grid keeps its ticks after the test
        std::promise<void> done;
    };
    auto log = std::make_shared<Log>();
    const auto note = [log](const std::string& entry, bool last_of_round) {
        std::lock_guard lock(log->mutex);
        if (log->stopped) return;
        log->entries.push_back(entry);
        if (last_of_round && ++log->wakes_of_b == 5) {
            log->stopped = true;
            log->done.set_value();
        }
    };
    for (const std::string name : {"A", "B"}) {
        add_grid_tick([note, name] {
            note(name, false);
            wake_after_due_ticks([note, name] { note("wake " + name, name == "B"); });
        });
    }
    ASSERT_EQ(log->done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard lock(log->mutex);
    // B's first tick runs at once, on its own; four grid rounds follow.
    const auto first_wake_of_b = std::find(log->entries.begin(), log->entries.end(), "wake B");
    ASSERT_NE(first_wake_of_b, log->entries.end());
    EXPECT_EQ(*std::prev(first_wake_of_b), "B");
    std::vector<std::string> rounds;
    for (int r = 0; r < 4; ++r) rounds.insert(rounds.end(), {"A", "B", "wake A", "wake B"});
    EXPECT_EQ(std::vector<std::string>(std::next(first_wake_of_b), log->entries.end()), rounds);
}

// The timer whose round ran waits for the next boundary unless the other
// timer already waits there; a timer left on a skipped boundary (it fires
// at once and runs nothing) never takes the next boundary from the other.
TEST(TickRuntime, TheGridsTwoTimersNeverWaitForTheSameBoundary) {
    struct Case {
        std::uint64_t next;
        std::uint64_t other;
        std::uint64_t want;
    };
    for (const Case c : {Case{5, 5, 6}, Case{5, 6, 5}, Case{5, 3, 5}, Case{5, 9, 5}, Case{1, 1, 2}}) {
        SCOPED_TRACE(testing::Message() << "next " << c.next << ", other " << c.other);
        EXPECT_EQ(grid_timer_target(c.next, c.other), c.want);
        EXPECT_NE(grid_timer_target(c.next, c.other), c.other);
    }
}

}  // namespace
}  // namespace kv::server
