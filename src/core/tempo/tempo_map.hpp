// The tempo map: converts between beats from the session start and seconds
// from beat 0 under a tempo that changes at tempo points, in a step or along
// a linear ramp (linear in beats).
//
// A map is compiled from the session's points and base tempo and never
// edited afterwards; a change compiles a new map that replaces the old one
// whole. Compiling allocates and runs off the audio thread. The lookups are
// pure, never allocate, lock or throw, and may run per sample on the audio
// thread; the cached ones keep their search position in a caller-held
// TempoCursor so that moving forward costs a comparison or two.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/session/records.hpp"

namespace kv::core {

// Positions within this distance before a segment's start already belong to
// that segment (in beats for beat lookups, in seconds for time lookups).
inline constexpr double kTempoPositionTolerance = 1e-9;
// Tempos closer than this (bpm) make a segment constant rather than a ramp;
// points closer than this (beats) are merged.
inline constexpr double kTempoBpmTolerance = 1e-9;
inline constexpr double kTempoMergeBeats = 1e-9;
// The tempo a session plays when its stored tempo is not a tempo at all (0
// from an emptied tempo field, a negative tempo, NaN or an infinite one).
inline constexpr double kDefaultTempoBpm = 120.0;
// The slowest tempo a session plays. A positive stored tempo below it plays
// at it, as every conversion of time to beats has always floored it: eight
// beats at 1 bpm last 480 s, not years.
inline constexpr double kMinPlayedTempoBpm = 1.0;

struct TempoSegment {
    double start_beat = 0.0;
    double end_beat = 0.0;    // next segment's start_beat; +inf for the last
    double bpm_start = 0.0;   // tempo at start_beat
    double bpm_end = 0.0;     // tempo at end_beat (== bpm_start unless a ramp)
    double start_secs = 0.0;  // seconds from beat 0 to start_beat
};

// Invariants of every compiled map: at least one segment; the first starts at
// beat 0 and 0 s; start_beat ascending with each end_beat equal to the next
// start_beat; start_secs never decreasing; the last segment ends at +inf and
// is constant; every bpm is finite and above 0.
struct TempoMap {
    std::vector<TempoSegment> segments;
};

// A caller's search position, one per stream of lookups. An index beyond the
// end of a map reads as its last segment, so a cursor stays valid (if slower
// once) when its map is replaced by a shorter one.
struct TempoCursor {
    std::size_t secs_index = 0;  // used by seconds_to_beats_cached
    std::size_t beat_index = 0;  // used by beats_to_seconds_cached
};

// A tempo point with its curve as text, as the snapshot and
// "TEMPO_MAP_CHANGED" write it; `curve` is empty only for records that did
// not come from a TempoPoint.
struct NamedTempoPoint {
    double beat = 0.0;
    double bpm = 0.0;
    std::optional<std::string> curve;
};

// The tempo the audio thread plays for a session's stored tempo: the stored
// value when it is finite and at least kMinPlayedTempoBpm, kMinPlayedTempoBpm
// for a positive tempo below it, else kDefaultTempoBpm. The stored tempo
// itself stays as the client sent it; every conversion between beats and
// time, and every tempo handed to the audio thread, goes through this rule,
// so what is converted is what plays. Pure; any thread.
[[nodiscard]] double played_tempo_bpm(double stored_bpm) noexcept;

// Compiles points (any order, invalid ones dropped) over a base tempo (the
// tempo before the first point, taken as played_tempo_bpm of it). Allocates;
// never fails; not for the real-time callback.
[[nodiscard]] TempoMap build_tempo_map(std::span<const TempoPoint> points, double base_bpm);

// Beats to seconds by a fresh search. A beat not above 0 (or NaN) gives 0.
// Every compiled map holds a segment; a default-constructed, empty map is
// read as the map of a session without points (120 bpm).
[[nodiscard]] double beats_to_seconds(const TempoMap& map, double beat) noexcept;

// The same results as the fresh search, starting from (and updating) the
// cursor. Real-time safe.
[[nodiscard]] double beats_to_seconds_cached(const TempoMap& map, double beat,
                                             TempoCursor& cursor) noexcept;
[[nodiscard]] double seconds_to_beats_cached(const TempoMap& map, double secs,
                                             TempoCursor& cursor) noexcept;
// The single-time lookup for each of `secs` in turn, into `beats` (up to the
// shorter of the two): the same results and the same cursor afterwards, with
// the segment found once for each stretch of times that stays inside it (a
// block's rising times, one search per block). Real-time safe.
void seconds_to_beats_cached(const TempoMap& map, std::span<const double> secs, std::span<double> beats,
                             TempoCursor& cursor) noexcept;

// Seconds to beats by a fresh search (a throw-away cursor).
[[nodiscard]] double seconds_to_beats(const TempoMap& map, double secs) noexcept;

// The timeline carried on before beat 0 at the tempo at beat 0, where what
// a take captured before the session start lies (its round trip before a
// take from beat 0): a negative position converts linearly, any other as the
// lookups above. Real-time safe.
[[nodiscard]] double timeline_beats_to_seconds(const TempoMap& map, double beat) noexcept;
[[nodiscard]] double timeline_seconds_to_beats(const TempoMap& map, double secs) noexcept;
[[nodiscard]] double timeline_seconds_to_beats_cached(const TempoMap& map, double secs, TempoCursor& cursor) noexcept;

// Index of the segment holding a position: the last segment whose start
// minus the tolerance is not above the position, else 0 (also for an empty
// map).
[[nodiscard]] std::size_t tempo_segment_index_by_beat(const TempoMap& map, double beat) noexcept;
[[nodiscard]] std::size_t tempo_segment_index_by_secs(const TempoMap& map, double secs) noexcept;

[[nodiscard]] std::string_view tempo_curve_text(TempoCurve curve) noexcept;

// One record per point, in order, with the curve as "step" or "linear".
[[nodiscard]] std::vector<NamedTempoPoint> tempo_curve_name(std::span<const TempoPoint> points);

}  // namespace kv::core
