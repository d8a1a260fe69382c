// The dispatcher's registry of analysis taps by track id, and the registry
// side of mounting them. The registry keeps weak handles of the viz, bass
// and harm taps: the audio thread holds a tap once it is mounted, so a tap
// it dropped (a track removed, the render state rebuilt) no longer upgrades
// and counts as absent, and the next "on" mounts a fresh one. The settings
// of each entry stay with it, so a stream rebuild mounts fresh taps for the
// ones still on.
//
// A mount is planned under the lock (look-up, in-place changes, a new tap
// built but not yet registered); the caller then sends the engine command
// outside the lock and only when it was queued registers the new tap
// (register_*) or forgets the removed one (forget_tap). The publishers read
// the registry through snapshots or under its lock, never holding it while
// they encode or send.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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

// What a client last set a viz tap to (the side masks and FFT size the tap
// took); both masks 0 once it asked for no side.
struct VizTapSettings {
    std::uint8_t fft_side_mask = 0;
    std::uint8_t scope_side_mask = 0;
    std::uint32_t fft_size = 1024;
};

// A tap on one harmonizer pedal of a track's guitar board: the pedal's
// handle (its stage and position on the board the audio thread holds) and
// the tap. Keyed by track id and pedal uid.
struct PedalTapEntry {
    std::uint64_t key_hi = 0;
    std::uint64_t key_lo = 0;
    std::weak_ptr<AnalysisTap> tap;
    bool on = true;  // what the client last asked for; a rebuilt stream mounts only taps that are on
};
using PedalTapKey = std::pair<std::string, std::string>;

struct TapRegistry {
    std::mutex mutex;
    WeakTapMap<VizTap> viz;                                                       // guarded by mutex
    WeakTapMap<AnalysisTap> bass;                                                 // guarded by mutex
    WeakTapMap<AnalysisTap> harm;                                                 // guarded by mutex
    WeakTapMap<PhaseAnalyzerTap> phase;                                           // guarded by mutex
    // The settings of every viz, bass and harm entry, kept while the entry
    // is: a stream rebuild drops the mounted taps with the old render
    // context (the weak handles expire), and the rebuild mounts fresh taps
    // from these. Bass and harm keep whether the tap is on.
    std::map<std::string, VizTapSettings, std::less<>> viz_settings;             // guarded by mutex
    std::map<std::string, bool, std::less<>> bass_on;                            // guarded by mutex
    std::map<std::string, bool, std::less<>> harm_on;                            // guarded by mutex
    // SET_HARM_TAP with "pedal"; SET_GUITAR_BOARD moves an entry's handle
    // when its pedal moves. Taken after the dispatcher's pedal index.
    std::map<PedalTapKey, PedalTapEntry> harm_pedal_taps;                         // guarded by mutex
    // Tracks whose EQ analysis a client subscribed to (SUBSCRIBE_EQ_ANALYSIS).
    std::set<std::string, std::less<>> eq_subscriptions;                          // guarded by mutex
    // Called under the lock whenever a viz, bass or harm tap is registered or
    // an EQ analysis subscribed: the publishers sleep while they have
    // nothing to read and this wakes them. It must not block or take the lock.
    std::function<void()> on_entry_added;                                         // guarded by mutex
};

// Whether the publishers have anything to read: a viz, bass or harm entry
// (live or not yet swept), or an EQ analysis subscription. Any thread.
[[nodiscard]] bool has_client_taps(TapRegistry& registry);
[[nodiscard]] bool has_eq_subscriptions(TapRegistry& registry);

// Sets the hook above. Any thread.
void set_tap_entry_hook(TapRegistry& registry, std::function<void()> hook);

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

// SET_HARM_TAP with "pedal", for a pedal the board holds: as
// mount_analysis_tap, on the pedal-tap entry of (track, pedal uid). Any
// non-real-time thread; allocates.
[[nodiscard]] AnalysisTapMount mount_pedal_tap(TapRegistry& registry, std::string_view track_id,
                                               std::string_view pedal_uid, bool on);
// After the pedal tap's mount command was queued: the entry holds the tap at
// the pedal handle (key_hi, key_lo).
void register_pedal_tap(TapRegistry& registry, std::string_view track_id, std::string_view pedal_uid,
                        std::uint64_t key_hi, std::uint64_t key_lo, const std::shared_ptr<AnalysisTap>& tap);
// After its detach was queued, or when its pedal is gone.
void forget_pedal_tap(TapRegistry& registry, std::string_view track_id, std::string_view pedal_uid);

// After the mount command was queued.
void register_viz_tap_entry(TapRegistry& registry, std::string_view track_id, const std::shared_ptr<VizTap>& tap);
void register_analysis_tap(TapRegistry& registry, AnalysisTapKind kind, std::string_view track_id,
                           const std::shared_ptr<AnalysisTap>& tap);
// After the detach command was queued.
enum class TapRegistryKind : std::uint8_t { Viz, Bass, Harm, Phase };
void forget_tap(TapRegistry& registry, TapRegistryKind kind, std::string_view track_id);

// Takes every entry of the viz, bass and harm maps out of the registry (the
// last client left); the track ids per map, in that order.
struct TakenTaps {
    std::vector<std::string> viz;
    std::vector<std::string> bass;
    std::vector<std::string> harm;
    std::vector<std::pair<std::string, PedalTapEntry>> pedal;  // by track id, with the pedal handle
};
[[nodiscard]] TakenTaps take_client_taps(TapRegistry& registry);

[[nodiscard]] WeakTapMap<AnalysisTap>& analysis_map(TapRegistry& registry, AnalysisTapKind kind) noexcept;
[[nodiscard]] std::map<std::string, bool, std::less<>>& analysis_on_map(TapRegistry& registry,
                                                                       AnalysisTapKind kind) noexcept;

using PhaseTapMount = TapMount<PhaseAnalyzerTap>;

// SUBSCRIBE_EQ_ANALYSIS's registry part: "on" puts the track into the
// subscription set, off takes it out, and a live phase analyser's view flag
// follows. Any non-real-time thread.
void subscribe_eq_analysis(TapRegistry& registry, std::string_view track_id, bool on);

// The phase analyser of a track's EQ is wanted while the EQ's phase
// alignment is on or a client subscribed to the track's analysis; it exists
// while the registry's handle of it upgrades (a tap the audio side dropped
// with its chain counts as absent, so the next request mounts afresh).
// Wanted and absent: a Created tap at `engine_rate`, its view flag set when
// subscribed, to send and then register (register_phase_tap). Existing and
// not wanted: Removed, to detach and then forget. Otherwise Ignored (a live
// tap's view flag still follows the subscription). Any non-real-time
// thread; allocates.
[[nodiscard]] PhaseTapMount mount_phase_analyzer(TapRegistry& registry, std::string_view track_id,
                                                 bool phase_align_on, float engine_rate);
void register_phase_tap(TapRegistry& registry, std::string_view track_id,
                        const std::shared_ptr<PhaseAnalyzerTap>& tap);

// The last client left: empties the subscription set, clears the view flag
// of every live phase analyser it named and returns the track ids.
[[nodiscard]] std::vector<std::string> take_eq_subscriptions(TapRegistry& registry);

// Copies of the live handles, in track-id order, for the publishers; the
// phase snapshot holds the subscribed tracks only.
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<VizTap>>> viz_tap_snapshot(TapRegistry& registry);
[[nodiscard]] std::vector<std::pair<std::string, std::shared_ptr<PhaseAnalyzerTap>>> phase_tap_snapshot(
    TapRegistry& registry);

}  // namespace kv::audio
