/*
 * Checks how scheduled notes, controllers, drum hits and metronome clicks are fired, chased and
 * released as the playback position moves. A test installs a sorted schedule into a
 * TransportEvents, moves the position by play, seek, chase or dispatch, and then reads what came
 * out. Instrument calls land in a Received recorder through the callbacks of sampler_targets,
 * while notes and controllers on routed tracks come out of the message queue of MidiFixture. Clock
 * drives whole blocks frame by frame where exact timing or loop wraps matter. Two chase tests
 * compare the indexed chase with a plain search written straight from the rule, over seeded random
 * schedules.
 */
#include "audio/mixer/events/transport_events.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "audio/instruments/builtin_instruments.hpp"
#include "audio/instruments/kick_voice.hpp"
#include "core/tempo/tempo_map.hpp"

namespace kv::audio {
namespace {

// What reached the instruments, in order.
struct Received {
  struct Note {
    std::string_view track;  // points into the installed schedule
    std::uint8_t note;
    bool on;
    std::uint64_t frame;  // block start + offset
  };
  std::vector<Note> notes;
  std::vector<std::string> log;  // "release", "drum <slot> <count> <length>"
  // Clock sets this to the running frame index before the regular dispatch of a frame, because the
  // note callback is given no offset. Tests that dispatch without a Clock leave it at 0.
  std::uint64_t block_start = 0;

  // Room reserved up front, so recording inside guarded blocks never
  // allocates.
  Received() {
    // A test that records more than 256 notes under a guard has to reserve more itself.
    notes.reserve(256);
    log.reserve(64);
  }
};

// The callbacks capture nothing and reach the recorder through the owner pointer, so rx, and kick
// if given, must outlive the returned targets. The strip lookup knows one name: "drums" is strip
// 2, and any other id gives -1.
EventTargets sampler_targets(Received& rx, KickVoice* kick = nullptr) {
  EventTargets t;
  t.owner = &rx;
  t.kick = kick;
  t.topology_generation = 3;
  t.strip_count = 4;
  t.strip_of = [](void*, std::string_view id) noexcept -> std::int32_t { return id == "drums" ? 2 : -1; };
  t.sampler_note = [](void* o, std::string_view track, std::uint8_t note, std::uint8_t, bool on) noexcept {
    // Notes of this track are refused and leave no trace in the recorder.
    if (track == "synth") return false;
    auto* rx = static_cast<Received*>(o);
    rx->notes.push_back({track, note, on, rx->block_start});
    return true;
  };
  t.drum_hit = [](void* o, const DrumHit& h, std::uint8_t count, std::uint32_t length, float) noexcept {
    static_cast<Received*>(o)->log.push_back("drum " + std::to_string(h.slot) + " " + std::to_string(count) + " " +
                                             std::to_string(length));
  };
  t.release_instruments = [](void* o) noexcept { static_cast<Received*>(o)->log.push_back("release"); };
  return t;
}

// The velocity is fixed at 100, which is the last byte the MIDI test expects in its note-on. The
// patch stays at its default, so a kick note has to set one afterwards.
NoteEvent note(const char* track, double beat, std::uint8_t key, bool on, std::uint8_t channel = 0) {
  NoteEvent e;
  e.track_id = track;
  e.beat = beat;
  e.note = key;
  e.note_on = on ? 1 : 0;
  e.velocity = 100;
  e.channel = channel;
  return e;
}

// Takes the events by value, so a caller can build two schedules from one list and get the same
// order in both. Sorting comes before installing because the cursors and the chase work on beat
// order.
Owned<NoteSchedule> notes_of(std::vector<NoteEvent> events) {
  auto s = make_owned<NoteSchedule>();
  s->events = std::move(events);
  sort_schedule(*s);
  return s;
}

// The frame loop of the render entry as far as events go: per frame the
// clock advances one sample, the loop wraps, due events fire; per block the
// sample position is re-derived.
struct Clock {
  // A constant 120 beats per minute makes one beat 0.5 s, or 24000 frames at 48 kHz; the frame
  // numbers in the tests follow from this.
  core::TempoMap map = core::build_tempo_map({}, 120.0);
  core::TempoCursor cursor;
  float rate = 48000.0F;
  double secs = 0.0;
  double beats = 0.0;
  std::uint64_t samples = 0;
  bool looping = false;
  double loop_start = 0.0;
  double loop_end = 0.0;

