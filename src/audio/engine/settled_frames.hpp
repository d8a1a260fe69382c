// The frame loop of a settled pass. With the transport stopped nothing is
// scheduled inside the loop, so when no live note falls due in the pass and
// no instrument voice sounds (synth, kick, drum kit, samplers, click), every
// frame would add nothing to any strip: the loop's only effects are the
// frame positions, the synth scopes' silent points, the samplers' control
// countdowns and a silent click buffer, which run_settled_frames_rt writes
// at once.
#pragma once

#include <cstdint>

namespace kv::audio {

struct RenderContext;

// Whether the pass about to run its frame loop is settled as above. The
// per-frame check stays with the loop: a voice started before the loop (a
// live note handed over at the block start) makes the pass unsettled.
[[nodiscard]] bool frame_loop_settled_rt(const RenderContext& ctx) noexcept;

// A playing pass is quiet when its instruments are as a settled pass needs
// them, no synth engine or orchestra is installed, and over the pass's
// frame positions no loop wrap, note, controller, drum hit, click or live
// note falls due: its frames add nothing to any strip, and the loop would
// only step the transport and advance the silent instruments. This steps
// the positions as transport_step_rt does and, when the pass is quiet,
// leaves the frame positions, the transport and the instruments as the
// frame loop would and returns true; otherwise it leaves everything but the
// frame position arrays (which the loop writes again) as it was and
// returns false.
[[nodiscard]] bool run_quiet_playing_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// What the frame loop would leave after `frames` settled frames.
void run_settled_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

// No built-in synth voice and no drum-kit voice sounds. Such voices start
// only from a note, a drum hit or a live note, so the playing frame loop
// checks this once per pass and then only watches for those.
[[nodiscard]] bool builtin_voices_silent_rt(const RenderContext& ctx) noexcept;

// What `frames` frames of the built-in synth leave when none of its voices
// sounds or starts: every strip output 0 and the soft clip of an empty sum
// in both synth scopes.
void run_silent_synth_frames_rt(RenderContext& ctx, std::uint32_t frames) noexcept;

}  // namespace kv::audio
