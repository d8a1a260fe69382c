#include "audio/mixer/events/transport_events.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "audio/instruments/kick_voice.hpp"
#include "audio/mixer/events/click_index.hpp"
#include "audio/mixer/events/note_takers.hpp"
#include "core/util/convert.hpp"

namespace kv::audio {

namespace {

constexpr std::uint32_t kNoLength = std::numeric_limits<std::uint32_t>::max();

void send_midi(const TransportEvents& ev, MidiOutMessage message) noexcept {
  // A full or closed channel drops the message; the returned item holds no
  // heap memory, so dropping it here frees nothing.
  if (ev.midi_out != nullptr) (void)ev.midi_out->try_send(message);
}

// Index of the first event with beat >= limit.
template <class V>
std::uint64_t first_at_or_after(const V& events, double limit) noexcept {
  const auto it = std::partition_point(events.begin(), events.end(), [&](const auto& e) { return e.beat < limit; });
  return static_cast<std::uint64_t>(it - events.begin());
}

void start_click(TransportEvents& ev, std::int64_t k, float sample_rate) noexcept {
  const std::uint32_t n = std::max<std::uint32_t>(ev.clicks_per_beat, 1);
  const double bar = ev.beats_per_bar > 0.0 ? ev.beats_per_bar : 4.0;
  const double b = static_cast<double>(k) / static_cast<double>(n) / bar;
  float frequency = 800.0F;
  float level = 0.45F;
  if (std::abs(b - std::round(b)) < 1e-6) {
    frequency = 1200.0F;
    level = 0.7F;
  } else if (k % static_cast<std::int64_t>(n) != 0) {
    frequency = 600.0F;
    level = 0.25F;
  }
  ClickVoice& c = ev.click;
  c.phase = 0.0F;
  c.frequency = frequency;
  c.amplitude = level * ev.metronome_volume;
  c.envelope = 1.0F;
  c.decay = std::exp(-6.9F / (sample_rate * 0.04F));
  c.active = true;
}

bool same_key(const ControllerEvent& a, const ControllerEvent& b) noexcept {
  return a.controller == b.controller && a.track_id == b.track_id;
}

bool has_chase_index(const NoteSchedule& schedule) noexcept {
  const NoteChaseIndex& index = schedule.chase;
  return schedule.events.empty() ||
         (index.ends.size() == schedule.events.size() && index.stride > 0 && !index.first.empty());
}

// Calls `f` with the index of every note-on whose note spans the position,
// found through the schedule's chase index (no walk of the schedule): the
// notes held at the checkpoint before the position, then the note-ons from
// there up to it; those whose end lies beyond the position (within 1e-9)
// sound. Both parts are in list order and the first precedes the second.
template <class F>
void for_each_held_note(const NoteSchedule& schedule, double x, F&& f) noexcept {
  const auto& list = schedule.events;
  const NoteChaseIndex& index = schedule.chase;
  if (list.empty() || !has_chase_index(schedule)) return;
  const double after = x + kBeatTolerance;
  const std::uint64_t before = first_at_or_after(list, x - kBeatTolerance);
  const std::size_t c = std::min<std::size_t>(before / index.stride, index.first.size() - 2);
  for (std::size_t k = index.first[c]; k < index.first[c + 1] && k < index.held.size(); ++k) {
    const std::uint32_t i = index.held[k];
    if (i < list.size() && index.ends[i] > after) f(std::size_t{i});
  }
  for (std::size_t i = c * index.stride; i < before; ++i) {
    if (list[i].note_on != 0 && index.ends[i] > after) f(i);
  }
}

}  // namespace

std::int64_t click_index(std::uint32_t clicks_per_beat, double position) noexcept {
  const double n = static_cast<double>(std::max<std::uint32_t>(clicks_per_beat, 1));
  return core::saturate_cast<std::int64_t>(std::floor(n * position + 1e-9));
}

std::uint32_t drum_length_samples(float sample_rate, float length) noexcept {
  if (!(length > 0.0F)) return kNoLength;
  const float samples = sample_rate * length;
  if (!(samples <= 4294967040.0F)) return kNoLength;
  return core::saturate_cast<std::uint32_t>(samples);
}

MidiOutMessage controller_message(std::uint16_t port, const ControllerEvent& e) noexcept {
  const auto ch = static_cast<std::uint8_t>(e.channel & 0x0F);
  if (e.controller == kControllerPitchBend) {
    const std::int64_t v = std::clamp<std::int64_t>(static_cast<std::int64_t>(e.value) + 8192, 0, 16383);
    return make_midi_out_message(port, static_cast<std::uint8_t>(0xE0 | ch), static_cast<std::uint8_t>(v & 0x7F),
                                 static_cast<std::uint8_t>(v >> 7), 3);
  }
  const auto value = static_cast<std::uint8_t>(std::clamp<std::int32_t>(e.value, 0, 127));
  if (e.controller == kControllerChannelPressure) {
    return make_midi_out_message(port, static_cast<std::uint8_t>(0xD0 | ch), value, 0, 2);
  }
  return make_midi_out_message(port, static_cast<std::uint8_t>(0xB0 | ch),
                               static_cast<std::uint8_t>(e.controller & 0x7F), value, 3);
}

namespace {

// The strip of an event's track: the resolved index while its topology is
// current.
std::int32_t strip_of_event(const EventTargets& t, const NoteEvent& e) noexcept {
  if (e.strip_generation == t.topology_generation && e.strip_index < t.strip_count) {
    return static_cast<std::int32_t>(e.strip_index);
  }
  return t.strip_of != nullptr ? t.strip_of(t.owner, e.track_id) : -1;
}

// The note-off of a recorded note-on, to its taker.
NoteEnd end_of(const StartedNote& n, const EventTargets& t, const NoteEvent& of_track, std::uint8_t velocity,
               std::uint32_t frame_offset) noexcept {
  NoteEnd end;
  end.taker = n.taker;
  end.track = of_track.track_id;
  end.strip = strip_of_event(t, of_track);
  end.voice = n.voice;
  end.frame_offset = frame_offset;
  end.port = n.port;
  end.pitch = n.pitch;
  end.velocity = velocity;
  end.channel = n.channel;
  end.section = n.section;
  return end;
}

}  // namespace

void route_note_event_rt(TransportEvents& ev, const EventTargets& t, const NoteEvent& e,
                         std::uint32_t frame_offset, std::size_t index) noexcept {
  const bool on = e.note_on != 0;
  const std::span<const NoteEvent> schedule =
      ev.notes ? std::span<const NoteEvent>(ev.notes->events) : std::span<const NoteEvent>();
  if (!on) {
    const std::size_t slot = find_started_note_rt(ev.started, schedule, e.track_id, e.note, e.channel, e.section);
    if (slot != kNoStartedNote) {
      const StartedNote n = take_started_note_rt(ev.started, slot);
      end_note_at_taker_rt(ev, t, end_of(n, t, e, e.velocity, frame_offset));
      return;
    }
  }
  TakerNote note;
  note.track = e.track_id;
  note.track_id = inline_str64(e.track_id);
  note.strip = strip_of_event(t, e);
  note.patch = e.patch ? &*e.patch : nullptr;
  note.pitch_offset = e.pitch_offset;
  note.frame_offset = frame_offset;
  note.pitch = e.note;
  note.velocity = e.velocity;
  note.channel = e.channel;
  note.section = e.section;
  note.on = on;
  note.midi_outputs = true;
  const NoteTaken taken = offer_note_rt(ev, t, note);
  if (!taken.followed || index >= schedule.size()) return;
  StartedNote started;
  started.track_key = note_track_key(e.track_id);
  started.event = static_cast<std::uint32_t>(index);
  started.voice = taken.voice;
  started.port = taken.port;
  started.pitch = e.note;
  started.channel = e.channel;
  started.section = e.section;
  started.taker = taken.taker;
  (void)record_started_note_rt(ev.started, schedule, started);
}

void send_controller_event_rt(const TransportEvents& ev, const ControllerEvent& e) noexcept {
  if (!ev.midi_routes || ev.midi_out == nullptr) return;
  const auto port = midi_out_port_of(*ev.midi_routes, e.track_id);
  if (!port) return;
  send_midi(ev, controller_message(*port, e));
}

void dispatch_due_events_rt(TransportEvents& ev, const EventTargets& t, double x,
                            std::uint32_t frame_offset) noexcept {
  const double limit = x + kBeatTolerance;
  if (ev.notes) {
    const auto& list = ev.notes->events;
    std::uint32_t note_ons = 0;
    while (ev.note_cursor < list.size() && list[ev.note_cursor].beat <= limit) {
      const NoteEvent& e = list[ev.note_cursor];
      if (e.note_on == 0 || note_ons++ < kMaxNoteOnsPerFrame) {
        route_note_event_rt(ev, t, e, frame_offset, ev.note_cursor);
      } else {
        ++ev.note_ons_dropped;
      }
      ++ev.note_cursor;
    }
  }
  if (ev.controllers) {
    const auto& list = ev.controllers->events;
    while (ev.controller_cursor < list.size() && list[ev.controller_cursor].beat <= limit) {
      send_controller_event_rt(ev, list[ev.controller_cursor]);
      ++ev.controller_cursor;
    }
  }
  if (ev.drums) {
    const auto& list = ev.drums->hits;
    while (ev.drum_cursor < list.size() && list[ev.drum_cursor].beat <= limit) {
      const DrumHit& h = list[ev.drum_cursor];
      if (t.drum_hit != nullptr) {
        const auto overrides = static_cast<std::uint8_t>(std::min<std::size_t>(h.override_count, kDrumHitOverrides));
        t.drum_hit(t.owner, h, overrides, drum_length_samples(t.sample_rate, h.length), t.sample_rate);
      }
      ++ev.drum_cursor;
    }
  }
  if (ev.metronome_enabled) {
    const std::int64_t m = click_index(ev.clicks_per_beat, x);
    // Clicks due in one frame restart the one voice in turn, so only the
    // last of them is heard: start that one alone.
    if (m > ev.click_counter && m >= 0) start_click(ev, m, t.sample_rate);
    ev.click_counter = m;
  }
}

void seek_event_cursors_rt(TransportEvents& ev, double x) noexcept {
  const double limit = x - kBeatTolerance;
  ev.note_cursor = ev.notes ? first_at_or_after(ev.notes->events, limit) : 0;
  ev.controller_cursor = ev.controllers ? first_at_or_after(ev.controllers->events, limit) : 0;
  ev.drum_cursor = ev.drums ? first_at_or_after(ev.drums->hits, limit) : 0;
  ev.click_counter = click_index(ev.clicks_per_beat, x);
}

void chase_notes_at_rt(TransportEvents& ev, const EventTargets& t, double x, std::uint32_t frame_offset) noexcept {
  if (ev.notes) {
    for_each_held_note(*ev.notes, x, [&](std::size_t i) { route_note_event_rt(ev, t, ev.notes->events[i], frame_offset, i); });
  }
  chase_controllers_at_rt(ev, t, x);
}

void chase_controllers_at_rt(TransportEvents& ev, const EventTargets& /*targets*/, double x) noexcept {
  if (!ev.controllers) return;
  const auto& list = ev.controllers->events;
  ControllerChaseCache& cache = ev.controller_cache;
  if (cache.valid && cache.generation == ev.controller_generation && std::abs(cache.position - x) < kBeatTolerance) {
    for (std::size_t k = 0; k < cache.count; ++k) {
      if (cache.indices[k] < list.size()) send_controller_event_rt(ev, list[cache.indices[k]]);
    }
    return;
  }
  const std::uint64_t n = first_at_or_after(list, std::nextafter(x + kBeatTolerance, INFINITY));
  std::array<std::uint32_t, kControllerChaseKeys> seen{};
  std::size_t seen_count = 0;
  std::size_t count = 0;
  // Newest first: each key's latest event still held at x; true stops.
  auto visit = [&](std::uint64_t i) {
    const ControllerEvent& e = list[i];
    if (e.hold_until < x - kBeatTolerance) return false;
    bool known = false;
    for (std::size_t k = 0; k < seen_count && !known; ++k) known = same_key(list[seen[k]], e);
    if (known) return false;
    send_controller_event_rt(ev, e);
    if (count < kControllerChaseSlots) cache.indices[count++] = static_cast<std::uint32_t>(i);
    if (seen_count == kControllerChaseKeys) return true;
    seen[seen_count++] = static_cast<std::uint32_t>(i);
    return false;
  };
  // The events from the checkpoint before the position, then the
  // checkpoint's list of those before it that can still be chased (the
  // index built with the schedule); the rest are outlasted by later ones.
  const ControllerChaseIndex& index = ev.controllers->chase;
  if (index.stride > 0 && index.first.size() >= 2) {
    const std::size_t c = std::min<std::size_t>(n / index.stride, index.first.size() - 2);
    bool stop = false;
    for (std::uint64_t i = n; i-- > c * index.stride && !stop;) stop = visit(i);
    for (std::size_t k = index.first[c]; k < index.first[c + 1] && k < index.held.size() && !stop; ++k) {
      if (index.held[k] < list.size()) stop = visit(index.held[k]);
    }
  }
  cache.generation = ev.controller_generation;
  cache.position = x;
  cache.count = static_cast<std::uint8_t>(count);
  cache.valid = true;
}

void release_all_voices_rt(TransportEvents& ev, const EventTargets& t) noexcept {
  if (t.release_instruments != nullptr) t.release_instruments(t.owner);
  clear_started_notes_rt(ev.started);
  clear_live_notes_rt(ev.live_started);
  if (ev.midi_out == nullptr || !ev.midi_routes) return;
  for (const auto& route : ev.midi_routes->routes) {
    send_midi(ev, make_midi_out_message(route.second, 0xB0, 123, 0, 3));
  }
}

void on_play_rt(TransportEvents& ev, const EventTargets& t, double position) noexcept {
  seek_event_cursors_rt(ev, position);
  chase_notes_at_rt(ev, t, position, 0);
}

void on_stop_rt(TransportEvents& ev, const EventTargets& t) noexcept { release_all_voices_rt(ev, t); }

void on_seek_rt(TransportEvents& ev, const EventTargets& t, double position, bool playing) noexcept {
  release_all_voices_rt(ev, t);
  seek_event_cursors_rt(ev, position);
  if (playing) chase_notes_at_rt(ev, t, position, 0);
}

namespace {

// Whether what took a sounding note is still where its track's notes go:
// the same MIDI output while the track has one, an instrument while it has
// none. A note whose track moved to or from an output, or to another one,
// is not kept by a new schedule.
bool taker_still_routed(const TransportEvents& ev, const StartedNote& n, std::string_view track_id) noexcept {
  const std::optional<std::uint16_t> port =
      ev.midi_routes ? midi_out_port_of(*ev.midi_routes, track_id) : std::nullopt;
  if (n.taker == NoteTaker::MidiOut) return port && *port == n.port;
  return !port;
}

}  // namespace

Owned<NoteSchedule> install_note_schedule_rt(TransportEvents& ev, const EventTargets& t, Owned<NoteSchedule> schedule,
                                             double position) noexcept {
  ev.note_cursor = 0;
  ++ev.note_generation;
  std::swap(ev.notes, schedule);
  if (ev.notes) ev.note_cursor = first_at_or_after(ev.notes->events, position - kBeatTolerance);
  // `schedule` is the old list now: the started notes name their tracks by
  // its events until they are moved onto the new one's.
  StartedNotes& started = ev.started;
  if (started.count == 0) return schedule;
  if (ev.notes && !has_chase_index(*ev.notes)) {
    // A schedule built without its index cannot tell which notes it holds:
    // they are forgotten, as before, and never cut.
    clear_started_notes_rt(started);
    return schedule;
  }
  const std::span<const NoteEvent> old_list =
      schedule ? std::span<const NoteEvent>(schedule->events) : std::span<const NoteEvent>();
  // Three walks, so that the erases' moves (which can bring a note visited
  // already back under the walk) never meet a half-done note: decide, end,
  // then erase the ended and move the kept onto the new list.
  for (StartedNote& n : started.slots) n.kept = 0;
  if (ev.notes) {
    // Each note the new schedule holds at the position keeps one note of
    // the oldest entry of its key with notes left: the new schedule's
    // note-off ends that one.
    for_each_held_note(*ev.notes, position, [&](std::size_t i) {
      const NoteEvent& e = ev.notes->events[i];
      const std::size_t slot = find_started_note_rt(started, old_list, e.track_id, e.note, e.channel, e.section, true);
      if (slot == kNoStartedNote || !taker_still_routed(ev, started.slots[slot], e.track_id)) return;
      ++started.slots[slot].kept;
      started.slots[slot].ahead = static_cast<std::uint32_t>(i);
    });
  }
  // One note-off ends every note of an entry (its taker ends notes by key,
  // the built-in synth's by voice).
  for (const StartedNote& n : started.slots) {
    if (n.serial == 0 || n.kept >= n.count || n.event >= old_list.size()) continue;
    end_note_at_taker_rt(ev, t, end_of(n, t, old_list[n.event], 0, 0));
  }
  for (std::size_t i = 0; i < kStartedNoteSlots;) {
    StartedNote& n = started.slots[i];
    if (n.serial != 0 && n.kept == 0) {
      erase_started_note_rt(started, i);  // a later note may move into slot i: look again
      continue;
    }
    if (n.serial != 0) {
      n.count = n.kept;
      n.event = n.ahead;
    }
    ++i;
  }
  return schedule;
}

Owned<ControllerSchedule> install_controller_schedule_rt(TransportEvents& ev, const EventTargets& t,
                                                         Owned<ControllerSchedule> schedule, double position,
                                                         bool playing) noexcept {
  ev.controller_cursor = 0;
  ++ev.controller_generation;
  std::swap(ev.controllers, schedule);
  if (ev.controllers) ev.controller_cursor = first_at_or_after(ev.controllers->events, position - kBeatTolerance);
  if (playing) chase_controllers_at_rt(ev, t, position);
  return schedule;
}

Owned<DrumSchedule> install_drum_schedule_rt(TransportEvents& ev, const EventTargets& targets,
                                             Owned<DrumSchedule> schedule, double position,
                                             const InlineStr64& drum_track) noexcept {
  ev.drum_cursor = 0;
  std::swap(ev.drums, schedule);
  if (ev.drums) ev.drum_cursor = first_at_or_after(ev.drums->hits, position - kBeatTolerance);
  link_drum_track_rt(ev, targets, drum_track);
  return schedule;
}

namespace {

std::int32_t event_track_row(const EventTargets& t, const InlineStr64& track) noexcept {
  return track.empty() || t.strip_of == nullptr ? -1 : t.strip_of(t.owner, track.view());
}

}  // namespace

void link_drum_track_rt(TransportEvents& ev, const EventTargets& targets, const InlineStr64& track) noexcept {
  ev.drum_track = track;
  ev.drum_track_strip = event_track_row(targets, track);
}

void link_kick_track_rt(TransportEvents& ev, const EventTargets& targets, const InlineStr64& track) noexcept {
  ev.kick_track = track;
  ev.kick_owner_strip = event_track_row(targets, track);
}

LostEventTracks relink_event_tracks_rt(TransportEvents& ev, const EventTargets& targets) noexcept {
  const std::int32_t drum_row = event_track_row(targets, ev.drum_track);
  const std::int32_t kick_row = event_track_row(targets, ev.kick_track);
  // A row of -1 for a track that had one is a removed track, not the synth
  // bus of no track: what it still sounds is heard nowhere.
  const LostEventTracks lost{drum_row < 0 && ev.drum_track_strip >= 0, kick_row < 0 && ev.kick_owner_strip >= 0};
  if (lost.kick && targets.kick != nullptr) silence_kick_voice_rt(*targets.kick);
  ev.drum_track_strip = drum_row;
  ev.kick_owner_strip = kick_row;
  return lost;
}

std::shared_ptr<const NoteDispatchTable> install_note_dispatch_table_rt(
    TransportEvents& ev, std::shared_ptr<const NoteDispatchTable> table) noexcept {
  std::swap(ev.midi_routes, table);
  return table;
}

void set_metronome_rt(TransportEvents& ev, double beats_per_bar, std::uint32_t clicks_per_beat, float volume,
                      bool enabled, double position) noexcept {
  ev.beats_per_bar = beats_per_bar > 0.0 ? beats_per_bar : 4.0;
  ev.clicks_per_beat = std::max<std::uint32_t>(clicks_per_beat, 1);
  ev.metronome_volume = std::isnan(volume) ? 0.0F : std::clamp(volume, 0.0F, 1.0F);
  ev.metronome_enabled = enabled;
  ev.click_counter = click_index(ev.clicks_per_beat, position);
}

void set_time_signature_rt(TransportEvents& ev, std::uint16_t numerator, std::uint16_t denominator,
                           double position) noexcept {
  const double num = std::max<std::uint16_t>(numerator, 1);
  const double den = std::max<std::uint16_t>(denominator, 1);
  ev.beats_per_bar = num * 4.0 / den;
  ev.click_counter = click_index(ev.clicks_per_beat, position);
}

float render_click_sample_rt(ClickVoice& c, float sample_rate) noexcept {
  if (!c.active) return 0.0F;
  const float sample = std::sin(2.0F * std::numbers::pi_v<float> * c.phase) * c.envelope * c.amplitude;
  c.phase += c.frequency / sample_rate;
  if (c.phase >= 1.0F) c.phase -= 1.0F;
  c.envelope *= c.decay;
  if (c.envelope < 1e-4F) c.active = false;
  return sample;
}

}  // namespace kv::audio
