// REQUEST_SNAPSHOT, GET_AUDIO_DEVICES, GET_INPUT_DEVICES, LIST_AUDIO_HOSTS,
// SET_SAMPLE_RATE, SET_AUDIO_DEVICE, SET_AUDIO_INPUT_DEVICE,
// SET_AUDIO_HOST, SET_BUFFER_SIZE, SET_LOOKAHEAD_GUARD,
// OPEN_ASIO_CONTROL_PANEL, SET_MIDI_OUTPUT and SET_NATIVE_OUTPUT.
//
// The dispatcher never opens or closes a device: it records the wanted
// configuration in the session and raises the stream-rebuild request that
// the audio thread's stream loop takes.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/util/engine_clock.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/plugin_relay.hpp"
#include "server/jobs/device_queries.hpp"
#include "server/jobs/output_watchdog.hpp"
#include "server/jobs/render_start.hpp"
#include "server/wire/orchestra_device_commands.hpp"
#include "server/wire/session_commands.hpp"

namespace kv::server {
namespace {

spdlog::logger& log() { return core::logger(core::LogTarget::ServerRoutes); }

std::optional<std::string> id_or_none(const std::string& id) {
    return id.empty() ? std::nullopt : std::optional<std::string>(id);
}

// A running render would be cut by the new stream (its capture target and
// transport are gone, the rate may differ): it ends "cancelled" first.
void request_stream_rebuild(const AppState& app, std::string_view change) {
    cancel_render_for_change(app, change);
    app.observer->rebuild_requested.store(1, std::memory_order_release);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The running host owns the buffer size when it is the low-latency host
// (the driver-based host whose server fixes the block size).
bool host_owns_buffer_size(const std::optional<std::string>& host) {
    return host && (equals_ignoring_case(*host, "asio") || equals_ignoring_case(*host, "jack"));
}

// A refused size or rate is not recorded: the client was told it does not
// apply, so a later stream on another host must not take it up unasked.
void arm_set_buffer_size(const AppState& app, const action::SetBufferSize& cmd) {
    bool owned_by_host = false;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        owned_by_host = host_owns_buffer_size(state.stream_host_id);
        if (!owned_by_host) state.requested_buffer_size = cmd.buffer_size;
    }
    if (owned_by_host) {
        broadcast_event(app, {{"event", "ERROR"},
                              {"message", "ASIO owns the buffer size — change it in the driver's control panel."}});
        return;
    }
    request_stream_rebuild(app, "SET_BUFFER_SIZE");
}

// The low-latency host's server runs at one rate, which the engine cannot
// change: another rate is refused like a buffer size there, not rebuilt at
// the server's rate without a word.
void arm_set_sample_rate(const AppState& app, const action::SetSampleRate& cmd) {
    std::optional<std::string> owner;
    std::uint32_t running_rate = 0;
    {
        std::lock_guard lock(app.engine_state->mutex);
        auto& state = app.engine_state->state;
        if (host_owns_buffer_size(state.stream_host_id) && state.sample_rate != cmd.sample_rate) {
            owner = state.stream_host_id;
            running_rate = state.sample_rate;
        } else {
            state.requested_sample_rate = cmd.sample_rate;
        }
    }
    if (owner) {
        broadcast_event(app, {{"event", "ERROR"},
                              {"message", fmt::format("{} owns the sample rate — it runs at {} Hz; {} Hz is not used. "
                                                      "Change the rate on the audio server.",
                                                      *owner, running_rate, cmd.sample_rate)}});
        return;
    }
    request_stream_rebuild(app, "SET_SAMPLE_RATE");
    // A refusal is reported by the relay itself.
    (void)send_plugin_host_command(app, plugins::PluginHostCommand{.kind = plugins::PluginHostKind::CheckSampleRate,
                                                                   .sample_rate = static_cast<double>(cmd.sample_rate)});
}

bool audio_callback_running(const core::ObserverState& observer) {
    const double heartbeat = observer.heartbeat_ms.load(std::memory_order_acquire);
    return observer.ready.load(std::memory_order_acquire) != 0 && heartbeat > 0.0 &&
           core::engine_clock_ms() - heartbeat < 1000.0;
}

void claim_native_output(const AppState& app, const ClientId& client) {
    core::ObserverState& observer = *app.observer;
    {
        std::lock_guard lock(app.output_owner->mutex);
        app.output_owner->value = OwnerClaim{.claimed = true, .owner = client};
        if (observer.streams_suspended.exchange(0, std::memory_order_acq_rel) != 0) {
            log().info("Output claimed — resuming audio streams");
            observer.initializing.store(1, std::memory_order_release);
        }
        set_output_claimed(app, true);
    }
    bool owned = true;
    if (!audio_callback_running(observer) && observer.initializing.load(std::memory_order_acquire) == 0) {
        log().warn("Refusing native-output claim: audio callback is not running (ready={}, heartbeat age {:.0f} ms)",
                   observer.ready.load(std::memory_order_acquire) != 0,
                   core::engine_clock_ms() - observer.heartbeat_ms.load(std::memory_order_acquire));
        std::lock_guard lock(app.output_owner->mutex);
        auto& owner = app.output_owner->value;
        if (owner.claimed && owner.owner == client) owner.claimed = false;
        set_output_claimed(app, false);
        observer.rebuild_requested.store(1, std::memory_order_release);
        owned = false;
    }
    broadcast_event(app, {{"event", "NATIVE_OUTPUT_OWNER_CHANGED"}, {"owned", owned}});
}

void release_native_output(const AppState& app, const ClientId& client) {
    {
        std::lock_guard lock(app.output_owner->mutex);
        auto& owner = app.output_owner->value;
        if (!owner.claimed || owner.owner != client) return;  // not the owner: nothing happens
        owner.claimed = false;
        set_output_claimed(app, false);
    }
    broadcast_event(app, {{"event", "NATIVE_OUTPUT_OWNER_CHANGED"}, {"owned", false}});
    arm_output_watchdog(app);
}

}  // namespace

bool run_device_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::RequestSnapshot:
            broadcast_event_text(app, snapshot_event_text(app));
            return true;
        case EngineActionKind::SetAudioDevice:
            return with_record<action::SetAudioDevice>(action, [&](auto& c) {
                {
                    std::lock_guard lock(app.engine_state->mutex);
                    app.engine_state->state.audio_device_id = id_or_none(c.device_id);
                }
                request_stream_rebuild(app, "SET_AUDIO_DEVICE");
                log().info("Audio output device switch requested → '{}'", c.device_id);
            });
        case EngineActionKind::SetAudioInputDevice:
            return with_record<action::SetAudioInputDevice>(action, [&](auto& c) {
                {
                    std::lock_guard lock(app.engine_state->mutex);
                    app.engine_state->state.input_device_id = id_or_none(c.device_id);
                }
                request_stream_rebuild(app, "SET_AUDIO_INPUT_DEVICE");
                broadcast_event(app, {{"event", "AUDIO_INPUT_CHANGED"}, {"device_id", c.device_id}});
            });
        case EngineActionKind::SetAudioHost:
            return with_record<action::SetAudioHost>(action, [&](auto& c) {
                {
                    std::lock_guard lock(app.engine_state->mutex);
                    auto& state = app.engine_state->state;
                    state.audio_host_id = id_or_none(c.host_id);
                    // A host switch always replaces the device choice.
                    state.audio_device_id = c.device_id ? id_or_none(*c.device_id) : std::nullopt;
                }
                // Answered by the build that takes the switch, with the host
                // it could have: echoing the name asked for here would
                // announce a host that may not be there, and a real switch
                // twice.
                app.observer->host_switch_requested.store(1, std::memory_order_release);
                request_stream_rebuild(app, "SET_AUDIO_HOST");
                log().info("Audio host switch requested → '{}'", c.host_id);
            });
        case EngineActionKind::GetAudioDevices:
            request_device_scan(app, DeviceScanKind::AudioDevices);
            return true;
        case EngineActionKind::GetInputDevices:
            request_device_scan(app, DeviceScanKind::InputDevices);
            return true;
        case EngineActionKind::ListAudioHosts:
            request_device_scan(app, DeviceScanKind::AudioHosts);
            return true;
        case EngineActionKind::SetSampleRate:
            return with_record<action::SetSampleRate>(action, [&](auto& c) { arm_set_sample_rate(app, c); });
        case EngineActionKind::SetBufferSize:
            return with_record<action::SetBufferSize>(action, [&](auto& c) { arm_set_buffer_size(app, c); });
        case EngineActionKind::SetLookaheadGuard:
            return with_record<action::SetLookaheadGuard>(action, [&](auto& c) {
                send_command(app, audio::AudioCommand::SetLookaheadGuard{c.enabled});
            });
        case EngineActionKind::OpenAsioControlPanel:
            app.observer->control_panel_requested.store(1, std::memory_order_release);
            return true;
        case EngineActionKind::SetMidiOutput:
            return with_record<action::SetMidiOutput>(action, [&](auto& c) {
                log().debug("SET_MIDI_OUTPUT is not supported by the native engine (device={}, enabled={})",
                            c.device_id, c.enabled);
            });
        case EngineActionKind::SetNativeOutput:
            return with_record<action::SetNativeOutput>(action, [&](auto& c) {
                if (c.enabled) {
                    claim_native_output(app, ctx.client);
                } else {
                    release_native_output(app, ctx.client);
                }
            });
        default: return false;
    }
}

}  // namespace kv::server
