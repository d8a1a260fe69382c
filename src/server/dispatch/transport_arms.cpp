// PLAY, PAUSE, STOP, SEEK, SET_BPM, SET_TEMPO_MAP, SET_TIME_SIGNATURE,
// SET_METRONOME, SET_LOOPING, SHUTDOWN, RECORD, BOUNCE_TRACK, EXPORT_MIX.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/log/log.hpp"
#include "core/session/punch.hpp"
#include "core/tempo/tempo_map.hpp"
#include "core/util/convert.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/transport_tasks.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/jobs/recording_start.hpp"
#include "server/jobs/render_resync.hpp"
#include "server/jobs/render_start.hpp"
#include "server/jobs/take_completion.hpp"
#include "server/wire/session_commands.hpp"
#include "server/wire/transport_commands.hpp"

namespace kv::server {
namespace {

spdlog::logger& transport_arms_log() { return core::logger(core::LogTarget::ServerRoutes); }

// A compiled map for the audio thread, over the stored tempo.
std::shared_ptr<const core::TempoMap> compile_map(const std::vector<core::TempoPoint>& points, double bpm) {
    // The map is const once built and its ownership is shared, so a command can carry it to
    // another thread without a copy or a lock.
    return std::make_shared<const core::TempoMap>(core::build_tempo_map(points, bpm));
}

// Seconds of a position under the map the audio thread plays. Caller holds
// the session lock.
double position_secs_of(const core::EngineState& state, double beats) {
    // The map is built anew on each call from the points and the tempo as they stand, so a caller
    // that changes either has to store it before asking.
    const core::TempoMap map = core::build_tempo_map(state.tempo_points, state.transport.bpm);
    return core::beats_to_seconds(map, beats);
}

void arm_play(const AppState& app) {
    // Asking for a new capture epoch clears the capture flags and outdates a take that is still
    // waiting to start. The number returned marks this start, and a later command that raises it
    // again makes the deferred Play below void.
    const std::uint32_t generation = raise_transport_generation(app, true);
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& transport = app.engine_state->state.transport;
        transport.status = "playing";
        transport.host_time_ms = now_unix_ms();
    }
    // Either value being nonzero means a schedule is still waiting or being built, and a Play sent
    // now could run ahead of it.
    const bool builder_has_work = app.schedule_dirty->load(std::memory_order_acquire) != 0 ||
                                  app.schedule_busy->load(std::memory_order_acquire) != 0;
    if (builder_has_work) {
        // The wait for the schedule happens on a detached thread, so the dispatcher is not held
        // up.
        start_deferred_play(app, generation);
    } else {
        // The lanes' values go ahead of the Play: an automated track never
        // opens at its own level.
        send_automation_start(app, generation);
        send_command(app, audio::AudioCommand::Play{});
    }
    // Sent on both paths, so on the deferred one clients may hear of the playing status before the
    // Play command has gone out.
    broadcast_transport_changed(app, true);
}

void arm_stop(const AppState& app, bool pause) {
    // Raised before the command goes out, so no earlier start can follow it.
    const std::uint32_t generation = raise_transport_generation(app, true);
    if (pause) {
        // The command goes before the state change, because set_transport_state starts the wait
        // for the audio thread to acknowledge this very command. The generation raised above is
        // handed on, so that the final position report is dropped once a newer command has raised
        // it.
        send_command(app, audio::AudioCommand::Pause{});
        set_transport_state(app, "paused", generation);
    } else {
        send_command(app, audio::AudioCommand::Stop{});
        set_transport_state(app, "stopped", generation);
    }
}

// Stores the target first, then sends the jump, then announces it. The state therefore already
// holds the new position while the audio thread may still report the old one.
void arm_seek(const AppState& app, const action::Seek& cmd) {
    if (export_in_progress(app)) {
        transport_arms_log().debug("SEEK ignored: an export is rolling");
        return;
    }
    bool playing = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        state.transport.position_beats = cmd.position_beats;
        state.transport.position_secs = position_secs_of(state, cmd.position_beats);
        // Counted under the same lock as the position change. A stop still waiting for its
        // acknowledgement compares this count and then leaves the new position alone.
        note_position_moved(app);
        playing = state.transport.status == "playing";
    }
    // Playing on, the new position's lane values land with the jump.
    if (playing) send_automation_start(app, app.transport_generation->load(std::memory_order_acquire));
    send_command(app, audio::AudioCommand::Seek{cmd.position_beats});
    // The event is built here and not through broadcast_transport_changed, which first calls
    // sync_transport_position: what is announced is the state's position after the seek.
    nlohmann::json event;
    {
        std::lock_guard lock(app.engine_state->mutex);
        event = core::build_transport_changed_event(app.engine_state->state, true);
    }
    broadcast_event(app, event);
}

