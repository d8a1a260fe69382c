/*
 * Runs the engine's periodic health check, turning shared atomic counters into log lines and
 * events. Each tick compares the observer's totals with those remembered in DiagnosticsState and
 * reports only growth, so that state must persist between ticks. Missed deadlines also feed a
 * streak and a cooldown, which decide when to ask for a larger buffer; the request goes through
 * the session, then a rebuild flag. The last steps send the load, check the plug-in host's
 * heartbeat and report refused commands.
 */
#include "engine/diagnostics_step.hpp"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "core/util/number_format.hpp"
#include "engine/event_pump.hpp"

namespace kv::engine {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

nlohmann::json diagnostic(const char* kind) {
    nlohmann::json ev = nlohmann::json::object();
    ev["event"] = "ENGINE_DIAGNOSTIC";
    ev["kind"] = kind;
    return ev;
}

void emit_delta(EventPump& pump, const char* kind, std::uint64_t delta, std::uint64_t total) {
    nlohmann::json ev = diagnostic(kind);
    ev["delta"] = delta;
    ev["total"] = total;
    emit_event(pump, ev);
}

// One counter of the fixed list: line and event when its total grew.
template <class Log>
void report_counter(EventPump& pump, const char* kind, std::uint64_t total, std::uint64_t& last, Log&& write_line) {
    if (const auto delta = take_counter_delta(total, last)) {
        write_line(*delta, total);
        emit_delta(pump, kind, *delta, total);
    }
}

// The caller has already checked streak, cooldown and attempts. When no larger size is available
// it returns with all three unchanged, so a later tick with misses asks again.
void try_raise_buffer_size(EventPump& pump, spdlog::logger& log) {
    DiagnosticsState& st = pump.diagnostics;
    std::optional<std::uint32_t> raised;
    std::uint32_t old_size = 0;
    {
        // Host and size are read and the request stored under one lock, so they belong to the same
        // session state. Logging and the event wait until it is released.
        std::lock_guard lock(pump.inputs.session->mutex);
        auto& session = pump.inputs.session->state;
        old_size = session.buffer_size;
        raised = raised_buffer_size(session.stream_host_id, session.buffer_size);
        if (raised) session.requested_buffer_size = *raised;
    }
    if (!raised) return;
    st.xrun_streak = 0;
    st.cooldown = kRaiseCooldownTicks;
    ++st.raise_attempts;
    log.warn("sustained xruns — auto-raising the audio buffer size {} -> {} frames ({}/{})", old_size, *raised,
             st.raise_attempts, kMaxBufferRaises);
    // Set after the requested size is stored, with release order: a thread that acquires the flag
    // finds the new size in the session.
    pump.inputs.observer->rebuild_requested.store(1, std::memory_order_release);
    nlohmann::json ev = diagnostic("buffer_size_auto_raised");
    ev["old_buffer_size"] = old_size;
    ev["new_buffer_size"] = *raised;
    ev["attempt"] = st.raise_attempts;
    ev["max_attempts"] = kMaxBufferRaises;
    emit_event(pump, ev);
}

// Reports only the two edges: plugin_host_stalled remembers the state, so a long stall gives one
// error and one event, and recovery is announced only after such a report. A null host counts as
// responsive, which is why host is used without a check below the early returns.
void watch_plugin_host(EventPump& pump, spdlog::logger& log, std::uint64_t now_ms) {
    DiagnosticsState& st = pump.diagnostics;
    kv::plugins::PluginHostStatus* host = pump.inputs.plugin_host.get();
    const bool responsive =
        host == nullptr || plugin_host_responsive(host->idle.load(std::memory_order_acquire),
                                                  host->heartbeat_ms.load(std::memory_order_acquire),
                                                  host->grace_deadline_ms.load(std::memory_order_acquire), now_ms);
    if (responsive) {
        if (st.plugin_host_stalled) {
            st.plugin_host_stalled = false;
            log.warn("Plugin host thread responded again");
            emit_event(pump, diagnostic("plugin_host_recovered"));
        }
        return;
    }
    if (st.plugin_host_stalled) return;
    st.plugin_host_stalled = true;
    // Read afresh, so the beat may have moved since the test above; the comparison keeps a beat
    // later than now_ms from wrapping to a huge stall.
    const std::uint64_t heartbeat = host->heartbeat_ms.load(std::memory_order_acquire);
    const std::uint64_t stall = now_ms > heartbeat ? now_ms - heartbeat : 0;
    // Open editors come first, then the host's current work, then a fixed text, each used only
    // when the one before is empty.
    std::string plugins = kv::plugins::copy_open_editors(*host);
    if (plugins.empty()) plugins = kv::plugins::copy_current_work(*host);
    if (plugins.empty()) plugins = kNoEditorOpen;
    log.error("{}", plugin_host_stalled_text(stall, plugins));
    nlohmann::json ev = diagnostic("plugin_host_stalled");
    ev["stall_ms"] = stall;
    ev["plugins"] = plugins;
    emit_event(pump, ev);
}

}  // namespace

