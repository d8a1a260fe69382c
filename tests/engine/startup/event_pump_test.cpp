#include "engine/event_pump.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/engine/audio_command.hpp"
#include "core/channel/broadcast.hpp"
#include "core/channel/unbounded.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/util/json_writer.hpp"
#include "platform/thread.hpp"
#include "server/context/app_state.hpp"
#include "server/publish/tick_runtime.hpp"

namespace {

using kv::engine::PumpTickPlan;
using kv::engine::PumpTickState;

constexpr PumpTickPlan kNothing{false, false};
constexpr PumpTickPlan kSteps{false, true};
constexpr PumpTickPlan kPlayhead{true, false};
constexpr PumpTickPlan kBoth{true, true};

TEST(PumpTick, StoppedTransportFirstTickSendsPlayheadThenEvery30thProcessingTick) {
    PumpTickState s;
    std::vector<int> playhead_ticks;
    for (int tick = 1; tick <= 130; ++tick) {
        const PumpTickPlan plan = plan_pump_tick(s, false);
        if (tick % 2 == 0) {
            EXPECT_EQ(plan, kNothing) << "tick " << tick;  // off-beats do nothing at all
        } else {
            EXPECT_TRUE(plan.run_steps) << "tick " << tick;
        }
        if (plan.send_playhead) playhead_ticks.push_back(tick);
    }
    // Processing ticks 1, 31, 61, ... are timer ticks 1, 61, 121: every 960 ms.
    EXPECT_EQ(playhead_ticks, (std::vector<int>{1, 61, 121}));
}

TEST(PumpTick, PlayingSendsEveryTickAndProcessesEverySecond) {
    PumpTickState s;
    const PumpTickPlan expected[] = {kBoth, kPlayhead, kBoth, kPlayhead, kBoth};
    for (const PumpTickPlan& e : expected) EXPECT_EQ(plan_pump_tick(s, true), e);
}

TEST(PumpTick, StopAfterPlayingSendsPlayheadOnTheNextProcessingTick) {
    PumpTickState s;
    for (int i = 0; i < 44; ++i) (void)plan_pump_tick(s, i >= 5);  // playing resets the counter
    // 44 ticks so far: the next tick is a processing tick (parity false).
    EXPECT_EQ(plan_pump_tick(s, false), kBoth);
    EXPECT_EQ(s.stopped_ticks, 1U);
    EXPECT_EQ(plan_pump_tick(s, false), kNothing);
    EXPECT_EQ(plan_pump_tick(s, false), kSteps);
}

TEST(PumpTick, StoppedCounterSaturates) {
    PumpTickState s;
    s.stopped_ticks = std::numeric_limits<std::uint32_t>::max() - 1;
    (void)plan_pump_tick(s, false);
    EXPECT_EQ(s.stopped_ticks, std::numeric_limits<std::uint32_t>::max());
    (void)plan_pump_tick(s, false);
    (void)plan_pump_tick(s, false);
    EXPECT_EQ(s.stopped_ticks, std::numeric_limits<std::uint32_t>::max());
}

TEST(PumpTick, MissedTicksAreSkippedOnTheGrid) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    EXPECT_EQ(kv::server::next_grid_index(milliseconds(0)), 1U);
    EXPECT_EQ(kv::server::next_grid_index(microseconds(15999)), 1U);
    EXPECT_EQ(kv::server::next_grid_index(milliseconds(16)), 2U);
    // A 100 ms stall: one tick fires now, the next at 112 ms, not six at once.
    EXPECT_EQ(kv::server::next_grid_index(milliseconds(100)), 7U);
    EXPECT_EQ(kv::server::next_grid_index(milliseconds(-3)), 1U);
}

TEST(PlayheadEvent, ExactTextWithSortedKeys) {
    kv::core::TransportBlock b{};
    b.position_beats = 4.5;
    b.position_secs = 2.25;
    b.host_time_ms = 1000.0;
    b.output_latency_ms = 10.0;
    b.engine_samples = 108000;
    b.playing = 1;
    EXPECT_EQ(kv::core::write_json(kv::engine::playhead_event(b, 5.0)),
              R"({"engine_samples":108000,"event":"PLAYHEAD","host_time_ms":1000.0,"output_latency_ms":10.0,)"
              R"("playing":true,"position_beats":4.5,"position_secs":2.25})");
}

