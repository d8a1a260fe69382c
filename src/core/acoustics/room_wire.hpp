// The room-acoustics records that commands carry: the measured room of
// SET_MONITOR_CORRECTION ("profile"), its correction settings ("settings")
// and the sweep of MEASURE_START ("sweep"). Each is read from an object or
// from an array in declaration order by the shared record rules, with the
// expectation texts "struct RoomProfile" and so on. The readers judge form
// and types only; ranges and consistency belong to the correction design
// and the measurement start. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// --- Room profile ---------------------------------------------------------

// How exact the time origin of the impulse responses is; with Estimated the
// design corrects no phase. Written "sample-accurate" and "estimated".
enum class RoomTiming : std::uint8_t { SampleAccurate, Estimated };

struct RoomMode {
    double freq_hz = 0.0;
    double t60_s = 0.0;
    double amp_db = 0.0;
    double q = 0.0;
};

struct ThdPoint {
    double freq_hz = 0.0;
    double thd_pct = 0.0;
};

struct RoomChannelProfile {
    std::vector<float> ir;  // the impulse response, at the profile's sample rate
    std::uint64_t origin_samples = 0;
    std::optional<double> arrival_s;
    std::optional<double> level_db;
    std::optional<std::vector<RoomMode>> modes;  // [] and none differ
    std::optional<double> usable_low_hz;
    std::optional<double> rolloff_db_per_oct;
    std::optional<std::vector<ThdPoint>> thd_by_freq;
};

struct RoomChannels {
    RoomChannelProfile left;   // "L"
    RoomChannelProfile right;  // "R"
};

struct RoomProfile {
    std::uint32_t schema = 0;
    std::string id;
    std::string name;
    double sample_rate = 0.0;
    RoomTiming timing = RoomTiming::SampleAccurate;
    std::optional<double> room_volume_m3;
    RoomChannels channels;
};

// An impulse response on the wire: base64 text of little-endian f32 samples
// or a JSON array of numbers. Refusals: "impulse response is not valid
// base64: <reason>", "impulse response is N bytes, not a whole number of f32
// samples", "data did not match any variant of untagged enum IrWire".
[[nodiscard]] ReadResult<std::vector<float>> read_ir_wire(BufferedValue&& value);
[[nodiscard]] ReadResult<RoomProfile> read_room_profile(BufferedValue&& value);

// --- Monitor correction settings ------------------------------------------

enum class CorrectionMode : std::uint8_t { ZeroLatency, LinearPhase };  // "zero-latency", "linear-phase"
enum class LatencyBudget : std::uint8_t { Low, Medium, High };         // "low", "medium", "high"

// Every field is required whenever a curve is given.
struct HouseCurve {
    double tilt_db_per_oct = 0.0;
    double low_shelf_db = 0.0;
    double low_shelf_hz = 100.0;
    double high_shelf_db = 0.0;
    double high_shelf_hz = 5000.0;
};

struct MonitorSettings {
    bool enabled = false;
    CorrectionMode mode = CorrectionMode::ZeroLatency;
    double amount = 0.0;
    LatencyBudget latency_budget = LatencyBudget::Low;
    std::optional<std::string> target;  // translation target name
    bool excursion = true;              // subsonic high-pass on
    double max_boost_db = 6.0;
    HouseCurve house{};  // flat unless given
    bool separate_room = true;
};

[[nodiscard]] ReadResult<MonitorSettings> read_monitor_settings(BufferedValue&& value);

// --- Measurement sweep ----------------------------------------------------

// Every field may be left out and keeps its default; null is refused.
struct MeasureSweep {
    double f1 = 20.0;
    double f2 = 20000.0;
    double duration_s = 10.0;
    double fade_in_s = 0.05;
    double fade_out_s = 0.02;
    double tail_s = 2.0;
    double level_dbfs = -12.0;
};

[[nodiscard]] ReadResult<MeasureSweep> read_measure_sweep(BufferedValue&& value);

// For the schema framework (nested fields and lists of these).
ReadStatus read_value(BufferedValue&& value, RoomProfile& out);
ReadStatus read_value(BufferedValue&& value, MonitorSettings& out);
ReadStatus read_value(BufferedValue&& value, MeasureSweep& out);

// The declared fields as JSON, for diagnostics (samples shown by count).
[[nodiscard]] nlohmann::json show_value(const RoomProfile& v);
[[nodiscard]] nlohmann::json show_value(const MonitorSettings& v);
[[nodiscard]] nlohmann::json show_value(const MeasureSweep& v);

}  // namespace kv::core
