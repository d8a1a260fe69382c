#include "audio/mixer/render_stages.hpp"

#include "audio/engine/render_context.hpp"

namespace kv::audio {

// No mixer topology can be installed yet (its builder comes with the
// mixer), so there are no strips, clips or master chain: each stage has
// nothing to do and the output stays as the entry cleared it.

void clear_strip_inputs(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void pull_stretched_clips(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void dispatch_due_events(RenderContext& /*ctx*/, double /*beats*/, std::uint64_t /*frame*/) noexcept {}
void release_all_voices(RenderContext& /*ctx*/) noexcept {}
void seek_event_cursors(RenderContext& /*ctx*/, double /*beats*/) noexcept {}
void chase_notes_at(RenderContext& /*ctx*/, double /*beats*/, std::uint64_t /*frame*/) noexcept {}
void render_clips_and_audition(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void update_delay_compensation(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void run_mixing_stage(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
void run_master_stage(RenderContext& /*ctx*/, std::uint32_t /*frames*/) noexcept {}
std::uint32_t processing_latency_samples(const RenderContext& /*ctx*/) noexcept { return 0; }
std::size_t meter_strip_count(const RenderContext& /*ctx*/) noexcept { return 0; }
MeterRowSource meter_row_of(const RenderContext& /*ctx*/, std::size_t /*strip*/) noexcept { return {}; }

}  // namespace kv::audio
