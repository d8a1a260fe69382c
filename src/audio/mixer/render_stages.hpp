// The mixer's stages of the output block, as the render entry calls them in
// its fixed order, all on the audio callback thread. The strips and routing
// arrive with the mixer topology (AudioCommand::InstallMixerTopology);
// without one there is nothing to mix. Clips and scheduled events are the
// stages' seams for their own subsystems; the master bus after the mix is
// the engine's (audio/engine/master_stage).
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/engine/observer_publish.hpp"
#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"

namespace kv::audio {

struct RenderContext;

// Every strip's input buffers and pre-fader meter values cleared for the
// block (instruments and clips add into them afterwards).
void clear_strip_inputs_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// Streaming-stretch clips pulled for the block, active clip list and the
// block's transport records for effects and plug-ins.
void pull_stretched_clips_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// Scheduled transport events (notes, controllers, drum hits, clicks) due at
// or before `beats`, fired at `frame`.
void dispatch_due_events_rt(RenderContext& ctx, double beats, std::uint64_t frame) noexcept;
void release_all_voices_rt(RenderContext& ctx) noexcept;
void seek_event_cursors_rt(RenderContext& ctx, double beats) noexcept;
void chase_notes_at_rt(RenderContext& ctx, double beats, std::uint64_t frame) noexcept;

// Audio clips and the audition player after the frame loop.
void render_clips_and_audition_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// Delay compensation, re-derived when the rate or block length changed or
// `latency_dirty` is set.
void update_delay_compensation_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// Installs a new topology: the strips' state carried over by track id, the
// pools handed on, the old topology retired to the collector.
void install_mixer_topology_rt(RenderContext& ctx, Owned<MixerTopology> topology) noexcept;

// Track strips by routing level, buses and sends; the master row's
// post-fader buffers hold the mix afterwards.
void run_mixing_stage_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// Latency of the master path in samples (master chain, compensation, the
// limiter while it runs, the monitor processor), for the output latency.
[[nodiscard]] std::uint32_t processing_latency_samples_rt(const RenderContext& ctx) noexcept;

// Strips whose meters the meter table publishes, in mixer order.
[[nodiscard]] std::size_t meter_strip_count_rt(const RenderContext& ctx) noexcept;
[[nodiscard]] MeterRowSource meter_row_of_rt(const RenderContext& ctx, std::size_t strip) noexcept;

}  // namespace kv::audio
