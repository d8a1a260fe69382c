#include "server/dispatch/plugin_relay.hpp"

#include "core/log/log.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/output_watchdog.hpp"

namespace kv::server {
namespace {

// Below this a stored rate means "none" (as for a requested rate).
constexpr std::uint32_t kMinSampleRate = 8000;
// The rate a stream opens at when none is requested.
constexpr double kFallbackSampleRate = 48000.0;

bool needs_running_streams(plugins::PluginHostKind kind) {
    using K = plugins::PluginHostKind;
    switch (kind) {
        case K::LoadClapInsert:
        case K::LoadVst3Insert:
        case K::UnloadInsert:
        case K::LoadClapInstrument:
        case K::LoadVst3Instrument:
        case K::UnloadInstrument:
        case K::SetParam:
        case K::SaveState: return true;
        default: return false;
    }
}

}  // namespace

bool send_plugin_host_command(const AppState& app, plugins::PluginHostCommand command) {
    auto& log = core::logger(core::LogTarget::ServerRoutes);
    if (needs_running_streams(command.kind) && lift_output_suspension(app)) {
        log.info("Plugin command needs an active stream — resuming audio streams");
    }
    auto sent = app.plugin_host_tx.try_send(std::move(command));
    if (sent) return true;
    const char* reason = sent.error().reason == core::TrySendError::Full ? "plugin host command queue is full"
                                                                          : "plugin host thread is unavailable";
    log.error("{}", reason);
    broadcast_event(app, {{"event", "ERROR"}, {"message", reason}});
    return false;
}

double current_sample_rate(const AppState& app) {
    std::lock_guard lock(app.engine_state->mutex);
    const auto& state = app.engine_state->state;
    // Before the stream is up (a load right after the output is claimed)
    // there is no rate yet: the plug-in is activated at the rate the stream
    // will ask for, never at a placeholder, or an instrument renders at a
    // pitch thousands of times too high.
    if (state.sample_rate >= kMinSampleRate) return static_cast<double>(state.sample_rate);
    if (state.requested_sample_rate >= kMinSampleRate) return static_cast<double>(state.requested_sample_rate);
    return kFallbackSampleRate;
}

}  // namespace kv::server
