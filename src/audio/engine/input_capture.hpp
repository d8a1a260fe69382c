// Audio input: the shared capture record, the capture stream's resampler
// (captured frames converted to the output rate and pushed into the input
// ring) and the error callbacks of both streams, which turn a lost device
// into a rebuild request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "audio/engine/audio_hosts.hpp"
#include "audio/engine/thread_parker.hpp"
#include "audio/recorder/recorder.hpp"
#include "platform/audio/audio_device.hpp"

namespace kv::core {
struct ObserverState;
struct SessionState;
}  // namespace kv::core

namespace kv::audio {

inline constexpr std::uint32_t kMaxCaptureChannels = 32;
inline constexpr std::size_t kCaptureScratchFrames = 16384;

// One record per process; outlives every stream. The rings themselves are
// the recorder's (`rings->input_ring` carries captured frames to the render
// entry, `rings->record_ring` rendered input to the recorder).
struct InputCapture {
    explicit InputCapture(std::shared_ptr<RecorderShared> shared_rings) : rings(std::move(shared_rings)) {}

    std::shared_ptr<RecorderShared> rings;
    std::atomic<std::uint64_t> input_dropped{0};  // samples refused by a full input ring
    std::atomic<std::uint32_t> channel_count{0};
    std::atomic<std::uint32_t> input_trimmed_frames{0};  // input skipped to keep the latency short
    std::atomic<std::uint32_t> output_channels{0};
    std::atomic<float> latency_estimate{0.0F};
    std::atomic<float> measured_input_latency{0.0F};
    std::atomic<std::uint8_t> capture_open{0};
    std::atomic<std::uint8_t> capture_wanted{0};
    // Set by whoever opens a capture; the ring's consumer discards what the
    // ring held before the request at its next block start, so the read
    // count keeps a single writer. `ring_reset_to` is the write count when
    // the request was made.
    std::atomic<std::uint8_t> ring_reset_pending{0};
    std::atomic<std::uint64_t> ring_reset_to{0};
};

[[nodiscard]] std::shared_ptr<InputCapture> new_input_capture(std::shared_ptr<RecorderShared> rings);

// Whether a capture stream is wanted: asked for here or by the server side
// through the shared recorder flags (armed tracks, a running recording, a
// claimed input). Any thread.
[[nodiscard]] bool capture_wanted(const InputCapture& capture) noexcept;

// Marks the capture stream open or closed, here and in the shared recorder
// flags the server side waits on. Any thread.
void set_capture_open(InputCapture& capture, bool open) noexcept;

// Asks the ring's consumer to discard the input ring's backlog and the
// dropped count (a capture has just opened). The read count is moved only by
// the consumer, never here. "kv-audio"; any thread.
void request_input_ring_reset(InputCapture& capture) noexcept;

// The consumer's side of the request: when one is pending, the read count
// jumps to the write count the request saw and the dropped count goes to 0.
// Input the new capture delivered after the request stays: a duplex stream
// runs its capture side before the output block that renders with it, and
// its first output block must find that block's input. Returns whether it
// reset. The ring's consumer only (the render entry at block start).
bool apply_input_ring_reset_rt(InputCapture& capture) noexcept;

// All-or-nothing push of `n` samples into the input ring; refused samples
// are counted in `input_dropped`. Single producer; real-time safe.
bool push_input_samples_rt(InputCapture& capture, const float* samples, std::size_t n) noexcept;

// The capture callback's state; every buffer is sized when it is built.
struct CaptureResampler {
    CaptureResampler(std::shared_ptr<InputCapture> capture, std::uint64_t channels, std::uint64_t device_channels,
                     float input_rate, float output_rate);

    std::vector<float> history;  // channels × 4: y0 (oldest) .. y3 (newest)
    std::vector<float> output_frame;
    std::uint64_t channels;
    double step;
    double phase = 0.0;
    std::uint64_t frames_seen = 0;
    std::shared_ptr<InputCapture> capture;
    std::uint64_t device_channels;
};

// One delivered buffer of interleaved samples. Capture thread; never
// allocates, locks or blocks (the thread is marked real-time for the call,
// so a guard build proves it).
void input_callback_rt(CaptureResampler& resampler, const float* samples, std::size_t n,
                    const platform::StreamTiming& timing) noexcept;

// Opens and starts the capture stream; none when no device, no readable
// configuration, or building or starting fails (nothing is logged for
// those; the caller reports). "kv-audio".
[[nodiscard]] std::unique_ptr<platform::AudioStream> open_input_stream(
    const std::shared_ptr<core::SessionState>& session, const AudioHost& host,
    const std::shared_ptr<platform::AudioDevice>& output_device, const std::shared_ptr<InputCapture>& capture,
    float output_rate, const std::shared_ptr<core::ObserverState>& observer,
    const std::shared_ptr<ThreadParker>& audio_thread, bool force_system_input);

// Stream error callbacks (device threads): log, and on a lost device ask
// "kv-audio" for a rebuild and wake it.
void on_input_stream_error(const platform::StreamError& error, core::ObserverState& observer,
                           ThreadParker& audio_thread);
void on_output_stream_error(const platform::StreamError& error, core::ObserverState& observer,
                            ThreadParker& audio_thread);

}  // namespace kv::audio
