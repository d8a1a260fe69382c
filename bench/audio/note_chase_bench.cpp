// The note chase of Play, Seek and every loop wrap on a 5-minute session of
// 175,000 note events (16 tracks) with 160 long notes sounding at the chase
// position, beat 300 of 600. "index" is the engine's chase through the
// index built with the schedule; "walk" is the same chase by walking the
// schedule from its start, as the audio thread did before (the peer).
// Argument: 0 index, 1 walk.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "audio/mixer/events/transport_events.hpp"

namespace {

using namespace kv::audio;

constexpr double kChaseAt = 300.0;

NoteSchedule session() {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> at(0.0, 600.0);
  std::uniform_real_distribution<double> len(0.05, 2.0);
  std::uniform_int_distribution<int> key(36, 96);
  NoteSchedule s;
  auto pair = [&](int track, double from, double to, int k) {
    NoteEvent on;
    on.track_id = "track-" + std::to_string(track);
    on.beat = from;
    on.note = static_cast<std::uint8_t>(k);
    on.velocity = 100;
    on.note_on = 1;
    NoteEvent off = on;
    off.beat = to;
    off.note_on = 0;
    s.events.push_back(on);
    s.events.push_back(off);
  };
  for (int i = 0; i < 160; ++i) pair(i % 16, kChaseAt - 4.0, kChaseAt + 4.0, 20 + i / 16);
  while (s.events.size() < 175000) {
    const double from = at(rng);
    pair(static_cast<int>(s.events.size() / 2 % 16), from, from + len(rng), key(rng));
  }
  sort_schedule(s);
  return s;
}

// The chase by walking the schedule from its start.
void walk_chase(TransportEvents& ev, const EventTargets& t, double x) {
  const std::vector<NoteEvent>& list = ev.notes->events;
  for (std::size_t i = 0; i < list.size() && list[i].beat < x - kBeatTolerance; ++i) {
    const NoteEvent& on = list[i];
    if (on.note_on == 0) continue;
    bool ended = false;
    for (std::size_t j = i + 1; j < list.size() && !(list[j].beat > x + kBeatTolerance); ++j) {
      const NoteEvent& off = list[j];
      if (off.note_on == 0 && off.note == on.note && off.channel == on.channel && off.track_id == on.track_id) {
        ended = true;
        break;
      }
    }
    if (!ended) route_note_event_rt(ev, t, on, 0);
  }
}

void BM_NoteChase(benchmark::State& state) {
  const bool walk = state.range(0) != 0;
  TransportEvents ev;
  ev.notes = make_owned<NoteSchedule>(session());
  std::size_t sent = 0;
  EventTargets t;
  t.owner = &sent;
  t.sampler_note = [](void* o, std::string_view, std::uint8_t, std::uint8_t, bool) noexcept {
    ++*static_cast<std::size_t*>(o);
    return true;
  };
  for (auto _ : state) {
    if (walk) {
      walk_chase(ev, t, kChaseAt);
    } else {
      chase_notes_at_rt(ev, t, kChaseAt, 0);
    }
    benchmark::DoNotOptimize(sent);
  }
  state.counters["notes"] = static_cast<double>(sent) / static_cast<double>(state.iterations());
  state.SetLabel(walk ? "walk" : "index");
}
BENCHMARK(BM_NoteChase)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
