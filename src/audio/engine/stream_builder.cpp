#include "audio/engine/stream_builder.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "audio/engine/audio_hosts.hpp"
#include "audio/engine/output_probe.hpp"
#include "audio/engine/render_entry.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/stream_call.hpp"
#include "audio/engine/stream_release.hpp"
#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "core/util/engine_clock.hpp"
#include "dsp/sample_guard.hpp"
#include "dsp/silence.hpp"
#include "platform/audio/jack_host.hpp"
#include "plugins/plugin_call_runner.hpp"

namespace kv::audio {

static_assert(kRenderStallLimitMs > 1000.0 * std::chrono::duration<double>(plugins::kRenderRunnerWait).count(),
              "a render block waiting for a late plug-in call must not count as a stalled driver");

namespace {

using platform::AudioDevice;
using platform::AudioStream;
using platform::SampleFormat;
using platform::StreamConfig;
using stream_call::CallState;
using stream_call::device_name_or;
using stream_call::Streams;
using stream_call::supervise;

spdlog::logger& log() { return core::logger(core::LogTarget::Audio); }

// A rebuild request is taken by the build that reads what to build
// (requested → taken) and cleared once that build's stream runs only if no
// request came since (taken → none). Clearing it unconditionally there
// swallowed a device change or a lost device that arrived while the stream
// started: the stream the change asked for never came. The flag stays
// non-zero until the stream runs, so waiters still see a stream on its way.
constexpr std::uint8_t kRebuildRequested = 1;
constexpr std::uint8_t kRebuildTaken = 2;

void take_rebuild_request(core::ObserverState& obs) {
    std::uint8_t expected = kRebuildRequested;
    (void)obs.rebuild_requested.compare_exchange_strong(expected, kRebuildTaken);
}

void clear_taken_rebuild_request(core::ObserverState& obs) {
    std::uint8_t expected = kRebuildTaken;
    (void)obs.rebuild_requested.compare_exchange_strong(expected, 0);
}

std::string asio_diagnosis(const AudioHost& host, const std::optional<std::string>& requested_device) {
    const std::vector<std::string> drivers = list_asio_drivers(host);
    const std::string detail =
        drivers.empty()
            ? std::string("No ASIO driver is installed on this system: every registration under "
                          "HKLM\\SOFTWARE\\ASIO points at a DLL that is missing from disk. Reinstall your "
                          "interface's driver package from the vendor.")
            : fmt::format("Installed ASIO drivers: {}. The interface may be powered off, disconnected, or "
                          "claimed by another application.",
                          fmt::join(drivers, ", "));
    const std::string who = (requested_device && !requested_device->empty()) ? *requested_device : "(auto)";
    return fmt::format("ASIO driver '{}' could not be opened. {}", who, detail);
}

// Float to integer device samples: clamp, scale, truncate; NaN becomes 0.
inline std::int16_t to_i16(float v) noexcept {
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -1.0F, 1.0F) * 32767.0F);
}
inline std::int32_t to_i32(float v) noexcept {
    if (std::isnan(v)) return 0;
    return static_cast<std::int32_t>(std::clamp(v, -1.0F, 1.0F) * 2147483520.0F);
}

double instant_secs(const platform::StreamInstant& i) {
    return static_cast<double>(i.secs) + static_cast<double>(i.nanos) / 1e9;
}

