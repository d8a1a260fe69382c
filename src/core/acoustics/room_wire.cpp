/*
 * Turns buffered command values into room-acoustics records and shows those records as JSON, with
 * both directions driven by one constexpr schema table per record. A public reader fills a fresh
 * record through its schema; the schema reaches nested records and lists through the read_value
 * overloads declared ahead of the tables and defined after them. Enumerations go through name
 * tables used for reading and showing alike. Impulse responses take their own path, which accepts
 * either base64 text or a list of numbers. Nothing here keeps mutable state, so calls need no
 * particular order.
 */
#include "core/acoustics/room_wire.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "core/reader/record_schema.hpp"
#include "core/reader/unit_variant.hpp"
#include "core/reader/value_readers.hpp"
#include "core/util/base64.hpp"

namespace kv::core {

// Readers and views of the nested parts, for the schema framework (found by
// argument-dependent lookup, so declared in this namespace, file-local).
static ReadStatus read_value(BufferedValue&& value, RoomMode& out);
static ReadStatus read_value(BufferedValue&& value, ThdPoint& out);
static ReadStatus read_value(BufferedValue&& value, RoomChannelProfile& out);
static ReadStatus read_value(BufferedValue&& value, RoomChannels& out);
static ReadStatus read_value(BufferedValue&& value, HouseCurve& out);
static nlohmann::json show_value(const RoomMode& v);
static nlohmann::json show_value(const ThdPoint& v);
static nlohmann::json show_value(const RoomChannelProfile& v);
static nlohmann::json show_value(const RoomChannels& v);
static nlohmann::json show_value(const HouseCurve& v);

namespace {

// Each table is indexed by the enumerator's numeric value, so its order must follow the enum
// declaration: RoomTiming::Estimated is 1 and shows as kTimingNames[1], "estimated". An enumerator
// added without a name here would make show_value index past the end.
constexpr std::array<std::string_view, 2> kTimingNames = {"sample-accurate", "estimated"};
constexpr std::array<std::string_view, 2> kModeNames = {"zero-latency", "linear-phase"};
constexpr std::array<std::string_view, 3> kBudgetNames = {"low", "medium", "high"};

}  // namespace

// Enumerations are shown by their written names.
static nlohmann::json show_value(RoomTiming v) { return std::string(kTimingNames[static_cast<std::size_t>(v)]); }
static nlohmann::json show_value(CorrectionMode v) { return std::string(kModeNames[static_cast<std::size_t>(v)]); }
static nlohmann::json show_value(LatencyBudget v) { return std::string(kBudgetNames[static_cast<std::size_t>(v)]); }

namespace {

using enum Presence;

// Adapts read_ir_wire, which returns the samples, to the status and out-parameter form that
// field_with is given below. The target is assigned only after a successful read, so a refused
// value leaves it untouched.
ReadStatus read_ir_into(BufferedValue&& value, std::vector<float>& out) {
    auto ir = read_ir_wire(std::move(value));
    if (!ir) return std::unexpected(std::move(ir.error()));
    out = std::move(*ir);
    return {};
}

// The order of fields is part of the wire format, since a record may also arrive as an array: [50,
// 0.4, 6, 8] means freq_hz 50, t60_s 0.4, amp_db 6 and q 8. Reordering the entries would put array
// input into the wrong members.
constexpr auto room_mode = record_schema(field<&RoomMode::freq_hz>(Required, "freqHz"),
                                         field<&RoomMode::t60_s>(Required, "t60S"),
                                         field<&RoomMode::amp_db>(Required, "ampDb"), field<&RoomMode::q>());
constexpr auto thd_point =
    record_schema(field<&ThdPoint::freq_hz>(Required, "freqHz"), field<&ThdPoint::thd_pct>(Required, "thdPct"));
// The impulse response needs its own reader because a plain list reader would not take the base64
// form. A missing originSamples leaves the member at its initial 0, while a missing Optional field
// stays an empty std::optional, so "not measured" remains distinct from zero.
constexpr auto channel_profile = record_schema(
    field_with<&RoomChannelProfile::ir, &read_ir_into>(Required),
    field_with<&RoomChannelProfile::origin_samples, &read_usize_into>(Defaulted, "originSamples"),
    field<&RoomChannelProfile::arrival_s>(Optional, "arrivalS"),
    field<&RoomChannelProfile::level_db>(Optional, "levelDb"), field<&RoomChannelProfile::modes>(),
    field<&RoomChannelProfile::usable_low_hz>(Optional, "usableLowHz"),
    field<&RoomChannelProfile::rolloff_db_per_oct>(Optional, "rolloffDbPerOct"),
    field<&RoomChannelProfile::thd_by_freq>(Optional, "thdByFreq"));
// Both sides are required, so a profile that carries only "L" is refused.
constexpr auto room_channels =
    record_schema(field<&RoomChannels::left>(Required, "L"), field<&RoomChannels::right>(Required, "R"));
constexpr auto room_profile = record_schema(
    field<&RoomProfile::schema>(), field<&RoomProfile::id>(Defaulted), field<&RoomProfile::name>(Defaulted),
    field<&RoomProfile::sample_rate>(Required, "sampleRate"),
    field_with<&RoomProfile::timing, &read_named_enum<RoomTiming, kTimingNames>>(Required),
    field<&RoomProfile::room_volume_m3>(Optional, "roomVolumeM3"), field<&RoomProfile::channels>());

// The initial 100 Hz and 5000 Hz shelf corners in HouseCurve therefore survive only when the whole
// curve is left out; a partial curve is refused, not filled up.
constexpr auto house_curve = record_schema(
    field<&HouseCurve::tilt_db_per_oct>(Required, "tiltDbPerOct"),
    field<&HouseCurve::low_shelf_db>(Required, "lowShelfDb"), field<&HouseCurve::low_shelf_hz>(Required, "lowShelfHz"),
    field<&HouseCurve::high_shelf_db>(Required, "highShelfDb"),
    field<&HouseCurve::high_shelf_hz>(Required, "highShelfHz"));
// Leaving out a Defaulted field is not the same as switching it off: without them excursion and
// separateRoom stay true, maxBoostDb stays 6 dB and house stays the flat curve. Changing an
// initialiser in the struct changes what short commands mean.
constexpr auto monitor_settings = record_schema(
    field<&MonitorSettings::enabled>(),
    field_with<&MonitorSettings::mode, &read_named_enum<CorrectionMode, kModeNames>>(Required),
    field<&MonitorSettings::amount>(),
    field_with<&MonitorSettings::latency_budget, &read_named_enum<LatencyBudget, kBudgetNames>>(Required,
                                                                                               "latencyBudget"),
    field<&MonitorSettings::target>(), field<&MonitorSettings::excursion>(Defaulted),
    field<&MonitorSettings::max_boost_db>(Defaulted, "maxBoostDb"), field<&MonitorSettings::house>(Defaulted),
    field<&MonitorSettings::separate_room>(Defaulted, "separateRoom"));

// For example {"f1": 30} gives a sweep from 30 Hz to 20000 Hz over 10 s, with the other members at
// their initial values.
constexpr auto measure_sweep = record_schema(
    field<&MeasureSweep::f1>(Defaulted), field<&MeasureSweep::f2>(Defaulted),
    field<&MeasureSweep::duration_s>(Defaulted), field<&MeasureSweep::fade_in_s>(Defaulted),
    field<&MeasureSweep::fade_out_s>(Defaulted), field<&MeasureSweep::tail_s>(Defaulted),
    field<&MeasureSweep::level_dbfs>(Defaulted));

// Starts from a value-initialised T, whose member initialisers supply the defaults for absent
// fields. On a refusal the partly filled record is dropped and only the error reaches the caller.
template <class T, class S>
ReadResult<T> read_whole(const S& schema, BufferedValue&& value) {
    T out{};
    if (auto st = schema.read(std::move(value), out); !st) return std::unexpected(std::move(st.error()));
    return out;
}

// Only an array whose every element is a number is the sample-list form.
bool all_numbers(const BufferedValue::List& list) {
    for (const auto& e : list) {
        const ValueKind k = e.kind();
        if (k != ValueKind::UInt && k != ValueKind::Int && k != ValueKind::Float) return false;
    }
    // An empty list passes as well, so [] goes on to read_list and does not get the IrWire
    // refusal.
    return true;
}

}  // namespace

// These bodies need the finished tables, while the tables need the overloads declared; hence the
// forward declarations at the top. Reading RoomChannels comes back here for each side's profile,
// and that profile for its modes and distortion points.
static ReadStatus read_value(BufferedValue&& value, RoomMode& out) { return room_mode.read(std::move(value), out); }
static ReadStatus read_value(BufferedValue&& value, ThdPoint& out) { return thd_point.read(std::move(value), out); }
static ReadStatus read_value(BufferedValue&& value, RoomChannelProfile& out) {
    return channel_profile.read(std::move(value), out);
}
static ReadStatus read_value(BufferedValue&& value, RoomChannels& out) {
    return room_channels.read(std::move(value), out);
}
static ReadStatus read_value(BufferedValue&& value, HouseCurve& out) { return house_curve.read(std::move(value), out); }
static nlohmann::json show_value(const RoomMode& v) { return room_mode.show(v); }
static nlohmann::json show_value(const ThdPoint& v) { return thd_point.show(v); }
static nlohmann::json show_value(const RoomChannelProfile& v) { return channel_profile.show(v); }
static nlohmann::json show_value(const RoomChannels& v) { return room_channels.show(v); }
static nlohmann::json show_value(const HouseCurve& v) { return house_curve.show(v); }

ReadResult<std::vector<float>> read_ir_wire(BufferedValue&& value) {
    // A string is committed to the base64 form: if decoding fails, the decoder's reason is
    // reported and no other form is tried.
    if (value.kind() == ValueKind::String) {
        auto bytes = decode_base64_strict(value.as_string());
        if (!bytes) return read_fail("impulse response is not valid base64: " + bytes.error());
        // Tested before the division below, which would silently drop one to three trailing bytes:
        // 10 bytes are refused, 8 give two samples, and 0 bytes give an empty response.
        if (bytes->size() % 4 != 0) {
            return read_fail("impulse response is " + std::to_string(bytes->size()) +
                             " bytes, not a whole number of f32 samples");
        }
        std::vector<float> samples(bytes->size() / 4);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const std::uint8_t* p = bytes->data() + 4 * i;
            // Assembling the word by shifts gives little-endian order on any host and needs no
            // alignment of the byte buffer. The bytes 00 00 80 3F become 0x3F800000, which is 1.0.
            const std::uint32_t bits = std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
                                       (std::uint32_t{p[3]} << 24);
            samples[i] = std::bit_cast<float>(bits);  // any pattern kept, NaN and infinities included
        }
        return samples;
    }
    // Checking the elements first gives a mixed list such as [0.5, "x"] the general refusal below,
    // not an error about one element.
    if (value.kind() == ValueKind::List && all_numbers(value.as_list())) return read_list<float>(std::move(value));
    return read_fail("data did not match any variant of untagged enum IrWire");
}