  void block(TransportEvents& ev, const EventTargets& t, Received& rx, std::uint32_t frames) {
    // Starting from the integer sample count keeps the rounding error of the repeated additions
    // below from building up over many blocks.
    secs = static_cast<double>(samples) / rate;
    rx.block_start = samples;
    for (std::uint32_t f = 0; f < frames; ++f) {
      // Time advances before the dispatch, so frame f of a block stands for the time (samples + f
      // + 1) / rate.
      secs += 1.0 / static_cast<double>(rate);
      beats = core::seconds_to_beats_cached(map, secs, cursor);
      if (looping && beats >= loop_end) {
        // Events that came due on this very frame must go out before the cursors move back, or the
        // seek would skip them. The release follows, so that a note started here is silenced too.
        dispatch_due_events_rt(ev, t, beats, f);
        release_all_voices_rt(ev, t);
        // Keeps the overshoot past the loop end: with a loop from 4 to 8, beat 8.00002 becomes
        // 4.00002. The seconds are then derived from the wrapped beat so that both clocks agree.
        beats = beats - loop_end + loop_start;
        secs = core::beats_to_seconds_cached(map, beats, cursor);
        // Seeks to the loop start and not to the wrapped beat, so events lying between the two
        // stay due and fire in the dispatch below. The chase takes just the notes begun before the
        // loop start, so a note exactly on it sounds once.
        seek_event_cursors_rt(ev, loop_start);
        chase_notes_at_rt(ev, t, loop_start, f);
      }
      rx.block_start = samples + f;  // the offset is folded into the frame index
      dispatch_due_events_rt(ev, t, beats, f);
    }
    // After a wrap secs has jumped back, so the sample position follows the loop too.
    samples = static_cast<std::uint64_t>(std::llround(static_cast<double>(rate) * secs));
  }
};

// Beat 1 is 0.5 s, or 24000 samples. As the clock advances before it dispatches, that time is
// reached on frame index 23999: block 46 starts at 23552, and its frame 447 has time (23552 + 448)
// / 48000 = 0.5. The 60 blocks cover 30720 frames, enough to show that the note does not fire
// twice.
TEST(TransportEvents, NoteAtBeatOneFiresOnFrame23999) {
  TransportEvents ev;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  (void)install_note_schedule_rt(ev, t, notes_of({note("keys", 1.0, 60, true)}), 0.0);
  on_play_rt(ev, t, 0.0);
  Clock clock;
  {
    const RtGuardScope rt;
    for (int b = 0; b < 60; ++b) clock.block(ev, t, rx, 512);
  }
  ASSERT_EQ(rx.notes.size(), 1U);
  EXPECT_EQ(rx.notes[0].frame, 23999U);
}

TEST(TransportEvents, LoopWrapReleasesAndReChasesTheSpanningNoteEveryPass) {
  TransportEvents ev;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  (void)install_note_schedule_rt(ev, t, notes_of({note("keys", 3.0, 64, true), note("keys", 6.0, 64, false)}), 0.0);
  Clock clock;
  clock.looping = true;
  clock.loop_start = 4.0;
  clock.loop_end = 8.0;
  clock.samples = 96000;  // beat 4
  // The note runs from beat 3 to beat 6, so starting at beat 4 lands inside it and the chase has
  // to sound it. The recorder is cleared afterwards so that the counts below cover the wraps
  // alone.
  on_play_rt(ev, t, 4.0);
  ASSERT_EQ(rx.notes.size(), 1U);  // chased at the start
  rx.notes.clear();
  rx.log.clear();
  {
    const RtGuardScope rt;
    // Four beats last 2 s, which is 96000 frames or 192 blocks of 500. The extra block leaves room
    // for the third wrap to fall slightly after the 576th block.
    for (int b = 0; b < 3 * 192 + 1; ++b) clock.block(ev, t, rx, 500);  // 3 passes of 2 s and a bit
  }
  // Each pass: the note-off at beat 6, then at the wrap a release and the
  // note chased again at beat 4.
  std::vector<std::string> seen;
  for (const auto& n : rx.notes) seen.push_back(std::string(n.on ? "on" : "off"));
  EXPECT_EQ(seen, (std::vector<std::string>{"off", "on", "off", "on", "off", "on"}));
  EXPECT_EQ(std::count(rx.log.begin(), rx.log.end(), "release"), 3);
}

// A note is chased if it began strictly before the position and no matching note-off lies at or
// before it. A note-on exactly at the position is left to the normal dispatch, which would
// otherwise sound it twice. One note-off ends all earlier notes of its track, key and channel, so
// two note-ons are both chased or both dropped by it.
TEST(TransportEvents, ChaseRules) {
  struct Case {
    const char* name;
    std::vector<NoteEvent> events;
    double at;
    std::vector<std::uint8_t> chased;
  };
  const std::vector<Case> cases = {
      {"off exactly at the position", {note("k", 1, 60, true), note("k", 2, 60, false)}, 2.0, {}},
      {"on exactly at the position", {note("k", 2, 60, true), note("k", 3, 60, false)}, 2.0, {}},
      {"two ons, one later off", {note("k", 0, 60, true), note("k", 1, 60, true), note("k", 3, 60, false)}, 2.0, {60, 60}},
      {"two ons, off before", {note("k", 0, 60, true), note("k", 1, 60, true), note("k", 1.5, 60, false)}, 2.0, {}},
      {"off of another channel", {note("k", 0, 60, true), note("k", 1, 60, false, 1)}, 2.0, {60}},
      {"off of another track", {note("k", 0, 61, true), note("j", 1, 61, false)}, 2.0, {61}},
  };
  for (const Case& c : cases) {
    TransportEvents ev;
    Received rx;
    const EventTargets t = sampler_targets(rx);
    (void)install_note_schedule_rt(ev, t, notes_of(c.events), 0.0);
    chase_notes_at_rt(ev, t, c.at, 0);
    std::vector<std::uint8_t> got;
    for (const auto& n : rx.notes) got.push_back(n.note);
    EXPECT_EQ(got, c.chased) << c.name;
  }
}

// Keys wrap at 128, so keys 0 to 31 occur twice and must be sent twice. The second pass shows that
// a chase uses nothing up: 160 notes in each pass make 320.
TEST(TransportEvents, MoreThan128ChasedNotesAllSoundOnEveryChase) {
  std::vector<NoteEvent> many;
  for (int i = 0; i < 160; ++i) many.push_back(note("k", 0.0, static_cast<std::uint8_t>(i % 128), true));
  TransportEvents ev;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  (void)install_note_schedule_rt(ev, t, notes_of(many), 0.0);
  // 320 notes exceed the 256 the recorder reserves, and growing the vector inside the guarded
  // scope would allocate.
  rx.notes.reserve(512);
  for (int pass = 1; pass <= 2; ++pass) {
    const RtGuardScope rt;
    chase_notes_at_rt(ev, t, 1.0, 0);
  }
  EXPECT_EQ(rx.notes.size(), 320U);
}

// The notes a chase must send, by the rule itself: each note-on before the
// position whose first matching note-off later in the list (same track,
// note and channel) does not come at or before it.
struct ChaseRule {
  std::vector<NoteEvent> list;
  std::vector<std::size_t> first_off;  // per note-on; list.size(): none

