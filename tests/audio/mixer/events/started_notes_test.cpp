// The record of started notes from the transport's side: an installed
// schedule ends at once, through the instrument that took it, each note the
// old schedule started and the new one no longer holds, and lets the others
// sound on; a note-off reaches what its note-on reached, whatever the track
// became in between.
#include "audio/mixer/events/transport_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "audio/engine/rt_guard.hpp"

namespace kv::audio {
namespace {

// What each callback received, as text ("synth-on 60", "voice-off 60 #2",
// "plugin-off 60", "sampler-off 60" …).
struct Taken {
  std::vector<std::string> log;
  bool plugin = false;  // whether the strip has a plug-in instrument
  std::uint32_t next_voice = 0;
  Taken() { log.reserve(64); }
};

EventTargets targets_of(Taken& rx) {
  EventTargets t;
  t.owner = &rx;
  t.topology_generation = 1;
  t.strip_count = 4;
  t.strip_of = [](void*, std::string_view id) noexcept -> std::int32_t { return id == "keys" ? 1 : id == "pad" ? 2 : -1; };
  t.plugin_note = [](void* o, std::size_t, const PluginNote& n) noexcept {
    auto* rx = static_cast<Taken*>(o);
    if (!rx->plugin) return false;
    rx->log.push_back(std::string(n.note_on ? "plugin-on " : "plugin-off ") + std::to_string(n.note));
    return true;
  };
  t.sampler_note = [](void* o, std::string_view track, std::uint8_t note, std::uint8_t, bool on) noexcept {
    if (track != "pad") return false;
    static_cast<Taken*>(o)->log.push_back(std::string(on ? "sampler-on " : "sampler-off ") + std::to_string(note));
    return true;
  };
  t.synth_note_on = [](void* o, std::uint8_t note, std::uint8_t, const SynthPatch*, const InlineStr64&, std::int32_t,
                     double) noexcept {
    auto* rx = static_cast<Taken*>(o);
    rx->log.push_back("synth-on " + std::to_string(note));
    return SynthVoiceRef{rx->next_voice++, 7};
  };
  t.synth_note_off = [](void* o, std::uint8_t note, const InlineStr64&) noexcept {
    static_cast<Taken*>(o)->log.push_back("synth-off " + std::to_string(note));
  };
  t.synth_voice_off = [](void* o, SynthVoiceRef v, std::uint8_t note) noexcept {
    static_cast<Taken*>(o)->log.push_back("voice-off " + std::to_string(note) + " #" + std::to_string(v.index));
  };
  t.release_instruments = [](void* o) noexcept { static_cast<Taken*>(o)->log.push_back("release"); };
  return t;
}

NoteEvent event(const char* track, double beat, std::uint8_t key, bool on) {
  NoteEvent e;
  e.track_id = track;
  e.beat = beat;
  e.note = key;
  e.note_on = on ? 1 : 0;
  e.velocity = 100;
  if (on) e.patch = SynthPatch{};
  return e;
}

// A note of `track` from `from` to `to`.
void add_note(std::vector<NoteEvent>& list, const char* track, double from, double to, std::uint8_t key) {
  list.push_back(event(track, from, key, true));
  list.push_back(event(track, to, key, false));
}

Owned<NoteSchedule> schedule_of(std::vector<NoteEvent> events) {
  auto s = make_owned<NoteSchedule>();
  s->events = std::move(events);
  sort_schedule(*s);
  return s;
}

// Plays beats [from, to) in steps of 1/64 beat.
void play(TransportEvents& ev, const EventTargets& t, double from, double to) {
  for (double x = from; x < to; x += 1.0 / 64.0) dispatch_due_events_rt(ev, t, x, 0);
}

TEST(StartedNotes, AnInstallEndsWhatTheNewScheduleNoLongerHolds) {
  struct Case {
    const char* name;
    std::vector<NoteEvent> next;        // the new schedule
    std::vector<std::string> at_install;  // what the install sent
    std::vector<std::string> later;       // what beats 3 to 12 sent
  };
  const auto list = [](std::initializer_list<std::tuple<const char*, double, double, int>> notes) {
    std::vector<NoteEvent> out;
    for (const auto& [track, from, to, key] : notes) add_note(out, track, from, to, static_cast<std::uint8_t>(key));
    return out;
  };
  // Before the install: 60 from beat 1 to 9 on voice 0, 61 from 1.5 to 9
  // on voice 1, both of "keys".
  const std::vector<std::string> both{"voice-off 60 #0", "voice-off 61 #1"};
  const std::vector<Case> cases = {
      {"removed", {}, both, {}},
      {"moved later", list({{"keys", 5, 13, 60}}), both, {"synth-on 60"}},
      {"shortened before now", list({{"keys", 1, 2, 60}}), both, {}},
      {"re-pitched", list({{"keys", 1, 9, 62}}), both, {"synth-off 62"}},
      {"another track", list({{"pad", 1, 9, 60}}), both, {"sampler-off 60"}},
      {"one kept", list({{"keys", 1, 9, 60}}), {"voice-off 61 #1"}, {"voice-off 60 #0"}},
      {"shortened, still ahead", list({{"keys", 1, 4, 60}}), {"voice-off 61 #1"}, {"voice-off 60 #0"}},
      {"moved earlier, still spanning", list({{"keys", 0, 8, 60}}), {"voice-off 61 #1"}, {"voice-off 60 #0"}},
      {"both kept", list({{"keys", 1, 9, 60}, {"keys", 1.5, 9, 61}}), {}, {"voice-off 60 #0", "voice-off 61 #1"}},
  };
  for (const Case& c : cases) {
    TransportEvents ev;
    Taken rx;
    const EventTargets t = targets_of(rx);
    std::vector<NoteEvent> first;
    add_note(first, "keys", 1, 9, 60);
    add_note(first, "keys", 1.5, 9, 61);
    (void)install_note_schedule_rt(ev, t, schedule_of(first), 0.0);
    play(ev, t, 0.0, 3.0);
    ASSERT_EQ(rx.log, (std::vector<std::string>{"synth-on 60", "synth-on 61"}));
    rx.log.clear();
    Owned<NoteSchedule> next = schedule_of(c.next);
    Owned<NoteSchedule> old;
    {
      const RtGuardScope rt;
      old = install_note_schedule_rt(ev, t, std::move(next), 3.0);
    }
    std::vector<std::string> got = rx.log;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.at_install) << c.name;
    rx.log.clear();
    play(ev, t, 3.0, 12.0);
    EXPECT_EQ(rx.log, c.later) << c.name;
  }
}

TEST(StartedNotes, ANoteOffReachesWhatTheNoteOnReached) {
  TransportEvents ev;
  Taken rx;
  const EventTargets t = targets_of(rx);
  std::vector<NoteEvent> list;
  add_note(list, "keys", 1, 4, 60);
  (void)install_note_schedule_rt(ev, t, schedule_of(list), 0.0);
  play(ev, t, 0.0, 2.0);
  // A plug-in instrument mounted meanwhile, and the schedule built again
  // for it: the note-off still goes to the synth voice.
  rx.plugin = true;
  (void)install_note_schedule_rt(ev, t, schedule_of(list), 2.0);
  play(ev, t, 2.0, 6.0);
  EXPECT_EQ(rx.log, (std::vector<std::string>{"synth-on 60", "voice-off 60 #0"}));

  // A MIDI output route added meanwhile: the same.
  rx.log.clear();
  rx.plugin = false;
  auto channel = core::bounded_channel<MidiOutMessage>(8);
  ev.midi_out = &channel.first;
  seek_event_cursors_rt(ev, 0.0);
  play(ev, t, 0.0, 2.0);
  ev.midi_routes = std::make_shared<const NoteDispatchTable>(make_note_dispatch_table({{"keys", 3}}));
  play(ev, t, 2.0, 6.0);
  EXPECT_EQ(rx.log, (std::vector<std::string>{"synth-on 60", "voice-off 60 #1"}));
  EXPECT_FALSE(channel.second.try_recv().has_value()) << "the note-off went to the MIDI output";

  // A release of every voice forgets them: a later note-off takes the
  // ordinary way.
  rx.log.clear();
  ev.midi_routes = nullptr;
  seek_event_cursors_rt(ev, 0.0);
  play(ev, t, 0.0, 2.0);
  release_all_voices_rt(ev, t);
  play(ev, t, 2.0, 6.0);
  EXPECT_EQ(rx.log, (std::vector<std::string>{"synth-on 60", "release", "synth-off 60"}));
}

// Sampler tracks "s0" to "s15": which keys got a note-off, with no
// allocation in the callbacks.
struct KeysEnded {
  std::array<std::array<std::uint32_t, 128>, 16> offs{};
  std::uint32_t ons = 0;
};

std::size_t sampler_track_index(std::string_view track) noexcept {
  if (track.size() < 2 || track[0] != 's') return 16;
  std::size_t i = 0;
  for (const char c : track.substr(1)) i = i * 10 + static_cast<std::size_t>(c - '0');
  return i < 16 ? i : 16;
}

EventTargets keyed_sampler_targets(KeysEnded& rx) {
  EventTargets t;
  t.owner = &rx;
  t.sampler_note = [](void* o, std::string_view track, std::uint8_t note, std::uint8_t, bool on) noexcept {
    auto* keys = static_cast<KeysEnded*>(o);
    const std::size_t i = sampler_track_index(track);
    if (i >= 16) return false;
    if (on) {
      ++keys->ons;
    } else {
      ++keys->offs[i][note & 127];
    }
    return true;
  };
  return t;
}

TEST(StartedNotes, EveryNoteAnInstallTakesAwayEndsHoweverManySound) {
  struct Case {
    const char* name;
    std::size_t tracks;
    std::size_t notes_per_track;
    // The pitch of a track's k-th note.
    std::uint8_t (*pitch)(std::size_t k);
  };
  const std::vector<Case> cases = {
      // Ten tracks of 60 notes, pitches 36 to 95: 600 keys.
      {"600 notes on ten tracks", 10, 60, [](std::size_t k) { return static_cast<std::uint8_t>(36 + k); }},
      // 512 notes piled on eight keys, then 20 on keys of their own.
      {"532 notes on one track", 1, 532,
       [](std::size_t k) { return static_cast<std::uint8_t>(k < 512 ? 40 + k % 8 : 60 + (k - 512)); }},
  };
  for (const Case& c : cases) {
    KeysEnded rx;
    const EventTargets t = keyed_sampler_targets(rx);
    TransportEvents ev;
    std::vector<NoteEvent> list;
    // Starts 1/256 beat apart from beat 1, each 7 beats long.
    for (std::size_t tr = 0; tr < c.tracks; ++tr) {
      const std::string track = "s" + std::to_string(tr);
      for (std::size_t k = 0; k < c.notes_per_track; ++k) {
        const double start = 1.0 + static_cast<double>(tr * c.notes_per_track + k) / 256.0;
        add_note(list, track.c_str(), start, start + 7.0, c.pitch(k));
      }
    }
    (void)install_note_schedule_rt(ev, t, schedule_of(list), 0.0);
    play(ev, t, 0.0, 3.5);
    ASSERT_EQ(rx.ons, c.tracks * c.notes_per_track) << c.name;
    Owned<NoteSchedule> next = schedule_of({});
    Owned<NoteSchedule> old;
    {
      const RtGuardScope rt;
      old = install_note_schedule_rt(ev, t, std::move(next), 3.5);
    }
    for (std::size_t tr = 0; tr < c.tracks; ++tr) {
      for (std::size_t k = 0; k < c.notes_per_track; ++k) {
        EXPECT_GE(rx.offs[tr][c.pitch(k)], 1U) << c.name << ": s" << tr << " key " << int{c.pitch(k)} << " sounds on";
      }
    }
    EXPECT_EQ(ev.started.count, 0U) << c.name;
    EXPECT_EQ(ev.started.unrecorded, 0U) << c.name;
  }
}

TEST(StartedNotes, NotesPiledOnOneKeyAreAllFollowed) {
  // 3000 notes of one key and taker take one entry: each note-off finds it,
  // and the one after the last takes the ordinary way.
  StartedNotes notes;
  const std::vector<NoteEvent> list{event("k", 0, 60, true)};
  StartedNote n;
  n.track_key = note_track_key("k");
  n.pitch = 60;
  n.taker = NoteTaker::Sampler;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(record_started_note_rt(notes, list, n)) << i;
  EXPECT_EQ(notes.count, 1U);
  for (int i = 0; i < 3000; ++i) {
    const std::size_t slot = find_started_note_rt(notes, list, "k", 60, 0, 0);
    ASSERT_NE(slot, kNoStartedNote) << i;
    EXPECT_EQ(take_started_note_rt(notes, slot).taker, NoteTaker::Sampler);
  }
  EXPECT_EQ(find_started_note_rt(notes, list, "k", 60, 0, 0), kNoStartedNote);
  EXPECT_EQ(notes.count, 0U);

  // The same for live notes: 3000 of one key, then 136 on four tracks (the
  // first four on the built-in synth's voices): every note-off finds the
  // taker of its note-on, the oldest first.
  LiveStartedNotes live;
  for (int i = 0; i < 3000; ++i) record_live_note_rt(live, {0, 0, inline_str64("pad"), {}, 0, 50, NoteTaker::Sampler});
  for (std::uint32_t i = 0; i < 136; ++i) {
    const bool synth = i < 4;
    LiveStartedNote note{0, 0, inline_str64(synth ? "keys" : i % 3 == 0 ? "s0" : i % 3 == 1 ? "s1" : "s2"),
                         synth ? SynthVoiceRef{i, i + 1} : SynthVoiceRef{}, 0, static_cast<std::uint8_t>(36 + i % 60),
                         synth ? NoteTaker::Synth : NoteTaker::Sampler};
    record_live_note_rt(live, note);
  }
  EXPECT_EQ(live.dropped, 0U);
  for (std::uint32_t i = 0; i < 136; ++i) {
    const bool synth = i < 4;
    LiveStartedNote out;
    ASSERT_TRUE(take_live_note_rt(live, synth ? "keys" : i % 3 == 0 ? "s0" : i % 3 == 1 ? "s1" : "s2",
                                  static_cast<std::uint8_t>(36 + i % 60), out))
        << i;
    EXPECT_EQ(out.taker, synth ? NoteTaker::Synth : NoteTaker::Sampler) << i;
    if (synth) {
      EXPECT_EQ(out.voice.index, i);
    }
  }
  LiveStartedNote out;
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(take_live_note_rt(live, "pad", 50, out)) << i;
  EXPECT_FALSE(take_live_note_rt(live, "pad", 50, out));
  EXPECT_EQ(live.count, 0U);
}

TEST(StartedNotes, TheTableKeepsItsNotesThroughErasesAndRefusesPastItsLimit) {
  StartedNotes notes;
  std::vector<NoteEvent> list{event("k", 0, 0, true)};
  for (std::size_t i = 0; i < kStartedNotesMax + 3; ++i) {
    StartedNote n;
    n.track_key = note_track_key("k");
    n.pitch = static_cast<std::uint8_t>(i % 128);
    n.channel = static_cast<std::uint8_t>(i / 128);
    EXPECT_EQ(record_started_note_rt(notes, list, n), i < kStartedNotesMax) << i;
  }
  EXPECT_EQ(notes.unrecorded, 3U);
  // Every other note out, then every remaining one still found.
  for (std::size_t i = 0; i < kStartedNotesMax; i += 2) {
    const std::size_t slot = find_started_note_rt(notes, list, "k", static_cast<std::uint8_t>(i % 128),
                                                  static_cast<std::uint8_t>(i / 128), 0);
    ASSERT_NE(slot, kNoStartedNote) << i;
    erase_started_note_rt(notes, slot);
  }
  for (std::size_t i = 0; i < kStartedNotesMax; ++i) {
    const std::size_t slot = find_started_note_rt(notes, list, "k", static_cast<std::uint8_t>(i % 128),
                                                  static_cast<std::uint8_t>(i / 128), 0);
    EXPECT_EQ(slot != kNoStartedNote, i % 2 == 1) << i;
  }
  EXPECT_EQ(notes.count, kStartedNotesMax / 2);
}

TEST(StartedNotes, AnInstallBehindAMidiOutputChangeEndsWhatTheOldRouteTook) {
  // "keys" plays 60 from beat 1 to 9; at beat 3 its routes change and the
  // same schedule is installed again.
  struct Case {
    const char* name;
    std::optional<std::uint16_t> before;  // the track's MIDI output port, none: its instrument
    std::optional<std::uint16_t> after;
    std::vector<std::string> at_install;
    std::vector<std::vector<int>> port_at_install;  // port, then the message
    std::vector<std::string> later;                 // what beats 3 to 12 sent
    std::vector<std::vector<int>> port_later;
  };
  const std::vector<Case> cases = {
      {"to an output", std::nullopt, 3, {"voice-off 60 #0"}, {}, {}, {{3, 0x80, 60, 0}}},
      {"back to none", 3, std::nullopt, {}, {{3, 0x80, 60, 0}}, {"synth-off 60"}, {}},
      {"to another output", 3, 5, {}, {{3, 0x80, 60, 0}}, {}, {{5, 0x80, 60, 0}}},
      {"the same output", 3, 3, {}, {}, {}, {{3, 0x80, 60, 0}}},
      {"no output still", std::nullopt, std::nullopt, {}, {}, {"voice-off 60 #0"}, {}},
  };
  const auto table = [](std::optional<std::uint16_t> port) -> std::shared_ptr<const NoteDispatchTable> {
    if (!port) return nullptr;
    return std::make_shared<const NoteDispatchTable>(make_note_dispatch_table({{"keys", *port}}));
  };
  for (const Case& c : cases) {
    TransportEvents ev;
    Taken rx;
    const EventTargets t = targets_of(rx);
    auto channel = core::bounded_channel<MidiOutMessage>(16);
    ev.midi_out = &channel.first;
    const auto drain = [&] {
      std::vector<std::vector<int>> out;
      while (auto m = channel.second.try_recv()) {
        std::vector<int> bytes{midi_out_port(*m)};
        for (int i = 0; i < midi_out_length(*m); ++i) bytes.push_back(midi_out_byte(*m, i));
        out.push_back(bytes);
      }
      return out;
    };
    std::vector<NoteEvent> list;
    add_note(list, "keys", 1, 9, 60);
    ev.midi_routes = table(c.before);
    (void)install_note_schedule_rt(ev, t, schedule_of(list), 0.0);
    play(ev, t, 0.0, 3.0);
    (void)drain();
    rx.log.clear();
    ev.midi_routes = table(c.after);
    Owned<NoteSchedule> next = schedule_of(list);
    Owned<NoteSchedule> old;
    {
      const RtGuardScope rt;
      old = install_note_schedule_rt(ev, t, std::move(next), 3.0);
    }
    EXPECT_EQ(rx.log, c.at_install) << c.name;
    EXPECT_EQ(drain(), c.port_at_install) << c.name;
    rx.log.clear();
    play(ev, t, 3.0, 12.0);
    EXPECT_EQ(rx.log, c.later) << c.name;
    EXPECT_EQ(drain(), c.port_later) << c.name;
  }
}

}  // namespace
}  // namespace kv::audio
