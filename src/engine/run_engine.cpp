#include "engine/run_engine.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "audio/engine/audio_command.hpp"
#include "audio/engine/audio_thread.hpp"
#include "audio/engine/plugin_replies.hpp"
#include "audio/engine/viz_frame.hpp"
#include "audio/instruments/midi_out.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/channel/bounded.hpp"
#include "core/channel/broadcast.hpp"
#include "core/channel/latest.hpp"
#include "core/channel/unbounded.hpp"
#include "core/lifecycle/shutdown_signal.hpp"
#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/util/engine_clock.hpp"
#include "core/util/utf8.hpp"
#include "engine/command_line.hpp"
#include "engine/crash_markers.hpp"
#include "engine/descriptor_limit.hpp"
#include "engine/event_pump.hpp"
#include "engine/lifetime.hpp"
#include "engine/server_stage.hpp"
#include "platform/paths.hpp"
#include "platform/process_exit.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"
#include "plugins/plugin_crash_signal.hpp"
#include "plugins/plugin_host.hpp"
#include "plugins/plugin_install.hpp"
#include "plugins/plugin_probe.hpp"
#include "plugins/probe_child.hpp"
#include "plugins/quarantine.hpp"
#include "plugins/strict_json.hpp"

namespace kv::engine {
namespace {

constexpr std::size_t kEventBroadcastCapacity = 512;

// The audio side's window onto the visualisation frame channel: a frame
// replaces the current one only while someone reads the channel.
class LatestVizFrameSink final : public kv::audio::VizFrameSink {
 public:
    explicit LatestVizFrameSink(kv::core::LatestSender<VizFrameBytes> sender) : sender_(std::move(sender)) {}
    void publish(std::span<const std::uint8_t> frame) override {
        (void)sender_.publish(VizFrameBytes(frame.begin(), frame.end()));
    }

 private:
    kv::core::LatestSender<VizFrameBytes> sender_;
};

// Optional watch threads: a failure to start one is not an error.
void start_optional_thread(const char* name, std::move_only_function<void()> body) {
    if (!kv::platform::spawn_detached_thread(name, std::move(body))) {
        kv::core::logger(kv::core::LogTarget::Engine).debug("started thread {}", name);
    }
}

// Required engine threads: a failure ends start-up with the OS error.
kv::core::Status start_required_thread(const char* name, std::move_only_function<void()> body) {
    if (std::error_code ec = kv::platform::spawn_detached_thread(name, std::move(body))) {
        return kv::core::fail(fmt::format("failed to start thread {}: {}", name, ec.message()));
    }
    kv::core::logger(kv::core::LogTarget::Engine).debug("started thread {}", name);
    return {};
}

// The frame the builder makes from an all-zero input.
VizFrameBytes silent_viz_frame() {
    auto scratch = std::make_unique<kv::audio::VizScratch>();
    VizFrameBytes frame;
    kv::audio::build_viz_frame(*scratch, frame, 0, 0);
    return frame;
}

[[noreturn]] void stop_without_logger(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    kv::platform::exit_process_now(1);
}

}  // namespace

kv::core::Status run_engine(boost::asio::io_context& io, std::span<const std::string> args) {
    // 1. Command line: the probe child leaves here and never comes back.
    if (auto probe = parse_command_line(args)) kv::plugins::run_plugin_scan(probe->path, probe->format);

    // 2. Start instant, then logging.
    kv::core::engine_clock_start();
    // Plug-in probes run this executable in its probe child mode.
    kv::plugins::set_probe_executable(kv::platform::executable_path().string());
    if (auto installed = kv::core::install_logging(kv::core::LogProfile::Engine); !installed) {
        stop_without_logger(installed.error().message);
    }
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);

    // 3. Banner.
    log.info("KV Engine v{} — starting on :44322", kEngineVersion);
    // Real-time scheduling is a privilege: without it every engine thread
    // works on ordinary scheduling, and the engine says so once.
    if (!kv::platform::realtime_scheduling_permitted()) {
        log.info("Real-time scheduling is not permitted to this process: the engine runs on ordinary scheduling");
    }

    // The control server holds a descriptor per connection; start with room.
    raise_descriptor_limit();

    // 4. Crash markers of a previous run.
    recover_crash_markers(kv::plugins::quarantine_file_path().parent_path(), kv::plugins::process_quarantine());
    // From here a crash inside a plug-in call names the plug-in at once.
    if (!kv::plugins::install_plugin_crash_handler(
            (kv::plugins::quarantine_file_path().parent_path() / kRenderingMarkerName).string())) {
        kv::core::logger(kv::core::LogTarget::Engine).warn("plugin crash handler could not be installed");
    }