  // first_off takes its size and its "none" value from list, which works because list is declared
  // first and so is already filled. The events must come in sorted, since "later" here means later
  // in the list.
  explicit ChaseRule(std::vector<NoteEvent> events) : list(std::move(events)), first_off(list.size(), list.size()) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // The note_on test in the condition makes the loop end at once for note-offs, which keep the
      // "none" value.
      for (std::size_t j = i + 1; j < list.size() && list[i].note_on != 0; ++j) {
        const NoteEvent& off = list[j];
        if (off.note_on == 0 && off.note == list[i].note && off.channel == list[i].channel &&
            off.track_id == list[i].track_id) {
          first_off[i] = j;
          break;
        }
      }
    }
  }

  [[nodiscard]] std::vector<std::size_t> chased_at(double x) const {
    std::vector<std::size_t> out;
    // Stops at the first event that is not clearly before x, which relies on beat order. The 1e-9
    // margins make an event within rounding distance of x count as being at x: a note-on there is
    // left out, and a note-off there has ended its note.
    for (std::size_t i = 0; i < list.size() && list[i].beat < x - 1e-9; ++i) {
      if (list[i].note_on == 0) continue;
      if (first_off[i] < list.size() && list[first_off[i]].beat <= x + 1e-9) continue;
      out.push_back(i);
    }
    return out;
  }
};

