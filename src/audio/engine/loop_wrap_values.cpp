#include "audio/engine/loop_wrap_values.hpp"

#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "audio/engine/command_apply.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/transport.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::audio {

namespace {

// The beat frame `f` of the pass steps to, as transport_step_rt counts it
// from the pass's origin.
double beat_of_frame(const Transport& t, double origin, double sample_rate, std::uint32_t f,
                     core::TempoCursor& cursor) noexcept {
  return core::seconds_to_beats_cached(*t.tempo_map, stepped_secs(origin, std::uint64_t{f} + 1, sample_rate), cursor);
}

}  // namespace

std::uint32_t frames_before_loop_wrap_rt(const RenderContext& ctx, std::uint32_t frames) noexcept {
  const Transport& t = ctx.transport;
  if (frames < 2 || !t.playing || !t.loop_enabled || !t.loop_armed || !t.tempo_map) return frames;
  const double sr = static_cast<double>(ctx.sample_rate);
  if (!(sr > 0.0)) return frames;
  const double origin = block_origin_samples(t, sr);
  const double end = t.loop_end_beats;
  core::TempoCursor cursor = t.tempo_cursor;
  // The last frame stays short of the loop end: no wrap in this pass.
  if (!(beat_of_frame(t, origin, sr, frames - 1, cursor) >= end)) return frames;
  // The first frame at or past the end, from the end's own second and then
  // exactly, by the step's arithmetic (a rounding step either way at most).
  const double end_secs = core::beats_to_seconds(*t.tempo_map, end);
  const double guess = std::ceil(end_secs * sr - origin - 1.0);
  std::uint32_t f = guess <= 0.0 ? 0U : guess >= static_cast<double>(frames - 1) ? frames - 1
                                                                                 : static_cast<std::uint32_t>(guess);
  cursor = t.tempo_cursor;
  while (f > 0 && beat_of_frame(t, origin, sr, f - 1, cursor) >= end) --f;
  while (f + 1 < frames && !(beat_of_frame(t, origin, sr, f, cursor) >= end)) ++f;
  return f == 0 ? frames : f;
}

void apply_loop_wrap_values_rt(RenderContext& ctx) noexcept {
  Transport& t = ctx.transport;
  if (!t.wrapped_in_pass) return;
  t.wrapped_in_pass = false;
  LoopStartValues* held = ctx.loop_start_values.get();
  if (held == nullptr || held->start_beats != t.loop_start_beats || held->end_beats != t.loop_end_beats) return;
  for (AudioCommand& command : held->commands) apply_audio_cmd_rt(ctx, std::move(command));
  retire_owned_rt(ctx, std::move(ctx.loop_start_values));
}

void begin_pass_at_jump_rt(RenderContext& ctx, const AudioCommand& command) noexcept {
  if (std::holds_alternative<AudioCommand::Play>(command.payload) ||
      std::holds_alternative<AudioCommand::Seek>(command.payload)) {
    ++ctx.transport.passes;
  }
}

bool lane_value_from_another_pass_rt(const RenderContext& ctx, const AudioCommand& command) noexcept {
  return std::visit(
      [&](const auto& c) {
        if constexpr (requires { c.timeline_pass; }) {
          return c.timeline_pass != 0 && c.timeline_pass != ctx.transport.passes + 1;
        } else {
          return false;
        }
      },
      command.payload);
}

}  // namespace kv::audio
