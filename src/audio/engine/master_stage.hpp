// The master stage of the block: the master strip's output becomes the
// master bus, the master meters read it after the master chain, the
// metronome click joins it (never in a master capture), and the safety
// limiter runs over it while the safety lock is on. What leaves this stage
// is what the output stage maps to the device.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;
struct TrackStrip;

// The installed mixer's master strip; null without a mixer.
[[nodiscard]] TrackStrip* master_strip_of(const RenderContext& ctx) noexcept;

// The control-room words, read once per block before the input stage, so
// the input decisions and the output stage see the same settings. Audio
// thread.
void read_control_room_rt(RenderContext& ctx) noexcept;

// The audition into the master strip's input, after the clips. Audio thread.
void render_audition_block_rt(RenderContext& ctx, std::uint32_t frames) noexcept;
// A source the audition finished this block goes to the collector.
void retire_finished_audition_rt(RenderContext& ctx) noexcept;

// Audio thread; allocates nothing.
void run_master_bus_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// The output stage: master bus, listen and cue buses through the control
// room into the device's interleaved frames, with this block's talkback and
// external-source frames from the input stage. Audio thread.
void run_device_output_rt(RenderContext& ctx, float* output, std::uint32_t frames) noexcept;

// The latency the master path adds after the strips: the safety limiter's
// while the lock is on.
[[nodiscard]] std::uint32_t master_path_latency(const RenderContext& ctx) noexcept;

}  // namespace kv::audio
