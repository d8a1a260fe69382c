/*
 * Brings audio from an input device into the recorder's input ring at the output rate. Opening a
 * stream builds a resampler and a data callback; each delivered buffer is converted to float if
 * needed, interpolated frame by frame and pushed into the ring. The capture thread moves the
 * ring's write count and the consumer its read count, so neither needs a lock. The InputCapture
 * record carries the flags, counters and latency figures between threads as atomics. A lost device
 * sets a rebuild flag and wakes the audio thread.
 */
#include "audio/engine/input_capture.hpp"

#include <algorithm>
#include <mutex>

#include "audio/engine/rt_guard.hpp"
#include "core/log/log.hpp"
#include "core/observer/observer_state.hpp"
#include "core/session/session_state.hpp"
#include "platform/thread.hpp"

namespace kv::audio {

namespace {

// One flag per thread, so the priority is raised once on each thread that runs the callback,
// including the thread of a later stream.
thread_local bool capture_thread_prepared = false;

spdlog::logger& input_capture_log() { return core::logger(core::LogTarget::Audio); }

}  // namespace

std::shared_ptr<InputCapture> new_input_capture(std::shared_ptr<RecorderShared> rings) {
    // A null argument is replaced here because the ring functions below use the rings without a
    // check.
    if (!rings) rings = new_recorder_shared();
    return std::make_shared<InputCapture>(std::move(rings));
}

bool capture_wanted(const InputCapture& capture) noexcept {
    return capture.capture_wanted.load() != 0 || (capture.rings && capture.rings->capture_wanted.load() != 0);
}

void set_capture_open(InputCapture& capture, bool open) noexcept {
    capture.capture_open.store(open ? 1 : 0);
    if (capture.rings) capture.rings->input_open.store(open ? 1 : 0);
}

void request_input_ring_reset(InputCapture& capture) noexcept {
    // The writer stores whole frames, so this is a frame boundary of the
    // capture that is open now.
    capture.ring_reset_to.store(capture.rings->input_ring.write_pos.load(std::memory_order_acquire),
                                std::memory_order_relaxed);
    // Release order publishes the position stored above to the consumer that takes the flag. Set
    // the other way round, the flag could be seen with an older position.
    capture.ring_reset_pending.store(1, std::memory_order_release);
}

bool apply_input_ring_reset_rt(InputCapture& capture) noexcept {
    // The plain load keeps the costlier exchange out of blocks with no request; the exchange then
    // takes each request once.
    if (capture.ring_reset_pending.load(std::memory_order_relaxed) == 0) return false;
    if (capture.ring_reset_pending.exchange(0, std::memory_order_acq_rel) == 0) return false;
    RecorderRing& ring = capture.rings->input_ring;
    const std::uint64_t to = capture.ring_reset_to.load(std::memory_order_relaxed);
    // The read count moves forward only. For a request at 960, a reader at 480 jumps to 960, while
    // one already at 1024 stays there.
    if (to > ring.read_pos.load(std::memory_order_relaxed)) ring.read_pos.store(to, std::memory_order_release);
    capture.input_dropped.store(0, std::memory_order_relaxed);
    return true;
}

bool push_input_samples_rt(InputCapture& capture, const float* samples, std::size_t n) noexcept {
    RecorderRing& ring = capture.rings->input_ring;
    const std::uint64_t w = ring.write_pos.load(std::memory_order_relaxed);
    const std::uint64_t r = ring.read_pos.load(std::memory_order_acquire);
    // Both counts run on without wrapping, so their difference is the fill level. With a capacity
    // of 8, w = 10 and r = 4, two more samples fit (12 - 4 = 8) and three are refused. Refusing
    // the whole push keeps the channels of a frame together.
    if (w + n - r > ring.capacity) {
        capture.input_dropped.fetch_add(n, std::memory_order_relaxed);
        return false;
    }
    for (std::size_t k = 0; k < n; ++k) ring.samples[(w + k) & ring.mask] = samples[k];
    // Stored after the samples, with release order, so a consumer that sees the new count also
    // sees the data.
    ring.write_pos.store(w + n, std::memory_order_release);
    return true;
}

// The step is the number of input frames per output frame: 44100 Hz into 48000 Hz gives 0.91875.
// Rates below 1 are raised to 1, which keeps the division away from zero. The buffers get their
// final size here, so the callback has nothing to allocate.
CaptureResampler::CaptureResampler(std::shared_ptr<InputCapture> capture_record, std::uint64_t channel_count,
                                   std::uint64_t device_channel_count, float input_rate, float output_rate)
    : history(channel_count * 4, 0.0F),
      output_frame(channel_count, 0.0F),
      channels(channel_count),
      step(static_cast<double>(std::max(input_rate, 1.0F) / std::max(output_rate, 1.0F))),
      capture(std::move(capture_record)),
      device_channels(device_channel_count) {}

void input_callback_rt(CaptureResampler& rs, const float* samples, std::size_t n,
                    const platform::StreamTiming& timing) noexcept {
    // In guard builds any allocation or free on the capture path aborts.
    const RtGuardScope realtime;
    // Every callback: a plug-in elsewhere on this thread may have reset
    // the FPU mode.
    platform::enable_flush_to_zero();
    if (!capture_thread_prepared) {
        capture_thread_prepared = true;
        (void)platform::raise_realtime_priority(platform::RtRank::Capture);
    }
    if (rs.device_channels == 0) return;
    InputCapture& cap = *rs.capture;

    const auto& cb = timing.callback;
    const auto& io = timing.io;
    // Timestamps in the wrong order give no measurement. The signed difference handles the borrow
    // across a second: 10 s + 5,000,000 ns minus 9 s + 995,000,000 ns is 10,000,000 ns, or 0.01 s.
    if (cb.secs > io.secs || (cb.secs == io.secs && cb.nanos >= io.nanos)) {
        const std::int64_t dns = (cb.secs - io.secs) * 1'000'000'000 + (static_cast<std::int64_t>(cb.nanos) -
                                                                        static_cast<std::int64_t>(io.nanos));
        const auto d = static_cast<float>(static_cast<double>(dns / 1'000'000'000) +
                                          static_cast<double>(dns % 1'000'000'000) / 1e9);
        if (d > 0.0F && d < 1.0F) {
            const float stored = cap.measured_input_latency.load(std::memory_order_relaxed);
            // The first valid reading is taken whole; later ones move the value by an eighth of
            // the difference to smooth out jitter. A stored 0.010 s and a new 0.018 s give 0.011
            // s.
            cap.measured_input_latency.store(stored <= 0.0F ? d : stored + (d - stored) * 0.125F,
                                             std::memory_order_relaxed);
        }
    }
    // Tested after the latency measurement, which therefore goes on while nobody wants the
    // samples.
    if (!capture_wanted(cap)) return;

    const std::size_t dev = rs.device_channels;
    const std::size_t ch = rs.channels;
    float* h = rs.history.data();
    float* out = rs.output_frame.data();
    // The input advances by the device's channel count while only the first ch channels are kept.
    // Channels missing from a short last frame are filled with zero.
    for (std::size_t start = 0; start < n; start += dev) {
        const std::size_t len = std::min(dev, n - start);
        for (std::size_t c = 0; c < ch; ++c) {
            float* y = h + c * 4;
            y[0] = y[1];
            y[1] = y[2];
            y[2] = y[3];
            y[3] = c < len ? samples[start + c] : 0.0F;
        }
        ++rs.frames_seen;
        // Interpolation needs four real frames, so the first three only fill the history.
        if (rs.frames_seen < 4) continue;
        // The phase is the position between y[1] and y[2]. A step of 0.5 gives two outputs per
        // input frame, at 0 and 0.5; a step of 2 gives one, leaves the phase at 1 after the
        // subtraction, and so skips the next input frame.
        while (rs.phase < 1.0) {
            const auto t = static_cast<float>(rs.phase);
            for (std::size_t c = 0; c < ch; ++c) {
                const float* y = h + c * 4;
                // A cubic through four neighbouring frames: t = 0 yields y[1] and t = 1 would
                // yield y[2], so successive segments join without a jump. Reading between the
                // middle two means the output trails the newest frame.
                out[c] = y[1] + t * (0.5F * (y[2] - y[0]) +
                                     t * ((y[0] - 2.5F * y[1] + 2.0F * y[2] - 0.5F * y[3]) +
                                          t * (0.5F * (y[3] - y[0]) + 1.5F * (y[1] - y[2]))));
            }
            (void)push_input_samples_rt(cap, out, ch);
            // Advances even when the ring refused the frame, so a full ring loses samples without
            // shifting the resampling position.
            rs.phase += rs.step;
        }
        rs.phase -= 1.0;
    }
}

std::unique_ptr<platform::AudioStream> open_input_stream(
    const std::shared_ptr<core::SessionState>& session, const AudioHost& host,
    const std::shared_ptr<platform::AudioDevice>& output_device, const std::shared_ptr<InputCapture>& capture,
    float output_rate, const std::shared_ptr<core::ObserverState>& observer,
    const std::shared_ptr<ThreadParker>& audio_thread, bool force_system_input) {
    // A low-latency host captures from the output device itself, unless the caller forces the
    // system input.
    const bool system_input = !host.is_low_latency() || force_system_input;
    std::shared_ptr<platform::AudioDevice> device;
    if (system_input) {
        std::optional<std::string> id;
        {
            // The lock covers just the copy of the id; the device search runs without it.
            std::lock_guard lock(session->mutex);
            id = session->state.input_device_id;
        }
        if (id && id->empty()) id.reset();
        device = find_input_device(id);
    } else {
        device = output_device;
    }
    if (!device) return nullptr;
    auto cfg = device->default_input_config();
    if (!cfg) return nullptr;
    const auto name = device->name();
    input_capture_log().info("Audio input: {} | {} Hz | {} ch → resampled to {} Hz", name ? *name : std::string("?"),
               cfg->sample_rate, cfg->channels, static_cast<std::uint32_t>(output_rate));
    // The stored count is kept between 1 and kMaxCaptureChannels, while the resampler below also
    // gets the device's own count, which it needs to step through interleaved frames.
    const std::uint32_t channels = std::clamp<std::uint32_t>(cfg->channels, 1, kMaxCaptureChannels);
    capture->channel_count.store(channels);
    store_input_channel_names(system_input ? std::vector<std::string>{} : asio_input_channel_names(host));

    std::uint32_t out_block = 0;
    {
        std::lock_guard lock(session->mutex);
        out_block = session->state.buffer_size;
    }
    const double in_block = cfg->buffer_size ? cfg->buffer_size->min : 256.0;
    const double in_rate = std::max<double>(cfg->sample_rate, 1.0);
    // One input block plus one output block, in seconds. An output block under 64 frames counts as
    // 64, and an unknown input block as 256: at 48000 Hz on both sides that is 320 / 48000, about
    // 6.7 ms.
    capture->latency_estimate.store(static_cast<float>(in_block / in_rate + std::max<std::uint32_t>(out_block, 64) /
                                                                                std::max<double>(output_rate, 1.0)));

    auto resampler = std::make_shared<CaptureResampler>(capture, channels, cfg->channels,
                                                        static_cast<float>(cfg->sample_rate), output_rate);
    const platform::StreamSampleType type = platform::stream_type_for(cfg->format);
    // Allocated up front because the callback may not allocate. The callback shares ownership of
    // this buffer and the resampler, so both live as long as it does.
    auto scratch = std::make_shared<std::vector<float>>(
        std::max<std::size_t>(cfg->channels, 1) * kCaptureScratchFrames, 0.0F);
    platform::DataCallback data = [resampler, scratch](const platform::StreamBuffer& b,
                                                       const platform::StreamTiming& timing) {
        const RtGuardScope realtime;  // the integer conversion too
        if (b.type == platform::StreamSampleType::F32) {
            input_callback_rt(*resampler, static_cast<const float*>(b.data), b.samples, timing);
            return;
        }
        // Integer input is cut to what the scratch buffer holds; float input goes straight through
        // and has no such limit.
        const std::size_t n = std::min(b.samples, scratch->size());
        float* s = scratch->data();
        if (b.type == platform::StreamSampleType::I16) {
            const auto* in = static_cast<const std::int16_t*>(b.data);
            // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5; the largest positive value
            // stays just below 1.0.
            for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(in[i]) / 32768.0F;
        } else {
            const auto* in = static_cast<const std::int32_t*>(b.data);
            for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(in[i]) / 2147483648.0F;
        }
        input_callback_rt(*resampler, s, n, timing);
    };
    platform::ErrorCallback error = [observer, audio_thread](const platform::StreamError& e) {
        on_input_stream_error(e, *observer, *audio_thread);
    };
    platform::StreamConfig config{cfg->channels, cfg->sample_rate, std::nullopt};
    auto stream = device->build_input_stream(config, type, std::move(data), std::move(error));
    if (!stream) return nullptr;
    // A stream that will not start is destroyed on this return, and the caller gets null as for
    // the other failures.
    if (!(*stream)->play()) return nullptr;
    return std::move(*stream);
}

void on_input_stream_error(const platform::StreamError& error, core::ObserverState& observer,
                           ThreadParker& audio_thread) {
    input_capture_log().error("Audio input stream error: {}", error.text);
    // Other errors are logged and leave the stream alone.
    if (!error.device_gone) return;
    // The flag is set before the wake-up, so the woken thread finds the request.
    observer.rebuild_requested.store(1);
    audio_thread.unpark();
}

void on_output_stream_error(const platform::StreamError& error, core::ObserverState& observer,
                            ThreadParker& audio_thread) {
    input_capture_log().error("Audio output stream error: {}", error.text);
    if (!error.device_gone) return;
    // Unlike a lost input, a lost output also clears the ready flag, and does so before the
    // rebuild is requested.
    observer.ready.store(0);
    observer.rebuild_requested.store(1);
    audio_thread.unpark();
}

}  // namespace kv::audio
