#include "audio/recorder/render_capture.hpp"

#include "audio/engine/render_context.hpp"

namespace kv::audio {

// No capture target can be set before capture application exists: nothing
// is captured.
void capture_render_block_rt(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}

}  // namespace kv::audio