void arm_set_bpm(const AppState& app, const action::SetBpm& cmd) {
    // The render is cancelled before the tempo changes, so it does not go on across two tempos.
    cancel_render_for_change(app, "SET_BPM");
    std::vector<core::TempoPoint> points;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        state.transport.bpm = cmd.bpm;
        // Copied under the lock so that the map can be compiled after the lock is released.
        points = state.tempo_points;
    }
    // The stored tempo stays as sent; the audio thread is given the tempo
    // its map plays, so both follow the same rule.
    auto map = compile_map(points, cmd.bpm);
    const double played = core::played_tempo_bpm(cmd.bpm);
    // The command depends on whether the session has tempo points, but either one carries the
    // compiled map along with the played tempo.
    if (points.empty()) {
        send_command(app, audio::AudioCommand::SetBpm{std::move(map), played});
    } else {
        send_command(app, audio::AudioCommand::SetTempoMap{std::move(map), played});
    }
    // Live-warped clips place their source on beats through the tempo.
    request_schedule_rebuild(app, kDirtyWarp);
    broadcast_transport_changed(app, false);
}

// The points sent replace the stored list as a whole; an empty list leaves the session on its
// plain tempo.
void arm_set_tempo_map(const AppState& app, const action::SetTempoMap& cmd) {
    cancel_render_for_change(app, "SET_TEMPO_MAP");
    std::vector<core::TempoPoint> points;
    points.reserve(cmd.points.size());
    for (const auto& p : cmd.points) {
        // An absent curve, or a text other than linear, counts as a step.
        const bool linear = p.curve.has_value() && *p.curve == "linear";
        points.push_back({p.beat, p.bpm, linear ? core::TempoCurve::Linear : core::TempoCurve::Step});
    }
    double bpm = 0.0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        state.tempo_points = points;
        // The plain tempo is needed as well as the points, since the map is compiled from both.
        bpm = state.transport.bpm;
    }
    send_command(app, audio::AudioCommand::SetTempoMap{compile_map(points, bpm), core::played_tempo_bpm(bpm)});
    // As for SET_BPM, a changed tempo moves the source positions of live-warped clips.
    request_schedule_rebuild(app, kDirtyWarp);
    // The event is made from the converted points and not from the request, so clients are told
    // the curve in use: a point sent without a curve comes back as step.
    std::vector<core::NamedTempoPoint> named;
    named.reserve(points.size());
    for (const auto& p : points) {
        named.push_back({p.beat, p.bpm, std::string(p.curve == core::TempoCurve::Linear ? "linear" : "step")});
    }
    broadcast_event(app, {{"event", "TEMPO_MAP_CHANGED"}, {"points", core::tempo_points_to_json_value(named)}});
    broadcast_transport_changed(app, false);
}

void arm_set_time_signature(const AppState& app, const action::SetTimeSignature& cmd) {
    cancel_render_for_change(app, "SET_TIME_SIGNATURE");
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& transport = app.engine_state->state.transport;
        transport.time_signature_num = cmd.numerator;
        transport.time_signature_den = cmd.denominator;
    }
    // The state keeps the numbers as sent; signature_word converts them for the command alone.
    send_command(app, audio::AudioCommand::SetTimeSignature{signature_word(cmd.numerator),
                                                            signature_word(cmd.denominator)});
}