// The chase index built with the schedule finds exactly the notes of the
// rule, in list order, at any position: long and short notes, repeated
// keys, notes that never end, schedules around the checkpoint stride.
TEST(TransportEvents, TheChaseIndexFindsWhatTheRuleChasesAnywhere) {
  std::mt19937 rng(99);
  struct Case {
    std::size_t count;
    int ended_in_20;  // how many notes in 20 get a note-off
  };
  for (const Case c : {Case{3, 19}, Case{300, 19}, Case{3000, 19}, Case{3000, 1}}) {
    const std::size_t count = c.count;
    std::vector<NoteEvent> events;
    std::uniform_real_distribution<double> at(0.0, 200.0);
    std::uniform_real_distribution<double> len(0.0, 30.0);
    std::uniform_int_distribution<int> key(60, 63);
    std::uniform_int_distribution<int> kind(0, 19);
    for (std::size_t k = 0; k < count; ++k) {
      // Rounding to quarter beats, such as 12.34 to 12.25, leaves 801 possible positions, so
      // thousands of notes collide on the same beats. Four keys on two tracks make repeated and
      // overlapping notes common as well.
      const double b = std::round(at(rng) * 4.0) / 4.0;  // shared beats, too
      const auto n = static_cast<std::uint8_t>(key(rng));
      const char* track = kind(rng) < 10 ? "a" : "b";
      events.push_back(note(track, b, n, true));
      // The length can round to 0, which puts the note-off on the same beat as its note-on.
      if (kind(rng) < c.ended_in_20) events.push_back(note(track, b + std::round(len(rng) * 4.0) / 4.0, n, false));
    }
    const Owned<NoteSchedule> schedule = notes_of(events);
    // The rule works on a schedule sorted the same way as the installed one, so the two results
    // can be compared in order and not just as sets.
    const ChaseRule rule(schedule->events);
    TransportEvents ev;
    Received rx;
    const EventTargets t = sampler_targets(rx);
    (void)install_note_schedule_rt(ev, t, notes_of(events), 0.0);
    // Starts before the first possible event and ends after the last, as 200 + 30 is 230. The
    // steps are exact in binary and fall in turn on the quarter-beat grid and halfway between its
    // points, so both exact hits and gaps are probed.
    for (double x = -1.0; x < 240.0; x += 0.625) {
      for (const double probe : {x, x + 0.25}) {
        rx.notes.clear();
        chase_notes_at_rt(ev, t, probe, 0);
        std::vector<std::pair<std::string, int>> want;
        for (const std::size_t i : rule.chased_at(probe)) want.emplace_back(rule.list[i].track_id, rule.list[i].note);
        std::vector<std::pair<std::string, int>> got;
        // A note-off sent by the chase becomes -1, which no wanted entry can equal.
        for (const auto& n : rx.notes) got.emplace_back(std::string(n.track), n.on ? n.note : -1);
        ASSERT_EQ(got, want) << count << " notes, " << c.ended_in_20 << " in 20 ended, at beat " << probe;
      }
    }
  }
}

