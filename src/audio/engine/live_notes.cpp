#include "audio/engine/live_notes.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/mixer/lookahead_guard.hpp"
#include "audio/mixer/events/note_takers.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {

namespace {

bool arrives_in_time(double arrival_ms) noexcept { return arrival_ms >= 0.0; }

bool same_key(const LiveNoteEvent& a, const LiveNoteEvent& b) noexcept {
  return a.note == b.note && a.track_id == b.track_id;
}

// Every waiting event at offset 0, in queue order.
void flush_queue(RenderContext& ctx) noexcept {
  const std::size_t n = ctx.live_note_count;
  ctx.live_note_count = 0;
  for (std::size_t i = 0; i < n; ++i) play_live_note_rt(ctx, ctx.live_notes[i], 0);
}

// Keeps the block's placed events sorted by frame, equal frames in the
// order they were placed.
void place_event(RenderContext& ctx, const LiveNoteEvent& e, std::uint32_t offset) noexcept {
  if (ctx.live_notes_due_count >= ctx.live_notes_due.size()) {
    play_live_note_rt(ctx, e, offset);  // cannot happen: one block places at most a queue's worth
    return;
  }
  std::size_t i = ctx.live_notes_due_count++;
  while (i > 0 && ctx.live_notes_due[i - 1].frame_offset > offset) {
    ctx.live_notes_due[i] = ctx.live_notes_due[i - 1];
    --i;
  }
  ctx.live_notes_due[i] = PlacedLiveNote{offset, e};
}

}  // namespace

void queue_live_note_rt(RenderContext& ctx, const LiveNoteEvent& event) noexcept {
  const std::size_t n = ctx.live_note_count;
  LiveNoteEvent e = event;
  if (e.is_on == 0 && !arrives_in_time(e.arrival_ms)) {
    // A release without a stamp whose attack still waits: it waits with it
    // and follows it, or it would end nothing and the note sound for good.
    // (The latest such attack is found below.)
    for (std::size_t i = 0; i < n; ++i) {
      const LiveNoteEvent& w = ctx.live_notes[i];
      if (w.is_on != 0 && same_key(w, e)) {
        e.arrival_ms = w.arrival_ms;
        break;
      }
    }
  }
  if (!arrives_in_time(e.arrival_ms)) {
    play_live_note_rt(ctx, e, 0);
    return;
  }
  std::size_t slot = n;
  if (e.is_on != 0) {
    // In front of a waiting release of the same key played after it.
    for (std::size_t i = 0; i < n; ++i) {
      const LiveNoteEvent& w = ctx.live_notes[i];
      if (w.is_on == 0 && same_key(w, e) && !(w.arrival_ms < e.arrival_ms)) {
        slot = i;
        break;
      }
    }
  } else {
    // Never before the attack it ends.
    for (std::size_t i = 0; i < n; ++i) {
      const LiveNoteEvent& w = ctx.live_notes[i];
      if (w.is_on != 0 && same_key(w, e) && w.arrival_ms > e.arrival_ms) e.arrival_ms = w.arrival_ms;
    }
  }
  if (n >= kLiveNoteSlots) {
    flush_queue(ctx);
    ctx.live_notes[0] = e;
    ctx.live_note_count = 1;
    return;
  }
  for (std::size_t i = n; i > slot; --i) ctx.live_notes[i] = ctx.live_notes[i - 1];
  ctx.live_notes[slot] = e;
  ctx.live_note_count = n + 1;
}

void run_live_note_queue_rt(RenderContext& ctx, double now_ms, std::uint32_t frames) noexcept {
  ctx.live_notes_due_count = 0;
  ctx.live_notes_due_next = 0;
  const double sr = std::max(static_cast<double>(ctx.sample_rate), 1.0);
  const double frames_at_least_one = std::max<double>(frames, 1.0);
  const double block_ms = frames_at_least_one * 1000.0 / sr;
  const double last_frame = frames_at_least_one - 1.0;
  const std::size_t n = ctx.live_note_count;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const LiveNoteEvent e = ctx.live_notes[i];
    if (!arrives_in_time(e.arrival_ms)) {
      place_event(ctx, e, 0);
      continue;
    }
    const double due = e.arrival_ms + kLiveNoteDelayMs - now_ms;
    if (due <= block_ms) {
      const double at = due <= 0.0 ? 0.0 : std::clamp(std::round(sr * due / 1000.0), 0.0, last_frame);
      place_event(ctx, e, static_cast<std::uint32_t>(at));
    } else if (due <= kLiveNoteHorizonMs) {
      ctx.live_notes[kept++] = e;
    } else {
      place_event(ctx, e, 0);
    }
  }
  ctx.live_note_count = kept;
}

