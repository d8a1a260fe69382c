// The built-in synth inside the output block: its block preparation and,
// per frame, its voices rendered into their strips, the synth bus into the
// master strip and the two synth scope rings. Audio thread.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;

void prepare_builtin_synth_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
void render_builtin_synth_frame_rt(RenderContext& ctx, std::uint64_t frame) noexcept;

// After a mixer install: every voice back on its track's new row (-1 when
// no strip has the track any more).
void relink_synth_voices_rt(RenderContext& ctx) noexcept;

}  // namespace kv::audio