TEST(TransportEvents, SeekKeepsEventsAtThePositionDue) {
  TransportEvents ev;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  (void)install_note_schedule_rt(
      ev, t, notes_of({note("k", 1.0, 1, true), note("k", 2.0, 2, true), note("k", 2.0, 3, true)}), 0.0);
  // The cursor ends on the first event not before beat 2, which is index 1, so both notes on that
  // beat are still to come.
  seek_event_cursors_rt(ev, 2.0);
  EXPECT_EQ(ev.note_cursor, 1U);
  dispatch_due_events_rt(ev, t, 2.0 - 5e-10, 0);  // within the tolerance
  ASSERT_EQ(rx.notes.size(), 2U);
  EXPECT_EQ(rx.notes[0].note, 2);  // list order at equal beats
  EXPECT_EQ(rx.notes[1].note, 3);
}

// Holds an event state wired to a real queue of 64 messages. Track "out" goes to port 3 and "out2"
// to port 1. The state keeps a pointer to the sender inside this object, so a fixture must not be
// copied or moved.
struct MidiFixture {
  std::pair<core::BoundedSender<MidiOutMessage>, core::BoundedReceiver<MidiOutMessage>> channel =
      core::bounded_channel<MidiOutMessage>(64);
  TransportEvents ev;

  MidiFixture() {
    ev.midi_routes = std::make_shared<const NoteDispatchTable>(make_note_dispatch_table({{"out", 3}, {"out2", 1}}));
    ev.midi_out = &channel.first;
  }
  // Empties the queue and gives one list per message, the port first and then its bytes. As the
  // messages are consumed, a second call shows just what was sent in between.
  std::vector<std::vector<int>> drain() {
    std::vector<std::vector<int>> out;
    while (auto m = channel.second.try_recv()) {
      std::vector<int> bytes{midi_out_port(*m)};
      for (int i = 0; i < midi_out_length(*m); ++i) bytes.push_back(midi_out_byte(*m, i));
      out.push_back(bytes);
    }
    return out;
  }
};

// Controller 128 is sent as pitch bend: the value is clamped to -8192..8191, shifted by 8192 and
// split into two 7-bit halves, low half first. So 0 becomes 8192, sent as 0x00 0x40. Controller
// 129 is channel pressure with one data byte, where 200 is clamped to 127. Other numbers are
// masked to 7 bits, so 200 becomes 72, and their values are clamped, so -5 becomes 0.
TEST(TransportEvents, ControllerMessages) {
  struct Case {
    std::uint16_t controller;
    std::int32_t value;
    std::vector<int> bytes;  // port, then the message
  };
  const std::vector<Case> cases = {
      {128, -8192, {3, 0xE2, 0x00, 0x00}}, {128, 8191, {3, 0xE2, 0x7F, 0x7F}}, {128, 0, {3, 0xE2, 0x00, 0x40}},
      {128, 99999, {3, 0xE2, 0x7F, 0x7F}}, {128, -99999, {3, 0xE2, 0x00, 0x00}}, {129, 200, {3, 0xD2, 127}},
      {7, -5, {3, 0xB2, 7, 0}},           {200, 64, {3, 0xB2, 200 & 0x7F, 64}},
  };
  for (const Case& c : cases) {
    MidiFixture fx;
    ControllerEvent e;
    e.track_id = "out";
    e.controller = c.controller;
    e.value = c.value;
    // 0x12 leaves channel 2, hence the status bytes 0xE2, 0xD2 and 0xB2.
    e.channel = 0x12;  // only the low nibble counts
    send_controller_event_rt(fx.ev, e);
    // A track without a route must add nothing, so the drain below still holds a single message.
    e.track_id = "unrouted";
    send_controller_event_rt(fx.ev, e);
    EXPECT_EQ(fx.drain(), std::vector<std::vector<int>>{c.bytes}) << c.controller << " " << c.value;
  }
}

