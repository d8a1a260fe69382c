#include "server/dispatch/dispatcher.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/session/session_json.hpp"
#include "core/util/json_writer.hpp"
#include "server/caps/capabilities.hpp"
#include "server/context/log_excerpt.hpp"
#include "server/context/log_limit.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/plugin_arms.hpp"
#include "server/dispatch/session_copy.hpp"
#include "server/midi/live_input_snapshot.hpp"

namespace kv::server {
namespace {

spdlog::logger& dispatch_log() { return core::logger(core::LogTarget::ServerRoutes); }

// A client repeating a bad frame gets its reply every time; the log gets the
// first repeats of each second and a count of the rest.
constexpr std::size_t kRepeatedWarnBurst = 20;
constexpr std::chrono::milliseconds kRepeatedWarnWindow{1000};

RepeatLimiter& malformed_warns() {
    static RepeatLimiter limiter(kRepeatedWarnBurst, kRepeatedWarnWindow);
    return limiter;
}

RepeatLimiter& unsupported_warns() {
    static RepeatLimiter limiter(kRepeatedWarnBurst, kRepeatedWarnWindow);
    return limiter;
}

void note_suppressed(std::uint64_t count, std::string_view what) {
    if (count != 0) dispatch_log().warn("{} more {} warning(s) were not logged", count, what);
}

// The name an unsupported command is answered with: the object form's
// "action" text; the array form has no "action" member, so the empty text.
// The frame was read successfully, so its first non-blank character tells
// the form.
std::string_view unsupported_name(std::string_view text, const EngineAction& action) {
    const auto first = text.find_first_not_of(" \t\n\r");
    if (first != std::string_view::npos && text[first] == '[') return {};
    return action.kind == EngineActionKind::Unknown ? std::string_view(action.unknown_tag)
                                                    : engine_action_tag(action.kind);
}

}  // namespace

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == max_chars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

void handle_action_text(std::string_view text, const ClientId& client, const AppState& app) {
    auto parsed = parse_engine_action(text);
    if (!parsed) {
        const std::string reason = log_excerpt(parsed.error().message);
        const std::string raw = log_excerpt(utf8_prefix(text, 80), 4 * 80);
        if (const auto admitted = malformed_warns().admit(reason + raw); admitted.log) {
            note_suppressed(admitted.suppressed, "malformed-payload");
            dispatch_log().warn("Malformed action payload: {} — raw: {}", reason, raw);
        }
        return;
    }
    EngineAction action = std::move(*parsed);
    if (action.kind == EngineActionKind::Unknown ||
        !run_arm(action, ArmContext{.app = app, .client = client, .text = text})) {
        // The reader already resolved the tag; the frame is not read again.
        reply_unsupported(unsupported_name(text, action), client, app);
    }
    refresh_live_input_after(app, action.kind);
    // `action` is released here with everything the arm left in it.
}

bool run_arm(EngineAction& action, const ArmContext& ctx) {
    // Each group answers only for its own kinds; a kind no group knows yet
    // goes the unsupported way. One arm per line.
    return run_transport_arm(action, ctx) ||
           run_track_arm(action, ctx) ||
           run_mixer_arm(action, ctx) ||
           run_clip_arm(action, ctx) ||
           run_device_arm(action, ctx) ||
           run_monitoring_arm(action, ctx) ||
           run_monitor_correction_arm(action, ctx) ||
           run_track_midi_arm(action, ctx) ||
           run_track_settings_arm(action, ctx) ||
           run_counterpoint_arm(action, ctx) ||
           run_sequencer_arm(action, ctx) ||
           run_audio_job_arm(action, ctx) ||
           run_send_arm(action, ctx) ||
           run_track_version_arm(action, ctx) ||
           run_take_arm(action, ctx) ||
           run_clip_property_arm(action, ctx) ||
           run_recording_settings_arm(action, ctx) ||
           run_asset_arm(action, ctx) ||
           run_drum_arm(action, ctx) ||
           run_live_note_arm(action, ctx) ||
           run_marker_arm(action, ctx) ||
           run_session_view_arm(action, ctx) ||
           run_midi_port_arm(action, ctx) ||
           run_fx_arm(action, ctx) ||
           run_tap_arm(action, ctx) ||
           run_measurement_arm(action, ctx) ||
           run_guitar_arm(action, ctx) ||
           run_plugin_scan_arm(action, ctx) ||
           run_mts_arm(action, ctx) ||
           run_hyper_arm(action, ctx) ||
           run_orchestra_arm(action, ctx) ||
           run_plugin_arm(action, ctx);
}

CommandPath command_path(EngineActionKind kind) noexcept {
    using K = EngineActionKind;
    switch (kind) {
        // State edits, events, engine commands and schedule requests only.
        case K::Unknown:
        case K::Play:
        case K::Pause:
        case K::Stop:
        case K::Seek:
        case K::SetBpm:
        case K::SetTempoMap:
        case K::SetTimeSignature:
        case K::SetMetronome:
        case K::SetLooping:
        case K::AddTrack:
        case K::AddReturnTrack:
        case K::RemoveTrack:
        case K::RenameTrack:
        case K::ReorderTrack:
        case K::SetFader:
        case K::SetMasterFader:
        case K::SetPan:
        case K::SetMute:
        case K::SetSolo:
        case K::SetSoloSafe:
        case K::SetTrackPhaseInvert:
        case K::SetTrackChannelMode:
        case K::ArmTrack:
        case K::SetTrackColor:
        case K::SetTrackInput:
        case K::AddClip:
        case K::RemoveClip:
        case K::MoveClip:
        case K::ResizeClip:
        case K::TrimClipLeft:
        case K::SlipClip:
        case K::SetClipAsset:
        case K::RequestSnapshot:
        case K::SetLookaheadGuard:
        case K::SetGlobalScale:
        case K::SetCueLevel:
        case K::SetTalkbackActive:
        case K::SetTrackInstrumentPreset:
        case K::SetTrackOutput:
        case K::SetChordTargetTrack:
        case K::SetTrackMidiTranspose:
        case K::SetTrackMidiVelocityScale:
        case K::SetTrackMidiVelocityOffset:
        case K::SetTrackMidiChannel:
        case K::SetModular:
        case K::SetOrchestra:
        case K::SetTrackNotes:
        case K::SetTrackLocked:
        case K::SetTrackTapPoint:
        case K::SetTrackMidiQuantize:
        case K::SetFollowMode:
        case K::SetTrackInputSources:
        case K::SetFolderGroupEdit:
        case K::SetTrackMonitorMode:
        case K::SetTrackMidiInserts:
        case K::SetTrackRole:
        case K::SetTrackIcon:
        case K::SetTrackTimeBase:
        case K::SetTrackDrumQ:
        case K::SetTrackTagGroup:
        case K::SetTrackScSource:
        case K::SetTrackListen:
        case K::SetTrackTimeOffset:
        case K::SetTrackGainTrim:
        case K::MidiNoteOn:
        case K::MidiNoteOff:
        case K::HyperNoteOn:
        case K::HyperNoteOff:
        case K::OrchNoteOn:
        case K::OrchNoteOff:
        case K::SetSynthParam:
        case K::SetSynthWave: return CommandPath::Inline;
        // The arms that wait for the task they start, or for the audio
        // thread's stop acknowledgement.
        case K::Shutdown:
        case K::SetSampler:
        case K::SetMonitorCorrection:
        case K::SetDrumSample:
        case K::ScanPlugins:
        case K::AuditionAsset:
        case K::WarpClip: return CommandPath::Thread;
        default: return CommandPath::Pool;
    }
}

std::string new_id_text() { return client_id_text(new_client_id()); }

void reply_unsupported(std::string_view action_tag, const ClientId& client, const AppState& app) {
    const std::string tag = log_excerpt(action_tag);
    if (const auto admitted = unsupported_warns().admit(tag); admitted.log) {
        note_suppressed(admitted.suppressed, "unsupported-action");
        dispatch_log().warn("Unsupported action '{}' (engine protocol v{}) — client notified", tag,
                            kProtocolVersion);
    }
    broadcast_event_text(app, unsupported_reply_text(action_tag, client));
}

std::string unsupported_reply_text(std::string_view action_tag, const ClientId& client) {
    // Written as write_json writes the object (compact, keys in byte order),
    // without building it: the reply to every unknown command costs no tree.
    std::string text = R"({"action":)";
    core::append_json_string(text, action_tag);
    text += R"(,"client_id":)";
    core::append_json_string(text, client_id_text(client));
    text += R"(,"event":"ENGINE_UNSUPPORTED_ACTION","protocol_version":)";
    text += std::to_string(kProtocolVersion);
    text += '}';
    return text;
}

void broadcast_event_text(const AppState& app, std::string text) {
    (void)app.event_tx.send(make_event_text(std::move(text)));
}

void broadcast_event(const AppState& app, const nlohmann::json& event) {
    broadcast_event_text(app, core::write_json(event));
}

void send_command(const AppState& app, audio::AudioCommand command) {
    // A refused command is already counted by try_send_cmd; it is dropped.
    (void)audio::try_send_cmd(*app.commands, std::move(command));
}

void sync_transport_position(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    auto& transport = app.engine_state->state.transport;
    if (transport.status == "playing" || transport.status == "recording") {
        const core::TransportBlock block = core::read_transport(*app.observer);
        transport.position_beats = block.position_beats;
        transport.position_secs = block.position_secs;
    }
}

SessionCopy copy_session(const AppState& app) {
    sync_transport_position(app);
    // The lock is held for the copy only; the text is written after it.
    // Notes copy in a tenth of the time their text takes (numbers
    // formatted, strings escaped), so long clips hold the lock far less;
    // tens of thousands of small clips copy in about the time of their text
    // (bench/core/session_snapshot_bench.cpp).
    std::lock_guard lock(app.engine_state->mutex);
    return SessionCopy{.state = app.engine_state->state, .hosting = app.hosting};
}

std::string snapshot_event_text(const SessionCopy& copy) {
    return core::write_snapshot_text(copy.state, copy.hosting);
}

std::string snapshot_event_text(const AppState& app) { return snapshot_event_text(copy_session(app)); }

void send_snapshot(const AppState& app) { broadcast_event_text(app, snapshot_event_text(app)); }

void request_schedule_rebuild(const AppState& app, std::uint8_t bits) {
    app.schedule_dirty->fetch_or(bits, std::memory_order_acq_rel);
    if (app.schedule_progress) app.schedule_progress->requested.fetch_add(1, std::memory_order_acq_rel);
    (void)app.schedule_wake_tx.try_send(ScheduleWake{});
}

}  // namespace kv::server