void arm_set_metronome(const AppState& app, const action::SetMetronome& cmd) {
    std::uint32_t num = 0;
    std::uint32_t den = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        num = app.engine_state->state.transport.time_signature_num;
        den = app.engine_state->state.transport.time_signature_den;
    }
    // A beat is a quarter note, hence the 4 over the denominator: 6/8 gives 6 * 4 / 8 = 3 beats
    // per bar, and 7/8 gives 3.5. The lower limit of 1 keeps a zero denominator from dividing and
    // a zero numerator from giving a bar of no length.
    const double beats_per_bar =
        static_cast<double>(std::max(num, 1U)) * 4.0 / static_cast<double>(std::max(den, 1U));
    // An absent or zero subdivision means one click.
    const std::uint32_t clicks = cmd.subdiv.has_value() && *cmd.subdiv != 0 ? *cmd.subdiv : 1;
    const audio::AudioCommand::SetMetronome setting{beats_per_bar, clicks, core::to_f32(cmd.volume), cmd.enabled};
    {
        // Kept and sent under one lock, so the setting a new render context
        // is given again is the one the audio thread saw last.
        std::lock_guard lock(app.metronome->mutex);
        app.metronome->value = setting;
        send_command(app, audio::AudioCommand{setting});
    }
}

void arm_set_looping(const AppState& app, const action::SetLooping& cmd) {
    // The loop is left alone during an export, both in the state and on the audio thread, so the
    // two still agree after the early return.
    if (export_in_progress(app)) {
        transport_arms_log().debug("SET_LOOPING ignored: an export is rolling");
        return;
    }
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& transport = app.engine_state->state.transport;
        transport.loop_enabled = cmd.enabled;
        transport.loop_start_beats = cmd.loop_start_beats;
        transport.loop_end_beats = cmd.loop_end_beats;
    }
    send_command(app, audio::AudioCommand::SetLooping{cmd.loop_start_beats, cmd.loop_end_beats, cmd.enabled});
    broadcast_transport_changed(app, false);
}

void arm_shutdown(const AppState& app) {
    transport_arms_log().info("Shutdown requested over WS");
    // Clients are told first, while the server still runs; the shutdown is raised last, after the
    // pause has been acknowledged or has timed out.
    broadcast_event(app, {{"event", "ENGINE_SHUTTING_DOWN"}});
    // The handler waits here (at most the acknowledgement time-out), so this
    // connection's next command waits too.
    pause_transport(app, /*announce=*/false);
    core::raise_shutdown(*app.observer, *app.shutdown_notifier);
}

}  // namespace

// The ids, in track order, of the armed tracks that capture audio.
std::vector<std::string> collect_armed_capture_tracks(const std::vector<core::Track>& tracks) {
    std::vector<std::string> ids;
    for (const auto& t : tracks) {
        // An armed track of another kind is passed over, so a session with only such tracks armed
        // gives an empty list, and RECORD then rolls without capture.
        if (t.armed && (t.kind == "audio" || t.kind == "voice")) ids.push_back(t.id);
    }
    return ids;
}

