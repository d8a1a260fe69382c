// The dispatcher's registry of analysis taps by track id, and the registry
// side of mounting them. The /viz publishers read the registry through
// snapshots (copies of the handles, taken under the lock), so they never
// hold the lock while they read frames.
//
// A mount only edits the registry and says what happened; the caller then
// does what must follow outside the lock: for a new visualisation tap
// register_viz_tap and the engine command that hands it to the audio
// thread; for a removed one the unmount command; for a new phase-analyser
// tap register_spatial_tap and its engine command.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/taps/spatial_tap.hpp"
#include "audio/taps/viz_tap.hpp"

namespace kv::audio {

struct TapRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<VizTap>, std::less<>> viz;              // guarded by mutex
    std::map<std::string, std::shared_ptr<PhaseAnalyzerTap>, std::less<>> phase;  // guarded by mutex
};

enum class TapMountKind : std::uint8_t {
    Created,  // a new tap, now in the registry
    Updated,  // an existing tap changed in place
    Removed,  // node "off": the tap left the registry
    Ignored,  // node "off" for a track without a tap
};

struct VizTapMount {
    TapMountKind kind = TapMountKind::Ignored;
    std::shared_ptr<VizTap> tap;  // the tap concerned (null when ignored)
};

// SET_VIZ_TAP: an existing tap takes the new masks and size in place and
// leaves the registry when the node maps to no side; otherwise a node that
// maps to a side creates a tap. Any non-real-time thread; allocates.
[[nodiscard]] VizTapMount mount_viz_tap(TapRegistry& registry, std::string_view track_id,
                                        std::optional<std::string_view> node, std::optional<std::string_view> scope,
                                        std::optional<std::uint32_t> fft, std::uint32_t engine_rate);

struct PhaseTapMount {
    TapMountKind kind = TapMountKind::Created;  // Created, or Updated (view set on the existing tap)
    std::shared_ptr<PhaseAnalyzerTap> tap;
};

// The phase analyser of a track's EQ: a new tap at `engine_rate`, or the
// existing one with its view flag set.
[[nodiscard]] PhaseTapMount mount_phase_analyzer(TapRegistry& registry, std::string_view track_id, float engine_rate);

// Copies of the registered handles, in track-id order, for the publishers.
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<VizTap>>> viz_tap_snapshot(TapRegistry& registry);
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<PhaseAnalyzerTap>>> phase_tap_snapshot(
    TapRegistry& registry);

}  // namespace kv::audio
