// The event pump: the engine's one periodic task turning what the audio
// side, the plug-in host thread and the recorder publish into JSON events on
// the event broadcast. It ticks on the tick thread's 16 ms grid (shared with
// the meter publisher: one wake serves both); while the transport plays it
// sends "PLAYHEAD" every tick; every second tick it runs its processing
// steps; while stopped it sends "PLAYHEAD" on every 30th processing tick.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "audio/engine/audio_command.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/channel/broadcast.hpp"
#include "core/channel/unbounded.hpp"
#include "core/observer/observer_state.hpp"
#include "engine/diagnostics_step.hpp"
#include "engine/statistics_step.hpp"
#include "plugins/plugin_host_status.hpp"
#include "server/context/event_text.hpp"

namespace kv::core {
struct SessionState;
}

namespace kv::engine {

inline constexpr std::uint32_t kStoppedPlayheadEvery = 30;

// The handles the pump owns for its whole life.
struct EventPumpInputs {
    kv::core::UnboundedReceiver<std::string> plugin_host_events;
    kv::core::UnboundedReceiver<kv::audio::RecPeaks> recorder_events;
    std::shared_ptr<kv::core::ObserverState> observer;
    kv::core::BroadcastSender<kv::server::EventText> events;
    std::shared_ptr<kv::core::SessionState> session;
    kv::audio::AudioCommandSenders commands;
    // What the plug-in host thread publishes for the stall watchdog; null
    // when no host thread runs (the watchdog then sees a healthy host).
    std::shared_ptr<kv::plugins::PluginHostStatus> plugin_host;
};

// The tick rule's own state: parity (false at start, flipped every tick) and
// the saturating count of stopped processing ticks.
struct PumpTickState {
    bool parity = false;
    std::uint32_t stopped_ticks = 0;
};

// What one tick does.
struct PumpTickPlan {
    bool send_playhead = false;
    bool run_steps = false;

    bool operator==(const PumpTickPlan&) const = default;
};

// Advances the tick state for one tick with the transport `playing` and
// says what the tick does.
[[nodiscard]] PumpTickPlan plan_pump_tick(PumpTickState& state, bool playing) noexcept;

// The "PLAYHEAD" event for one transport snapshot. A host time of 0 or less
// is replaced by `now_ms` (the engine clock at the read); non-finite numbers
// are written as null.
[[nodiscard]] nlohmann::json playhead_event(const kv::core::TransportBlock& block, double now_ms);

// How long one attempt to open the audio device may stay unfinished before
// the front end is told, and what it is told.
inline constexpr std::chrono::seconds kAudioInitTimeout{15};
inline constexpr const char* kAudioInitTimeoutMessage =
    "Audio driver initialization has not completed after 15 seconds. The UI remains available; "
    "select another host/device or retry the engine.";

// The device-status step's memory: the last status handled (compared so a
// retry loop failing the same way reports once) and the start-up watchdog.
struct DeviceStatusState {
    struct Last {
        std::string host_id;
        std::string device;
        std::optional<std::string> error;
        bool operator==(const Last&) const = default;
    };
    std::optional<Last> last;
    // The host last announced, and whether the status handled last was a
    // failed attempt: a host is announced when it changes, when it comes
    // back after a failure and when it answers a host switch, not again for
    // every report on the stream that plays (a stall, a lost server).
    std::optional<std::string> announced_host;
    bool last_failed = false;
    // A stream started whose block size the driver has not told yet: it is
    // announced once, when the size is known.
    bool stream_announce_pending = false;
    std::optional<std::chrono::steady_clock::time_point> init_wait_start;
    bool init_timeout_reported = false;
};

// The pump with its inputs and the private state of its steps.
struct EventPump {
    explicit EventPump(EventPumpInputs in) : inputs(std::move(in)) {}

    EventPumpInputs inputs;
    PumpTickState tick;
    DeviceStatusState device_status;
    InstrumentStatsState instrument_stats;
    DiagnosticsState diagnostics;
};

// Serialises `event` once and offers it to every subscribed session; without
// subscribers it is dropped. Never waits.
void emit_event(EventPump& pump, const nlohmann::json& event);

// One whole tick: transport read, "PLAYHEAD" and, on processing ticks, the
// processing steps in their order. Runtime worker thread; never blocks.
void run_pump_tick(EventPump& pump);

// The processing steps, in the order a processing tick runs them. Each
// joins with its subsystem and does nothing until then.
//
// pump_audio_device_status: "AUDIO_STREAM_CHANGED" once per stream start
// (with the block size it runs at: where the driver chooses it, once the
// stream has told it), "AUDIO_ENGINE_ERROR" for each status that differs
// from the last one, "AUDIO_HOST_CHANGED" once per host taken (see
// DeviceStatusState), and the 15 s watchdog for an open that hangs. `now` is
// the monotonic time of the tick. Never holds the session lock and the
// status slot's lock together.
void pump_audio_device_status(EventPump& pump, std::chrono::steady_clock::time_point now);
void pump_plugin_host_replies(EventPump& pump);
// pump_instrument_stats: "HYPER_STATS" from a consistent copy of the
// synth-engine table (skipped for the tick when the writer keeps it busy
// through 8 attempts, or when it has no rows).
void pump_instrument_stats(EventPump& pump);
// pump_recording_peaks: one "REC_PEAKS" per non-empty recorder message
// waiting, in arrival order; never waits.
void pump_recording_peaks(EventPump& pump);
// pump_diagnostics_and_load: path delay, the counter deltas, render deadline
// misses with the buffer-size raise, "ENGINE_LOAD", the plug-in host
// watchdog and the command queue overflow, in that order. `now_ms` is the
// engine clock of the tick in whole milliseconds. Takes the session lock
// only on ticks that may raise the buffer size.
void pump_diagnostics_and_load(EventPump& pump, std::uint64_t now_ms);

// Adds the pump's tick to the tick runtime's grid (its first tick runs at
// once); it runs until the process ends. Any thread; returns at once.
void spawn_event_pump(EventPumpInputs inputs);

}  // namespace kv::engine