namespace {

// Prepares a take in a fixed order: the punch plan, the capture flags, the pre-roll seek, the
// generation and the status. Only then is the transport started, by the recording task when there
// are tracks to capture or by a deferred Play when there are none.
void arm_record(const AppState& app, const action::Record& cmd) {
    // The punch plan is worked out from the stored position, so that has to be brought up to date
    // first.
    sync_transport_position(app);
    std::vector<std::string> armed;
    core::PunchPlan plan;
    {
        std::lock_guard lock(app.engine_state->mutex);
        const auto& state = app.engine_state->state;
        // Tracks, settings and position are read under one lock, so the list and the plan describe
        // the same moment.
        armed = collect_armed_capture_tracks(state.tracks);
        plan = core::read_punch_settings(state.settings, state.transport.position_beats);
    }
    EngineFlags& flags = *app.engine_flags;
    // A recording captures inputs, never a render's window. A render still
    // armed ends here as a stop would end it (cancelled), with or without
    // armed tracks: its window no longer holds what the render asked for.
    if (flags.render_armed.exchange(0, std::memory_order_acq_rel) != 0) (void)raise_transport_generation(app, true);
    if (plan.punch) {
        // The bounds are stored before the enabling flag. A thread that sees the flag as 1 through
        // an acquiring load then also sees these bounds and not those of an earlier take.
        flags.punch_in_beats.store(plan.record_start, std::memory_order_release);
        flags.punch_out_beats.store(plan.punch_out, std::memory_order_release);
        flags.punch_enabled.store(1, std::memory_order_release);
    } else {
        flags.punch_enabled.store(0, std::memory_order_release);
    }
    // A pre-roll is heard, not recorded: the take begins at the record start.
    const bool pre_roll = plan.pre_roll_start < plan.record_start - 1e-9;
    // Minus infinity sets no lower bound, since every position lies after it. With a pre-roll from
    // beat 12 and a record start at 16 the value is 16; with both at 16 it is minus infinity. The
    // 1e-9 margin keeps a rounding difference from passing for a pre-roll.
    flags.record_from_beats.store(pre_roll ? plan.record_start : -std::numeric_limits<double>::infinity(),
                                  std::memory_order_release);
    bool seek = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        // Without a pre-roll the transport usually stands at the right place already, and no seek
        // is sent. The position is read again because the lock was released since the plan was
        // made.
        if (std::abs(plan.pre_roll_start - state.transport.position_beats) > 1e-9) {
            state.transport.position_beats = plan.pre_roll_start;
            state.transport.position_secs = position_secs_of(state, plan.pre_roll_start);
            note_position_moved(app);
            seek = true;
        }
    }
    // Sent ahead of either start below, so the transport rolls from the pre-roll start.
    if (seek) send_command(app, audio::AudioCommand::Seek{plan.pre_roll_start});
    // A recording rolls the transport through the output stream: streams the
    // output watchdog suspended are resumed (armed tracks and the running
    // capture keep it from suspending them again meanwhile).
    if (lift_output_suspension(app)) transport_arms_log().info("RECORD: resuming the suspended audio streams");
    // No new capture epoch is asked for here: that would run clear_capture_flags after the flags
    // of this take were set. The capture number is raised separately below, and only if something
    // is to be captured.
    const std::uint32_t generation = raise_transport_generation(app, false);
    {
        std::lock_guard lock(app.engine_state->mutex);
        // Set before the start, so a STOP that arrives while the take is being prepared already
        // finds a moving transport.
        app.engine_state->state.transport.status = "recording";
    }
    broadcast_transport_changed(app, true);
    if (!armed.empty()) {
        // fetch_add returns the old value, so the 1 is added again to get this take's number: 7
        // becomes 8 and the take is 8. Storing it as pending lets raise_transport_generation
        // recognise a stop that comes before the capture has begun; start_capture_if_current
        // clears it.
        const std::uint32_t capture = flags.capture_generation.fetch_add(1, std::memory_order_acq_rel) + 1;
        flags.record_start_pending.store(capture, std::memory_order_release);
        // The task gets both numbers: the capture number as take_no and the transport generation,
        // which start_capture_if_current compares before the Play goes out. The armed list is
        // moved and is empty afterwards.
        start_recording_task(app, RecordingStartArgs{
                                      .track_ids = std::move(armed),
                                      .latency_offset_ms = cmd.latency_offset_ms,
                                      .position_beats = plan.record_start,
                                      .punch = plan.punch ? std::optional<PunchRange>(PunchRange{
                                                                .punch_in = plan.record_start,
                                                                .punch_out = plan.punch_out})
                                                          : std::nullopt,
                                      .post_roll_beats = plan.post_roll,
                                      .take_no = capture,
                                      .transport_generation = generation,
                                  });
    } else {
        transport_arms_log().info("RECORD with no armed AUDIO track — rolling without capture (MIDI takes are captured by the client)");
        start_deferred_play(app, generation);
    }
}

