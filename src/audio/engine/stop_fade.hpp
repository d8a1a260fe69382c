// The transport's stop and pause end the sound without a click: the
// transport halts at once where it was told to (that is the position it
// reports), the clips play on a few milliseconds past it while the output
// fades to silence, and only then does the stop do what it clears (voices
// released, a stop's effect tails cleared). The output comes back up over
// the same time, now with only what rings on or plays live.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kv::audio {

struct RenderContext;

// The fade's length: 3 ms, as the clips' own de-click edges.
inline constexpr double kStopFadeSecs = 0.003;

struct StopFade {
  std::uint32_t length = 0;  // frames of a whole fade; 0: a stop halts at once
  // Where the output gain stands, in frames from silence (0) to unity
  // (length); it moves one frame a frame, down while a halt waits, else up.
  std::uint32_t level = 0;
  bool halting = false;      // a stop or pause waits for the fade to end
  bool clears_tails = false;  // it is a stop (a pause joined by a stop is one)
  bool coasting = false;      // the clips play on from where the transport stopped
  double coast_secs = 0.0;    // transport time of the last frame the clips played
  std::vector<float> gains;   // a pass's gains, one per frame, sized off the audio thread
  bool pass_gains = false;    // the pass's gains are in `gains` already
};

// A fade of kStopFadeSecs at `sample_rate`, standing at unity, with room
// for passes of `max_frames`. Allocates.
[[nodiscard]] StopFade new_stop_fade(float sample_rate, std::size_t max_frames);

// Stop (`stop`) or Pause: the transport stops now; when it was playing, the
// halt's clearing waits for the output to fade, else it is done at once.
// Audio thread.
void begin_stop_fade_rt(RenderContext& ctx, bool stop) noexcept;

// A command that must find the transport halted (Play, Seek, a render's
// capture target): a halt still fading is done now. `snap`: the output
// stands at unity at once (a render's first frame starts from rest), else
// it comes back up from where it stands. Audio thread.
void finish_stop_fade_rt(RenderContext& ctx, bool snap = false) noexcept;

// Whether the clips play this pass: the transport plays, or they play on
// through a stop's fade.
[[nodiscard]] bool clips_sounding(const RenderContext& ctx) noexcept;

// While the clips play on: the pass's frame times (seconds) after the
// transport's stop, written into ctx.frame_secs. Audio thread.
void coast_frame_times_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// The pass's output gains, one per frame: the fade steps once per pass,
// whichever stage asks first (the clips playing on fade with it, so no
// effect they feed keeps a cut). Audio thread.
[[nodiscard]] std::span<const float> stop_fade_gains_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// The pass's output gain on the master bus and the listen and cue buses, and
// the halt once the fade has reached silence. Audio thread; allocates
// nothing.
void run_stop_fade_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

}  // namespace kv::audio