ReadResult<RoomProfile> read_room_profile(BufferedValue&& value) {
    return read_whole<RoomProfile>(room_profile, std::move(value));
}
ReadResult<MonitorSettings> read_monitor_settings(BufferedValue&& value) {
    return read_whole<MonitorSettings>(monitor_settings, std::move(value));
}
ReadResult<MeasureSweep> read_measure_sweep(BufferedValue&& value) {
    return read_whole<MeasureSweep>(measure_sweep, std::move(value));
}

// These overloads fill an object the caller supplies and do not reset it first, unlike read_whole,
// which always begins with a fresh one.
ReadStatus read_value(BufferedValue&& value, RoomProfile& out) { return room_profile.read(std::move(value), out); }
ReadStatus read_value(BufferedValue&& value, MonitorSettings& out) {
    return monitor_settings.read(std::move(value), out);
}
ReadStatus read_value(BufferedValue&& value, MeasureSweep& out) { return measure_sweep.read(std::move(value), out); }

// Showing uses the same tables as reading, so a key renamed in a schema changes the diagnostics
// along with the accepted input.
nlohmann::json show_value(const RoomProfile& v) { return room_profile.show(v); }
nlohmann::json show_value(const MonitorSettings& v) { return monitor_settings.show(v); }
nlohmann::json show_value(const MeasureSweep& v) { return measure_sweep.show(v); }

}  // namespace kv::core
