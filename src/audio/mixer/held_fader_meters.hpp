// The held fader with the strip's pre- and post-fader meters in one pass
// over the block, for one strip or for several side by side. Every meter
// sum is one dependent chain of additions over the frames whose order is
// fixed (it sets the bits), so one strip waits on its adds' latency; run
// together, the strips' chains overlap, each lane still adding its own
// frames in order, so every strip ends bit for bit as it would alone.
#pragma once

#include <cstdint>
#include <span>

#include "audio/mixer/track_strip.hpp"

namespace kv::audio {

// A strip whose fader is held this block, with the held gains (the pan
// law's side gain times the fader gain).
struct HeldFaderRun {
  TrackStrip* strip = nullptr;
  float gain_left = 0.0F;
  float gain_right = 0.0F;
};

// post = in * gain per channel over `frames`, with peak_*/rms_* measured on
// in_* and post_peak_*/post_rms_* on post_*, as the separate meter passes
// would measure them. Audio thread; no allocation.
void held_fader_and_meters_rt(TrackStrip& strip, std::uint32_t frames, float gain_left, float gain_right) noexcept;

// held_fader_and_meters_rt for every run, up to eight strips at a time in
// vector lanes (four without AVX2); a silent block is done alone, without
// the loop. The strips' buffers must not overlap. Each strip's post
// buffers and meters are those held_fader_and_meters_rt gives it. Audio
// thread; no allocation.
void held_faders_and_meters_rt(std::span<const HeldFaderRun> runs, std::uint32_t frames) noexcept;

}  // namespace kv::audio
