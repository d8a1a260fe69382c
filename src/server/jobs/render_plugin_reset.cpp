/*
 * Queues one reset command for the plug-in host thread, then polls the ticket that travels with it
 * until it is marked done. Both waits end early once the capture generation no longer matches the
 * render. An empty result therefore means only that there is no failure to report, not that a
 * reset took place, so the caller must still check that its render is current before playing.
 */
#include "server/jobs/render_plugin_reset.hpp"

#include <memory>
#include <thread>
#include <utility>

#include "core/log/log.hpp"
#include "plugins/plugin_reset.hpp"

namespace kv::server {
namespace {

constexpr std::chrono::milliseconds kResetPoll{1};

spdlog::logger& reset_log() { return core::logger(core::LogTarget::ServerRoutes); }

}  // namespace

std::optional<std::string> reset_plugins_for_render(const AppState& app, std::uint32_t render_id,
                                                    std::chrono::milliseconds limit) {
    if (plugins::plugin_audio_sides() == 0) return std::nullopt;
    const auto superseded = [&] { return app.engine_flags->capture_generation.load() != render_id; };
    const auto began = std::chrono::steady_clock::now();
    // One deadline covers both waits: with a 30 s limit, 20 s spent on a full queue leave 10 s for
    // the answer.
    const auto deadline = began + limit;
    // Shared with the command, so the ticket outlives this call if it gives up while the command
    // is still queued.
    auto ticket = std::make_shared<plugins::PluginResetTicket>();
    plugins::PluginHostCommand command{.kind = plugins::PluginHostKind::ResetProcessing, .reset = ticket};
    for (;;) {
        auto sent = app.plugin_host_tx.try_send(std::move(command));
        if (sent) break;
        if (sent.error().reason == core::TrySendError::Disconnected) return std::nullopt;  // no host thread
        // A failed send hands the command back; the next try needs it whole, ticket included.
        command = std::move(sent.error().value);
        if (superseded()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            return "the hosted plug-ins could not be reset before the render (the plug-in host's queue stayed full)";
        }
        std::this_thread::sleep_for(kResetPoll);
    }
    while (!ticket->done.load(std::memory_order_acquire)) {
        // Tested before the deadline, so a render already replaced reports no timeout.
        if (superseded()) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) {
            reset_log().error("Render: the plug-in host did not reset the hosted plug-ins within {} ms",
                              limit.count());
            return "the hosted plug-ins could not be reset before the render (the plug-in host did not answer)";
        }
        std::this_thread::sleep_for(kResetPoll);
    }
    const auto waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began);
    reset_log().debug("Render: {} hosted plug-ins back to rest in {:.1f} ms, {} left out", ticket->reset.load(),
                      waited.count(), ticket->left_out.load());
    return std::nullopt;
}

}  // namespace kv::server
