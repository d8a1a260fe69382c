#include "server/jobs/render_start.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/session/session_json.hpp"
#include "core/session/session_state.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/path_text.hpp"
#include "plugins/plugin_call_runner.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/transport_tasks.hpp"
#include "server/jobs/render_task.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

spdlog::logger& render_start_log() { return core::logger(core::LogTarget::ServerRoutes); }

void refuse(const AppState& app, const RenderRequest& req, std::string_view message) {
    if (req.path) {
        broadcast_export_failed(app, req.request_id, message);
    } else {
        broadcast_bounce_failed(app, req.request_id, req.track_id.value_or(""), message);
    }
}

// Empties the slot when it still holds the render claimed by `request_id`
// with `render_id`.
bool release_slot(const AppState& app, std::uint32_t request_id, std::uint32_t render_id) {
    std::lock_guard lock(app.render_slot->mutex);
    auto& slot = app.render_slot->value;
    if (!slot || slot->request_id != request_id || slot->render_id != render_id) return false;
    slot.reset();
    return true;
}

// A render would stop the transport under the take and capture into the
// record ring the take is using. With the slot claimed no render of ours
// holds the status, so "recording" is a recording's (from RECORD until its
// stop).
bool recording_running(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    return app.engine_state->state.transport.status == "recording";
}

core::TempoMap session_tempo_map(const core::EngineState& st) {
    return core::build_tempo_map(st.tempo_points, st.transport.bpm);
}

}  // namespace

void announce_transport(const AppState& app, bool position_changed) {
    sync_transport_position(app);
    nlohmann::json event;
    {
        std::lock_guard lock(app.engine_state->mutex);
        event = core::build_transport_changed_event(app.engine_state->state, position_changed);
    }
    broadcast_event(app, event);
}

RenderRange render_range(const RenderRequest& request) noexcept {
    RenderRange r;
    r.start = std::max(request.start_beats, 0.0);
    r.end = std::max(request.end_beats, r.start) + std::max(request.tail_beats, 0.0);
    return r;
}

std::optional<std::string> check_export_destination(const std::string& path_text) {
    if (auto st = core::check_path_text(path_text); !st) return st.error().message;
    const std::filesystem::path path(path_text);
    const std::filesystem::path folder = path.parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) return "the export folder does not exist";
    // An existing file is opened for appending and closed again, which
    // changes nothing in it; a new probe file is created exclusively and
    // removed, so only a file this check made is ever deleted.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        created = fd >= 0;
    }
    if (fd < 0) return "cannot write there: " + std::error_code(errno, std::generic_category()).message();
    ::close(fd);
    if (created) std::filesystem::remove(path, ec);
    return std::nullopt;
}

