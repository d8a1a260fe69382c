#include "audio/mixer/events/schedules.hpp"

#include <algorithm>

namespace kv::audio {

MidiOutRouteMap make_midi_out_route_map(std::vector<std::pair<std::string, std::uint16_t>> routes) {
  MidiOutRouteMap map;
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

std::optional<std::uint16_t> midi_out_port_of(const MidiOutRouteMap& map, std::string_view track_id) noexcept {
  const auto it = std::lower_bound(map.routes.begin(), map.routes.end(), track_id,
                                   [](const auto& r, std::string_view id) { return std::string_view(r.first) < id; });
  if (it == map.routes.end() || std::string_view(it->first) != track_id) return std::nullopt;
  return it->second;
}

namespace {
template <class V>
void sort_by_beat(V& events) {
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.beat < b.beat; });
}
}  // namespace

void sort_schedule(NoteSchedule& schedule) { sort_by_beat(schedule.events); }
void sort_schedule(ControllerSchedule& schedule) { sort_by_beat(schedule.events); }
void sort_schedule(DrumSchedule& schedule) { sort_by_beat(schedule.hits); }

}  // namespace kv::audio
