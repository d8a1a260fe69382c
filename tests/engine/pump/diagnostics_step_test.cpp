/*
 * Runs one pump step at a time against counters set by hand and checks the log lines and event
 * JSON it leaves behind. A test stores values in the shared observer, session or plug-in host
 * status, calls tick, then empties the event channel and the log sink, so a later check sees just
 * what came after the earlier one. The step compares each counter with what it saw before, which
 * makes the order of stores and ticks matter. Time is an argument, so the stall tests jump whole
 * seconds without sleeping. The plain TEST tables call pure helper functions directly, with no
 * pump.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/util/json_writer.hpp"
#include "engine/diagnostics_step.hpp"
#include "pump_fixture.hpp"

namespace kv::engine::test {
namespace {

class DiagnosticsStep : public PumpFixture {
protected:
    // The buffer-raise tests keep the default time for hundreds of ticks, so the streak and the
    // cooldown they check run on the number of ticks and not on the clock.
    void tick(std::uint64_t now_ms = 1000) { pump_diagnostics_and_load(*pump_, now_ms); }

    // Plays the audio side's part by publishing the open stream under the session lock. The step
    // judges a raise by this host name and size.
    void open_stream(std::optional<std::string> host, std::uint32_t buffer) {
        std::lock_guard lock(session_->mutex);
        session_->state.stream_host_id = std::move(host);
        session_->state.buffer_size = buffer;
    }
    // Zero means that no raise was requested.
    std::uint32_t requested_buffer() {
        std::lock_guard lock(session_->mutex);
        return session_->state.requested_buffer_size;
    }
    // One processing tick on which the audio side missed one more deadline.
    void xrun_tick() {
        // The total must grow before every tick: a tick that finds it unchanged ends the streak.
        observer_->xruns.fetch_add(1);
        tick();
    }
    // Reading empties the channel, so events of other kinds that were waiting are lost to later
    // checks.
    std::vector<nlohmann::json> raises() {
        std::vector<nlohmann::json> out;
        for (auto& ev : drain_diagnostics()) {
            if (ev["kind"] == "buffer_size_auto_raised") out.push_back(ev);
        }
        return out;
    }
};

// The delta is the growth since the last report and the total is the counter itself; on the first
// tick both are 5.
TEST_F(DiagnosticsStep, DroppedNoteEventsGiveOneLineAndOneEvent) {
    observer_->instrument_events_dropped.fetch_add(5);
    tick();
    const auto log = lines();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].level, spdlog::level::warn);
    EXPECT_EQ(log[0].text, "5 instrument note-event(s) dropped (block buffer overflow) — total 5");
    const auto events = drain_diagnostics();
    ASSERT_EQ(events.size(), 1U);
    // The event was parsed back into an object with sorted keys, so this pins the keys and values,
    // not the order in which the pump wrote them.
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"({"delta":5,"event":"ENGINE_DIAGNOSTIC","kind":"instrument_events_dropped","total":5})");

    // Unchanged afterwards: nothing more; a total that went down (the audio
    // side restarted counting) stays quiet until it passes the last value.
    for (int i = 0; i < 100; ++i) tick();
    observer_->instrument_events_dropped.store(3);
    tick();
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(drain_diagnostics().empty());
    observer_->instrument_events_dropped.store(7);
    tick();
    const auto later = drain_diagnostics();
    ASSERT_EQ(later.size(), 1U);
    // 7 - 5 = 2, not 7 - 3 = 4: a counter that falls does not pull the remembered value down with
    // it, so the same losses are not reported twice.
    EXPECT_EQ(later[0]["delta"], 2);
    EXPECT_EQ(later[0]["total"], 7);
}

// This counter follows the same rule of growth since the last tick, but it reaches the log only.
TEST_F(DiagnosticsStep, NotesPastTheRecordGiveOneLineAndNoEvent) {
    observer_->notes_unfollowed.fetch_add(3);
    tick();
    const auto log = lines();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].level, spdlog::level::warn);
    EXPECT_EQ(log[0].text, "3 note(s) sounded past the record of started notes — total 3; an edit or a changed "
                           "instrument may leave them sounding until the transport stops");
    EXPECT_TRUE(drain_diagnostics().empty());
    tick();
    EXPECT_TRUE(lines().empty());
}

// All the counters are set before a single tick, so the positions in the event list and the log
// show the order inside the step. The worst percentage is no counter of its own: it travels as
// peak_pct with the overrun event.
TEST_F(DiagnosticsStep, EveryCounterKindInItsOrderWithItsText) {
    observer_->rt_refused.store(2);
    observer_->instrument_overruns.store(3);
    observer_->instrument_overrun_worst_pct.store(140);
    observer_->lookahead_underruns.store(4);
    observer_->mixer_stalls.store(5);
    observer_->mixer_single_threaded_blocks.store(6);
    observer_->plugins_auto_bypassed.store(1);
    observer_->refused_commands->store(9);
    tick();
    const auto events = drain_diagnostics();
    std::vector<std::string> kinds;
    for (const auto& ev : events) kinds.push_back(ev["kind"]);
    // Kinds do not always repeat the field names: the two mixer counters come out as
    // compute_overrun and compute_demoted.
    EXPECT_EQ(kinds, (std::vector<std::string>{"rt_refused", "instrument_overrun", "lookahead_underrun",
                                               "compute_overrun", "compute_demoted", "plugin_auto_bypassed",
                                               "command_queue_overflow"}));
    EXPECT_EQ(kv::core::write_json(events[1]),
              R"({"delta":3,"event":"ENGINE_DIAGNOSTIC","kind":"instrument_overrun","peak_pct":140,"total":3})");
    EXPECT_EQ(observer_->instrument_overrun_worst_pct.load(), 0U);  // swapped out when read
    const auto log = lines();
    ASSERT_EQ(log.size(), 7U);
    EXPECT_EQ(log[0].text, "2 realtime command(s) refused to avoid allocating on the audio thread — total 2");
    EXPECT_EQ(log[1].text,
              "3 block(s) in which a hosted instrument alone exceeded the block budget (worst 140% of it) — total 3; "
              "raise the audio buffer size or lighten the instrument");
    EXPECT_EQ(log[5].text,
              "1 plugin(s) auto-bypassed (total 1) — each one exceeded the whole block budget for 8 blocks running; "
              "re-enable it after raising the audio buffer size");
    EXPECT_EQ(log[6].text, "9 audio command(s) rejected because the RT queue was full — total 9");
}

// An episode starts when the need reaches the budget, equality included, and ends when it drops
// below. 8192 reports, 9000 belongs to the same episode, 100 ends it, and the next 9000 reports
// again.
TEST_F(DiagnosticsStep, PathDelayIsReportedOncePerEpisode) {
    const struct {
        std::uint32_t needed;
        bool reported;
    } steps[] = {{8191, false}, {8192, true}, {9000, false}, {9000, false}, {100, false}, {9000, true}};
    for (const auto& s : steps) {
        observer_->pdc_needed_samples.store(s.needed);
        tick();
        const auto events = drain_diagnostics();
        ASSERT_EQ(events.size(), s.reported ? 1U : 0U) << "needed " << s.needed;
        if (s.reported) {
            EXPECT_EQ(events[0]["needed_samples"], s.needed);
            EXPECT_EQ(events[0]["budget_samples"], 8192);
        }
    }
    const auto log = lines();
    ASSERT_EQ(log.size(), 2U);
    EXPECT_EQ(log[0].text,
              "PDC overrun: a path needs 8192 samples of delay but the budget is 8192 — alignment clamped (comb "
              "filtering possible). Reduce stacked linear-phase / lookahead / high-latency plugins on that path.");
}

TEST_F(DiagnosticsStep, ThirtyTicksOfXrunsRaiseTheBufferSize) {
    open_stream("ALSA", 256);
    // The load is held in millionths of the block budget, so 1'234'567 is 1.234567 and the log
    // line shows 123%.
    observer_->callback_load.store(1'234'567);
    for (int i = 0; i < 29; ++i) xrun_tick();
    EXPECT_TRUE(raises().empty());
    xrun_tick();
    const auto raised = raises();
    ASSERT_EQ(raised.size(), 1U);
    EXPECT_EQ(kv::core::write_json(raised[0]),
              R"({"attempt":1,"event":"ENGINE_DIAGNOSTIC","kind":"buffer_size_auto_raised","max_attempts":3,)"
              R"("new_buffer_size":512,"old_buffer_size":256})");
    // A raise is a request: the wanted size goes into the session and the rebuild counter goes up
    // by one for the audio side to act on.
    EXPECT_EQ(requested_buffer(), 512U);
    EXPECT_EQ(observer_->rebuild_requested.load(), 1U);
    const auto log = lines();
    EXPECT_EQ(log.front().text,
              "1 render callback(s) missed the deadline (total 1, load 123%) — raise the audio buffer size");
    // On the raising tick the raise is logged after that tick's own xrun line, hence the last
    // place.
    EXPECT_EQ(log.back().text, "sustained xruns — auto-raising the audio buffer size 256 -> 512 frames (1/3)");
}

// The limit of three attempts is what stops the series: 2048 doubled is 4096, which the size rule
// alone would still allow.
TEST_F(DiagnosticsStep, RaisesDoubleAfterTheCooldownAndStopAfterThree) {
    open_stream(std::nullopt, 256);
    std::vector<std::uint32_t> sizes;
    int ticks_since_raise = 0;
    std::vector<int> gaps;
    // Three raises need at least 30 + 300 + 300 = 630 ticks, so 2000 leave ample room for a fourth
    // to show up. Draining on each tick also keeps the waiting events far below the channel's 512
    // slots.
    for (int i = 0; i < 2000; ++i) {
        xrun_tick();
        ++ticks_since_raise;
        for (const auto& ev : raises()) {
            sizes.push_back(ev["new_buffer_size"]);
            gaps.push_back(ticks_since_raise);
            ticks_since_raise = 0;
            // The next raise starts from the size held in the session, so the new one has to be
            // stored for the series to go on doubling.
            open_stream(std::nullopt, ev["new_buffer_size"]);  // the audio thread rebuilt its streams
        }
    }
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{512, 1024, 2048}));
    ASSERT_EQ(gaps.size(), 3U);
    EXPECT_EQ(gaps[0], 30);
    // Misses never pause here, so a fresh streak of 30 is complete long before this; the cooldown
    // is what holds the next raise back.
    EXPECT_GE(gaps[1], 300);
    EXPECT_GE(gaps[2], 300);
}

// 58 misses in all, but never 30 ticks in a row.
TEST_F(DiagnosticsStep, ACleanTickRestartsTheStreak) {
    open_stream("ALSA", 256);
    for (int i = 0; i < 29; ++i) xrun_tick();
    tick();  // no new misses
    for (int i = 0; i < 29; ++i) xrun_tick();
    EXPECT_TRUE(raises().empty());
    EXPECT_EQ(requested_buffer(), 0U);
}

TEST_F(DiagnosticsStep, TheLowLatencyHostKeepsItsBufferSize) {
    open_stream("JACK", 256);
    for (int i = 0; i < 100; ++i) xrun_tick();
    EXPECT_TRUE(raises().empty());
    EXPECT_EQ(requested_buffer(), 0U);
    EXPECT_EQ(observer_->rebuild_requested.load(), 0U);
    // Exactly one line per tick also shows that no raise line is among them.
    EXPECT_EQ(lines().size(), 100U);  // the xrun line keeps coming
}

// Doubling is capped: 3000 would give 6000 and 4095 would give 8190, and both become 4096. At 4096
// nothing larger is left, and sizes below 16 are refused. The host name is compared whole and
// without regard to case, so "Asio" is excluded while "asio4all" is raised; no host at all counts
// as an ordinary one.
TEST(RaisedBufferSize, DoublesUpTo4096OutsideTheLowLatencyHost) {
    const struct {
        std::optional<std::string> host;
        std::uint32_t size;
        std::optional<std::uint32_t> raised;
    } cases[] = {
        {std::nullopt, 256, 512}, {"ALSA", 16, 32},       {"ALSA", 3000, 4096},      {"ALSA", 4095, 4096},
        {"ALSA", 4096, std::nullopt}, {"ALSA", 15, std::nullopt}, {"ASIO", 256, std::nullopt},
        {"Asio", 256, std::nullopt},  {"jack", 256, std::nullopt}, {"asio4all", 256, 512},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(raised_buffer_size(c.host, c.size), c.raised) << c.host.value_or("(none)") << " " << c.size;
    }
}

TEST_F(DiagnosticsStep, LoadGoesOutEveryTick) {
    observer_->callback_load.store(500'000);
    observer_->block_frames.store(256);
    observer_->xruns.store(4);
    tick();
    tick();
    // The plain drain keeps the load events. Exactly two in total also shows that the four new
    // misses sent no event of their own.
    const auto events = drain();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(kv::core::write_json(events[1]),
              R"({"block_frames":256,"callback_load":0.5,"event":"ENGINE_LOAD","xruns":4})");
}

// The text written directly is the event writer's text of the object,
// through every range of the three numbers.
TEST(EngineLoadText, IsTheEventWritersTextOfTheObject) {
    struct Case {
        std::uint32_t load;
        std::uint64_t xruns;
        std::uint32_t frames;
    };
    const Case cases[] = {
        {0, 0, 0},
        {500'000, 4, 256},
        {1'000'000, 1, 128},       // a whole budget: "1.0"
        {1, 17, 64},               // 1e-6
        {123'457, 99, 480},
        {3'333'333, 1'000'000, 2048},
        {UINT32_MAX, UINT64_MAX, UINT32_MAX},
    };
    // The expected text takes the long way through a JSON object, so a change in how the writer
    // prints numbers must be matched in engine_load_text.
    for (const Case& c : cases) {
        nlohmann::json ev = nlohmann::json::object();
        ev["event"] = "ENGINE_LOAD";
        ev["callback_load"] = static_cast<double>(c.load) / 1'000'000.0;
        ev["xruns"] = c.xruns;
        ev["block_frames"] = c.frames;
        EXPECT_EQ(engine_load_text(c.load, c.xruns, c.frames), kv::core::write_json(ev)) << c.load;
    }
}

// The limit is inclusive: 14'000 - 10'000 = 4000 ms is healthy and 4001 ms is a stall. The tick at
// 20'000 finds the same stall and adds nothing, so the reported age stays that of the first
// detection.
TEST_F(DiagnosticsStep, AStalledPluginHostIsReportedOnceAndItsRecoveryOnce) {
    plugin_host_->heartbeat_ms.store(10'000);
    tick(14'000);
    tick(14'000);  // 4000 ms: still healthy
    EXPECT_TRUE(drain_diagnostics().empty());
    tick(14'001);
    tick(20'000);
    auto log = lines();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].level, spdlog::level::err);
    EXPECT_EQ(log[0].text, plugin_host_stalled_text(4001, "(no editor open)"));
    EXPECT_NE(log[0].text.find("4001 ms —" + std::string(38, ' ') + "a hosted plugin is blocking it. Open editor(s): "
                               "(no editor open)." + std::string(38, ' ') + "Plugin windows"),
              std::string::npos);
    auto events = drain_diagnostics();
    ASSERT_EQ(events.size(), 1U);
    // The raw string needs its own delimiter because the plugins value ends in a parenthesis
    // followed by a quote, which would close a plain one.
    EXPECT_EQ(kv::core::write_json(events[0]),
              R"j({"event":"ENGINE_DIAGNOSTIC","kind":"plugin_host_stalled","plugins":"(no editor open)","stall_ms":4001})j");

    // At 21'000 this heartbeat is 500 ms old, which ends the stall; the tick at 21'032 must not
    // announce the recovery again.
    plugin_host_->heartbeat_ms.store(20'500);
    tick(21'000);
    tick(21'032);
    events = drain_diagnostics();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(kv::core::write_json(events[0]), R"({"event":"ENGINE_DIAGNOSTIC","kind":"plugin_host_recovered"})");
    log = lines();
    ASSERT_EQ(log.size(), 1U);
    EXPECT_EQ(log[0].text, "Plugin host thread responded again");
}

TEST_F(DiagnosticsStep, TheStallNamesOpenEditorsBeforeTheRunningLoad) {
    kv::plugins::set_current_work(*plugin_host_, "loading Big Synth");
    // It must not be 0, which stands for a host that has not finished its first round and counts
    // as responsive.
    plugin_host_->heartbeat_ms.store(1);
    tick(10'000);
    EXPECT_EQ(drain_diagnostics().at(0)["plugins"], "loading Big Synth");

    // A heartbeat of age zero ends the first stall. Without it the tick at 30'000 would continue
    // the same episode and report nothing.
    plugin_host_->heartbeat_ms.store(20'000);
    tick(20'000);
    // The running load is still set, so both names are available and the event shows which one
    // wins.
    kv::plugins::set_open_editors(*plugin_host_, "Reverb, Delay");
    tick(30'000);
    const auto events = drain_diagnostics();
    ASSERT_EQ(events.size(), 2U);  // recovered, then stalled again
    EXPECT_EQ(events[1]["plugins"], "Reverb, Delay");
}

// Idle wins over any age. The grace end is exclusive: at 31'000 a heartbeat 30 s old passes under
// a grace up to 46'000, but at 46'000 it fails. A heartbeat ahead of now must not be subtracted
// blindly, since the unsigned difference would wrap to a huge age.
TEST(PluginHostResponsive, IdleFirstRoundAndLoadGraceCountAsResponsive) {
    const struct {
        bool idle;
        std::uint64_t heartbeat, grace, now;
        bool responsive;
    } cases[] = {
        {false, 1000, 0, 5000, true},      {false, 1000, 0, 5001, false},  {true, 1000, 0, 99'000, true},
        {false, 0, 0, 99'000, true},       {false, 1000, 46'000, 31'000, true},  // a 30 s load in its grace
        {false, 1000, 46'000, 46'000, false}, {false, 9000, 0, 5000, true},        // heartbeat ahead of now
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plugin_host_responsive(c.idle, c.heartbeat, c.grace, c.now), c.responsive)
            << c.idle << " " << c.heartbeat << " " << c.grace << " " << c.now;
    }
}

}  // namespace
}  // namespace kv::engine::test