TEST(PlayheadEvent, UnknownHostTimeTakesTheClockAndNonFiniteBecomesNull) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double unknown : {0.0, -5.0}) {
        kv::core::TransportBlock b{};
        b.host_time_ms = unknown;
        EXPECT_EQ(kv::engine::playhead_event(b, 123.5)["host_time_ms"], 123.5) << unknown;
    }
    kv::core::TransportBlock b{};
    b.host_time_ms = nan;
    b.position_beats = inf;
    b.position_secs = -inf;
    b.output_latency_ms = nan;
    const std::string text = kv::core::write_json(kv::engine::playhead_event(b, 1.0));
    EXPECT_EQ(text,
              R"({"engine_samples":0,"event":"PLAYHEAD","host_time_ms":null,"output_latency_ms":null,)"
              R"("playing":false,"position_beats":null,"position_secs":null})");
}

TEST(RunPumpTick, SendsThePublishedTransportToSubscribersOnly) {
    auto observer = kv::core::new_observer_state();
    kv::core::TransportBlock b{};
    b.position_beats = 8.0;
    b.host_time_ms = 77.0;
    b.playing = 1;
    observer->transport.write(b);
    auto [events, first] = kv::core::broadcast_channel<kv::server::EventText>(512);
    auto [host_tx, host_rx] = kv::core::unbounded_channel<std::string>();
    auto [peaks_tx, peaks_rx] = kv::core::unbounded_channel<kv::audio::RecPeaks>();
    kv::engine::EventPump pump(kv::engine::EventPumpInputs{std::move(host_rx), std::move(peaks_rx), observer,
                                                           events, kv::core::new_session_state(),
                                                           kv::audio::new_audio_command_channels().senders,
                                                           nullptr});
    kv::engine::run_pump_tick(pump);
    auto got = first.try_recv();
    ASSERT_TRUE(got.has_value());
    auto ev = nlohmann::json::parse(**got);
    EXPECT_EQ(ev["event"], "PLAYHEAD");
    EXPECT_EQ(ev["position_beats"], 8.0);
    EXPECT_EQ(ev["host_time_ms"], 77.0);
    EXPECT_EQ(ev["playing"], true);

    // Without any subscriber the text is dropped, not kept for a later one.
    { auto gone = std::move(first); }
    kv::engine::run_pump_tick(pump);
    auto late = events.subscribe();
    EXPECT_FALSE(late.try_recv().has_value());
}


