// SET_TRACK_MIDI_OUTPUT, SEND_MIDI_SYSEX, SET_MIDI_OWNERSHIP, SET_LIVE_INPUT,
// SET_MIDI_INPUT and GET_MIDI_DEVICES.
#include "server/dispatch/midi_port_arms.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/mixer/events/schedules.hpp"
#include "core/log/log.hpp"
#include "core/session/session_state.hpp"
#include "core/util/base64.hpp"
#include "core/util/convert.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/mixer_arms.hpp"
#include "server/dispatch/track_properties.hpp"
#include "server/jobs/clip_schedule_job.hpp"
#include "server/midi/midi_input.hpp"
#include "server/midi/midi_io.hpp"
#include "server/wire/device_tap_commands.hpp"
#include "server/wire/live_note_commands.hpp"
#include "server/wire/track_midi_commands.hpp"

namespace kv::server {

namespace {

// Carries out the commands for track MIDI outputs, sysex and MIDI input ports. A new track output
// is stored in the session first, then its port is registered, the note table is rebuilt from the
// session, and the rig's program goes out through the new route, so each step reads what the
// earlier ones left. The input port commands read or change flags under the MIDI settings lock and
// leave the port work to a detached thread, which broadcasts the device list when it ends. The
// route and rig lookups take the session lock themselves, so the arms call them without holding
// it.
constexpr std::string_view kInternalOutput = "__internal__";
// Larger messages are refused: no device takes them and the port command
// would hold the copy until the thread sends it.
constexpr std::size_t kMaxSysexBytes = 65536;

spdlog::logger& midi_port_arms_log() { return core::logger(core::LogTarget::ServerRoutes); }

void arm_set_track_midi_output(const AppState& app, action::SetTrackMidiOutput& cmd) {
    std::optional<std::string> output;
    // A missing id, an empty one and "__internal__" all leave `output` empty, so the track is
    // stored with no MIDI output and no port is registered for it.
    if (cmd.output_id && !cmd.output_id->empty() && *cmd.output_id != kInternalOutput) output = *cmd.output_id;
    (void)announce_track_edit(app, cmd.track_id, [&](core::Track& t) { t.midi_output_id = output; });
    // Registration has to come before the table is pushed: push_track_midi_ports leaves out a
    // track whose output has no index in the registry.
    if (output) (void)register_midi_output(*app.midi, *output);
    push_track_midi_ports(app);
    // After the new routes: the schedule installed behind them ends the
    // notes the track's old taker (its instrument, or its old output) is
    // sounding, with their release; the new taker gets the track's next
    // notes.
    rebuild_clip_schedules(app);
    // Last, because the route is looked up from the stored id and the registered port. With the
    // output cleared there is no route and nothing is sent.
    send_program_change(app, cmd.track_id);
}

void arm_send_midi_sysex(const AppState& app, const action::SendMidiSysex& cmd) {
    // The route is checked before the decoding, so a track without a registered output costs no
    // base64 work.
    const auto route = track_midi_output_route(app, cmd.track_id);
    if (!route) return;
    auto bytes = core::decode_base64_strict(cmd.data_b64);
    if (!bytes) return;
    // The size test must stand first, since front() and back() are undefined on an empty vector.
    // What passes is one framed message: F0 at the start, F7 at the end.
    if (bytes->size() < 2 || bytes->front() != 0xF0 || bytes->back() != 0xF7) return;
    // The limit is inclusive: 65536 bytes still go out, 65537 are refused. This refusal is logged,
    // while a missing route, bad base64 or bad framing ends the command silently.
    if (bytes->size() > kMaxSysexBytes) {
        midi_port_arms_log().warn("SEND_MIDI_SYSEX refused: {} bytes is more than {}", bytes->size(), kMaxSysexBytes);
        return;
    }
    audio::MidiOutControl sysex{audio::MidiOutControl::Kind::Sysex, route->port, std::move(*bytes)};
    audio::send_midi_out_control(app.midi->control, app.midi->messages, std::move(sysex));
}

// Port work (listing, opening, closing) waits on the MIDI back end, so it
// runs on a thread of its own, never on the dispatcher.
template <class Job>
void run_port_job(const AppState& app, Job job) {
    // The thread is detached and outlives this call, so it holds its own copy of `app` and owns
    // the job. A job must likewise capture by value, never by reference to the command.
    std::thread([app, job = std::move(job)]() mutable {
        job(app);
        // Runs after the job, so the list that clients receive is built once the ports have been
        // opened or closed.
        broadcast_midi_devices(app);
    }).detach();
}

void arm_set_midi_ownership(const AppState& app, const action::SetMidiOwnership& cmd) {
    {
        // The flag is set before the thread starts, and the lock is released before any port work.
        std::lock_guard lock(app.midi->settings_mutex);
        app.midi->owned_by_engine = cmd.engine;
    }
    if (cmd.engine) {
        run_port_job(app, [](const AppState& a) { open_midi_inputs(a); });
        return;
    }
    run_port_job(app, [](const AppState& a) {
        // The names are copied so that the closes run without the inputs lock and outside the loop
        // over the map, which may then change while ports are being closed.
        std::vector<std::string> names;
        {
            std::lock_guard lock(a.midi->inputs_mutex);
            for (const auto& [name, conn] : a.midi->inputs) names.push_back(name);
        }
        for (const auto& name : names) close_midi_input_port(a, name);
    });
}

void arm_get_midi_devices(const AppState& app) {
    bool owned = false;
    {
        std::lock_guard lock(app.midi->settings_mutex);
        owned = app.midi->owned_by_engine;
    }
    // When the engine does not own the ports the job does nothing, but run_port_job still
    // broadcasts, and that broadcast is the answer to the command.
    run_port_job(app, [owned](const AppState& a) {
        if (owned) open_midi_inputs(a);
    });
}

void arm_set_midi_input(const AppState& app, const action::SetMidiInput& cmd) {
    {
        std::lock_guard lock(app.midi->settings_mutex);
        // Enabling also forgets a failure recorded for the device. Both branches can be repeated:
        // erasing an absent name or inserting a present one changes nothing.
        if (cmd.enabled) {
            app.midi->disabled_inputs.erase(cmd.device_id);
            app.midi->input_failures.erase(cmd.device_id);
        } else {
            app.midi->disabled_inputs.insert(cmd.device_id);
        }
    }
    run_port_job(app, [name = cmd.device_id, enabled = cmd.enabled](const AppState& a) {
        if (enabled) {
            open_midi_input_port(a, name);
        } else {
            close_midi_input_port(a, name);
        }
    });
}

void arm_set_live_input(const AppState& app, action::SetLiveInput& cmd) {
    set_live_input(app, core::LiveInputRequest{std::move(cmd.targets), std::move(cmd.track_id), std::move(cmd.port_id),
                                               std::move(cmd.transformer), std::move(cmd.expression_map),
                                               cmd.engine_routes});
}

}  // namespace

std::optional<std::uint8_t> instrument_rig_number(const AppState& app, std::string_view track_id,
                                                  std::string_view name) {
    std::lock_guard lock(app.engine_state->mutex);
    const core::Track* t = core::find_track(app.engine_state->state, track_id);
    if (t == nullptr) return std::nullopt;
    const auto rig = t->extra.find("instrument_rig");
    if (rig == t->extra.end() || !rig->second.is_object()) return std::nullopt;
    const auto member = rig->second.find(name);
    if (member == rig->second.end() || !member->is_number()) return std::nullopt;
    // Cut first, then limited: 64.9 gives 64, 127.9 gives 127, 200 gives 127 and -3 gives 0.
    const double v = std::trunc(member->get<double>());
    return core::saturate_cast<std::uint8_t>(std::clamp(v, 0.0, 127.0));
}

void send_program_change(const AppState& app, std::string_view track_id) {
    const auto route = track_midi_output_route(app, track_id);
    // Each lookup in this method takes and releases the session lock by itself, so the caller must
    // not hold it.
    if (!route || !route->send) return;
    const auto program = instrument_rig_number(app, track_id, "program");
    // Without a program the bank bytes are held back too, since a bank select takes effect only
    // with the program change that follows it.
    if (!program) return;
    const auto msb = instrument_rig_number(app, track_id, "bankMsb");
    const auto lsb = instrument_rig_number(app, track_id, "bankLsb");
    // The low four bits of a status byte carry the channel: route channel 2 gives 0xB2 for the
    // bank controllers and 0xC2 for the program change.
    const auto status = [&](std::uint8_t kind) { return static_cast<std::uint8_t>(kind | (route->channel & 0x0F)); };
    if (msb) route->send(std::array<std::uint8_t, 3>{status(0xB0), 0, *msb});
    if (lsb) route->send(std::array<std::uint8_t, 3>{status(0xB0), 32, *lsb});
    route->send(std::array<std::uint8_t, 2>{status(0xC0), *program});
}

void push_track_midi_ports(const AppState& app) {
    // Ids are copied under the session lock and resolved to ports after its release, so the
    // session lock and the registry's are not held together.
    std::vector<std::pair<std::string, std::string>> outputs;
    {
        std::lock_guard lock(app.engine_state->mutex);
        for (const core::Track& t : app.engine_state->state.tracks) {
            if (t.midi_output_id && !t.midi_output_id->empty() && *t.midi_output_id != kInternalOutput) {
                outputs.emplace_back(t.id, *t.midi_output_id);
            }
        }
    }
    std::vector<std::pair<std::string, std::uint16_t>> routes;
    for (auto& [track, output] : outputs) {
        // The track id is moved out only when its port is found. A track with an unregistered
        // output gets no entry.
        if (const auto port = midi_output_index(*app.midi, output)) routes.emplace_back(std::move(track), *port);
    }
    // The table is built whole from all tracks each time, so a track that lost its output
    // disappears from it. With no routed tracks an empty table is still sent, which clears the
    // earlier routes.
    send_command(app, audio::AudioCommand::SetNoteDispatchTable{
                          std::make_shared<const audio::NoteDispatchTable>(
                              audio::make_note_dispatch_table(std::move(routes)))});
}

bool run_midi_port_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetTrackMidiOutput:
            return with_record<action::SetTrackMidiOutput>(action,
                                                           [&](auto& c) { arm_set_track_midi_output(app, c); });
        case EngineActionKind::SendMidiSysex:
            return with_record<action::SendMidiSysex>(action, [&](auto& c) { arm_send_midi_sysex(app, c); });
        case EngineActionKind::SetMidiOwnership:
            return with_record<action::SetMidiOwnership>(action, [&](auto& c) { arm_set_midi_ownership(app, c); });
        case EngineActionKind::SetLiveInput:
            return with_record<action::SetLiveInput>(action, [&](auto& c) { arm_set_live_input(app, c); });
        case EngineActionKind::SetMidiInput:
            return with_record<action::SetMidiInput>(action, [&](auto& c) { arm_set_midi_input(app, c); });
        case EngineActionKind::GetMidiDevices:
            // This command carries no fields to unpack, so the arm is called directly and reports
            // the action as handled.
            arm_get_midi_devices(app);
            return true;
        default:
            return false;
    }
}

}  // namespace kv::server