// The output callback: renders into the device buffer (directly for float
// devices, through the context's scratch for integer ones).
void output_callback_rt(RenderContext& ctx, const platform::StreamBuffer& b,
                        const platform::StreamTiming& t) noexcept {
    const RtGuardScope realtime;  // the integer conversion too
    const CallbackTiming timing{true, instant_secs(t.callback), instant_secs(t.io)};
    if (b.type == platform::StreamSampleType::F32) {
        render_output_block_rt(ctx, static_cast<float*>(b.data), b.samples, timing);
        // A float device plays whatever it is given: a NaN or infinity that
        // got past the master stage must not reach the speakers. Silence has
        // none to scrub.
        auto* out = static_cast<float*>(b.data);
        if (!dsp::all_plus_zero(out, b.samples)) dsp::scrub_non_finite_rt({out, b.samples});
        return;
    }
    float* scratch = ctx.int_scratch.data();
    const std::size_t n = std::min(ctx.int_scratch.size(), b.samples);
    std::fill_n(scratch, n, 0.0F);
    render_output_block_rt(ctx, scratch, n, timing);
    if (b.type == platform::StreamSampleType::I16) {
        auto* out = static_cast<std::int16_t*>(b.data);
        for (std::size_t i = 0; i < n; ++i) out[i] = to_i16(scratch[i]);
        std::fill(out + n, out + b.samples, std::int16_t{0});
    } else {
        auto* out = static_cast<std::int32_t*>(b.data);
        for (std::size_t i = 0; i < n; ++i) out[i] = to_i32(scratch[i]);
        std::fill(out + n, out + b.samples, std::int32_t{0});
    }
}

void clear_host_request(core::SessionState& session) {
    std::lock_guard lock(session.mutex);
    session.state.audio_host_id.reset();
}

std::atomic<bool> g_low_latency_stream_lost{false};

// After a low-latency stream was lost: a server that is gone has failed
// the engine while it ran, so the system host stays the automatic choice
// from now on (a server that comes back is taken again only when asked for
// by name) and a request naming it is forgotten. A server still there was
// only late (a machine too busy to run it): it is taken again.
void settle_lost_low_latency_host(core::SessionState& session, std::optional<std::string>& host_id) {
    if (!g_low_latency_stream_lost.exchange(false) || platform::low_latency_host_available()) return;
    set_low_latency_failed();
    if (host_id && equals_ignore_ascii_case(*host_id, platform::kJackHostId)) {
        clear_host_request(session);
        host_id.reset();
    }
}

void drop_streams(Streams& s) {
    s.capture.reset();
    s.output.reset();
}

// Decides about and opens the duplex capture (low-latency output only,
// before the output starts). An error means the output must be dropped.
core::Status open_duplex_capture(CallState& cs, Streams& s) {
    std::optional<std::string> input_id;
    std::optional<std::string> output_id;
    {
        std::lock_guard lock(cs.in.session->mutex);
        input_id = cs.in.session->state.input_device_id;
        output_id = cs.in.session->state.audio_device_id;
    }
    bool use_system = false;
    if (input_id && !input_id->empty()) {
        use_system = !output_id || !equals_ignore_ascii_case(*input_id, *output_id);
    }
    if (!use_system && is_generic_asio_driver(device_name_or(*cs.device, ""))) use_system = true;
    if (!use_system) {
        auto in_cfg = cs.device->default_input_config();
        if (!in_cfg || in_cfg->channels == 0) use_system = true;
    }
    if (use_system) {
        log().info(
            "ASIO capture falls back to the system (WASAPI) input — driver has no input channels or a system mic "
            "is selected");
        s.system_input = true;
        return {};
    }
    std::this_thread::sleep_for(kDuplexFirstWait);
    for (int n = 1; n <= kDuplexAttempts; ++n) {
        auto stream = open_input_stream(cs.in.session, cs.host, cs.device, cs.in.capture,
                                        static_cast<float>(cs.config.sample_rate), cs.in.observer,
                                        cs.in.audio_thread, false);
        if (stream) {
            request_input_ring_reset(*cs.in.capture);
            set_capture_open(*cs.in.capture, true);
            log().info("ASIO duplex capture opened (persistent, before output start)");
            s.capture = std::move(stream);
            s.duplex_open = true;
            s.system_input = false;
            return {};
        }
        log().info("ASIO capture not ready — retry {}", n);
        std::this_thread::sleep_for(kDuplexRetryWait);
    }
    return core::fail(
        "ASIO duplex capture failed to open after retries — the failed attempt(s) already invalidated the output "
        "stream's buffers; rebuilding");
}