// The pump waits for its timer on the tick thread, not on the engine's
// runtime: its first PLAYHEAD is sent from there (wakers run on the sender).
TEST(EventPumpTask, TicksOnTheTickThread) {
    auto observer = kv::core::new_observer_state();
    auto [events, rx] = kv::core::broadcast_channel<kv::server::EventText>(512);
    auto [host_tx, host_rx] = kv::core::unbounded_channel<std::string>();
    auto [peaks_tx, peaks_rx] = kv::core::unbounded_channel<kv::audio::RecPeaks>();
    auto sender = std::make_shared<std::promise<std::string>>();
    auto once = std::make_shared<std::once_flag>();
    rx.set_waker([sender, once] {
        std::call_once(*once, [&] { sender->set_value(kv::platform::current_thread_name()); });
    });
    auto named = sender->get_future();
    kv::engine::spawn_event_pump(kv::engine::EventPumpInputs{std::move(host_rx), std::move(peaks_rx), observer,
                                                             events, kv::core::new_session_state(),
                                                             kv::audio::new_audio_command_channels().senders,
                                                             nullptr});
    ASSERT_EQ(named.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(named.get(), "kv-ticks");
    auto first = rx.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(nlohmann::json::parse(**first)["event"], "PLAYHEAD");
    rx.set_waker({});
}

// Device-status step: a fixture with one subscriber collecting event texts.
class DeviceStatusStep : public ::testing::Test {
protected:
    DeviceStatusStep() {
        auto [tx, rx] = kv::core::broadcast_channel<kv::server::EventText>(512);
        auto [host_tx, host_rx] = kv::core::unbounded_channel<std::string>();
        auto [peaks_tx, peaks_rx] = kv::core::unbounded_channel<kv::audio::RecPeaks>();
        rx_ = std::move(rx);
        pump_ = std::make_unique<kv::engine::EventPump>(kv::engine::EventPumpInputs{
            std::move(host_rx), std::move(peaks_rx), observer_, tx, session_,
            kv::audio::new_audio_command_channels().senders, nullptr});
    }

    void status(std::string host, std::string device, std::optional<std::string> error,
                std::optional<std::string> requested = std::nullopt) {
        kv::core::store_device_status(*observer_, kv::core::AudioStatus{std::move(host), std::move(device),
                                                                       std::move(requested), std::move(error)});
    }

    void step(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{}) {
        kv::engine::pump_audio_device_status(*pump_, now);
    }

    std::vector<nlohmann::json> drain() {
        std::vector<nlohmann::json> out;
        while (auto t = rx_.try_recv()) out.push_back(nlohmann::json::parse(**t));
        return out;
    }

    // The rate and block size the announcement reports.
    void session_figures(std::uint32_t rate, std::uint32_t buffer) {
        std::lock_guard lock(session_->mutex);
        session_->state.sample_rate = rate;
        session_->state.buffer_size = buffer;
    }

    // The schedule builder's dirty bits and wake channel, as the server
    // publishes them; this executable assembles no server, so the
    // process-wide slot is ours.
    struct Waker {
        std::shared_ptr<std::atomic<std::uint8_t>> dirty = std::make_shared<std::atomic<std::uint8_t>>(0);
        kv::core::BoundedReceiver<kv::server::ScheduleWake> wake;
    };
    static Waker publish_waker() {
        Waker w;
        auto [wake_tx, wake_rx] = kv::core::bounded_channel<kv::server::ScheduleWake>(1);
        kv::server::publish_schedule_waker(kv::server::ScheduleWaker{w.dirty, wake_tx});
        w.wake = std::move(wake_rx);
        return w;
    }

    std::shared_ptr<kv::core::ObserverState> observer_ = kv::core::new_observer_state();
    std::shared_ptr<kv::core::SessionState> session_ = kv::core::new_session_state();
    kv::core::BroadcastReceiver<kv::server::EventText> rx_;
    std::unique_ptr<kv::engine::EventPump> pump_;
};

TEST_F(DeviceStatusStep, StreamChangeIsReportedOnceWithTheSessionValues) {
    session_figures(48000, 256);
    observer_->stream_changed.store(1);
    step();
    step();
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"({"buffer_size":256,"event":"AUDIO_STREAM_CHANGED","sample_rate":48000})");
}

// A stream start means a render context built from scratch: the schedule
// builder is told to give it the whole session again, before the clients
// hear of the change (a render they start on the event waits for it).
TEST_F(DeviceStatusStep, AStreamChangeAsksForTheWholeSessionBeforeItIsAnnounced) {
    Waker waker = publish_waker();
    step();
    EXPECT_EQ(waker.dirty->load(), 0) << "no stream change, no rebuild";
    session_figures(48000, 256);
    observer_->stream_changed.store(1);
    step();
    EXPECT_EQ(waker.dirty->load(), kv::server::kDirtyStreamRestart);
    EXPECT_TRUE(waker.wake.try_recv().has_value());
    EXPECT_EQ(drain().size(), 1U);
}

// The block size a driver chose, learned once the stream runs, is news for
// the clients; the running context is not given its session again (that
// would remount every chain under an export).
TEST_F(DeviceStatusStep, ALearnedBlockSizeIsAnnouncedAndRebuildsNothing) {
    Waker waker = publish_waker();
    session_figures(48000, 256);
    observer_->buffer_size_learned.store(1);
    step();
    step();
    EXPECT_EQ(waker.dirty->load(), 0);
    EXPECT_FALSE(waker.wake.try_recv().has_value());
    const auto events = drain();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"({"buffer_size":256,"event":"AUDIO_STREAM_CHANGED","sample_rate":48000})");
}

