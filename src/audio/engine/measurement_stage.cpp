/*
 * Plays a measurement sweep on one output channel and records the device input beside it, one
 * captured frame per output frame. Each block looks for a run in state Playing, clears old input
 * if the sweep is just starting, overwrites the output, copies input into the run's ring and then
 * publishes the counters. It consumes the input ring through read_pos and fills the capture ring
 * through capture_write, so it is reader of one and writer of the other. The state changes last,
 * so a job that acquires Finished also sees the last block's samples and counters.
 */
#include "audio/engine/measurement_stage.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <span>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/render_stages.hpp"
#include "audio/recorder/recorder.hpp"

namespace kv::audio {

namespace {

constexpr float kClipLevel = 0.999F;

// Idle, Finished and Aborted runs all give null, so callers treat them like no run at all.
MeasurementCapture* playing_run(const RenderContext& ctx) noexcept {
  if (!ctx.measurement || !ctx.measurement->run) return nullptr;
  MeasurementCapture& run = *ctx.measurement->run;
  return run.state.load(std::memory_order_acquire) == MeasurementState::Playing ? &run : nullptr;
}

// Samples per input frame in the input-capture ring: 0 while no capture
// stream runs.
std::uint64_t input_width_rt(const RenderContext& ctx) noexcept {
  if (!ctx.capture || !ctx.capture->rings) return 0;
  const InputCapture& cap = *ctx.capture;
  if (cap.capture_open.load(std::memory_order_acquire) == 0) return 0;
  return std::min<std::uint64_t>(cap.channel_count.load(std::memory_order_acquire), kMaxCaptureChannels);
}

// The first block keeps only the newest `frames` input frames: older input
// was captured before the sweep began, while input that arrived with this
// period (a duplex device delivers it in the same cycle) belongs to it.
void discard_stale_input_rt(RecorderRing& ring, std::uint64_t width, std::uint64_t frames) noexcept {
  // With width 2 and 256 frames, keep is 512: at w = 2000 and r = 1000 the backlog of 1000 is too
  // long and reading resumes at 1488. A shorter backlog is left alone.
  const std::uint64_t w = ring.write_pos.load(std::memory_order_acquire);
  const std::uint64_t r = ring.read_pos.load(std::memory_order_relaxed);
  const std::uint64_t keep = width * frames;
  if (w - r > keep) ring.read_pos.store(w - keep, std::memory_order_release);
}

// A failed exchange reloads `current`. If the job resets the peak to 0 in between, the retry
// compares against 0 and the value counts towards the new reading.
void raise_peak_rt(std::atomic<float>& peak, float value) noexcept {
  float current = peak.load(std::memory_order_relaxed);
  while (value > current && !peak.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
  }
}

}  // namespace

bool measurement_playing_rt(const RenderContext& ctx) noexcept { return playing_run(ctx) != nullptr; }

void run_measurement_stage_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames) noexcept {
  MeasurementCapture* const playing = playing_run(ctx);
  if (playing == nullptr) return;
  MeasurementCapture& run = *playing;
  // At least 1, so that c - 1 below cannot wrap around.
  const std::uint64_t c = std::max<std::uint64_t>(ctx.output_channels, 1);
  const std::uint64_t f = frames;
  const std::uint64_t n = input_width_rt(ctx);
  RecorderRing* const in_ring = n > 0 ? &ctx.capture->rings->input_ring : nullptr;
  const std::uint64_t play_pos = run.play_pos.load(std::memory_order_relaxed);

  if (play_pos == 0) {
    if (in_ring != nullptr) {
      discard_stale_input_rt(*in_ring, n, f);
    } else if (ctx.capture && ctx.capture->rings) {
      // With no usable input width the whole backlog goes; otherwise a stream that opened during
      // the run would deliver samples from before the sweep.
      RecorderRing& ring = ctx.capture->rings->input_ring;
      ring.read_pos.store(ring.write_pos.load(std::memory_order_acquire), std::memory_order_release);
    }
  }

  // Every channel silent but the sweep's, whatever the output stage wrote.
  const std::uint64_t out_len = std::min<std::uint64_t>(c * f, output.size());
  std::fill_n(output.data(), out_len, 0.0F);
  // An output channel beyond the device's last one falls back to the last: with c = 2, channel 5
  // becomes 1.
  const std::uint64_t o = std::min<std::uint64_t>(c - 1, run.out_channel);
  const std::uint64_t sweep_len = run.sweep.size();
  for (std::uint64_t i = 0; i < f; ++i) {
    const std::uint64_t at = i * c + o;
    if (at >= out_len) break;
    const std::uint64_t k = play_pos + i;
    output[at] = k < sweep_len ? run.sweep[k] : 0.0F;
  }
  // Stops at the sweep's end: for 1000 samples, play_pos 768 and 256 frames it becomes 1000, and
  // the last 24 frames play silence while still being captured.
  const std::uint64_t played = std::min(sweep_len, play_pos + f);
  run.play_pos.store(played, std::memory_order_release);

  // One input frame per output frame.
  const bool with_ref = run.ref_channel >= 0;
  const std::uint64_t per_frame = with_ref ? 2 : 1;
  // Channel numbers are clamped to the open stream's width; n > 0 keeps n - 1 from wrapping.
  const std::uint64_t mic = n > 0 ? std::min(n - 1, run.mic_channel) : 0;
  const std::uint64_t ref = n > 0 && with_ref ? std::min(n - 1, static_cast<std::uint64_t>(run.ref_channel)) : 0;
  std::uint64_t in_r = in_ring != nullptr ? in_ring->read_pos.load(std::memory_order_relaxed) : 0;
  const std::uint64_t in_w = in_ring != nullptr ? in_ring->write_pos.load(std::memory_order_acquire) : 0;
  std::uint64_t cw = run.capture_write.load(std::memory_order_relaxed);
  // Read once per block, so space the job frees meanwhile is used from the next block on. The
  // acquire keeps this thread from overwriting samples the job is still reading.
  const std::uint64_t cr = run.capture_read.load(std::memory_order_acquire);
  std::uint64_t dropped = 0;
  bool underrun = false;
  bool clipped = false;
  float peak = 0.0F;
  for (std::uint64_t i = 0; i < f; ++i) {
    float x = 0.0F;
    float y = 0.0F;
    // Only a whole input frame is taken. Without one, a zero frame is still captured, which keeps
    // capture and sweep in step.
    if (in_ring != nullptr && in_w - in_r >= n) {
      x = in_ring->samples[(in_r + mic) & in_ring->mask];
      y = in_ring->samples[(in_r + ref) & in_ring->mask];
      in_r += n;
    } else {
      underrun = true;
    }
    // A frame fits whole or is dropped whole, so microphone and reference stay paired. With
    // capacity 8, two samples per frame and cw = 8, it fits at cr = 2 (8 + 2 - 2 = 8) but not at
    // cr = 0.
    if (cw + per_frame - cr > run.capture_capacity) {
      dropped += per_frame;
    } else {
      run.capture[cw & run.capture_mask] = x;
      if (with_ref) run.capture[(cw + 1) & run.capture_mask] = y;
      cw += per_frame;
    }
    const float a = std::fabs(x);
    peak = std::max(peak, a);  // a NaN sample leaves the peak alone
    clipped = clipped || a >= kClipLevel;
  }
  if (in_ring != nullptr) in_ring->read_pos.store(in_r, std::memory_order_release);
  run.capture_write.store(cw, std::memory_order_release);
  if (dropped != 0) run.capture_dropped.fetch_add(dropped, std::memory_order_relaxed);

  raise_peak_rt(run.input_peak, peak);
  if (clipped) run.clipped.store(true, std::memory_order_release);
  // Counts the block once, however many of its frames lacked input.
  if (underrun) run.underrun_blocks.fetch_add(1, std::memory_order_acq_rel);
  run.frames_played.fetch_add(f, std::memory_order_acq_rel);
  if (played >= sweep_len) {
    // Only a playing run finishes: the server side may have aborted it.
    MeasurementState expected = MeasurementState::Playing;
    (void)run.state.compare_exchange_strong(expected, MeasurementState::Finished, std::memory_order_acq_rel);
  }
}

}  // namespace kv::audio