// Trims Unicode white space at both ends; true when nothing is left.
bool is_blank(std::string_view text) {
    // Walks from the front and stops at the first character that is not white space, so the far
    // end needs no pass of its own. An empty text counts as blank.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The range 0x09 to 0x0D covers tab, line feed, vertical tab, form feed and carriage
        // return.
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
            ++i;
            continue;
        }
        // The multi-byte white space characters: U+0085, U+00A0, U+1680,
        // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
        const std::string_view rest = text.substr(i);
        auto starts = [&](std::string_view p) { return rest.starts_with(p); };
        // Stays 0 when no sequence matches in full, which also covers one cut off at the end of
        // the text; the text then counts as not blank.
        std::size_t len = 0;
        if (starts("\xC2\x85") || starts("\xC2\xA0")) {
            len = 2;
        } else if (starts("\xE1\x9A\x80") || starts("\xE2\x80\xA8") || starts("\xE2\x80\xA9") ||
                   starts("\xE2\x80\xAF") || starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) {
            len = 3;
        } else if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' &&
                   static_cast<unsigned char>(rest[2]) >= 0x80 && static_cast<unsigned char>(rest[2]) <= 0x8A) {
            // In UTF-8 the bytes E2 80 80 to E2 80 8A are U+2000 to U+200A; E2 80 83, for example,
            // is U+2003 and moves the walk on by three bytes.
            len = 3;
        }
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void arm_export_mix(const AppState& app, action::ExportMix& cmd) {
    // Refused before a render is started, and the failure carries the request id so that the
    // client can match it to its request.
    if (is_blank(cmd.path)) {
        broadcast_export_failed(app, cmd.request_id, "no destination path");
        return;
    }
    // No track id is given, since the whole mix is meant. The path is moved out of the record, and
    // an absent bit depth becomes 24.
    start_render(app, RenderRequest{
                          .track_id = std::nullopt,
                          .with_fx = false,
                          .path = std::move(cmd.path),
                          .export_options = ExportOptions{.bit_depth = cmd.bit_depth.value_or(24),
                                                          .normalize = cmd.normalize,
                                                          .dither = cmd.dither},
                          .start_beats = cmd.start_beats,
                          .end_beats = cmd.end_beats,
                          .tail_beats = cmd.tail_beats,
                          .request_id = cmd.request_id,
                      });
}

void arm_bounce_track(const AppState& app, action::BounceTrack& cmd) {
    // The counterpart of the mix export: a track id but no path and no export options. The id is
    // moved out, so the record is spent afterwards.
    start_render(app, RenderRequest{
                          .track_id = std::move(cmd.track_id),
                          .with_fx = cmd.with_fx,
                          .path = std::nullopt,
                          .start_beats = cmd.start_beats,
                          .end_beats = cmd.end_beats,
                          .tail_beats = cmd.tail_beats,
                          .request_id = cmd.request_id,
                      });
}

}  // namespace

// True for the kinds without a record, which run straight from the switch; the others go through
// with_record, whose answer is passed on. False means the kind belongs to another group.
bool run_transport_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::Play: arm_play(app); return true;
        case EngineActionKind::Pause: arm_stop(app, /*pause=*/true); return true;
        case EngineActionKind::Stop: arm_stop(app, /*pause=*/false); return true;
        case EngineActionKind::Shutdown: arm_shutdown(app); return true;
        case EngineActionKind::Seek:
            return with_record<action::Seek>(action, [&](auto& c) { arm_seek(app, c); });
        case EngineActionKind::SetBpm:
            return with_record<action::SetBpm>(action, [&](auto& c) { arm_set_bpm(app, c); });
        case EngineActionKind::SetTempoMap:
            return with_record<action::SetTempoMap>(action, [&](auto& c) { arm_set_tempo_map(app, c); });
        case EngineActionKind::SetTimeSignature:
            return with_record<action::SetTimeSignature>(action, [&](auto& c) { arm_set_time_signature(app, c); });
        case EngineActionKind::SetMetronome:
            return with_record<action::SetMetronome>(action, [&](auto& c) { arm_set_metronome(app, c); });
        case EngineActionKind::SetLooping:
            return with_record<action::SetLooping>(action, [&](auto& c) { arm_set_looping(app, c); });
        case EngineActionKind::Record:
            return with_record<action::Record>(action, [&](auto& c) { arm_record(app, c); });
        case EngineActionKind::ExportMix:
            return with_record<action::ExportMix>(action, [&](auto& c) { arm_export_mix(app, c); });
        case EngineActionKind::BounceTrack:
            return with_record<action::BounceTrack>(action, [&](auto& c) { arm_bounce_track(app, c); });
        default: return false;
    }
}

}  // namespace kv::server
