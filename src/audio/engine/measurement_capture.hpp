// One room-measurement run as the measurement job and the audio thread share
// it: the sweep to play, the capture ring the audio thread fills with the
// microphone input (and the reference input, interleaved, when there is
// one), and the counters the job watches.
//
// The job builds the run (build_measurement_capture), keeps one reference
// and sends another inside AudioCommand::InstallMeasurement as a
// MeasurementIo. The audio thread never frees the run: every MeasurementIo
// it gives up goes to the collector, so the last reference is dropped off
// the audio thread (by the collector or by the job).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/util/result.hpp"

namespace kv::audio {

enum class MeasurementState : std::uint8_t {
  Idle = 0,      // built, not yet started: the audio thread ignores it
  Playing = 1,   // set by the job once the run is installed and its slot filled
  Finished = 2,  // set by the audio thread when the sweep is exhausted
  Aborted = 3,   // set by the server side only (abort, leave, deadline)
};

inline constexpr std::int64_t kNoReferenceChannel = -1;

// Fields in the order the run is laid out; "job" fields are set when the run
// is built and only read afterwards.
struct MeasurementCapture {
  std::vector<float> sweep;  // job: the excitation signal, mono, at the stream rate
  std::vector<float> capture;  // job allocates, audio writes: ring of capture_capacity samples
  std::uint64_t capture_capacity = 0;  // job: a power of two
  std::uint64_t capture_mask = 0;      // job: capture_capacity - 1; positions wrap by masking

  // Monotonic counters. The audio thread stores the samples, then publishes
  // capture_write (release); the job reads them after an acquire load and
  // then advances capture_read.
  std::atomic<std::uint64_t> capture_write{0};  // audio: samples written
  std::atomic<std::uint64_t> capture_read{0};   // job: samples consumed
  std::atomic<std::uint64_t> play_pos{0};       // audio: next sweep sample to play

  std::uint64_t channels = 1;     // job: samples per captured frame, 2 with a reference
  std::uint64_t mic_channel = 0;  // job: input channel measured
  std::uint64_t out_channel = 0;  // job: device output channel of the sweep
  std::int64_t ref_channel = kNoReferenceChannel;  // job: reference input channel

  std::atomic<std::uint64_t> capture_dropped{0};  // audio: samples discarded on a full ring
  std::atomic<std::uint64_t> frames_played{0};    // audio: output frames of the run
  // audio raises it (compare-and-swap maximum), the job takes it by
  // exchanging it with 0: each reading covers the time since the last.
  std::atomic<float> input_peak{0.0F};            // audio: largest |microphone sample|
  std::atomic<std::uint32_t> underrun_blocks{0};  // audio: blocks without full input

  std::uint32_t sample_rate = 0;  // job
  std::atomic<MeasurementState> state{MeasurementState::Idle};  // both
  std::atomic<bool> clipped{false};  // audio: a microphone sample reached 0.999
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<float>::is_always_lock_free);
static_assert(std::atomic<MeasurementState>::is_always_lock_free);

// What AudioCommand::InstallMeasurement carries: the audio side's own
// reference to the run, made with make_owned off the audio thread.
struct MeasurementIo {
  std::shared_ptr<MeasurementCapture> run;
};

// The input channels a run captures and the output that plays its sweep.
struct MeasurementChannels {
  std::uint32_t mic = 0;
  std::uint32_t out = 0;
  std::optional<std::uint32_t> ref;  // none: no reference input
};

// The capture ring's capacity for a sweep of `sweep_length` samples with
// `channels` samples per frame: the smallest power of two holding
// max(sweep_length, 1) × channels samples, and at least 2. None when the
// ring's byte size would not fit a signed machine word. Any thread.
[[nodiscard]] std::optional<std::uint64_t> measurement_ring_capacity(std::uint64_t sweep_length,
                                                                     std::uint64_t channels) noexcept;

// Builds the run for `sweep` (taken over) at `sample_rate`: a zero-filled
// ring of measurement_ring_capacity samples, every counter 0, state Idle.
// Fails, with a message for the measurement's requester, when the ring's
// size does not fit or memory runs out. Off the audio thread; allocates.
[[nodiscard]] core::Result<std::shared_ptr<MeasurementCapture>> build_measurement_capture(
    std::vector<float> sweep, std::uint32_t sample_rate, const MeasurementChannels& channels);

}  // namespace kv::audio
