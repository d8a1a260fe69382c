/*
 * Turns what the audio side publishes into JSON events for the pump. For statistics, the float
 * table is copied under a sequence check, the copy is split into one record per instrument, and
 * the records are serialised. For recording peaks, queued recorder messages are converted one by
 * one. The table copy and the records live in the pump's state, so pump_instrument_stats must take
 * a successful snapshot before it builds its event. A failed snapshot emits nothing for that tick.
 */
#include "engine/statistics_step.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <string_view>

#include "core/observer/seq_table.hpp"
#include "core/util/utf8.hpp"
#include "engine/event_pump.hpp"

namespace kv::engine {

namespace {

// Keys pair with values by position alone: kScalarKeys[5], "cpu", names the sixth float of the
// row's scalar block. Reordering either side relabels the values without any error.
constexpr const char* kScalarKeys[kStatsScalarCount] = {"voices", "peak_l", "peak_r",   "vca",   "limiter_gr", "cpu",
                                                        "work",   "bend",   "pressure", "slide", "seq_step"};
constexpr const char* kSeriesKeys[kStatsSeriesCount] = {"channels", "mod_sources", "lfo_phase",
                                                        "env_pos",  "fx_wet",      "fx_thru"};

// The id of one row: its first `length` bytes (at most 64), or "" when they
// are not valid UTF-8. Replaced only when it differs from the kept one.
void read_track_id(const float* row, std::string& out) {
    // The id travels as raw bytes inside 16 floats, four to a float, lowest byte first: a slot
    // with the bits 0x64636261 yields "abcd". The floats are never used as numbers here.
    std::array<char, kStatsIdMaxBytes> bytes{};
    for (std::size_t slot = 0; slot < 16; ++slot) {
        const auto word = std::bit_cast<std::uint32_t>(row[slot]);
        for (std::size_t b = 0; b < 4; ++b) bytes[slot * 4 + b] = static_cast<char>((word >> (8 * b)) & 0xFFU);
    }
    // The length is also a bit pattern, not a float value, and is capped so the view stays inside
    // the 64 bytes.
    const auto length = std::min<std::size_t>(std::bit_cast<std::uint32_t>(row[kv::core::kSynthStatsIdLenIndex]),
                                              kStatsIdMaxBytes);
    std::string_view id(bytes.data(), length);
    if (!kv::core::is_valid_utf8(id)) id = {};
    if (out != id) out.assign(id);
}

}  // namespace

bool snapshot_instrument_stats(const kv::core::ObserverState& observer, InstrumentStatsState& state) {
    const kv::core::SeqTable& table = observer.synth_stats_rows;
    const auto stride = static_cast<std::size_t>(observer.synth_stats_row_stride);
    // A shorter row could not hold the id and the scalars that are read below at fixed positions.
    if (stride < kv::core::kSynthStatsFixedFloats) return false;
    std::size_t rows = 0;
    bool consistent = false;
    for (unsigned attempt = 0; attempt < kStatsSnapshotAttempts && !consistent; ++attempt) {
        const std::uint64_t s1 = table.sequence();
        // An odd sequence means a write is in progress, so this attempt is spent on a pause
        // instead of a copy.
        if ((s1 & 1U) != 0) {
            kv::core::seq_table_pause();
            continue;
        }
        rows = static_cast<std::size_t>(
            std::min<std::uint64_t>(observer.synth_stats_row_count.load(std::memory_order_relaxed),
                                    observer.synth_stats_row_capacity));
        // With 1000 floats and a stride of 300, at most 3 rows are taken, whatever the published
        // count says.
        rows = std::min(rows, table.size() / stride);  // never past the table
        const std::size_t n = rows * stride;
        // Only ever grows. Floats past `n` may be left from an earlier tick, which is why the
        // loops below go by `rows` and not by the vector's size.
        if (state.values.size() < n) state.values.resize(n);
        for (std::size_t i = 0; i < n; ++i) state.values[i] = table.load_relaxed(i);
        // Keeps the relaxed loads above from moving past the second sequence reading. Without it,
        // an unchanged sequence would not prove that the copied floats belong together.
        std::atomic_thread_fence(std::memory_order_acquire);
        consistent = table.sequence() == s1;
    }
    if (!consistent || rows == 0) return false;

    state.records.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = state.values.data() + r * stride;
        InstrumentStatsRecord& rec = state.records[r];
        read_track_id(row, rec.track_id);
        std::copy_n(row + kv::core::kSynthStatsScalarsIndex, kStatsScalarCount, rec.scalars.begin());
        for (std::size_t s = 0; s < kStatsSeriesCount; ++s) {
            // Both ends are cut to the row: with a stride of 200, offset 190 and length 20 give 10
            // values, and offset 250 gives an empty series.
            const auto offset = static_cast<std::size_t>(std::min<std::uint64_t>(observer.synth_stats_block_offset[s], stride));
            const auto count = static_cast<std::size_t>(
                std::min<std::uint64_t>(observer.synth_stats_block_len[s], stride - offset));
            rec.series[s].assign(row + offset, row + offset + count);
        }
    }
    return true;
}

// Relies on every record holding all scalars and series, so each instrument object carries the
// full set of keys, with an empty array for a series without values.
nlohmann::json hyper_stats_event(const InstrumentStatsState& state) {
    nlohmann::json instruments = nlohmann::json::array();
    for (const InstrumentStatsRecord& rec : state.records) {
        nlohmann::json obj = nlohmann::json::object();
        obj["track_id"] = rec.track_id;
        for (std::size_t i = 0; i < kStatsScalarCount; ++i) obj[kScalarKeys[i]] = static_cast<double>(rec.scalars[i]);
        for (std::size_t s = 0; s < kStatsSeriesCount; ++s) {
            nlohmann::json arr = nlohmann::json::array();
            for (float v : rec.series[s]) arr.push_back(static_cast<double>(v));
            obj[kSeriesKeys[s]] = std::move(arr);
        }
        instruments.push_back(std::move(obj));
    }
    return {{"event", "HYPER_STATS"}, {"instruments", std::move(instruments)}};
}

std::optional<nlohmann::json> rec_peaks_event(const kv::audio::RecPeaks& peaks) {
    if (peaks.entries.empty()) return std::nullopt;
    nlohmann::json tracks = nlohmann::json::array();
    for (const kv::audio::RecPeakEntry& e : peaks.entries) {
        tracks.push_back({{"track_id", e.track_id},
                          {"min", static_cast<double>(e.min)},
                          {"max", static_cast<double>(e.max)}});
    }
    return nlohmann::json{{"event", "REC_PEAKS"}, {"generation", peaks.generation}, {"tracks", std::move(tracks)}};
}

void pump_instrument_stats(EventPump& pump) {
    InstrumentStatsState& st = pump.instrument_stats;
    // The records are resized, not rebuilt: an empty tick keeps their storage.
    if (!snapshot_instrument_stats(*pump.inputs.observer, st)) return;
    emit_event(pump, hyper_stats_event(st));
}

void pump_recording_peaks(EventPump& pump) {
    // Drains everything queued since the last tick. An empty message is skipped without ending the
    // loop, and each of the others becomes its own event.
    while (auto msg = pump.inputs.recorder_events.try_recv()) {
        if (auto ev = rec_peaks_event(*msg)) emit_event(pump, *ev);
    }
}

}  // namespace kv::engine
