#include "audio/engine/render_stages.hpp"

#include "audio/engine/render_context.hpp"

namespace kv::audio {

// Until note application, input capture, the control room, measurement and
// the analysis taps exist, no live note is queued, no input route or tap is
// installed and there is no master output to map: the device buffer keeps
// the silence the entry wrote.

void run_live_note_queue(RenderContext& /*ctx*/, double /*now_ms*/, std::uint32_t /*frames*/) noexcept {}
void run_input_monitoring(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void run_input_stage(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void run_output_stage(RenderContext& /*ctx*/, std::span<float> /*output*/, std::uint32_t /*frames*/) noexcept {}
void run_measurement_stage(RenderContext& /*ctx*/, std::span<float> /*output*/,
                           std::uint32_t /*frames*/) noexcept {}
void publish_analysis_frames(RenderContext& /*ctx*/) noexcept {}

}  // namespace kv::audio
