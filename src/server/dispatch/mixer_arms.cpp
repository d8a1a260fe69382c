// SET_FADER, SET_MASTER_FADER, SET_PAN, SET_MUTE, SET_SOLO, SET_SOLO_SAFE,
// SET_TRACK_PHASE_INVERT, SET_TRACK_CHANNEL_MODE, ARM_TRACK,
// SET_TRACK_COLOR, SET_TRACK_INPUT.
#include "server/dispatch/mixer_arms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/session/session_state.hpp"
#include "core/session/track_json.hpp"
#include "core/util/convert.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/dispatch/arms.hpp"
#include "server/midi/midi_io.hpp"
#include "server/wire/session_commands.hpp"
#include "server/wire/track_commands.hpp"

namespace kv::server {

// Applies mixer commands to a track or the master. The value is stored in the session, announced
// to clients unless a fader or pan move is marked live, and sent to the audio thread where it has
// a command, all under one session lock. Fader, pan and mute first ask whether an automation lane
// reads the setting; if so, the engine command is held back and the automation task is told. Track
// fader and pan are mirrored to MIDI after the lock is released, because the route lookup takes it
// again. Arming and input changes request a schedule rebuild instead.
void emit_track_patched(const AppState& app, std::string_view track_id, nlohmann::json patch) {
    broadcast_event(app, {{"event", "TRACK_PATCHED"}, {"track_id", track_id}, {"patch", std::move(patch)}});
}

float vca_gain_for_track(const std::vector<core::Track>& tracks, std::string_view track_id) {
    // Offsets add up in decibels, which multiplies the gains: VCAs at +6 and -12 dB give a sum of
    // -6 and a factor of about 0.501. A sum of 0 gives exactly 1.
    float sum = 0.0F;
    for (const auto& t : tracks) {
        if (t.kind != "vca") continue;
        const auto offset = t.extra.find("vca_offset_db");
        if (offset == t.extra.end() || !offset->second.is_number()) continue;
        const float db = core::to_f32(offset->second.get<double>());
        if (db == 0.0F) continue;
        const auto targets = t.extra.find("vca_targets");
        if (targets == t.extra.end() || !targets->second.is_array()) continue;
        // any_of stops at the first match, so a track listed twice in one VCA is still counted
        // once. Entries that are not strings are passed over, which also keeps get_ref from
        // throwing.
        const bool controls = std::ranges::any_of(targets->second, [&](const nlohmann::json& e) {
            return e.is_string() && e.get_ref<const std::string&>() == track_id;
        });
        if (controls) sum += db;
    }
    return std::pow(10.0F, sum / 20.0F);
}

std::optional<MidiOutputRoute> track_midi_output_route(const AppState& app, std::string_view track_id) {
    std::string output_id;
    std::uint8_t channel = 0;
    {
        // The id and channel are copied inside this block so that the session lock is free again
        // before the registry is asked for the port.
        std::lock_guard lock(app.engine_state->mutex);
        const core::Track* t = core::find_track(app.engine_state->state, track_id);
        if (t == nullptr || !t->midi_output_id) return std::nullopt;
        output_id = *t->midi_output_id;
        channel = t->midi_channel;
    }
    const auto port = midi_output_index(*app.midi, output_id);
    if (!port) return std::nullopt;
    MidiOutputRoute route;
    route.port = *port;
    // Stored channels count from 1 and the wire counts from 0: 1 becomes 0 and 16 becomes 15. A
    // stored 0 also gives 0, and anything above 16 is held at 15.
    route.channel = static_cast<std::uint8_t>(channel == 0 ? 0 : std::min(channel - 1, 15));
    // Captures its own copies and no reference to `app`, so the route may be kept after this call.
    // It stays tied to the port found now, even if the track's output changes later.
    route.send = [tx = app.midi->messages, port = *port](std::span<const std::uint8_t> bytes) {
        // An empty span is dropped because bytes[0] would be out of range. Missing data bytes are
        // filled with 0, so a two-byte program change is passed on with a third byte of 0.
        if (bytes.empty()) return;
        (void)audio::send_midi_bytes(tx, port, bytes[0], bytes.size() > 1 ? bytes[1] : 0,
                                     bytes.size() > 2 ? bytes[2] : 0);
    };
    return route;
}

std::uint8_t fader_cc_value(double fader) {
    // NaN is replaced first because std::clamp would let it through. It counts as fader 0, and 1.5
    // is limited to 1.
    const double c = std::clamp(std::isnan(fader) ? 0.0 : fader, 0.0, 1.0);
    // Fader 1 gives 127 and 0.5 gives 63.5, rounded to 64.
    return core::saturate_cast<std::uint8_t>(std::round(c * 127.0));
}

std::uint8_t pan_cc_value(double pan) {
    // NaN counts as centre here, where the fader takes it as its lowest value.
    const double c = std::clamp(std::isnan(pan) ? 0.0 : pan, -1.0, 1.0);
    // Shifts -1..1 to 0..2 and scales by half of 127: hard left gives 0, hard right 127, and
    // centre 63.5, which rounds to 64.
    return core::saturate_cast<std::uint8_t>(std::round((c + 1.0) * 63.5));
}

namespace {

// Mirrors a fader or pan move to the track's MIDI output as a control change.
void mirror_cc(const AppState& app, std::string_view track_id, std::uint8_t controller, std::uint8_t value) {
    const auto route = track_midi_output_route(app, track_id);
    if (!route || !route->send) return;  // nothing is sent without a route
    // 0xB0 is the control change status, with the channel in its low four bits.
    const std::array<std::uint8_t, 3> bytes = {static_cast<std::uint8_t>(0xB0 | (route->channel & 0x0F)),
                                               controller, value};
    route->send(bytes);
}

// Takes the session lock and applies `change` to the track when it exists.
// The event and the engine command go out before the lock is released, so
// when two clients change one setting at once the stored value, the last
// event every client sees and the audio thread's value all agree.
template <class Change>
void edit_track(const AppState& app, std::string_view track_id, Change&& change, nlohmann::json patch,
                std::optional<audio::AudioCommand> command) {
    std::lock_guard lock(app.engine_state->mutex);
    // An unknown id changes nothing in the session, yet the event and the command below still go
    // out.
    if (core::Track* t = core::find_track(app.engine_state->state, track_id)) change(*t);
    emit_track_patched(app, track_id, std::move(patch));
    // Empty for settings that have no engine command here, such as colour and arming, and for a
    // mute that a lane is reading.
    if (command) send_command(app, std::move(*command));
}

// Tells the automation task of a setting the command sent, or only stored
// while a lane reads it (`held`).
void note_setting(const AppState& app, std::string_view track_id, StripSetting setting, bool held) {
    if (held) {
        note_held_strip(app, track_id, setting);
    } else {
        note_strip_command(app, track_id, setting);
    }
}

void arm_set_fader(const AppState& app, const action::SetFader& cmd) {
    // While a lane reads the fader, the value is only stored: the lane's
    // keeps playing, and the stored one comes back when the lane goes.
    const bool laned = lanes_reading_now(app).gain_db.contains(cmd.track_id);
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        if (core::Track* t = core::find_track(state, cmd.track_id)) t->fader = cmd.value;
        // The VCA factor goes only into the engine's value. A fader of 0.8 under a VCA sum of -6
        // dB is stored and announced as 0.8 but sent as about 0.401. The tracks are read here, so
        // the lock must still be held.
        const float vca = vca_gain_for_track(state.tracks, cmd.track_id);
        // A live move skips only this event; the stored value, the engine command and the MIDI
        // mirror are handled as usual.
        if (!cmd.live) emit_track_patched(app, cmd.track_id, {{"fader", cmd.value}});
        if (!laned) send_command(app, audio::AudioCommand::SetFader{cmd.track_id, vca * core::to_f32(cmd.value)});
    }
    note_setting(app, cmd.track_id, StripSetting::Fader, laned);
    // Must stay outside the locked block, since the route lookup takes the session lock. The raw
    // fader is mirrored without the VCA factor, also while a lane is reading the fader.
    mirror_cc(app, cmd.track_id, 7, fader_cc_value(cmd.value));
}

void arm_set_master_fader(const AppState& app, const action::SetMasterFader& cmd) {
    // Only negative values are raised to 0; there is no upper limit. The limited value is what
    // gets stored, sent and announced.
    const double v = cmd.value < 0.0 ? 0.0 : cmd.value;
    std::lock_guard lock(app.engine_state->mutex);
    app.engine_state->state.master_fader = v;
    // The master goes by its reserved strip id and takes no VCA factor, lane check or MIDI mirror.
    send_command(app, audio::AudioCommand::SetFader{std::string(kMasterStripId), core::to_f32(v)});
    if (!cmd.live) broadcast_event(app, {{"event", "MASTER_FADER_CHANGED"}, {"value", v}});
}

void arm_set_pan(const AppState& app, const action::SetPan& cmd) {
    const bool laned = lanes_reading_now(app).pan.contains(cmd.track_id);
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, cmd.track_id)) t->pan = cmd.value;
        if (!cmd.live) emit_track_patched(app, cmd.track_id, {{"pan", cmd.value}});
        // Same order as the fader, but pan has no VCA part, so the stored value is sent unchanged
        // apart from the cut to 32 bits.
        if (!laned) send_command(app, audio::AudioCommand::SetPan{cmd.track_id, core::to_f32(cmd.value)});
    }
    note_setting(app, cmd.track_id, StripSetting::Pan, laned);
    mirror_cc(app, cmd.track_id, 10, pan_cc_value(cmd.value));
}