// With last at 5, a total of 8 gives 3 and moves last to 8. A total at or below last gives nothing
// and leaves it alone, so the subtraction cannot wrap.
std::optional<std::uint64_t> take_counter_delta(std::uint64_t total, std::uint64_t& last) noexcept {
    if (total <= last) return std::nullopt;
    const std::uint64_t delta = total - last;
    last = total;
    return delta;
}

// Call once per tick with misses: it advances the streak and cooldown as well as answering. During
// a cooldown the answer is no until the tick that brings it to 0, which may say yes at once. After
// that each further miss tick with a long enough streak says yes until the attempts run out.
bool xrun_tick_wants_raise(DiagnosticsState& st) noexcept {
    if (st.xrun_streak != UINT32_MAX) ++st.xrun_streak;
    bool raise = false;
    if (st.cooldown != 0) {
        --st.cooldown;
        raise = st.cooldown == 0 && st.xrun_streak >= kXrunStreakToRaise;
    } else {
        raise = st.xrun_streak >= kXrunStreakToRaise;
    }
    return raise && st.raise_attempts < kMaxBufferRaises;
}

// One tick without misses breaks the streak, so only consecutive bad ticks add up; the cooldown
// runs down on good and bad ticks alike.
void clean_tick(DiagnosticsState& st) noexcept {
    st.xrun_streak = 0;
    if (st.cooldown != 0) --st.cooldown;
}

std::optional<std::uint32_t> raised_buffer_size(const std::optional<std::string>& stream_host_id,
                                                std::uint32_t buffer_size) noexcept {
    // The low-latency host's buffer size belongs to its own control panel
    // (ASIO) or server (JACK, which stands in for ASIO here).
    if (stream_host_id &&
        (equals_ignoring_ascii_case(*stream_host_id, "asio") || equals_ignoring_ascii_case(*stream_host_id, "jack"))) {
        return std::nullopt;
    }
    // Sizes under 16 or already at the maximum are not raised. A size above half the maximum would
    // overshoot when doubled, so it gets the maximum itself.
    if (buffer_size < 16 || buffer_size > kMaxRaisedBufferSize - 1) return std::nullopt;
    const std::uint32_t doubled = 2 * buffer_size;
    return doubled < kMaxRaisedBufferSize ? doubled : kMaxRaisedBufferSize;
}

// An idle host, one whose heartbeat is still 0 and one inside its grace period all count as
// responsive. The limit is inclusive: a gap of exactly kPluginHostStallMs still passes.
bool plugin_host_responsive(bool idle, std::uint64_t heartbeat_ms, std::uint64_t grace_deadline_ms,
                            std::uint64_t now_ms) noexcept {
    if (idle || heartbeat_ms == 0 || now_ms < grace_deadline_ms) return true;
    // The beat can be newer than now_ms: 1000 against 990 gives 0, not a wrapped number near 2^64.
    const std::uint64_t since = now_ms > heartbeat_ms ? now_ms - heartbeat_ms : 0;
    return since <= kPluginHostStallMs;
}

