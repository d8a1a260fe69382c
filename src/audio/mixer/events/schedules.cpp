/*
 * Prepares what the audio thread searches while playing: event lists stably sorted by beat, a
 * route table sorted by track id, and chase indexes made of checkpoints. A chase index stores
 * positions in its event list, so it fits only the order it was built from; that is why sorting
 * comes first and any later reordering needs a rebuild. Both index builders measure the entries a
 * stride would need, double the stride while they exceed the budget, then flatten the checkpoints'
 * lists into `held`, with `first` marking where each begins.
 */
#include "audio/mixer/events/schedules.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <functional>
#include <string_view>
#include <tuple>

namespace kv::audio {

NoteDispatchTable make_note_dispatch_table(std::vector<std::pair<std::string, std::uint16_t>> routes) {
  NoteDispatchTable map;
  // Stable, so that pairs naming one track stay in the order given and the loop's overwrite leaves
  // the last port: (a, 1), (b, 2), (a, 3) becomes a to 3, b to 2.
  std::stable_sort(routes.begin(), routes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& r : routes) {
    if (!map.routes.empty() && map.routes.back().first == r.first) {
      map.routes.back().second = r.second;
    } else {
      map.routes.push_back(std::move(r));
    }
  }
  return map;
}

std::optional<std::uint16_t> midi_out_port_of(const NoteDispatchTable& map, std::string_view track_id) noexcept {
  const auto it = std::lower_bound(map.routes.begin(), map.routes.end(), track_id,
                                   [](const auto& r, std::string_view id) { return std::string_view(r.first) < id; });
  // The search stops at the first id not below the wanted one, which may be another track's.
  if (it == map.routes.end() || std::string_view(it->first) != track_id) return std::nullopt;
  return it->second;
}

namespace {
template <class V>
void sort_by_beat(V& events) {
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.beat < b.beat; });
}
}  // namespace

void sort_schedule(NoteSchedule& schedule) {
  sort_by_beat(schedule.events);
  build_note_chase_index(schedule);
}

void build_note_chase_index(NoteSchedule& schedule) {
  const std::vector<NoteEvent>& events = schedule.events;
  NoteChaseIndex index;
  const std::size_t n = events.size();
  index.ends.assign(n, -std::numeric_limits<double>::infinity());
  // Each key's note-ons still waiting for their note-off; `closed_at` the
  // index of the note-off that ended each note-on (n: never).
  using Key = std::tuple<std::string_view, std::uint8_t, std::uint8_t>;
  std::map<Key, std::vector<std::uint32_t>> waiting_by_key;
  std::vector<std::size_t> closed_at(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const NoteEvent& e = events[i];
    std::vector<std::uint32_t>& waiting = waiting_by_key[Key{e.track_id, e.note, e.channel}];
    if (e.note_on != 0) {
      index.ends[i] = std::numeric_limits<double>::infinity();
      waiting.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    // One note-off ends every note-on waiting on its key: ons at beats 1 and 2 with an off at 3
    // both end at 3, and a further off at 4 finds nothing to close.
    for (const std::uint32_t on : waiting) {
      index.ends[on] = e.beat;
      closed_at[on] = i;
    }
    waiting.clear();
  }

  // Checkpoints: a note-on i is held at checkpoint c when i < c × stride <=
  // closed_at[i]. The stride doubles until they fit the budget.
  const std::size_t budget = 4 * n + 4096;
  // For 10000 note-ons that never end the budget is 44096 entries; strides 256, 512 and 1024 need
  // 199680, 97280 and 46080, so the stride settles at 2048 with 20480.
  std::size_t stride = 256;
  auto held_total = [&](std::size_t k) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (events[i].note_on == 0) continue;
      // Checkpoints c with i < c × k <= closed_at[i].
      const std::size_t from = i / k + 1;
      // With k = 256, a note-on at 100 closed at 600 counts twice, for checkpoints 1 and 2; one
      // closed at 200 gives 0 here, below `from`, and counts for none.
      const std::size_t to = std::min(closed_at[i], n) / k;
      if (to >= from) total += to - from + 1;
    }
    return total;
  };
  while (stride < n && held_total(stride) > budget) stride *= 2;
  index.stride = stride;
  // Checkpoint 0 holds nothing, but it gives `first` at least two entries even for an empty
  // schedule, and the chase subtracts 2 from that size.
  const std::size_t checkpoints = n / stride + 1;
  std::vector<std::vector<std::uint32_t>> per(checkpoints);
  for (std::size_t i = 0; i < n; ++i) {
    if (events[i].note_on == 0) continue;
    const std::size_t to = std::min(closed_at[i], n) / stride;
    for (std::size_t c = i / stride + 1; c <= to; ++c) per[c].push_back(static_cast<std::uint32_t>(i));
  }
  index.first.reserve(checkpoints + 1);
  for (const auto& list : per) {
    index.first.push_back(static_cast<std::uint32_t>(index.held.size()));
    index.held.insert(index.held.end(), list.begin(), list.end());
  }
  index.first.push_back(static_cast<std::uint32_t>(index.held.size()));
  schedule.chase = std::move(index);
}
void sort_schedule(ControllerSchedule& schedule) {
  sort_by_beat(schedule.events);
  build_controller_chase_index(schedule);
}