void arm_set_channel_mode(const AppState& app, const action::SetTrackChannelMode& cmd) {
    // Anything other than exactly "mono" counts as stereo. The stored text and the event use the
    // resulting word, not the text received, so they agree with the 1 or 0 sent to the engine.
    const bool mono = cmd.mode == "mono";
    const char* mode = mono ? "mono" : "stereo";
    edit_track(
        app, cmd.track_id, [&](core::Track& t) { t.channel_mode = mode; }, {{"channel_mode", mode}},
        audio::AudioCommand::SetChannelMode{cmd.track_id, static_cast<std::uint8_t>(mono ? 1 : 0)});
}

void arm_set_track_input(const AppState& app, const action::SetTrackInput& cmd) {
    {
        std::lock_guard lock(app.engine_state->mutex);
        if (core::Track* t = core::find_track(app.engine_state->state, cmd.track_id)) {
            // An empty id means no input and is stored as an absent value, not as an empty string.
            if (cmd.input_id.empty()) {
                t->input_id.reset();
            } else {
                t->input_id = cmd.input_id;
            }
            // Sends the whole track, so it needs a track that exists; an unknown id gives no event
            // here, unlike the edit_track settings.
            broadcast_event(app, {{"event", "TRACK_CHANGED"}, {"track", core::track_to_json_value(*t)}});
        }
    }
    // Requested after the new input is stored and the lock released, and also when the id names no
    // track.
    request_schedule_rebuild(app, kDirtyArmedInputs);
}

}  // namespace

