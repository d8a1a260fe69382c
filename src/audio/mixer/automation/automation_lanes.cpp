/*
 * Turns the generic lanes value into typed automation lanes. A lane, a target or a point may come
 * as a map with named keys or as a list in fixed order, and both forms fill the same record. Each
 * reader gives up on the first thing it cannot accept, and that result passes up to
 * parse_automation_lanes, which leaves out that one lane and goes on with the next. Points are
 * filtered and sorted only once their lane has been read whole.
 */
#include "audio/mixer/automation/automation_lanes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace kv::audio {

namespace {

using core::BufferedMember;
using core::BufferedValue;
using core::ValueKind;

// One target kind: its name on the wire and the text fields it requires. An unused second field is
// the empty string and must come last, because the list form counts the non-empty fields and reads
// them from the front.
struct KindInfo {
  std::string_view name;
  AutomationTargetKind kind;
  std::array<std::string_view, 2> fields;  // in array-form order; empty: none
};

constexpr std::array<KindInfo, 7> kKinds{{
    {"trackGain", AutomationTargetKind::TrackGain, {"trackId", ""}},
    {"trackPan", AutomationTargetKind::TrackPan, {"trackId", ""}},
    {"trackMute", AutomationTargetKind::TrackMute, {"trackId", ""}},
    {"trackSend", AutomationTargetKind::TrackSend, {"trackId", "sendId"}},
    {"masterFx", AutomationTargetKind::MasterFx, {"param", ""}},
    {"trackFx", AutomationTargetKind::TrackFx, {"trackId", "param"}},
    {"trackInstrument", AutomationTargetKind::TrackInstrument, {"trackId", "param"}},
}};

// Accepts the three numeric kinds only; a bool, null or string gives nullopt, which rejects the
// lane. Integers beyond 2^53 may be rounded by the conversion.
std::optional<double> number_of(const BufferedValue& v) {
  switch (v.kind()) {
    case ValueKind::UInt:
      return static_cast<double>(v.as_uint());
    case ValueKind::Int:
      return static_cast<double>(v.as_int());
    case ValueKind::Float:
      return v.as_float();
    default:
      return std::nullopt;
  }
}

// The members of an object by listed key; nullopt when a listed key is
// given twice. Unlisted keys are ignored.
template <std::size_t N>
std::optional<std::array<const BufferedValue*, N>> listed_members(const BufferedValue& object,
                                                                  const std::array<std::string_view, N>& keys) {
  // A key that is not present stays nullptr, so the caller decides whether it was required. The
  // pointers lead into `object` and are valid only as long as it is.
  std::array<const BufferedValue*, N> found{};
  for (const BufferedMember& m : object.as_members()) {
    for (std::size_t k = 0; k < N; ++k) {
      // The empty padding key of a one-field kind must not match a member whose own name is empty.
      if (keys[k].empty() || m.key.view() != keys[k]) continue;
      if (found[k] != nullptr) return std::nullopt;
      found[k] = &m.value;
    }
  }
  return found;
}

std::string field_name(const KindInfo& info, std::size_t k) { return std::string(info.fields[k]); }

// Any field other than the two track ones lands in `param`, so a new field name in kKinds needs
// its own branch here.
bool set_field(AutomationTarget& t, std::string_view field, const BufferedValue& v) {
  if (v.kind() != ValueKind::String) return false;
  std::string text(v.as_string());
  if (field == "trackId") {
    t.track_id = std::move(text);
  } else if (field == "sendId") {
    t.send_id = std::move(text);
  } else {
    t.param = std::move(text);
  }
  return true;
}

const KindInfo* kind_named(const BufferedValue& v) {
  if (v.kind() != ValueKind::String) return nullptr;
  for (const KindInfo& k : kKinds) {
    if (k.name == v.as_string()) return &k;
  }
  return nullptr;
}

// Reads {"kind": "trackSend", "trackId": "a", "sendId": "b"} and ["trackSend", "a", "b"] into the
// same target.
std::optional<AutomationTarget> read_target(const BufferedValue& v) {
  if (v.kind() == ValueKind::Map) {
    const BufferedValue* kind_value = nullptr;
    for (const BufferedMember& m : v.as_members()) {
      if (m.key.view() != "kind") continue;
      // A second "kind" makes the target ambiguous, so it is refused just as listed_members
      // refuses a repeated field.
      if (kind_value != nullptr) return std::nullopt;
      kind_value = &m.value;
    }
    if (kind_value == nullptr) return std::nullopt;
    const KindInfo* info = kind_named(*kind_value);
    if (info == nullptr) return std::nullopt;
    const auto fields = listed_members(v, info->fields);
    if (!fields) return std::nullopt;
    AutomationTarget t;
    t.kind = info->kind;
    for (std::size_t k = 0; k < 2; ++k) {
      if (info->fields[k].empty()) continue;
      // Every field the kind names is required and must be a string; other members of the map are
      // ignored.
      if ((*fields)[k] == nullptr || !set_field(t, info->fields[k], *(*fields)[k])) return std::nullopt;
    }
    return t;
  }
  if (v.kind() == ValueKind::List) {
    const auto& items = v.as_list();
    if (items.empty()) return std::nullopt;
    const KindInfo* info = kind_named(items[0]);
    if (info == nullptr) return std::nullopt;
    // The kind name plus its fields: 2 items for trackGain, 3 for trackSend. Unlike the map form,
    // extra items are refused.
    const std::size_t wanted = 1 + static_cast<std::size_t>(std::count_if(
                                       info->fields.begin(), info->fields.end(), [](auto f) { return !f.empty(); }));
    if (items.size() != wanted) return std::nullopt;
    AutomationTarget t;
    t.kind = info->kind;
    for (std::size_t k = 1; k < wanted; ++k) {
      if (!set_field(t, field_name(*info, k - 1), items[k])) return std::nullopt;
    }
    return t;
  }
  return std::nullopt;
}

std::optional<AutomationMode> read_mode(const BufferedValue& v) {
  auto by_name = [](std::string_view name) -> std::optional<AutomationMode> {
    if (name == "linear") return AutomationMode::Linear;
    if (name == "step") return AutomationMode::Step;
    return std::nullopt;
  };
  if (v.kind() == ValueKind::String) return by_name(v.as_string());
  // Besides the plain string, a map with a single null member is taken, so {"step": null} reads as
  // "step".
  if (v.kind() == ValueKind::Map && v.as_members().size() == 1 && v.as_members()[0].value.is_null()) {
    return by_name(v.as_members()[0].key.view());
  }
  return std::nullopt;
}

// Beat and value are required, bend is optional: [4, 0.5], [4, 0.5, null] and {"beat": 4, "value":
// 0.5} give the same point.
std::optional<AutomationPoint> read_point(const BufferedValue& v) {
  const BufferedValue* beat = nullptr;
  const BufferedValue* value = nullptr;
  const BufferedValue* bend = nullptr;
  if (v.kind() == ValueKind::Map) {
    constexpr std::array<std::string_view, 3> keys{"beat", "value", "bend"};
    const auto m = listed_members(v, keys);
    if (!m) return std::nullopt;
    beat = (*m)[0];
    value = (*m)[1];
    bend = (*m)[2];
  } else if (v.kind() == ValueKind::List) {
    const auto& items = v.as_list();
    if (items.size() < 2 || items.size() > 3) return std::nullopt;
    beat = &items[0];
    value = &items[1];
    if (items.size() == 3) bend = &items[2];
  } else {
    return std::nullopt;
  }
  if (beat == nullptr || value == nullptr) return std::nullopt;
  AutomationPoint p;
  const auto b = number_of(*beat);
  const auto x = number_of(*value);
  if (!b || !x) return std::nullopt;
  p.beat = *b;
  p.value = *x;
  if (bend != nullptr && !bend->is_null()) {
    const auto c = number_of(*bend);
    if (!c) return std::nullopt;
    p.bend = *c;
  }
  return p;
}

// One unreadable point fails the whole list. `out` may then hold the points before it, which does
// no harm as read_lane drops the lane.
bool read_points(const BufferedValue& v, std::vector<AutomationPoint>& out) {
  if (v.kind() != ValueKind::List) return false;
  for (const BufferedValue& item : v.as_list()) {
    auto p = read_point(item);
    if (!p) return false;
    out.push_back(*p);
  }
  return true;
}

std::optional<AutomationLane> read_lane(const BufferedValue& v) {
  // Slots in the order target, mode, points, read, trimOffset, shared by both forms. The key list
  // below must keep this order, since the slots are used by index.
  const BufferedValue* parts[5] = {};
  if (v.kind() == ValueKind::Map) {
    constexpr std::array<std::string_view, 5> keys{"target", "mode", "points", "read", "trimOffset"};
    const auto m = listed_members(v, keys);
    if (!m) return std::nullopt;
    std::copy(m->begin(), m->end(), parts);
  } else if (v.kind() == ValueKind::List) {
    const auto& items = v.as_list();
    if (items.empty() || items.size() > 5) return std::nullopt;
    // A short list leaves the remaining slots nullptr, and those members keep their defaults. An
    // explicit null is not the same as a missing item: it fills the slot and is then refused for
    // its kind.
    for (std::size_t k = 0; k < items.size(); ++k) parts[k] = &items[k];
  } else {
    return std::nullopt;
  }
  // Only the target has no default, so a lane without one is dropped.
  if (parts[0] == nullptr) return std::nullopt;
  AutomationLane lane;
  auto target = read_target(*parts[0]);
  if (!target) return std::nullopt;
  lane.target = std::move(*target);
  if (parts[1] != nullptr) {
    const auto mode = read_mode(*parts[1]);
    if (!mode) return std::nullopt;
    lane.mode = *mode;
  }
  if (parts[2] != nullptr && !read_points(*parts[2], lane.points)) return std::nullopt;
  if (parts[3] != nullptr) {
    if (parts[3]->kind() != ValueKind::Bool) return std::nullopt;
    lane.read = parts[3]->as_bool();
  }
  if (parts[4] != nullptr) {
    const auto trim = number_of(*parts[4]);
    if (!trim) return std::nullopt;
    lane.trim_offset = *trim;
  }
  return lane;
}

// Total order of doubles for finite values: -0 sorts before +0.
bool beat_before(const AutomationPoint& a, const AutomationPoint& b) noexcept {
  // The two zeros compare equal here, so they fall through to the sign test.
  if (a.beat != b.beat) return a.beat < b.beat;
  return std::signbit(a.beat) && !std::signbit(b.beat);
}

// Non-finite points go first, because a NaN beat would break the strict ordering the sort depends
// on. The sort is stable, so two points on beat 4 keep the order they were sent in.
void normalise_points(std::vector<AutomationPoint>& points) {
  std::erase_if(points, [](const AutomationPoint& p) { return !std::isfinite(p.beat) || !std::isfinite(p.value); });
  if (points.size() > 1) std::stable_sort(points.begin(), points.end(), beat_before);
}

}  // namespace

std::vector<AutomationLane> parse_automation_lanes(const core::BufferedValue& value) {
  std::vector<AutomationLane> lanes;
  if (value.kind() != ValueKind::List) return lanes;
  for (const BufferedValue& item : value.as_list()) {
    auto lane = read_lane(item);
    // A lane with no points, sent so or left so by the filter, is still kept; only an unreadable
    // one is skipped.
    if (!lane) continue;
    normalise_points(lane->points);
    lanes.push_back(std::move(*lane));
  }
  return lanes;
}

std::optional<std::pair<double, double>> trimmed_range(AutomationTargetKind kind) noexcept {
  switch (kind) {
    case AutomationTargetKind::TrackGain:
      return std::pair{-48.0, 6.0};
    case AutomationTargetKind::TrackPan:
      return std::pair{-1.0, 1.0};
    case AutomationTargetKind::TrackMute:
    case AutomationTargetKind::TrackSend:
      return std::pair{0.0, 1.0};
    // The two effect kinds and the instrument kind end here: nullopt means no clamping, not an
    // error.
    default:
      return std::nullopt;
  }
}

}  // namespace kv::audio