void build_controller_chase_index(ControllerSchedule& schedule) {
  const std::vector<ControllerEvent>& events = schedule.events;
  const std::size_t n = events.size();
  using Key = std::pair<std::string_view, std::uint16_t>;
  // Per key the events not outlasted so far: rising index, falling hold.
  auto checkpoints_with = [&](std::size_t stride, std::vector<std::vector<std::uint32_t>>* out) {
    std::map<Key, std::vector<std::uint32_t>> kept;
    std::size_t total = 0;
    std::vector<std::uint32_t> at;
    // Runs to n inclusive so that a checkpoint falling exactly on the end of the list is listed
    // too. The snapshot comes before event i is added, since a checkpoint covers only earlier
    // events.
    for (std::size_t i = 0; i <= n; ++i) {
      if (i % stride == 0) {
        at.clear();
        for (const auto& [key, list] : kept) at.insert(at.end(), list.begin(), list.end());
        total += at.size();
        if (out != nullptr) {
          // The map yields the events grouped by key; the chase takes the first event it meets of
          // each key, so the newest has to come first.
          std::sort(at.begin(), at.end(), std::greater<>());
          out->push_back(at);
        }
      }
      if (i == n) break;
      const ControllerEvent& e = events[i];
      // Holds of 8 and 4 followed by one of 6 leave 8 and 6: the 4 can no longer be the latest
      // event still held, while the 8 can once the 6 has run out.
      std::vector<std::uint32_t>& list = kept[Key{e.track_id, e.controller}];
      while (!list.empty() && !(events[list.back()].hold_until > e.hold_until)) list.pop_back();
      list.push_back(static_cast<std::uint32_t>(i));
    }
    return total;
  };
  const std::size_t budget = 4 * n + 4096;
  std::size_t stride = 256;
  while (stride < n && checkpoints_with(stride, nullptr) > budget) stride *= 2;
  std::vector<std::vector<std::uint32_t>> per;
  (void)checkpoints_with(stride, &per);
  ControllerChaseIndex index;
  index.stride = stride;
  for (const auto& list : per) {
    index.first.push_back(static_cast<std::uint32_t>(index.held.size()));
    index.held.insert(index.held.end(), list.begin(), list.end());
  }
  index.first.push_back(static_cast<std::uint32_t>(index.held.size()));
  schedule.chase = std::move(index);
}
// Drum hits are not chased, so sorting is all they need.
void sort_schedule(DrumSchedule& schedule) { sort_by_beat(schedule.hits); }

}  // namespace kv::audio