// A routed track never falls back to the sampler, not even when there is no sender, so the
// recorder stays at the one note from "keys". The note-off goes out with velocity 0 although the
// event carries 100. The release reaches both ports with controller 123, all notes off, and the
// instruments through their callback.
TEST(TransportEvents, RoutedNotesGoToMidiOnlyAndReleaseSendsAllNotesOff) {
  MidiFixture fx;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  route_note_event_rt(fx.ev, t, note("out", 0, 60, true, 2), 0);
  route_note_event_rt(fx.ev, t, note("out", 0, 60, false, 2), 0);
  route_note_event_rt(fx.ev, t, note("keys", 0, 61, true), 0);
  EXPECT_EQ(fx.drain(), (std::vector<std::vector<int>>{{3, 0x92, 60, 100}, {3, 0x82, 60, 0}}));
  ASSERT_EQ(rx.notes.size(), 1U);

  release_all_voices_rt(fx.ev, t);
  EXPECT_EQ(fx.drain(), (std::vector<std::vector<int>>{{3, 0xB0, 123, 0}, {1, 0xB0, 123, 0}}));
  EXPECT_EQ(rx.log, std::vector<std::string>{"release"});

  fx.ev.midi_out = nullptr;  // no sender: a routed track's events are dropped
  route_note_event_rt(fx.ev, t, note("out", 0, 62, true), 0);
  EXPECT_EQ(rx.notes.size(), 1U);
}

TEST(TransportEvents, ControllerChaseSendsEachKeysLatestHeldValueNewestFirst) {
  MidiFixture fx;
  auto sched = make_owned<ControllerSchedule>();
  auto cc = [](double beat, double hold, std::uint16_t ctl, std::int32_t v) {
    ControllerEvent e;
    e.track_id = "out";
    e.beat = beat;
    e.hold_until = hold;
    e.controller = ctl;
    e.value = v;
    return e;
  };
  // At beat 2 the walk back from the newest event sends controller 10 with 30, skips controller 1
  // because its hold ended at 1.8, sends controller 7 with 20, and drops the older 10 for the same
  // controller. The event at beat 3 has not happened yet.
  sched->events = {cc(0, 100, 7, 10), cc(1, 100, 7, 20), cc(1.5, 1.8, 1, 5), cc(1.9, 100, 10, 30), cc(3, 100, 7, 99)};
  sort_schedule(*sched);
  Received rx;
  const EventTargets t = sampler_targets(rx);
  (void)install_controller_schedule_rt(fx.ev, t, std::move(sched), 2.0, true);
  EXPECT_EQ(fx.drain(), (std::vector<std::vector<int>>{{3, 0xB0, 10, 30}, {3, 0xB0, 7, 20}}));
  EXPECT_TRUE(fx.ev.controller_cache.valid);
  chase_controllers_at_rt(fx.ev, t, 2.0);  // replayed from the cache
  EXPECT_EQ(fx.drain(), (std::vector<std::vector<int>>{{3, 0xB0, 10, 30}, {3, 0xB0, 7, 20}}));
}

