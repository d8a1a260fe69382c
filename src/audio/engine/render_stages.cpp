#include "audio/engine/render_stages.hpp"

#include "audio/engine/input_capture.hpp"
#include "audio/engine/master_stage.hpp"
#include "audio/engine/render_context.hpp"

namespace kv::audio {

// Until note application, input monitoring, the control room, measurement
// and the analysis taps exist, no live note is queued, no input route or tap
// is installed and there is no master output to map: the device buffer keeps
// the silence the entry wrote.

void run_live_note_queue_rt(RenderContext& /*ctx*/, double /*now_ms*/, std::uint32_t /*frames*/) noexcept {}
// The render entry is the input ring's only consumer, so the backlog of a
// freshly opened capture is discarded here, before any input is read.
void run_input_monitoring_rt(RenderContext& ctx, std::uint32_t /*frames*/) noexcept {
  if (ctx.capture) (void)apply_input_ring_reset_rt(*ctx.capture);
}
void run_input_stage_rt(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void run_output_stage_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames) noexcept {
  run_device_output_rt(ctx, output.data(), frames);
}
void run_measurement_stage_rt(RenderContext& /*ctx*/, std::span<float> /*output*/,
                           std::uint32_t /*frames*/) noexcept {}
void publish_analysis_frames_rt(RenderContext& /*ctx*/) noexcept {}

}  // namespace kv::audio
