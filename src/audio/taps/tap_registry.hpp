// The dispatcher's registry of analysis taps by track id, and the registry
// side of mounting them. The registry keeps weak handles of the viz, bass
// and harm taps: the audio thread holds a tap once it is mounted, so a tap
// it dropped (a track removed, the render state rebuilt) no longer upgrades
// and counts as absent, and the next "on" mounts a fresh one.
//
// A mount is planned under the lock (look-up, in-place changes, a new tap
// built but not yet registered); the caller then sends the engine command
// outside the lock and only when it was queued registers the new tap
// (register_*) or forgets the removed one (forget_tap). The publishers read
// the registry through snapshots or under its lock, never holding it while
// they encode or send.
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

#include "audio/taps/analysis_tap.hpp"
#include "audio/taps/spatial_tap.hpp"
#include "audio/taps/viz_tap.hpp"

namespace kv::audio {

template <class Tap>
using WeakTapMap = std::map<std::string, std::weak_ptr<Tap>, std::less<>>;

struct TapRegistry {
    std::mutex mutex;
    WeakTapMap<VizTap> viz;                                                       // guarded by mutex
    WeakTapMap<AnalysisTap> bass;                                                 // guarded by mutex
    WeakTapMap<AnalysisTap> harm;                                                 // guarded by mutex
    std::map<std::string, std::shared_ptr<PhaseAnalyzerTap>, std::less<>> phase;  // guarded by mutex
};

enum class TapMountKind : std::uint8_t {
    Created,  // a new tap: send its mount, then register it
    Updated,  // a live tap changed in place: nothing to send
    Removed,  // a live tap switched off: send the detach, then forget it
    Ignored,  // "off" for a track without a live tap (a dead entry is gone)
};

template <class Tap>
struct TapMount {
    TapMountKind kind = TapMountKind::Ignored;
    std::shared_ptr<Tap> tap;  // the tap concerned (null when ignored)
};
using VizTapMount = TapMount<VizTap>;
using AnalysisTapMount = TapMount<AnalysisTap>;

// SET_VIZ_TAP: a live tap takes the new masks and size in place and is
// Removed when the node maps to no side; otherwise a node that maps to a
// side gives a Created tap. Any non-real-time thread; allocates.
[[nodiscard]] VizTapMount mount_viz_tap(TapRegistry& registry, std::string_view track_id,
                                        std::optional<std::string_view> node, std::optional<std::string_view> scope,
                                        std::optional<std::uint32_t> fft, std::uint32_t engine_rate);

// SET_BASS_TAP and SET_HARM_TAP: a live tap's enabled flag becomes `on`
// (Updated when on, Removed when off); with no live tap, "on" gives a
// Created tap of `kind`. Any non-real-time thread; allocates.
[[nodiscard]] AnalysisTapMount mount_analysis_tap(TapRegistry& registry, AnalysisTapKind kind,
                                                  std::string_view track_id, bool on);

// After the mount command was queued.
void register_viz_tap_entry(TapRegistry& registry, std::string_view track_id, const std::shared_ptr<VizTap>& tap);
void register_analysis_tap(TapRegistry& registry, AnalysisTapKind kind, std::string_view track_id,
                           const std::shared_ptr<AnalysisTap>& tap);
// After the detach command was queued.
enum class TapRegistryKind : std::uint8_t { Viz, Bass, Harm };
void forget_tap(TapRegistry& registry, TapRegistryKind kind, std::string_view track_id);

// Takes every entry of the viz, bass and harm maps out of the registry (the
// last client left); the track ids per map, in that order.
struct TakenTaps {
    std::vector<std::string> viz;
    std::vector<std::string> bass;
    std::vector<std::string> harm;
};
[[nodiscard]] TakenTaps take_client_taps(TapRegistry& registry);

[[nodiscard]] WeakTapMap<AnalysisTap>& analysis_map(TapRegistry& registry, AnalysisTapKind kind) noexcept;

struct PhaseTapMount {
    TapMountKind kind = TapMountKind::Created;  // Created, or Updated (view set on the existing tap)
    std::shared_ptr<PhaseAnalyzerTap> tap;
};

// The phase analyser of a track's EQ: a new tap at `engine_rate`, or the
// existing one with its view flag set.
[[nodiscard]] PhaseTapMount mount_phase_analyzer(TapRegistry& registry, std::string_view track_id, float engine_rate);

// Copies of the live handles, in track-id order, for the publishers.
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<VizTap>>> viz_tap_snapshot(TapRegistry& registry);
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<PhaseAnalyzerTap>>> phase_tap_snapshot(
    TapRegistry& registry);

}  // namespace kv::audio