// The controller chase by the rule itself: from the last event at or before
// the position back to the first, each key's first event still held, until
// the 65th key is sent.
std::vector<std::uint32_t> controllers_chased_by_rule(const std::vector<ControllerEvent>& list, double x) {
  std::vector<std::uint32_t> out;
  std::vector<std::pair<std::string, std::uint16_t>> seen;
  std::size_t n = 0;
  while (n < list.size() && list[n].beat <= x + 1e-9) ++n;
  for (std::size_t i = n; i-- > 0;) {
    const ControllerEvent& e = list[i];
    // An expired event is skipped without marking its key as seen, so an older event of the same
    // key that is still held can be sent instead.
    if (e.hold_until < x - 1e-9) continue;
    const std::pair<std::string, std::uint16_t> key{e.track_id, e.controller};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    out.push_back(static_cast<std::uint32_t>(i));
    // The check comes after the index is stored, so with 64 keys remembered one more new key is
    // still sent and the result can hold 65 entries.
    if (seen.size() == 64) break;
    seen.push_back(key);
  }
  return out;
}

// The chase index built with the schedule sends what the rule sends, in
// its order, at any position: dense automation lanes, holds that end
// early, more keys than the chase keeps, schedules around the checkpoint
// stride.
TEST(TransportEvents, TheControllerChaseIndexSendsWhatTheRuleSendsAnywhere) {
  std::mt19937 rng(5);
  struct Case {
    std::size_t count;
    int keys;
  };
  for (const Case c : {Case{5, 3}, Case{700, 4}, Case{6000, 6}, Case{6000, 90}}) {
    std::uniform_real_distribution<double> at(0.0, 100.0);
    std::uniform_real_distribution<double> hold(0.0, 40.0);
    std::uniform_int_distribution<int> key(0, c.keys - 1);
    std::uniform_int_distribution<int> lasting(0, 3);
    auto sched = make_owned<ControllerSchedule>();
    for (std::size_t k = 0; k < c.count; ++k) {
      ControllerEvent e;
      const int which = key(rng);
      // Even numbers go to the routed track and odd ones to an unrouted one, and half the number
      // is the controller. With 90 keys that gives 45 controllers on each track, more keys in
      // total than the chase keeps.
      e.track_id = which % 2 == 0 ? "out" : "other";
      e.controller = static_cast<std::uint16_t>(which / 2);
      e.beat = std::round(at(rng) * 8.0) / 8.0;
      // About one event in four ends up to 40 beats after it starts; the others hold until beat
      // 100. Probes beyond 100 therefore find few events still held.
      e.hold_until = lasting(rng) == 0 ? e.beat + hold(rng) : 100.0;
      sched->events.push_back(e);
    }
    sort_schedule(*sched);
    // Copied after sorting and before the schedule is moved away, so the rule's indices count in
    // the same order as those in the cache.
    const std::vector<ControllerEvent> list = sched->events;
    MidiFixture fx;
    Received rx;
    const EventTargets t = sampler_targets(rx);
    (void)install_controller_schedule_rt(fx.ev, t, std::move(sched), 0.0, false);
    for (double x = -1.0; x < 110.0; x += 0.3125) {
      chase_controllers_at_rt(fx.ev, t, x);
      (void)fx.drain();
      // The comparison reads the cache and not the queue, because keys on the unrouted track are
      // chosen by the chase but produce no message. Draining after each chase keeps old messages
      // from filling the queue.
      const ControllerChaseCache& cache = fx.ev.controller_cache;
      const std::vector<std::uint32_t> got(cache.indices.begin(), cache.indices.begin() + cache.count);
      ASSERT_EQ(got, controllers_chased_by_rule(list, x)) << c.count << " events, " << c.keys << " keys at " << x;
    }
  }
}