void fix_capture_width(CallState& cs, const Streams& s) {
    InputCapture& cap = *cs.in.capture;
    if (!s.system_input) {
        std::vector<std::string> names = asio_input_channel_names(cs.host);
        if (!names.empty()) {
            const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(names.size(), kMaxCaptureChannels));
            cap.channel_count.store(count);
            store_input_channel_names(std::move(names));
            log().info("ASIO duplex capture width: {} ch (driver channel list)", count);
        } else if (auto cfg = cs.device->default_input_config()) {
            const std::uint32_t count = std::clamp<std::uint32_t>(cfg->channels, 1, kMaxCaptureChannels);
            cap.channel_count.store(count);
            log().info("ASIO duplex capture width: {} ch", count);
        }
        return;
    }
    AudioHost sys = system_audio_host();
    if (auto d = sys.api->default_input_device()) {
        if (auto cfg = d->default_input_config()) {
            const std::uint32_t count = std::clamp<std::uint32_t>(cfg->channels, 1, kMaxCaptureChannels);
            cap.channel_count.store(count);
            log().info("ASIO fallback capture width: {} ch (system input)", count);
        }
    }
}

// Steps up to and including the running streams; `ctx` is created here.
core::Status build_and_run(const StreamBuildInputs& in, RenderHandles& handles,
                           std::unique_ptr<RenderContext>& ctx, Streams& s) {
    core::ObserverState& obs = *in.observer;
    // A suspension ordered from here on ends these streams, lifted or not.
    const std::uint32_t suspensions = obs.suspensions.load();
    take_rebuild_request(obs);  // before the session is read: a later request is not this build's
    const bool answers_host_switch = obs.host_switch_requested.exchange(0) != 0;
    std::optional<std::string> host_id;
    std::optional<std::string> device_id;
    std::uint32_t requested_rate = 0;
    std::uint32_t requested_buffer = 0;
    {
        std::lock_guard lock(in.session->mutex);
        host_id = in.session->state.audio_host_id;
        device_id = in.session->state.audio_device_id;
        requested_rate = in.session->state.requested_sample_rate;
        requested_buffer = in.session->state.requested_buffer_size;
    }
    if (device_id && device_id->empty()) device_id.reset();
    settle_lost_low_latency_host(*in.session, host_id);
    const bool explicit_host = host_id && !host_id->empty();

    CallState cs{in, resolve_audio_host(host_id), nullptr, host_id, {}, suspensions};
    // A host asked for by name that is not there: the engine plays on the
    // default one and must not go on naming the one asked for.
    std::optional<std::string> host_not_had;
    if (explicit_host && !equals_ignore_ascii_case(cs.host.id(), *host_id)) {
        host_not_had = fmt::format("Requested audio host '{}' not available — playing on '{}'", *host_id,
                                   cs.host.id());
    }
    auto found = find_output_device(cs.host, device_id);
    if (!found && cs.host.is_low_latency()) {
        // A server that runs but is slow to let the engine in is asked
        // again by the next build; settling on the system host now would
        // keep the engine off it for good.
        if (auto why = cs.host.api->not_let_in()) return core::fail(*why);
    }
    if (!found) {
        if (explicit_host && cs.host.is_low_latency()) return core::fail(asio_diagnosis(cs.host, device_id));
        if (!cs.host.is_low_latency()) return core::fail("No usable audio output device");
        const AudioHost low_latency = cs.host;
        cs.host = system_audio_host();
        log().warn("Preferred audio host '{}' has no usable output — falling back to '{}'", low_latency.id(),
                   cs.host.id());
        set_low_latency_failed();
        found = find_output_device(cs.host, device_id);
        if (!found) return core::fail(asio_diagnosis(low_latency, device_id));
    }
    cs.device = found->device;
    platform::DeviceConfig def = found->config;
    cs.config = StreamConfig{def.channels, def.sample_rate, std::nullopt};
    const bool low = cs.host.is_low_latency();

    if (!low && requested_rate >= 8000 && requested_rate != def.sample_rate) {
        if (auto ranges = cs.device->supported_output_configs()) {
            for (const auto& r : *ranges) {
                if (r.channels == def.channels && r.min_sample_rate <= requested_rate &&
                    requested_rate <= r.max_sample_rate) {
                    cs.config.sample_rate = requested_rate;
                    break;
                }
            }
        }
    }
    if (low) {
        if (requested_buffer >= 16) {
            log().info(
                "ASIO: ignoring requested buffer size {} — block size is owned by the driver's control panel "
                "(using its preferred size)",
                requested_buffer);
        }
    } else if (requested_buffer >= 16 && def.buffer_size && def.buffer_size->min <= def.buffer_size->max) {
        cs.config.fixed_buffer_frames = std::clamp(requested_buffer, def.buffer_size->min, def.buffer_size->max);
    }

    std::optional<std::string> fallback_note;
    SampleFormat format = def.format;
    if (!low) {
        if (!probe_output_config(*cs.device, cs.config, format) &&
            !search_output_configs(*cs.device, cs.config.channels, format, cs.config)) {
            const std::string first = device_name_or(*cs.device);
            log().warn("Host '{}' device '{}' could not stream (explicit={}) — trying OS-default fallback",
                       cs.host.id(), first, explicit_host);
            auto fb = cs.host.api->default_output_device();
            if (!fb) {
                return core::fail(fmt::format(
                    "device '{}' rejected every candidate output config and fallback host '{}' has no default "
                    "output device",
                    first, cs.host.id()));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            const std::string fb_name = device_name_or(*fb);
            auto fb_cfg = fb->default_output_config();
            if (!fb_cfg) {
                return core::fail(fmt::format(
                    "device '{}' rejected every candidate output config and fallback device '{}' has no default "
                    "config: {}",
                    first, fb_name, fb_cfg.error()));
            }
            cs.config = StreamConfig{fb_cfg->channels, fb_cfg->sample_rate, std::nullopt};
            format = fb_cfg->format;
            if (!probe_output_config(*fb, cs.config, format) &&
                !search_output_configs(*fb, cs.config.channels, format, cs.config)) {
                return core::fail(fmt::format(
                    "device '{}' rejected every candidate output config and fallback device '{}' also rejected "
                    "every config",
                    first, fb_name));
            }
            log().warn("Falling back to host '{}' device '{}'", cs.host.id(), fb_name);
            fallback_note = fmt::format(
                "Audio driver failed to load: host '{}' device '{}' rejected every output config — fell back to "
                "'{}' / '{}'",
                explicit_host ? *host_id : std::string("auto"), first, cs.host.id(), fb_name);
            cs.device = fb;
        }
    }

    const std::string dev_name = device_name_or(*cs.device);
    log().info("Audio host: {} | device: {} | {} Hz | {} ch | buffer: {}", cs.host.id(), dev_name,
               cs.config.sample_rate, cs.config.channels,
               cs.config.fixed_buffer_frames ? std::to_string(*cs.config.fixed_buffer_frames)
                                             : std::string("driver default"));

    InputCapture& cap = *in.capture;
    cap.output_channels.store(cs.config.channels);
    obs.block_frames.store(0);
    {
        std::lock_guard lock(in.session->mutex);
        core::EngineState& st = in.session->state;
        st.sample_rate = cs.config.sample_rate;
        st.buffer_size = cs.config.fixed_buffer_frames.value_or(0);
        auto name = cs.device->name();
        st.audio_device_id = name ? std::optional<std::string>(*name) : std::nullopt;
        st.stream_host_id = cs.host.id();
        if (fallback_note) {
            st.audio_host_id.reset();
        } else if (host_not_had) {
            st.audio_host_id = cs.host.id();
        }
        core::apply_transport_defaults(st);
    }
    obs.stream_changed.fetch_add(1);
    core::store_device_status(obs, core::AudioStatus{cs.host.id(), dev_name, host_id,
                                                     fallback_note ? fallback_note : host_not_had,
                                                     answers_host_switch});
    cap.rings->output_sample_rate.store(cs.config.sample_rate);

    const platform::StreamSampleType type = platform::stream_type_for(format);
    ctx = build_render_context(
        StreamFacts{static_cast<float>(cs.config.sample_rate), cs.config.channels,
                    type != platform::StreamSampleType::F32},
        std::move(handles));
    RenderContext* raw = ctx.get();
    auto observer = in.observer;
    auto parker = in.audio_thread;
    auto built = cs.device->build_output_stream(
        cs.config, type,
        [raw](const platform::StreamBuffer& b, const platform::StreamTiming& t) { output_callback_rt(*raw, b, t); },
        [observer, parker](const platform::StreamError& e) { on_output_stream_error(e, *observer, *parker); });
    if (!built) {
        if (low && !platform::is_not_let_in_yet(built.error())) {
            clear_host_request(*in.session);
            set_low_latency_failed();
        }
        return core::fail(built.error());
    }
    s.output = std::move(*built);

    if (low) {
        if (auto st = open_duplex_capture(cs, s); !st) {
            drop_streams(s);
            return st;
        }
    }
    if (auto st = s.output->play(); !st) {
        if (low && !platform::is_not_let_in_yet(st.error())) {
            clear_host_request(*in.session);
            set_low_latency_failed();
        }
        drop_streams(s);
        return core::fail(st.error());
    }
    // The duplex capture ran before the output: what it captured meanwhile
    // would stay in the ring for the stream's life, every input heard and
    // recorded that much later. The output's next block starts past it.
    if (s.duplex_open) request_input_ring_reset(cap);
    obs.heartbeat_ms.store(core::engine_clock_ms());
    obs.initializing.store(0);
    obs.stream_starts.fetch_add(1);
    obs.ready.store(1);
    log().info("Audio stream started");

    if (low) {
        std::vector<std::string> names;
        if (auto counts = cs.host.api->channel_counts(); counts && counts->outputs >= 1) {
            const int n = std::min(counts->outputs, 128);
            for (int i = 0; i < n; ++i) {
                auto info = cs.host.api->channel_info(i, false);
                std::string nm = info ? info->name : std::string();
                while (!nm.empty() && (nm.back() == ' ' || nm.back() == '\t')) nm.pop_back();
                while (!nm.empty() && (nm.front() == ' ' || nm.front() == '\t')) nm.erase(nm.begin());
                names.push_back(std::move(nm));
            }
        }
        store_output_channel_names(std::move(names));
        fix_capture_width(cs, s);
    } else {
        store_output_channel_names({});
    }
    if (!s.duplex_open) set_capture_open(cap, false);

    obs.asio_latency.store(0);
    if (low) {
        if (auto lat = cs.host.api->latencies(); lat && lat->input >= 0 && lat->output >= 0) {
            const auto in_s = static_cast<std::uint32_t>(std::min(lat->input, 65535));
            const auto out_s = static_cast<std::uint32_t>(std::min(lat->output, 65535));
            obs.asio_latency.store((in_s << 16) | out_s);
            const auto rate = static_cast<float>(cs.config.sample_rate);
            log().info("ASIO driver latency: in {} smpl ({:.1f} ms) · out {} smpl ({:.1f} ms)", lat->input,
                       static_cast<float>(lat->input) / rate * 1000.0F, lat->output,
                       static_cast<float>(lat->output) / rate * 1000.0F);
        }
    }

    clear_taken_rebuild_request(obs);
    supervise(cs, s);
    return {};
}

// Drops the streams on a thread of their own: closing a stream waits for
// its callback to return, and one that never returns (a wedged driver, a
// livelocked block) must not take this thread, every later rebuild and the
// shutdown's wait with it. False: the streams were left behind.
bool release_streams(const StreamBuildInputs& in, Streams& s) {
    if (!s.output && !s.capture) return true;
    BoundedRelease release([streams = std::move(s)]() mutable { drop_streams(streams); });
    return await_stream_release(release, *in.session, *in.observer, in.stream_stop_limit);
}

}  // namespace

namespace stream_call {
void note_low_latency_stream_lost() noexcept { g_low_latency_stream_lost.store(true); }
}  // namespace stream_call

core::Status build_and_run_streams(const StreamBuildInputs& in, RenderHandles& handles) {
    std::unique_ptr<RenderContext> ctx;
    Streams s;
    core::Status result = build_and_run(in, handles, ctx, s);
    if (!release_streams(in, s)) {
        // A callback may still be inside the context: it stays with it.
        (void)ctx.release();
        return result;
    }
    // Every stream is gone by now: the context's borrowed ends come back.
    if (ctx) handles = release_render_handles(*ctx);
    return result;
}

}  // namespace kv::audio