std::string engine_load_text(std::uint32_t callback_load, std::uint64_t xruns, std::uint32_t block_frames) {
    // Keys in byte order, as the event writer orders them.
    std::string out;
    out.reserve(96);
    out += R"({"block_frames":)";
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, block_frames).ptr);
    out += R"(,"callback_load":)";
    kv::core::append_number(out, static_cast<double>(callback_load) / 1'000'000.0);
    out += R"(,"event":"ENGINE_LOAD","xruns":)";
    out.append(buf, std::to_chars(buf, buf + sizeof buf, xruns).ptr);
    out.push_back('}');
    return out;
}

std::string plugin_host_stalled_text(std::uint64_t stall_ms, std::string_view plugins) {
    const std::string gap(38, ' ');
    return fmt::format("Plugin host thread has not responded for {} ms —{}a hosted plugin is blocking it. "
                       "Open editor(s): {}.{}Plugin windows will not repaint and cannot be closed until it returns.",
                       stall_ms, gap, plugins, gap);
}

// Call it repeatedly from one thread, as the diagnostics state is changed here without a lock;
// now_ms must come from the same clock as the host's heartbeat.
void pump_diagnostics_and_load(EventPump& pump, std::uint64_t now_ms) {
    kv::core::ObserverState& obs = *pump.inputs.observer;
    DiagnosticsState& st = pump.diagnostics;
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);
    constexpr auto relaxed = std::memory_order_relaxed;

    // 1. Path delay: one report per episode at or above the budget.
    const std::uint32_t needed = obs.pdc_needed_samples.load(relaxed);
    if (needed >= kPdcBudgetSamples) {
        if (!st.pdc_reported) {
            st.pdc_reported = true;
            log.warn("PDC overrun: a path needs {} samples of delay but the budget is {} — alignment clamped (comb "
                     "filtering possible). Reduce stacked linear-phase / lookahead / high-latency plugins on that "
                     "path.",
                     needed, kPdcBudgetSamples);
            nlohmann::json ev = diagnostic("pdc_overrun");
            ev["needed_samples"] = needed;
            ev["budget_samples"] = kPdcBudgetSamples;
            emit_event(pump, ev);
        }
    } else {
        // Falling below the budget arms the report again; a path that needs still more while over
        // it is not reported twice.
        st.pdc_reported = false;
    }

    // 2. Counter deltas, in their fixed order.
    report_counter(pump, "instrument_events_dropped", obs.instrument_events_dropped.load(relaxed),
                   st.last_events_dropped, [&](std::uint64_t d, std::uint64_t t) {
                       log.warn("{} instrument note-event(s) dropped (block buffer overflow) — total {}", d, t);
                   });
    // This counter gets a log line but no event, so it does not go through report_counter.
    if (const auto d = take_counter_delta(obs.notes_unfollowed.load(relaxed), st.last_notes_unfollowed)) {
        log.warn("{} note(s) sounded past the record of started notes — total {}; an edit or a changed "
                 "instrument may leave them sounding until the transport stops",
                 *d, st.last_notes_unfollowed);
    }
    report_counter(pump, "rt_refused", obs.rt_refused.load(relaxed), st.last_rt_refused,
                   [&](std::uint64_t d, std::uint64_t t) {
                       log.warn("{} realtime command(s) refused to avoid allocating on the audio thread — total {}",
                                d, t);
                   });
    if (const auto d = take_counter_delta(obs.instrument_overruns.load(relaxed), st.last_instrument_overruns)) {
        const std::uint64_t total = st.last_instrument_overruns;
        // Taking the peak also resets it, so each report gives the worst block since it was last
        // taken.
        const std::uint32_t peak = obs.instrument_overrun_worst_pct.exchange(0, std::memory_order_acq_rel);
        log.warn("{} block(s) in which a hosted instrument alone exceeded the block budget (worst {}% of it) — total "
                 "{}; raise the audio buffer size or lighten the instrument",
                 *d, peak, total);
        nlohmann::json ev = diagnostic("instrument_overrun");
        ev["delta"] = *d;
        ev["total"] = total;
        ev["peak_pct"] = peak;
        emit_event(pump, ev);
    }
    report_counter(pump, "lookahead_underrun", obs.lookahead_underruns.load(relaxed), st.last_lookahead_underruns,
                   [&](std::uint64_t d, std::uint64_t t) {
                       log.warn("{} block(s) where a guarded instrument had no audio ready and faded (total {}) — "
                                "the rest of the mix was unaffected; raise the audio buffer size if it persists",
                                d, t);
                   });
    report_counter(pump, "compute_overrun", obs.mixer_stalls.load(relaxed), st.last_mixer_stalls,
                   [&](std::uint64_t d, std::uint64_t t) {
                       log.warn("{} stalled mixer fork-join(s) (total {}) — a worker was preempted; if this becomes "
                                "a demotion, raise the audio buffer size",
                                d, t);
                   });
    report_counter(pump, "compute_demoted", obs.mixer_single_threaded_blocks.load(relaxed), st.last_single_threaded,
                   [&](std::uint64_t d, std::uint64_t t) {
                       log.warn("{} block(s) mixed single-threaded (total {}) — the worker pool was demoted after "
                                "repeated stalls; raise the audio buffer size",
                                d, t);
                   });
    {
        // The remembered total is 32 bits wide and report_counter needs a 64-bit reference, so a
        // copy goes in and is written back; without that the same bypasses would be reported on
        // every tick.
        std::uint64_t last = st.last_auto_bypassed;
        report_counter(pump, "plugin_auto_bypassed", obs.plugins_auto_bypassed.load(relaxed), last,
                       [&](std::uint64_t d, std::uint64_t t) {
                           log.warn("{} plugin(s) auto-bypassed (total {}) — each one exceeded the whole block "
                                    "budget for 8 blocks running; re-enable it after raising the audio buffer size",
                                    d, t);
                       });
        st.last_auto_bypassed = static_cast<std::uint32_t>(last);
    }

    // 3. Deadline misses and the buffer-size raise.
    const std::uint64_t xruns = obs.xruns.load(relaxed);
    const std::uint32_t load = obs.callback_load.load(relaxed);
    // However many callbacks were missed, the tick counts once towards the streak.
    if (const auto d = take_counter_delta(xruns, st.last_xruns)) {
        // The load is held in millionths: 873400 becomes 87.34 per cent, shown as 87.
        const auto load_pct = static_cast<std::uint64_t>(std::round(static_cast<double>(load) / 10000.0));
        log.warn("{} render callback(s) missed the deadline (total {}, load {}%) — raise the audio buffer size", *d,
                 xruns, load_pct);
        // Raising the buffer size restarts the stream, which would cancel a
        // render: a render may run slower than real time, it is never cut
        // short for the engine's own load handling.
        if (xrun_tick_wants_raise(st) && obs.render_armed.load(relaxed) == 0) try_raise_buffer_size(pump, log);
    } else {
        clean_tick(st);
    }

    // 4. Load, every processing tick.
    (void)pump.inputs.events.send(
        kv::server::make_event_text(engine_load_text(load, xruns, obs.block_frames.load(relaxed))));

    // 5. Plug-in host watchdog.
    watch_plugin_host(pump, log, now_ms);

    // 6. Commands the engine-command channels handed back.
    if (obs.refused_commands) {
        report_counter(pump, "command_queue_overflow", obs.refused_commands->load(relaxed), st.last_refused_commands,
                       [&](std::uint64_t d, std::uint64_t t) {
                           log.warn("{} audio command(s) rejected because the RT queue was full — total {}", d, t);
                       });
    }
}

}  // namespace kv::engine
