/*
 * Keeps the render context's list of track samplers and fans notes, releases and frames out to
 * them and to the drum kit's pad samplers. A mount command swaps a patch, appends an instrument or
 * removes one, then relinks the list so that each sampler's strip index matches its track id.
 * Rendering and triggering pass along a retirer bound to the context, through which voices give up
 * their sample references. Both lists may hold empty entries, which the loops skip.
 */
#include "audio/instruments/sampler/sampler_stage.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"

namespace kv::audio {

namespace {

void retire_sample(void* owner, SharedDecodedAudio&& sample) noexcept {
  auto* ctx = static_cast<RenderContext*>(owner);
  // The alternative is chosen by its place, so 26 must stay in step with the order of
  // RetiredObject's alternatives.
  retire_or_drop_rt(*ctx, RetiredObject(std::in_place_index<26>, std::move(sample)));
}

}  // namespace

// The retirer carries the context's bare address and must not outlive it.
SampleRetirer sample_retirer_of(RenderContext& ctx) noexcept { return {&ctx, &retire_sample}; }

void relink_samplers_rt(RenderContext& ctx) noexcept {
  const EventTargets t = event_targets_of(ctx);
  for (Owned<SamplerInstrument>& s : ctx.samplers) {
    if (!s) continue;
    const std::int64_t row = t.strip_of != nullptr ? t.strip_of(t.owner, s->track_id) : -1;
    // Its track had a row and has none now (removed): the voices stop
    // rather than wait, unheard, for a track of the same id.
    if (row < 0 && s->strip_index >= 0) sampler_rest_rt(*s, sample_retirer_of(ctx));
    // Written after the test above, which needs the previous index. A sampler that never had a
    // strip is not brought to rest.
    s->strip_index = row;
  }
}

bool apply_sampler_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  auto* c = std::get_if<AudioCommand::MountSamplerPatch>(&command.payload);
  if (c == nullptr) return false;
  auto& list = ctx.samplers;
  // The list's size stands for "not found".
  std::size_t found = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] && list[i]->track_id == c->track_id) {
      found = i;
      break;
    }
  }
  if (c->sampler) {
    if (found < list.size()) {
      // The newcomer leaves holding the old patch and is retired whole.
      std::swap(list[found]->patch, c->sampler->patch);
    } else if (list.size() < list.capacity() && list.size() < kTrackSamplers) {
      // Reached only with spare capacity, so push_back cannot reallocate. With a full list the
      // newcomer simply stays in the command.
      list.push_back(std::move(c->sampler));
    }
  } else if (found < list.size()) {
    c->sampler = std::move(list[found]);
    // Removing entry 1 of 4 moves entry 3 into its place, so list order can change. The test
    // avoids moving the last entry onto itself.
    if (found + 1 != list.size()) list[found] = std::move(list.back());
    list.pop_back();
  }
  // Also gives a newly appended sampler its strip.
  relink_samplers_rt(ctx);
  return true;
}

bool sampler_note_target_rt(void* owner, std::string_view track_id, std::uint8_t note, std::uint8_t velocity,
                            bool on) noexcept {
  auto* ctx = static_cast<RenderContext*>(owner);
  return sampler_note_event_rt(std::span<Owned<SamplerInstrument>>(ctx->samplers), track_id, note, velocity, on,
                               ctx->sample_rate, sample_retirer_of(*ctx));
}

void release_samplers_rt(RenderContext& ctx) noexcept {
  for (Owned<SamplerInstrument>& s : ctx.samplers) {
    if (s) sampler_release_all_rt(*s);
  }
  for (DrumSlot& slot : ctx.drum_kit.slots) {
    if (slot.sampler) sampler_release_all_rt(*slot.sampler);
  }
}

std::uint8_t drum_sample_velocity(float v) noexcept {
  // NaN is caught first because clamp would let it through to the integer conversion. As examples,
  // 0.5 gives 63.5 and so 64, while 0 gives 1.
  const float clamped = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
  return static_cast<std::uint8_t>(std::clamp(std::round(127.0F * clamped), 1.0F, 127.0F));
}

bool trigger_drum_sample_rt(RenderContext& ctx, std::size_t slot, float velocity, float gain,
                            std::uint32_t gate_frames, std::uint8_t note) noexcept {
  if (slot >= ctx.drum_kit.slots.size() || !ctx.drum_kit.slots[slot].sampler) return false;
  // Lives on this stack frame and is passed by address, so it is valid only during the note-on
  // call.
  const SamplerHitOverride hit{std::isnan(gain) ? 0.0F : gain, gate_frames};
  sampler_note_on_rt(*ctx.drum_kit.slots[slot].sampler, note, drum_sample_velocity(velocity), ctx.sample_rate, &hit,
                     sample_retirer_of(ctx));
  return true;
}

void render_samplers_frame_rt(RenderContext& ctx, const StripInputs& strips, std::size_t frame) noexcept {
  const SampleRetirer retirer = sample_retirer_of(ctx);
  for (Owned<SamplerInstrument>& s : ctx.samplers) {
    if (s) render_sampler_rt(*s, strips, frame, ctx.sample_rate, retirer);
  }
  for (DrumSlot& slot : ctx.drum_kit.slots) {
    if (slot.sampler) render_sampler_rt(*slot.sampler, strips, frame, ctx.sample_rate, retirer);
  }
}

}  // namespace kv::audio
