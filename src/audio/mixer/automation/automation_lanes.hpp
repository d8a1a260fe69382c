// Automation lanes as SET_AUTOMATION sends them: the records, the rules that
// read them from the command's generic "lanes" value (an invalid lane is
// dropped alone, silently), and the point order the automation player
// relies on. Off the audio thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/reader/buffered_value.hpp"

namespace kv::audio {

enum class AutomationTargetKind : std::uint8_t {
  TrackGain,
  TrackPan,
  TrackMute,
  TrackSend,
  MasterFx,
  TrackFx,
  TrackInstrument,
};

struct AutomationTarget {
  AutomationTargetKind kind = AutomationTargetKind::TrackGain;
  std::string track_id;  // every kind but masterFx
  std::string send_id;   // trackSend
  std::string param;     // masterFx, trackFx, trackInstrument
};

enum class AutomationMode : std::uint8_t { Linear, Step };

struct AutomationPoint {
  double beat = 0.0;
  double value = 0.0;
  std::optional<double> bend;  // curvature of the segment starting here
};

struct AutomationLane {
  AutomationTarget target;
  AutomationMode mode = AutomationMode::Linear;
  std::vector<AutomationPoint> points;  // finite, sorted by beat (stable)
  bool read = true;
  double trim_offset = 0.0;
};

// Reads every valid lane of `value` in order; anything but an array gives
// no lanes. Never fails.
[[nodiscard]] std::vector<AutomationLane> parse_automation_lanes(const core::BufferedValue& value);

// The range a played value is clamped to when a trim offset is applied;
// none for the unbounded parameter kinds.
[[nodiscard]] std::optional<std::pair<double, double>> trimmed_range(AutomationTargetKind kind) noexcept;

}  // namespace kv::audio
