#include "audio/engine/render_stages.hpp"

#include "audio/engine/master_stage.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/tap_commands.hpp"

namespace kv::audio {

// Until the control room and measurement exist there is no master output to
// map: the device buffer keeps the silence the entry wrote.

void run_output_stage_rt(RenderContext& ctx, std::span<float> output, std::uint32_t frames) noexcept {
  run_device_output_rt(ctx, output.data(), frames);
}
void publish_analysis_frames_rt(RenderContext& ctx) noexcept { walk_analysis_taps_rt(ctx); }

}  // namespace kv::audio