void start_render(const AppState& app, RenderRequest req) {
    const bool is_export = req.path.has_value();
    const std::string captured = req.track_id.value_or("master");
    const bool with_fx = is_export || req.with_fx;
    // 1. A bounced track must exist.
    if (!is_export) {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::find_track(app.engine_state->state, captured) == nullptr) {
            return refuse(app, req, "track not found");
        }
    }
    // 2. The slot is claimed under the same lock as its check, so two starts
    // can never both go on; the claim is given back on every refusal below.
    {
        std::lock_guard lock(app.render_slot->mutex);
        if (app.render_slot->value) return refuse(app, req, "a render is already running");
        app.render_slot->value = RenderSlot{.track_id = captured, .path = {}, .export_options = {}, .start_beats = 0.0, .end_beats = 0.0, .request_id = req.request_id, .render_id = 0, .cancelled = false, .settled = false};
    }
    if (recording_running(app)) {
        (void)release_slot(app, req.request_id, 0);
        return refuse(app, req, "a recording is running");
    }
    const RenderRange range = render_range(req);
    std::optional<std::string> refusal;
    if (range.start + 0.000001 >= range.end) {
        refusal = "empty range";
    } else if (is_export) {
        refusal = check_export_destination(*req.path);
    }
    if (refusal) {
        (void)release_slot(app, req.request_id, 0);
        return refuse(app, req, *refusal);
    }

    audio::RecorderShared& flags = *app.engine_flags;
    flags.capture_running.store(0);
    flags.render_armed.store(0);
    send_command(app, audio::AudioCommand::Stop{});
    if (is_export) send_command(app, audio::AudioCommand::StopAudition{});
    RenderTaskArgs task;
    task.start_beats = range.start;
    task.is_export = is_export;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& t = app.engine_state->state.transport;
        task.loop_enabled = t.loop_enabled;
        task.loop_start = t.loop_start_beats;
        task.loop_end = t.loop_end_beats;
    }
    if (task.loop_enabled) {
        send_command(app, audio::AudioCommand::SetLooping{task.loop_start, task.loop_end, false});
    }
    // The first frame the transport renders after a seek is the seek
    // position itself, so the range's start is the first captured frame.
    const double seek_beats = range.start;
    task.setup_stream = app.observer->stream_starts.load();
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& st = app.engine_state->state;
        const core::TempoMap map = session_tempo_map(st);
        st.transport.position_beats = seek_beats;
        st.transport.position_secs = core::beats_to_seconds(map, seek_beats);
        note_position_moved(app);
    }
    send_command(app, audio::AudioCommand::Seek{seek_beats});
    {
        std::lock_guard lock(app.engine_state->mutex);
        const core::TempoMap map = session_tempo_map(app.engine_state->state);
        const double t = core::beats_to_seconds(map, range.end) + 1.0;
        task.stop_beats = t > 0.0 ? core::seconds_to_beats(map, t) : 0.0;
    }
    // No window has opened for this render yet; the audio side stores the
    // position where it opens.
    flags.gate_open_beats.store(std::numeric_limits<double>::quiet_NaN());
    // Faults are noted afresh for this render.
    flags.render_fault.store(0);
    flags.render_fault_frame.store(0);
    plugins::clear_first_dry_plugin();
    flags.render_start_beats.store(range.start);
    flags.render_stop_beats.store(task.stop_beats);
    flags.render_armed.store(1);
    const std::uint32_t render_id = flags.capture_generation.fetch_add(1) + 1;
    task.render_id = render_id;
    task.request_id = req.request_id;
    audio::CaptureTarget target;
    target.kind = is_export ? audio::CaptureTarget::Kind::Master : audio::CaptureTarget::Kind::Track;
    if (!is_export) target.track_id = captured;
    task.capture_master = is_export;
    task.capture_track = target.track_id;
    task.strip_capture = !with_fx;
    send_command(app, audio::AudioCommand::SetCaptureStrip{std::move(target), !with_fx, render_id});
    bool cancelled_while_claimed = false;
    {
        std::lock_guard lock(app.render_slot->mutex);
        const auto& claim = app.render_slot->value;
        cancelled_while_claimed =
            claim && claim->request_id == req.request_id && claim->render_id == 0 && claim->cancelled;
        app.render_slot->value = RenderSlot{.track_id = captured,
                                            .path = req.path,
                                            .export_options = req.export_options,
                                            .start_beats = range.start,
                                            .end_beats = range.end,
                                            .request_id = req.request_id,
                                            .render_id = render_id,
                                            .cancelled = false,
                                            .settled = false};
    }
    audio::TakeRequest take{{audio::TakeTrack{captured, range.start}}, req.request_id, render_id};
    if (is_export) take.stage_at = export_capture_path(*req.path, render_id);
    const std::filesystem::path capture_folder =
        is_export ? take.stage_at.parent_path() : audio::default_recorder_config().folder;
    task.capture_folder = capture_folder.string();
    if (!app.recorder_tx.send(std::move(take))) {
        // Without the recorder no take would ever empty the slot.
        flags.render_armed.store(0);
        (void)release_slot(app, req.request_id, render_id);
        return refuse(app, req, "the recorder is not running");
    }
    // A transport command handled since the render drew its id has given it
    // up: it is not armed, and its task ends it as cancelled.
    if (arm_render_if_current(app, render_id)) audio::wake_recorder(flags);
    if (is_export) {
        render_start_log().info("EXPORT_MIX #{}: master [{:.3f}, {:.3f}) beats → {}",
                                req.request_id, range.start, range.end, *req.path);
    } else {
        render_start_log().info("BOUNCE_TRACK #{}: '{}' [{:.3f}, {:.3f}) beats, with_fx={}",
                                req.request_id, captured, range.start, range.end, with_fx);
    }
    announce_transport(app, true);
    std::thread([app, task] { render_task(app, task); }).detach();
    // A change that came while the slot was being claimed ends the render
    // as one right after this start would.
    if (cancelled_while_claimed) (void)stop_render(app, req.request_id, render_id, std::nullopt);
}

void cancel_render_for_change(const AppState& app, std::string_view change) {
    std::uint32_t request_id = 0;
    std::uint32_t render_id = 0;
    {
        std::lock_guard lock(app.render_slot->mutex);
        const auto& slot = app.render_slot->value;
        if (!slot || slot->settled) return;
        // A slot still being claimed (render id 0) has no render to stop
        // yet: its start stops the render once it has one, so a change
        // sent after EXPORT_MIX cancels the render however far its start
        // had come.
        request_id = slot->request_id;
        render_id = slot->render_id;
        if (render_id == 0) app.render_slot->value->cancelled = true;
    }
    if (render_id == 0) {
        render_start_log().info("{} while render #{} starts — it is cancelled", change, request_id);
        return;
    }
    if (stop_render(app, request_id, render_id, std::nullopt)) {
        render_start_log().info("{} during a render — render #{} is cancelled", change, request_id);
    }
}

bool export_in_progress(const AppState& app) {
    std::lock_guard lock(app.render_slot->mutex);
    return app.render_slot->value.has_value() && app.render_slot->value->path.has_value();
}

}  // namespace kv::server