    // 5. Shared objects, in this order.
    std::shared_ptr<kv::core::SessionState> session = kv::core::new_session_state();
    // The tempo and transport the audio thread plays with from its first
    // block: commands that arrive before the first stream is built convert
    // beats with them too.
    kv::core::apply_transport_defaults(session->state);
    auto [events, first_events_receiver] = kv::core::broadcast_channel<kv::server::EventText>(
        kEventBroadcastCapacity,
        kv::core::BroadcastByteBound<kv::server::EventText>{kv::server::kEventBroadcastBytes,
                                                            &kv::server::event_text_bytes});
    { auto discarded = std::move(first_events_receiver); }
    auto [viz_sender, viz_receiver] = kv::core::latest_channel<VizFrameBytes>(silent_viz_frame());
    // The /viz sessions count themselves here; the visualisation pump hands
    // frames on only while the count is not 0.
    auto viz_readers = std::make_shared<std::atomic<std::uint32_t>>(0);
    auto dropped_commands = std::make_shared<std::atomic<std::uint64_t>>(0);
    kv::audio::AudioCommandChannels command_channels = kv::audio::new_audio_command_channels(dropped_commands);
    auto [host_events_tx, host_events_rx] = kv::core::unbounded_channel<std::string>();
    auto [host_cmd_tx, host_cmd_rx] =
        kv::core::bounded_channel<kv::plugins::PluginHostCommand>(kv::plugins::kPluginHostCommandCapacity);
    auto [insert_reply_tx, insert_reply_rx] =
        kv::core::bounded_channel<kv::plugins::InsertInstall>(kv::plugins::kPluginInstallCapacity);
    auto [instrument_reply_tx, instrument_reply_rx] =
        kv::core::bounded_channel<kv::plugins::InstrumentInstall>(kv::plugins::kPluginInstallCapacity);
    // The host thread's published status for the pump's stall watchdog and
    // the dispatcher's busy answers.
    auto plugin_host_status = std::make_shared<kv::plugins::PluginHostStatus>();
    kv::plugins::publish_plugin_host_status(plugin_host_status);
    auto [midi_out_tx, midi_out_rx] =
        kv::core::bounded_channel<kv::audio::MidiOutMessage>(kv::audio::kMidiOutMessageCapacity);
    auto [midi_ctl_tx, midi_ctl_rx] = kv::core::unbounded_channel<kv::audio::MidiOutControl>();
    std::shared_ptr<kv::core::ObserverState> observer =
        kv::core::new_observer_state(kv::core::ObserverLayout{}, dropped_commands);
    auto shutdown = std::make_shared<kv::core::ShutdownSignal>();

    // 6. Tasks and lifetime watches.
    std::shared_ptr<kv::audio::RecorderShared> recorder = kv::audio::new_recorder_shared();
    spawn_exit_after_shutdown(io, shutdown, observer, recorder);
    spawn_watch_ctrl_c(io, observer, shutdown);
    if (auto pid = parse_parent_pid(std::getenv("KV_PARENT_PID"))) {
        start_optional_thread("kv-parent-watch", [observer, shutdown, pid = *pid] {
            watch_parent_process(observer, shutdown, pid);
        });
    }
    if (lifetime_stdin_requested(std::getenv("KV_LIFETIME_STDIN"))) {
        start_optional_thread("kv-stdin-watch", [observer, shutdown] { watch_stdin(observer, shutdown); });
    }

    auto [take_tx, take_rx] = kv::core::unbounded_channel<kv::audio::RecordedTake>();
    auto [rec_cmd_tx, rec_cmd_rx] = kv::core::unbounded_channel<kv::audio::TakeRequest>();
    auto [rec_event_tx, rec_event_rx] = kv::core::unbounded_channel<kv::audio::RecPeaks>();

    if (auto st = start_required_thread("kv-recorder", [take_tx, rec_event_tx, rx = std::move(rec_cmd_rx),
                                                        recorder]() mutable {
            kv::audio::recorder_thread(std::move(take_tx), std::move(rec_event_tx), std::move(rx), recorder);
        });
        !st) {
        return st;
    }
    if (auto st = start_required_thread(
            "kv-plugin-host",
            [in = kv::plugins::PluginHostThreadInputs{
                 std::move(insert_reply_tx), std::move(instrument_reply_tx), host_events_tx, std::move(host_cmd_rx),
                 kv::audio::plugin_latency_notifier(command_channels.senders), plugin_host_status}]() mutable {
                kv::plugins::run_plugin_host_thread(std::move(in));
            });
        !st) {
        return st;
    }
    if (auto st = start_required_thread("kv-midi-out", [msgs = std::move(midi_out_rx),
                                                        ctl = std::move(midi_ctl_rx)]() mutable {
            kv::audio::run_midi_out_thread(std::move(msgs), std::move(ctl));
        });
        !st) {
        return st;
    }
    // One capture record: the audio thread fills it, the device queries read
    // its channel count and backlog.
    auto input_capture = kv::audio::new_input_capture(recorder);
    kv::audio::AudioThreadInputs audio_inputs{
        host_cmd_tx,
        midi_out_tx,
        std::move(command_channels.receivers),
        std::move(insert_reply_rx),
        std::move(instrument_reply_rx),
        session,
        std::make_shared<LatestVizFrameSink>(std::move(viz_sender)),
        observer,
        recorder,
        input_capture,
        viz_readers,
    };
    if (auto st = start_required_thread("kv-audio", [in = std::move(audio_inputs)]() mutable {
            kv::audio::run_audio_thread(std::move(in));
        });
        !st) {
        return st;
    }

    spawn_event_pump(EventPumpInputs{std::move(host_events_rx), std::move(rec_event_rx), observer, events, session,
                                     command_channels.senders, plugin_host_status});
    log.debug("event pump started");

    // 7. Client token (std::getenv gives bytes; a value that is not UTF-8 counts as unset).
    std::string token;
    if (const char* t = std::getenv("KV_ENGINE_TOKEN")) {
        token = t;
        if (!kv::core::is_valid_utf8(token)) token.clear();
    }

    // 8. Control server. Start-up keeps a sending end of the plug-in host
    // notification channel until the server returns.
    kv::core::Status result = run_server_stage(
        io, ServerHandOff{host_cmd_tx, rec_cmd_tx, midi_ctl_tx, midi_out_tx, std::move(take_rx), std::move(token),
                          session, events, command_channels.senders, std::move(viz_receiver), observer, recorder,
                          shutdown, input_capture, viz_readers});
    kv::plugins::close_plugin_rendering_marker();
    { auto released = std::move(host_events_tx); }
    return result;
}

}  // namespace kv::engine
