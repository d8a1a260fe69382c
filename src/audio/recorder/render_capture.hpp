// The recorder's stage of the output block: the rendered master (or the
// captured strip) pushed into the record ring while a render captures.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;

void capture_render_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

}  // namespace kv::audio
