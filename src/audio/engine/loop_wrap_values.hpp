// The values the automation lanes give at the loop's start, held on the
// audio side for the next loop wrap.
//
// The automation task evaluates the lanes at the loop's start ahead of time
// and sends them (AudioCommand::SetLoopStartValues) as the snapping fader,
// pan, mute and effect-record commands a transport start sends. The render
// entry cuts its passes at the wrap, so the wrap's frame starts a pass, and
// applies them there: the frames after the wrap play the loop start's values
// from the first one, the frames before it keep what they had. The lane
// values the task sends while playing carry the timeline pass they were
// evaluated in (a loop wrap, a Seek and a Play each begin one); one that
// arrives after a jump it did not see is dropped instead of putting the
// position's value the transport left back.
#pragma once

#include <cstdint>
#include <vector>

#include "audio/engine/audio_command.hpp"

namespace kv::audio {

struct RenderContext;

struct LoopStartValues {
  // The loop the values were evaluated for: another loop's wrap leaves them.
  double start_beats = 0.0;
  double end_beats = 0.0;
  // SetFader, SetPan, SetMute, SetTrackFxParams and SetMasterFxParams, each
  // marked to snap. Applied once: a wrap takes them, and the task sends the
  // next set.
  std::vector<AudioCommand> commands;
};

// How many of the pass's `frames` to render so that a loop wrap falling
// inside them is the first frame of the next pass: all of them when no wrap
// falls there or it falls on the first. Counts with the transport's own
// block start and step arithmetic (transport.hpp). Audio thread.
[[nodiscard]] std::uint32_t frames_before_loop_wrap_rt(const RenderContext& ctx, std::uint32_t frames) noexcept;

// After the pass's transport steps: when the loop wrapped in them, the held
// loop-start values for this loop are applied and retired. Audio thread.
void apply_loop_wrap_values_rt(RenderContext& ctx) noexcept;

// A Play or Seek begins a timeline pass; call before the command applies.
// Audio thread.
void begin_pass_at_jump_rt(RenderContext& ctx, const AudioCommand& command) noexcept;

// A lane value evaluated in another timeline pass than the one playing (one
// sent just before a wrap, Seek or Play and taken just after it): it must
// not land.
[[nodiscard]] bool lane_value_from_another_pass_rt(const RenderContext& ctx, const AudioCommand& command) noexcept;

}  // namespace kv::audio
