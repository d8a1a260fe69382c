#include "audio/engine/render_stages.hpp"

#include "audio/engine/master_stage.hpp"
#include "audio/engine/render_context.hpp"

namespace kv::audio {

// Until the control room, measurement and the analysis taps exist, no tap
// is installed and there is no master output to map: the device buffer keeps
// the silence the entry wrote.

void run_output_stage_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames) noexcept {
  run_device_output_rt(ctx, output.data(), frames);
}
void run_measurement_stage_rt(RenderContext& /*ctx*/, std::span<float> /*output*/,
                           std::uint32_t /*frames*/) noexcept {}
void publish_analysis_frames_rt(RenderContext& /*ctx*/) noexcept {}

}  // namespace kv::audio
