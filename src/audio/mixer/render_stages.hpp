// The mixer's stages of the output block, as the render entry calls them in
// its fixed order, all on the audio callback thread. The strips and routing
// arrive with the mixer topology (AudioCommand::InstallMixerTopology);
// without one there is nothing to mix. The render entry runs the clip
// players, the transport events and the master bus around these stages.
#pragma once

#include <cstddef>
#include <cstdint>

#include "audio/engine/observer_publish.hpp"
#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "audio/mixer/clips/clip_playback.hpp"

namespace kv::audio {

struct RenderContext;

// Every strip's input buffers and pre-fader meter values cleared for the
// block (instruments and clips add into them afterwards).
void clear_strip_inputs_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// The transport the strips' plug-ins are handed for this block: where its
// first frame lies. Call it after the transport's block start, before the
// frame loop moves the clock.
void prepare_plugin_transport_rt(RenderContext& ctx) noexcept;

// Delay compensation, re-derived when the rate or block length changed or
// `latency_dirty` is set.
void update_delay_compensation_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// Installs a new topology: the strips' state carried over by track id, the
// pools handed on, the old topology retired to the collector.
void install_mixer_topology_rt(RenderContext& ctx, Owned<MixerTopology> topology) noexcept;

// The clip stage while playing: the clips of the strips of the first
// routing level (the master and input-monitored strips excepted) are left
// to the strips to read in the mixing stage, on whichever thread runs the
// strip; every other clip is mixed in now. Those strips get nothing else
// into their inputs after the clip stage (no bus sums, audition, monitored
// input or external source), so each strip's additions keep their order.
[[nodiscard]] StripClipReads run_clip_stage_rt(RenderContext& ctx, const StripInputs& strips,
                                               std::span<const double> frame_secs, std::uint32_t frames) noexcept;

// Track strips by routing level, buses and sends, each strip reading its
// clips of `clips` first; the master row's post-fader buffers hold the mix
// afterwards.
void run_mixing_stage_rt(RenderContext& ctx, std::uint32_t frames, const StripClipReads& clips) noexcept;

// Latency of the master path in samples (master chain, compensation, the
// limiter while it runs, the monitor processor), for the output latency.
[[nodiscard]] std::uint32_t processing_latency_samples_rt(const RenderContext& ctx) noexcept;

// Strips whose meters the meter table publishes, in mixer order.
[[nodiscard]] std::size_t meter_strip_count_rt(const RenderContext& ctx) noexcept;
[[nodiscard]] MeterRowSource meter_row_of_rt(const RenderContext& ctx, std::size_t strip) noexcept;

}  // namespace kv::audio