// A stream whose driver chooses the block is announced once, when the
// block size is known, not with 0 and then again.
TEST_F(DeviceStatusStep, ADriverChosenBlockIsAnnouncedOnceItIsKnown) {
    session_figures(48000, 0);
    observer_->stream_changed.store(1);
    step();
    step();
    EXPECT_TRUE(drain().empty());
    session_figures(48000, 256);
    observer_->buffer_size_learned.store(1);
    step();
    step();
    const auto events = drain();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"({"buffer_size":256,"event":"AUDIO_STREAM_CHANGED","sample_rate":48000})");
}

// A host is announced when it is taken: not again for each report on the
// stream that plays (a stall, a lost server), nor for a rebuild on it, but
// as the answer to a host switch even when it is the host already playing.
TEST_F(DeviceStatusStep, AHostIsAnnouncedOncePerSwitch) {
    struct Report {
        const char* host;
        std::optional<std::string> error;
        bool answers_switch;
        std::vector<std::string> events;
    };
    const std::vector<Report> reports{
        {"ALSA", std::nullopt, false, {"AUDIO_HOST_CHANGED ALSA"}},
        {"ALSA", "Audio output stream error: gone", false, {"AUDIO_ENGINE_ERROR"}},
        {"ALSA", std::nullopt, false, {}},
        {"ALSA", std::nullopt, true, {"AUDIO_HOST_CHANGED ALSA"}},
        {"JACK", std::nullopt, false, {"AUDIO_HOST_CHANGED JACK"}},
        {"", "No usable audio output device", false, {"AUDIO_ENGINE_ERROR"}},
        {"JACK", std::nullopt, false, {"AUDIO_HOST_CHANGED JACK"}},
    };
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const Report& r = reports[i];
        kv::core::store_device_status(*observer_,
                                      kv::core::AudioStatus{r.host, r.host[0] == 0 ? "" : "Out", std::nullopt, r.error,
                                                            r.answers_switch});
        step();
        std::vector<std::string> got;
        for (const auto& e : drain()) {
            const std::string name = e["event"];
            got.push_back(name == "AUDIO_HOST_CHANGED" ? name + " " + e["host_id"].get<std::string>() : name);
        }
        EXPECT_EQ(got, r.events) << "report " << i;
    }
}

TEST_F(DeviceStatusStep, RepeatedFailuresReportOnceUntilTheTextChanges) {
    // The first status after start with nothing to say sends nothing.
    status("", "", std::nullopt);
    step();
    EXPECT_TRUE(drain().empty());

    for (int i = 0; i < 10; ++i) {
        status("", "", "No usable audio output device", "JACK");
        step();
    }
    status("", "", "device busy");
    step();
    const auto events = drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"({"event":"AUDIO_ENGINE_ERROR","message":"No usable audio output device","requested_host_id":"JACK"})");
    EXPECT_EQ(events[1]["message"], "device busy");
    EXPECT_TRUE(events[1]["requested_host_id"].is_null());
}

TEST_F(DeviceStatusStep, SuccessAfterFailureNamesTheHostOnce) {
    status("", "", "No usable audio output device");
    step();
    drain();
    status("ALSA", "Virtual Output", std::nullopt);
    step();
    status("ALSA", "Virtual Output", std::nullopt);
    step();
    const auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(kv::core::write_json(events[0]), R"({"event":"AUDIO_HOST_CHANGED","host_id":"ALSA"})");
}

TEST_F(DeviceStatusStep, HangingOpenIsReportedOnceAfterFifteenSeconds) {
    using namespace std::chrono_literals;
    {
        std::lock_guard lock(session_->mutex);
        session_->state.audio_host_id = "JACK";
    }
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    observer_->initializing.store(1);
    step(t0);
    step(t0 + 14999ms);
    EXPECT_TRUE(drain().empty());
    step(t0 + 15s);
    step(t0 + 30s);
    auto events = drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["requested_host_id"], "JACK");
    EXPECT_EQ(events[0]["message"].get<std::string>().size(), 137u);

    // Once the attempt ends the watchdog re-arms for the next hang.
    observer_->initializing.store(0);
    step(t0 + 31s);
    observer_->initializing.store(1);
    step(t0 + 32s);
    step(t0 + 47s);
    EXPECT_EQ(drain().size(), 1u);
}

}  // namespace
