#include "server/jobs/recording_start.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/env_text.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/transport_tasks.hpp"
#include "server/jobs/render_start.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {
namespace {

spdlog::logger& recording_start_log() { return core::logger(core::LogTarget::ServerRoutes); }

constexpr const char* kNoInput =
    "Recording started but no audio input opened — check the input device in Settings → Audio (the take will be "
    "silent).";

constexpr const char* kStoppedBeforeCapture =
    "Recording did not start: it was stopped before its capture began — nothing was recorded.";

bool still_ours(const AppState& app, std::uint32_t take_no) {
    if (app.engine_flags->capture_generation.load() != take_no) return false;
    std::lock_guard lock(app.engine_state->mutex);
    return app.engine_state->state.transport.status == "recording";
}

// Test hook: with KV_TEST_RECORD_START_HOLD_MS set, a start task waits
// (at most that many milliseconds) until its RECORD is stopped or replaced
// before it begins, as a task held up behind a loaded machine's jobs would.
void hold_start_for_tests(const AppState& app, std::uint32_t take_no) {
    static const std::optional<std::string> hold = core::env_text("KV_TEST_RECORD_START_HOLD_MS");
    if (!hold) return;
    int ms = 0;
    const auto [_, ec] = std::from_chars(hold->data(), hold->data() + hold->size(), ms);
    if (ec != std::errc{} || ms <= 0) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (still_ours(app, take_no) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// A start task leaving before its capture began says why. A RECORD whose
// capture a transport command (STOP, PAUSE, PLAY) ended meanwhile recorded
// nothing: its client hears so, or it would take the "recording" it was
// told for a take. One that a newer capture (RECORD, a render) replaced
// leaves it the stage.
void leave_start(const AppState& app, std::uint32_t take_no, std::string_view stage) {
    std::string status;
    {
        std::lock_guard lock(app.engine_state->mutex);
        status = app.engine_state->state.transport.status;
    }
    const audio::RecorderShared& flags = *app.engine_flags;
    const std::uint32_t now = flags.capture_generation.load();
    const bool replaced = now != take_no && flags.stopped_before_capture.load() != take_no;
    if (replaced) {
        recording_start_log().info("RECORD take #{}: start left {}: a newer capture (#{}) took its place", take_no,
                                   stage, now);
        return;
    }
    recording_start_log().warn("RECORD take #{}: start left {}: the recording was stopped (transport {}, capture #{})",
                               take_no, stage, status, now);
    broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", kStoppedBeforeCapture}});
}

}  // namespace

double recording_latency_secs(float input_latency_secs, double latency_offset_ms) noexcept {
    const double offset = std::isnan(latency_offset_ms) ? 0.0 : std::clamp(latency_offset_ms, 0.0, 2000.0);
    return static_cast<double>(input_latency_secs) + offset / 1000.0;
}

double recording_start_beats(const core::TempoMap& map, double position_beats, double latency_secs) noexcept {
    const double played = core::timeline_beats_to_seconds(map, position_beats) - latency_secs;
    return std::max(0.0, core::timeline_seconds_to_beats(map, played));
}

double beats_read_after(const core::TempoMap& map, double beats, double latency_secs) noexcept {
    const double lag = std::isfinite(latency_secs) ? std::max(latency_secs, 0.0) : 0.0;
    return core::timeline_seconds_to_beats(map, core::timeline_beats_to_seconds(map, beats) + lag);
}

void start_recording_capture(const AppState& app, RecordingStartArgs args, RecordingWait wait) {
    hold_start_for_tests(app, args.take_no);
    // Every RECORD starts one of these: in a storm of them, a task whose
    // take was replaced or stopped before it ran leaves at once instead of
    // rebuilding every schedule first (hundreds of such tasks at once held
    // the session lock in turn, the commands of every client behind them).
    if (!still_ours(app, args.take_no)) return leave_start(app, args.take_no, "before it ran");
    if (!run_recording_schedule_jobs(app)) return;
    if (!still_ours(app, args.take_no)) return leave_start(app, args.take_no, "after the schedules");
    audio::RecorderShared& flags = *app.engine_flags;
    bool input_seen = false;
    for (int i = 0; i < wait.checks; ++i) {
        if (flags.input_open.load() != 0) {
            input_seen = true;
            break;
        }
        if (!still_ours(app, args.take_no)) return leave_start(app, args.take_no, "waiting for the input");
        std::this_thread::sleep_for(wait.interval);
    }
    if (!still_ours(app, args.take_no)) return leave_start(app, args.take_no, "after the input wait");
    // An input that has just opened is compensated once a block has read
    // it and published the round trip.
    for (int i = 0; input_seen && i < 50 && flags.input_latency_secs.load() <= 0.0F; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!input_seen) {
        recording_start_log().warn("{}", kNoInput);
        broadcast_event(app, nlohmann::json{{"event", "ERROR"}, {"message", kNoInput}});
    }
    core::TempoMap map;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& st = app.engine_state->state;
        map = core::build_tempo_map(st.tempo_points, st.transport.bpm);
    }
    const double latency = recording_latency_secs(flags.input_latency_secs.load(), args.latency_offset_ms);
    const double start = recording_start_beats(map, args.position_beats, latency);
    // The capture's window is tested against where the input was played:
    // the compensation stays in seconds, as the beats it spans depend on
    // the tempo where it falls.
    flags.played_lag_secs.store(std::isfinite(latency) ? std::max(latency, 0.0) : 0.0, std::memory_order_release);
    audio::TakeRequest request;
    request.take_no = args.take_no;
    request.latency_secs = latency;
    for (const std::string& id : args.track_ids) request.tracks.push_back({id, start});
    (void)app.recorder_tx.send(std::move(request));
    // Checked and started in one step: a STOP between a check and the Play
    // would be answered "stopped" while the transport plays on.
    if (!start_capture_if_current(app, args.transport_generation, args.take_no)) {
        return leave_start(app, args.take_no, "as its capture was to begin");
    }
    audio::wake_recorder(flags);
    recording_start_log().info("RECORD: {} armed track(s), latency-comp {:.1f} ms{}", args.track_ids.size(), latency * 1000.0,
               args.punch ? fmt::format(", punch [{:.3f}, {:.3f}) beats", args.punch->punch_in, args.punch->punch_out)
                          : std::string());
    announce_transport(app, false);
    if (args.punch) {
        const double until = beats_read_after(map, args.punch->punch_out, latency);
        std::thread([app, out = args.punch->punch_out, post = args.post_roll_beats, until, take = args.take_no] {
            punch_out_task(app, out, post, until, take);
        }).detach();
    }
}

void start_recording_task(const AppState& app, RecordingStartArgs args) {
    std::thread([app, args = std::move(args)]() mutable { start_recording_capture(app, std::move(args)); }).detach();
}

void punch_out_task(AppState app, double punch_out, double post_roll, double capture_until, std::uint32_t take_no) {
    audio::RecorderShared& flags = *app.engine_flags;
    bool captured_ended = false;
    // What was played just before the punch-out is read one round trip
    // later: the capture (and the transport) run until then.
    if (!(capture_until >= punch_out)) capture_until = punch_out;
    const double stop_at = std::max(punch_out + std::max(post_roll, 0.0), capture_until);
    // The seek to the roll start and the Play went out before this task
    // began, yet a block already running then still publishes the old
    // position, and one past the punch-out would end the take at once.
    // Positions count from the second block published after this point: it
    // began after both commands were queued.
    std::uint64_t last_block = core::read_transport(*app.observer).engine_samples;
    int fresh_blocks = 0;
    while (still_ours(app, take_no)) {
        if (fresh_blocks < 2) {
            const std::uint64_t now = core::read_transport(*app.observer).engine_samples;
            if (now != last_block) {
                last_block = now;
                ++fresh_blocks;
            }
            if (fresh_blocks < 2) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
        }
        sync_transport_position(app);
        double pos = 0.0;
        {
            std::lock_guard lock(app.engine_state->mutex);
            pos = app.engine_state->state.transport.position_beats;
        }
        if (!captured_ended && pos >= capture_until) {
            flags.capture_running.store(0);
            flags.render_armed.store(0);
            captured_ended = true;
            announce_transport(app, false);
        }
        if (captured_ended && pos >= stop_at) {
            send_command(app, audio::AudioCommand::Stop{});
            {
                std::lock_guard lock(app.engine_state->mutex);
                app.engine_state->state.transport.status = "stopped";
            }
            announce_transport(app, true);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace kv::server