bool run_mixer_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    using audio::AudioCommand;
    switch (action.kind) {
        case EngineActionKind::SetFader:
            return with_record<action::SetFader>(action, [&](auto& c) { arm_set_fader(app, c); });
        case EngineActionKind::SetMasterFader:
            return with_record<action::SetMasterFader>(action, [&](auto& c) { arm_set_master_fader(app, c); });
        case EngineActionKind::SetPan:
            return with_record<action::SetPan>(action, [&](auto& c) { arm_set_pan(app, c); });
        case EngineActionKind::SetMute:
            return with_record<action::SetMute>(action, [&](auto& c) {
                const bool laned = lanes_reading_now(app).mute.contains(c.track_id);
                std::optional<AudioCommand> command;
                // Left empty while a lane reads mute: the new state is stored and announced, but
                // the audio thread is not told.
                if (!laned) command.emplace(AudioCommand::SetMute{c.track_id, c.muted});
                edit_track(
                    app, c.track_id, [&](core::Track& t) { t.muted = c.muted; }, {{"muted", c.muted}},
                    std::move(command));
                // Uses the lane answer taken before the edit, so the automation task hears exactly
                // whether the command was sent or held.
                note_setting(app, c.track_id, StripSetting::Mute, laned);
            });
        case EngineActionKind::SetSolo:
            return with_record<action::SetSolo>(action, [&](auto& c) {
                edit_track(
                    app, c.track_id, [&](core::Track& t) { t.soloed = c.soloed; }, {{"soloed", c.soloed}},
                    AudioCommand::SetSolo{c.track_id, c.soloed});
            });
        case EngineActionKind::SetSoloSafe:
            return with_record<action::SetSoloSafe>(action, [&](auto& c) {
                edit_track(
                    app, c.track_id, [&](core::Track& t) { t.solo_safe = c.safe; }, {{"solo_safe", c.safe}},
                    AudioCommand::SetSoloSafe{c.track_id, c.safe});
            });
        case EngineActionKind::SetTrackPhaseInvert:
            return with_record<action::SetTrackPhaseInvert>(action, [&](auto& c) {
                edit_track(
                    app, c.track_id, [&](core::Track& t) { t.phase_invert = c.inverted; },
                    {{"phase_invert", c.inverted}}, AudioCommand::SetPhaseInvert{c.track_id, c.inverted});
            });
        case EngineActionKind::SetTrackChannelMode:
            return with_record<action::SetTrackChannelMode>(action, [&](auto& c) { arm_set_channel_mode(app, c); });
        case EngineActionKind::ArmTrack:
            return with_record<action::ArmTrack>(action, [&](auto& c) {
                edit_track(
                    app, c.track_id, [&](core::Track& t) { t.armed = c.armed; }, {{"armed", c.armed}},
                    std::nullopt);
                // Arming has no engine command of its own, so the rebuild is what carries it
                // further. It follows edit_track so that the new flag is already stored.
                request_schedule_rebuild(app, kDirtyArmedInputs);
            });
        case EngineActionKind::SetTrackColor:
            return with_record<action::SetTrackColor>(action, [&](auto& c) {
                edit_track(
                    app, c.track_id, [&](core::Track& t) { t.color = c.color; }, {{"color", c.color}},
                    std::nullopt);
            });
        case EngineActionKind::SetTrackInput:
            return with_record<action::SetTrackInput>(action, [&](auto& c) { arm_set_track_input(app, c); });
        // False tells the caller that this kind belongs to another arm; nothing has been touched.
        default: return false;
    }
}

}  // namespace kv::server