// An override count of 12 is limited to 8. A hit with no length set gets the largest 32-bit value,
// while 0.5 s at 48 kHz gives 24000 samples. A length of 1e9 s would need 4.8e13 samples and is
// held at that same maximum.
TEST(TransportEvents, DrumHitsPassLengthAndOverrideCount) {
  TransportEvents ev;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  auto drums = make_owned<DrumSchedule>();
  DrumHit a;
  a.beat = 0.5;
  a.slot = 2;
  a.override_count = 12;
  DrumHit b = a;
  b.beat = 0.6;
  b.length = 0.5F;
  b.override_count = 1;
  drums->hits = {a, b};
  (void)install_drum_schedule_rt(ev, t, std::move(drums), 0.0, inline_str64("drums"));
  EXPECT_EQ(ev.drum_track_strip, 2);
  dispatch_due_events_rt(ev, t, 1.0, 0);
  EXPECT_EQ(rx.log, (std::vector<std::string>{"drum 2 8 4294967295", "drum 2 1 24000"}));
  EXPECT_EQ(drum_length_samples(48000.0F, 1e9F), 4294967295U);
}

// With four beats to the bar and two clicks to the beat, half beats sound at 600, beats at 800 and
// bar starts at 1200. Step 8 is beat 4, the start of the next bar, which is why the eighth entry
// is 1200.
TEST(TransportEvents, MetronomeClicksAndAccents) {
  TransportEvents ev;
  Received rx;
  const EventTargets t = sampler_targets(rx);
  set_metronome_rt(ev, 4.0, 2, 1.0F, true, 0.0);
  std::vector<float> freqs;
  for (int step = 1; step <= 9; ++step) {
    dispatch_due_events_rt(ev, t, step * 0.5, 0);
    freqs.push_back(ev.click.frequency);
  }
  EXPECT_EQ(freqs, (std::vector<float>{600, 800, 600, 800, 600, 800, 600, 1200, 600}));
  EXPECT_FLOAT_EQ(ev.click.amplitude, 0.25F);

  // Disabled: the counter stands; enabling re-derives it, so no burst.
  set_metronome_rt(ev, 4.0, 1, 1.0F, false, 5.0);
  const std::int64_t counter = ev.click_counter;
  // Clears the click left ringing by the last step, so an active click further down can only be a
  // new one.
  ev.click.active = false;
  dispatch_due_events_rt(ev, t, 20.0, 0);
  EXPECT_EQ(ev.click_counter, counter);
  set_metronome_rt(ev, 4.0, 1, 1.0F, true, 20.0);
  // The click on beat 20 itself counts as passed when the metronome is enabled there; the next one
  // to sound is at beat 21.
  dispatch_due_events_rt(ev, t, 20.0, 0);
  EXPECT_FALSE(ev.click.active);

  // A click rings for 2563 samples at 48 kHz.
  dispatch_due_events_rt(ev, t, 21.0, 0);
  int samples = 0;
  while (ev.click.active) {
    (void)render_click_sample_rt(ev.click, 48000.0F);
    ++samples;
  }
  EXPECT_EQ(samples, 2563);

  // A bar is counted in quarter-note beats: 3 eighths are 3 * 4 / 8 = 1.5.
  set_time_signature_rt(ev, 3, 8, 0.0);
  EXPECT_DOUBLE_EQ(ev.beats_per_bar, 1.5);
}

TEST(TransportEvents, KickPatchNotesTriggerTheKickOnTheirStrip) {
  TransportEvents ev;
  Received rx;
  KickVoice kick;
  EventTargets t = sampler_targets(rx, &kick);
  NoteEvent e = note("synth", 0, 36, true);
  e.patch = SynthPatch{};
  e.patch->timbre = kKickTimbre;
  e.strip_generation = 2;  // stale: the strip is looked up by id
  // The stored generation 2 differs from the 3 in the targets, so the strip must come from the
  // lookup, which knows this id and answers 2.
  e.track_id = "drums";
  // With no sampler callback the note has nowhere to go but the kick, which is chosen by the
  // timbre of its patch.
  t.sampler_note = nullptr;
  route_note_event_rt(ev, t, e, 0);
  EXPECT_TRUE(kick.active);
  EXPECT_EQ(ev.kick_owner_strip, 2);
}

}  // namespace
}  // namespace kv::audio
