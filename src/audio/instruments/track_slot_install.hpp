// The install rule shared by the per-track instrument lists of the render
// context (synth engines, orchestras): a new object takes the place of its
// track's entry (`keep` carries what the list owns, strip and load, from the
// old one to the new), none removes the entry keeping the others' order, and
// a track without an entry is appended while the list has room. Whatever
// leaves the list, or is refused, is left in `incoming` and retired with its
// command. Never allocates: the list's capacity is reserved up front.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace kv::audio {

template <class Ptr, class Keep>
void install_for_track_rt(std::vector<Ptr>& list, Ptr& incoming, std::string_view track_id, std::size_t slots,
                          Keep keep) noexcept {
  std::size_t found = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] && list[i]->track_id == track_id) {
      found = i;
      break;
    }
  }
  if (found < list.size()) {
    if (incoming) {
      keep(*list[found], *incoming);
      std::swap(list[found], incoming);
    } else {
      incoming = std::move(list[found]);
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(found));
    }
  } else if (incoming && list.size() < list.capacity() && list.size() < slots) {
    list.push_back(std::move(incoming));
  }
}

}  // namespace kv::audio
