// The event pump's two statistics steps: "HYPER_STATS" from the
// synth-engine table the audio thread publishes under a sequence lock, and
// "REC_PEAKS" from the recorder's peak messages. The pump copies the table
// between two equal even sequence readings and builds the event from its
// copy afterwards, so the writer is disturbed for a few block moves only.
//
// The steps themselves are pump_instrument_stats and pump_recording_peaks
// (event_pump.hpp); this header holds their reusable state and the pieces
// the tests reach.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/recorder/recorder.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::engine {

inline constexpr unsigned kStatsSnapshotAttempts = 8;
inline constexpr std::size_t kStatsScalarCount = 11;
inline constexpr std::size_t kStatsSeriesCount = 6;
inline constexpr std::size_t kStatsIdMaxBytes = 64;

// One instrument as the pump last read it.
struct InstrumentStatsRecord {
    std::string track_id;
    std::array<float, kStatsScalarCount> scalars{};
    std::array<std::vector<float>, kStatsSeriesCount> series{};
};

// Kept between ticks only to reuse storage; nothing here carries meaning
// from one tick to the next.
struct InstrumentStatsState {
    std::vector<float> values;  // the copied rows
    std::vector<InstrumentStatsRecord> records;
};

// Copies the table into `state` and fills one record per row. Nothing when
// the writer kept the table busy through 8 attempts or it has no rows. Rows
// or series that would reach past the table or their row (a writer that
// broke its invariants) are cut short, never read outside the copy.
// Non-real-time thread; never makes the writer wait.
[[nodiscard]] bool snapshot_instrument_stats(const kv::core::ObserverState& observer, InstrumentStatsState& state);

// The "HYPER_STATS" event of the rows a snapshot filled.
[[nodiscard]] nlohmann::json hyper_stats_event(const InstrumentStatsState& state);

// The "REC_PEAKS" event of one recorder message; nothing for an empty one.
[[nodiscard]] std::optional<nlohmann::json> rec_peaks_event(const kv::audio::RecPeaks& peaks);

}  // namespace kv::engine