bool live_note_due_rt(const RenderContext& ctx, std::uint64_t frame) noexcept {
  return ctx.live_notes_due_next < ctx.live_notes_due_count &&
         ctx.live_notes_due[ctx.live_notes_due_next].frame_offset <= frame;
}

void play_due_live_notes_rt(RenderContext& ctx, std::uint64_t frame) noexcept {
  while (live_note_due_rt(ctx, frame)) {
    const PlacedLiveNote& placed = ctx.live_notes_due[ctx.live_notes_due_next++];
    play_live_note_rt(ctx, placed.event, placed.frame_offset);
  }
}

void play_live_note_rt(RenderContext& ctx, const LiveNoteEvent& e, std::uint32_t frame_offset) noexcept {
  const bool on = e.is_on != 0;
  const std::string_view track = e.track_id.view();
  const EventTargets t = event_targets_of(ctx);
  const std::int32_t strip = track.empty() || t.strip_of == nullptr ? -1 : t.strip_of(t.owner, track);
  if (strip >= 0 && ctx.mixer && static_cast<std::size_t>(strip) < ctx.mixer->rows.size()) {
    // An event without a usable stamp plays at once: it counts as arriving
    // now, or a guarded instrument would be handed straight back (or, with
    // NaN, never again).
    const double arrival = arrives_in_time(e.arrival_ms) && std::isfinite(e.arrival_ms)
                               ? e.arrival_ms
                           : ctx.observer ? ctx.observer->heartbeat_ms.load(std::memory_order_relaxed)
                                          : 0.0;
    note_live_activity_rt(ctx, ctx.mixer->rows[static_cast<std::size_t>(strip)], arrival);
  }
  // A note-off goes where its note-on went, whatever the track's instrument
  // became since; one whose note-on is not on record takes the ordinary way.
  if (!on) {
    LiveStartedNote started;
    if (take_live_note_rt(ctx.events.live_started, track, e.note, started)) {
      NoteEnd end;
      end.taker = started.taker;
      end.track = track;
      end.strip = strip;
      end.voice = started.voice;
      end.frame_offset = frame_offset;
      end.pitch = started.pitch;
      end_note_at_taker_rt(ctx.events, t, end);
      return;
    }
  }
  TakerNote note;
  note.track = track;
  note.track_id = e.track_id;
  note.strip = strip;
  note.patch = (e.has_voice_patch & 1U) != 0 ? &e.voice_patch : nullptr;
  note.pitch_offset = e.pitch_offset;
  note.frame_offset = frame_offset;
  note.pitch = e.note;
  note.velocity = on ? e.velocity : 0;
  note.on = on;
  const NoteTaken taken = offer_note_rt(ctx.events, t, note);
  if (!taken.followed) return;
  LiveStartedNote started;
  started.track = e.track_id;
  started.pitch = e.note;
  started.taker = taken.taker;
  started.voice = taken.voice;
  record_live_note_rt(ctx.events.live_started, started);
}

bool apply_live_note_cmd_rt(RenderContext& ctx, const AudioCommand& command) noexcept {
  if (const auto* on = std::get_if<AudioCommand::LiveNoteOn>(&command.payload)) {
    LiveNoteEvent e = on->event;
    e.is_on = 1;
    queue_live_note_rt(ctx, e);
    return true;
  }
  if (const auto* off = std::get_if<AudioCommand::LiveNoteOff>(&command.payload)) {
    LiveNoteEvent e;
    e.arrival_ms = off->arrival_ms;
    e.note = off->note;
    e.track_id = off->track_id;
    e.is_on = 0;
    queue_live_note_rt(ctx, e);
    return true;
  }
  if (const auto* patch = std::get_if<AudioCommand::SetSynthPatch>(&command.payload)) {
    ctx.synth.patch = patch->params;
    return true;
  }
  return false;
}

}  // namespace kv::audio
