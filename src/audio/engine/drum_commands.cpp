/*
 * Carries out the kick and drum-kit commands and plays the hits that the transport schedules. A
 * live trigger and a scheduled hit take the same path: the slot's sampler is tried first, and the
 * synthesized voice plays when that attempt returns false. Each pad sampler holds the index of the
 * mixer strip it plays through, so a moved drum track or a newly mounted sampler is followed by a
 * relink pass that works the index out again. Slot numbers from commands are checked against the
 * kit before they index it here.
 */
#include "audio/engine/drum_commands.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <type_traits>
#include <utility>

#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/drum_kit.hpp"
#include "audio/instruments/kick_voice.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/instruments/sampler_instrument.hpp"
#include "audio/mixer/track_strip.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "dsp/drum/drum_voice_params.hpp"

namespace kv::audio {
namespace {

// Hit velocities arrive clamped by the dispatcher; a NaN still counts as 0.
float hit_velocity(float v) noexcept { return std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F); }

// A context that offers no lookup function gives -1, which the callers treat like a track without
// a row.
std::int32_t row_of_track(RenderContext& ctx, std::string_view id) noexcept {
  const EventTargets t = event_targets_of(ctx);
  return t.strip_of != nullptr ? t.strip_of(t.owner, id) : -1;
}

}  // namespace

void set_drum_track_rt(RenderContext& ctx, const InlineStr64& track) noexcept {
  // Read before linking, because linking may overwrite it; a new track id that resolves to the
  // same row needs no relink.
  const std::int32_t before = ctx.events.drum_track_strip;
  link_drum_track_rt(ctx.events, event_targets_of(ctx), track);
  // Sample pads without a track of their own follow the drum track.
  if (ctx.events.drum_track_strip != before) relink_drum_samplers_rt(ctx);
}

void relink_drum_samplers_rt(RenderContext& ctx) noexcept {
  const std::size_t fallback = fallback_row_of(ctx);
  for (DrumSlot& slot : ctx.drum_kit.slots) {
    if (!slot.sampler) {
      slot.sampler_on_own_track = false;
      continue;
    }
    // The strip is chosen in order: own track, drum track, fallback row. With no own row and the
    // drum track on row 3 the sampler gets 3; with the drum track at -1 as well and a fallback of
    // 0 it gets 0.
    std::int32_t row = slot.sampler->track_id.empty() ? -1 : row_of_track(ctx, slot.sampler->track_id);
    // The track it played on had a row and has none now (removed): what it
    // plays stops with the track, however the pad was hit, rather than
    // moving on to the drum track's or the master's strip.
    if (row < 0 && slot.sampler_on_own_track) sampler_rest_rt(*slot.sampler, sample_retirer_of(ctx));
    // Updated after the check above, which needs the value from the previous pass. Set earlier, it
    // would be false whenever row is negative and a removed track would never stop its pad.
    slot.sampler_on_own_track = row >= 0;
    if (row < 0) row = ctx.events.drum_track_strip;
    if (row >= 0) {
      slot.sampler->strip_index = row;
    } else {
      // kNoRow is turned into -1, the signed index's value for no strip.
      slot.sampler->strip_index = fallback == kNoRow ? -1 : static_cast<std::int64_t>(fallback);
    }
  }
}

void silence_drum_track_voices_rt(RenderContext& ctx) noexcept {
  rest_drum_kit_voices_rt(ctx.drum_kit);
  for (DrumSlot& slot : ctx.drum_kit.slots) {
    if (!slot.sampler) continue;
    // A pad whose own track still resolves is skipped; an empty id means the pad follows the drum
    // track, so it is stopped below.
    if (!slot.sampler->track_id.empty() && row_of_track(ctx, slot.sampler->track_id) >= 0) continue;
    sampler_rest_rt(*slot.sampler, sample_retirer_of(ctx));
  }
}

bool apply_drum_cmd_rt(RenderContext& ctx, AudioCommand& command) noexcept {
  return std::visit(
      [&](auto& c) -> bool {
        using T = std::remove_cvref_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AudioCommand::KickTrigger>) {
          // The track is linked before the trigger, so the voice starts with its routing already
          // settled.
          link_kick_track_rt(ctx.events, event_targets_of(ctx), c.track_id);
          trigger_kick_voice_rt(ctx.kick, hit_velocity(c.velocity));
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetKickParam>) {
          ctx.kick.params = c.params;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::DrumTrigger>) {
          // An empty id keeps the current drum track. Linking first lets this very hit sound on
          // the new strip.
          if (!c.track_id.empty()) set_drum_track_rt(ctx, c.track_id);
          if (trigger_drum_sample_rt(ctx, c.slot, c.velocity, 1.0F, kSamplerNoGate, c.trigger_flag)) return true;
          trigger_drum_slot_rt(ctx.drum_kit, c.slot, hit_velocity(c.velocity), {}, 1.0F, kDrumNoDuration,
                               c.trigger_flag, ctx.sample_rate);
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetDrumParams>) {
          // A slot outside the kit changes nothing, yet the result is still true: it reports that
          // the command was of a kind handled here, not that it had an effect.
          if (c.slot < ctx.drum_kit.slots.size()) {
            ctx.drum_kit.slots[c.slot].params = dsp::build_drum_voice_params(c.request.values);
          }
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::SetDrumChokeGroup>) {
          if (c.slot < ctx.drum_kit.slots.size()) ctx.drum_kit.slots[c.slot].choke_group = c.group;
          return true;
        } else if constexpr (std::is_same_v<T, AudioCommand::MountDrumSample>) {
          // The previous sampler (or a sampler for a slot that does not
          // exist) stays in the command and is retired with it.
          if (c.slot < ctx.drum_kit.slots.size()) {
            std::swap(ctx.drum_kit.slots[c.slot].sampler, c.sampler);
            ctx.drum_kit.slots[c.slot].sampler_on_own_track = false;  // a new sampler, silent yet
          }
          // Needed after the swap because the mounted sampler's strip index has not been worked
          // out against the current rows. With the flag cleared above, this pass cannot stop the
          // new sampler for a track it never played on.
          relink_drum_samplers_rt(ctx);
          return true;
        } else {
          return false;
        }
      },
      command.payload);
}

void drum_hit_target_rt(void* owner, const DrumHit& hit, std::uint8_t override_count, std::uint32_t length_samples,
                        float sample_rate) noexcept {
  // The cast is unchecked, so the owner registered with this target must be a RenderContext.
  auto* ctx = static_cast<RenderContext*>(owner);
  DrumKit& kit = ctx->drum_kit;
  if (kit.scheduled_hits_this_frame >= kDrumHitsPerFrame) {
    ++ctx->pending.instrument_events_dropped;
    return;
  }
  // Counted before the sampler is tried, so sampled and synthesized hits share one limit. Live
  // triggers do not pass through here and use none of it.
  ++kit.scheduled_hits_this_frame;
  if (trigger_drum_sample_rt(*ctx, hit.slot, hit.velocity, hit.gain, length_samples, hit.note)) return;
  // Capped by the array's own size, so that a larger count cannot make the span run past the
  // overrides.
  const std::size_t count = std::min<std::size_t>(override_count, hit.overrides.size());
  trigger_drum_slot_rt(kit, hit.slot, hit_velocity(hit.velocity),
                       std::span<const DrumParamOverride>(hit.overrides.data(), count), hit.gain, length_samples,
                       hit.note, sample_rate);
}

}  // namespace kv::audio
