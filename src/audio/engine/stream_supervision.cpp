// The supervision of running streams: a lost stream, the driver's control
// panel, the buffer size the device settled on, a stalled callback, and the
// capture opened and released as tracks are armed, until the streams must go.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/stream_call.hpp"
#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/util/engine_clock.hpp"

namespace kv::audio::stream_call {

namespace {

spdlog::logger& log() { return core::logger(core::LogTarget::Audio); }

// A failed panel request is only logged and shown as the device status; neither ready nor
// rebuild_requested is touched, so the streams run on.
void report_control_panel_failure(CallState& cs, const std::string& text) {
    const std::string message = fmt::format("ASIO control panel: {}", text);
    log().warn("{}", message);
    core::store_device_status(*cs.in.observer, core::AudioStatus{cs.host.id(), device_name_or(*cs.device),
                                                                  cs.requested_host_copy, message});
}

// The output is asked first, so its reason wins when both streams are lost. Empty means that
// neither reports a loss.
std::optional<std::string> stream_lost(const Streams& s) {
    if (s.output) {
        if (auto r = s.output->lost()) return r;
    }
    if (s.capture) return s.capture->lost();
    return std::nullopt;
}

}  // namespace

std::string device_name_or(const AudioDevice& d, const char* fallback) {
    auto n = d.name();
    return n ? *n : std::string(fallback);
}

// Runs turn by turn on the audio thread until a stream is lost, a stop or suspension is seen, or a
// rebuild is requested. The order within a turn matters: the panel and stall checks only raise
// rebuild_requested, and the test at the bottom of the same turn acts on it. The streams are still
// open on return, apart from a capture released here because nothing wanted it.
void supervise(CallState& cs, Streams& s) {
    core::ObserverState& obs = *cs.in.observer;
    InputCapture& cap = *cs.in.capture;
    // Failed capture opens in a row; the countdown below is the number of turns to sit out before
    // the next attempt.
    std::uint32_t failures = 0;
    std::uint32_t countdown = 0;
    const std::optional<std::uint32_t> fixed = cs.config.fixed_buffer_frames;
    for (;;) {
        // An unpark ends this wait early, and one that came during the previous turn makes it
        // return at once, so a wake-up is not lost between turns.
        cs.in.audio_thread->park_for(kSupervisionTurn);

        // A host whose server went away only raised a flag on its own
        // thread; the streams are closed here, off every callback, and the
        // next build falls back to the next host.
        if (const auto reason = stream_lost(s)) {
            const std::string message = fmt::format("Audio output stream error: {}", *reason);
            log().error("{}", message);
            obs.ready.store(0);
            if (cs.host.is_low_latency()) note_low_latency_stream_lost();
            // The clients hear why their stream went.
            core::store_device_status(
                obs, core::AudioStatus{cs.host.id(), device_name_or(*cs.device), cs.requested_host_copy, message});
            break;
        }

        // The exchange consumes the request, so one request opens the panel at most once, even
        // when it ends in a failure report.
        if (obs.control_panel_requested.exchange(0) == 1) {
            if (cs.host.is_low_latency()) {
                const int r = cs.host.api->open_control_panel();
                if (r == 0) {
                    log().info("ASIO control panel closed — rebuilding to pick up any change");
                    obs.rebuild_requested.store(1);
                } else if (r == platform::kNoDriverLoaded) {
                    report_control_panel_failure(cs, "no ASIO driver is currently loaded");
                } else {
                    report_control_panel_failure(
                        cs, fmt::format("the driver declined to open its control panel (ASIO error {})", r));
                }
            } else {
                report_control_panel_failure(cs, "a driver control panel exists only on ASIO devices");
            }
        }

        const std::uint32_t block = obs.block_frames.load();
        // A configured fixed size is never overwritten by what the device delivers, and a block of
        // 0 is ignored. Otherwise the session follows the device: with 512 stored and blocks of
        // 480, this turn stores 480 and raises the flag, and the next finds them equal and does
        // nothing.
        if (!fixed && block != 0) {
            std::lock_guard lock(cs.in.session->mutex);
            if (cs.in.session->state.buffer_size != block) {
                cs.in.session->state.buffer_size = block;
                obs.buffer_size_learned.store(1);
            }
        }

        // Silence counts as a stall only while the stream is ready and not suspended. Clearing
        // ready below also keeps the same stall from being reported twice.
        if (obs.ready.load() == 1 && obs.streams_suspended.load() == 0) {
            // Milliseconds since the last heartbeat: a clock at 5000 and a heartbeat at 4200 give
            // 800, which is then held against the limit for an armed render or for normal running.
            const double silence = core::engine_clock_ms() - obs.heartbeat_ms.load();
            const double limit = obs.render_armed.load() != 0 ? kRenderStallLimitMs : kStallLimitMs;
            if (silence > limit) {
                log().error("Audio callback stalled for {:.0f} ms — rebuilding the stream", silence);
                obs.ready.store(0);
                // Both names are fetched before the session lock is taken, so the device is not
                // queried while holding it.
                const std::string host_name = cs.host.id();
                const std::string dev_name = device_name_or(*cs.device);
                {
                    std::lock_guard lock(cs.in.session->mutex);
                    std::optional<std::string> host_copy = cs.in.session->state.audio_host_id;
                    core::store_device_status(
                        obs,
                        core::AudioStatus{
                            host_name, dev_name, host_copy,
                            fmt::format("The audio driver stopped delivering buffers ({:.0f} ms with no callback) "
                                        "and is being restarted. If it happens whenever you change the sample rate "
                                        "or buffer size, change them from the driver panel button in Audio "
                                        "Settings.",
                                        silence)});
                }
                obs.rebuild_requested.store(1);
            }
        }

        // With a duplex stream open there is no separate capture to manage. Otherwise the capture
        // is opened and released here to follow capture_wanted, while the output keeps running.
        if (!s.duplex_open) {
            const bool wanted = capture_wanted(cap);
            if (wanted && !s.capture) {
                // A countdown of 3 skips three turns and the open is tried again on the fourth.
                if (countdown > 0) {
                    --countdown;
                } else {
                    s.capture = open_input_stream(cs.in.session, cs.host, cs.device, cs.in.capture,
                                                  static_cast<float>(cs.config.sample_rate), cs.in.observer,
                                                  cs.in.audio_thread, s.system_input);
                    if (s.capture) {
                        // The reset is requested before the capture is marked open, so it is
                        // already pending when the flag goes up.
                        request_input_ring_reset(cap);
                        set_capture_open(cap, true);
                        failures = 0;
                        log().info("Audio input stream started (track armed)");
                    } else {
                        ++failures;
                        // The first three failures are logged and retried after 3 skipped turns
                        // each; from the fourth on the wait is 20 turns, and only the fourth logs,
                        // so a missing device does not fill the log.
                        if (failures < 4) {
                            log().info("Audio input not ready — retry {}", failures);
                            countdown = 3;
                        } else {
                            countdown = 20;
                            if (failures == 4) log().info("No audio input device — capture/monitoring disabled");
                        }
                    }
                }
            } else if (!wanted && s.capture) {
                // Closing reverses the opening: the flag drops first, then the stream is
                // destroyed.
                set_capture_open(cap, false);
                s.capture.reset();
                failures = 0;
                log().info("Audio input stream released (no armed tracks)");
            } else if (!wanted) {
                // Disarming forgets earlier failures, so the next arming tries to open at once
                // instead of sitting out an old countdown.
                failures = 0;
                countdown = 0;
            }
        }

        if (cs.in.late_suspension_check) {
            // The test hook: the suspension is looked at only once lifted.
            while (obs.streams_suspended.load() == 1 && obs.stop_requested.load() == 0) {
                cs.in.audio_thread->park_for(kSupervisionTurn);
            }
        }
        // A suspension ordered since the build ends the streams even when a
        // claim has lifted it already: the rebuild reports the resume.
        if (obs.stop_requested.load() == 1 || obs.streams_suspended.load() == 1 ||
            obs.suspensions.load() != cs.suspensions_seen) {
            break;
        }
        // Taking the request clears it, so it ends this run and not the next one as well.
        if (obs.rebuild_requested.exchange(0) != 0) break;
    }
    // Every way out of the loop passes here, so ready and the capture flag are down before the
    // caller starts dropping the streams.
    obs.ready.store(0);
    set_capture_open(cap, false);
    // The caller drops the streams, with a bound.
}

}  // namespace kv::audio::stream_call
