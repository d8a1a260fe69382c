// The engine's own later stages of the output block: input monitoring and
// capture, the output (monitor and control-room) stage, measurement playback
// and the per-strip analysis frames.
#pragma once

#include <cstdint>
#include <span>

namespace kv::audio {

struct RenderContext;

// Input-monitoring routes, input backlog, recording routes latched, and
// whether the input (and the external source) is used this block.
void run_input_monitoring_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
// Captured input into the talkback and external-source frames, the
// monitored strips and the recording; then the external source into the
// master strip.
void run_input_stage_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
// Master output through the monitor path into the device channels.
// `output` holds the block's interleaved frames.
void run_output_stage_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames) noexcept;
// Measurement sweep playback and capture.
void run_measurement_stage_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames) noexcept;
// Per-strip analysis frames to their taps.
void publish_analysis_frames_rt(RenderContext& ctx) noexcept;

}  // namespace kv::audio
