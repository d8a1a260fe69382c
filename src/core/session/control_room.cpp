/*
 * Reads a control-room document from buffered JSON and converts it into the parameter block. The
 * two schemas tie JSON keys to members, and reading leaves numbers as given.
 * apply_control_room_doc then replaces non-finite numbers, clamps ranges, turns dB into linear
 * gain and has control_room_sub_word pack the subwoofer switches. Nested monitor sets are read by
 * the MonitorSetDoc overload of read_value.
 */
#include "core/session/control_room.hpp"

#include <algorithm>
#include <cmath>

#include "core/reader/record_schema.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {

namespace {

using enum Presence;

// No key text is given, so each key is the member's own name.
constexpr auto kMonitorSetSchema =
    record_schema(field<&MonitorSetDoc::pair>(Defaulted), field<&MonitorSetDoc::trim>(Defaulted),
                  field<&MonitorSetDoc::mono>(Defaulted), field<&MonitorSetDoc::dim>(Defaulted));

// The fields stand in the struct's order, which is also the order of the array form. Keep the two
// alike when adding a field.
constexpr auto kControlRoomSchema = record_schema(
    field<&ControlRoomDoc::dim>(Defaulted),
    field<&ControlRoomDoc::mono>(Defaulted),
    field<&ControlRoomDoc::level>(Defaulted),
    field<&ControlRoomDoc::listen_dim>(Defaulted, "listenDim"),
    field<&ControlRoomDoc::cue_routing>(Defaulted, "cueRouting"),
    field<&ControlRoomDoc::monitor_sets>(Defaulted, "monitorSets"),
    field<&ControlRoomDoc::active_monitor_set>(Defaulted, "activeMonitorSet"),
    field<&ControlRoomDoc::talkback_source>(Defaulted, "talkbackSource"),
    field<&ControlRoomDoc::talkback_dim>(Defaulted, "talkbackDim"),
    field<&ControlRoomDoc::talkback_targets>(Defaulted, "talkbackTargets"),
    field<&ControlRoomDoc::external_source>(Defaulted, "externalSource"),
    field<&ControlRoomDoc::external_gain>(Defaulted, "externalGain"),
    field<&ControlRoomDoc::external_to_master>(Defaulted, "externalToMaster"),
    field<&ControlRoomDoc::sub_enabled>(Defaulted, "subEnabled"),
    field<&ControlRoomDoc::sub_crossover_hz>(Defaulted, "subCrossoverHz"),
    field<&ControlRoomDoc::sub_gain>(Defaulted, "subGain"),
    field<&ControlRoomDoc::sub_phase_invert>(Defaulted, "subPhaseInvert"),
    field<&ControlRoomDoc::sub_output_channel>(Defaulted, "subOutputChannel"),
    field<&ControlRoomDoc::sub_channel_count>(Defaulted, "subChannelCount"),
    field<&ControlRoomDoc::sub_high_pass_mains>(Defaulted, "subHighPassMains"),
    field<&ControlRoomDoc::sub_delay_ms>(Defaulted, "subDelayMs"));

// A non-finite value takes the field's default, then the range applies.
double finite_clamped(double v, double fallback, double lo, double hi) {
    // This must come before the clamp: comparisons with NaN are false, so std::clamp would return
    // NaN. An infinity also takes the fallback, not the nearer bound.
    if (!std::isfinite(v)) v = fallback;
    return std::clamp(v, lo, hi);
}

// 0 dB gives 1, -20 dB gives 0.1 and -60 dB gives 0.001, so the lowest dim is quiet but not
// silent.
float db_to_gain(double db) { return static_cast<float>(std::pow(10.0, db / 20.0)); }

}  // namespace

ReadStatus read_value(BufferedValue&& value, MonitorSetDoc& out) {
    return kMonitorSetSchema.read(std::move(value), out);
}

ReadResult<ControlRoomDoc> read_control_room_doc(BufferedValue&& value) {
    // Starts with the member defaults, which stay in place for keys the document leaves out.
    ControlRoomDoc doc;
    if (auto st = kControlRoomSchema.read(std::move(value), doc); !st) {
        return std::unexpected(std::move(st.error()));
    }
    return doc;
}

ReadResult<std::vector<MonitorSetDoc>> read_monitor_set_doc_list(BufferedValue&& value) {
    std::vector<MonitorSetDoc> sets;
    if (auto st = read_value(std::move(value), sets); !st)
        return std::unexpected(std::move(st.error()));
    return sets;
}

ReadResult<std::vector<std::int32_t>> read_i32_list(BufferedValue&& value) {
    std::vector<std::int32_t> list;
    if (auto st = read_value(std::move(value), list); !st)
        return std::unexpected(std::move(st.error()));
    return list;
}

std::uint32_t control_room_sub_word(const ControlRoomDoc& doc) noexcept {
    // Enabled, mains high-passed, two channels and output channel 3 give 0x80000000 | 0x20000000 |
    // 0x20000 | 4 = 0xA0020004.
    std::uint32_t word = 0;
    if (doc.sub_enabled) word |= kSubEnabledBit;
    if (doc.sub_phase_invert) word |= kSubPhaseInvertBit;
    if (doc.sub_high_pass_mains) word |= kSubHighPassMainsBit;
    // Zero and negative counts become 1, so the two-bit field holds only 1 or 2.
    const std::uint32_t channels = doc.sub_channel_count >= 2 ? 2u : 1u;
    word |= channels << kSubChannelCountShift;
    // Channel 0 is stored as 1, leaving 0 for none. The cap at 65534 makes the largest stored
    // value 65535; without it channel 65535 would become 65536, which the mask turns into 0, none.
    const std::uint32_t output =
        doc.sub_output_channel < 0
            ? 0u
            : static_cast<std::uint32_t>(std::min<std::int32_t>(doc.sub_output_channel, 65534)) +
                  1u;
    word |= output & kSubOutputMask;
    return word;
}

void apply_control_room_doc(const ControlRoomDoc& doc, ControlRoomParams& p) {
    // The fallbacks here and below repeat the defaults in ControlRoomDoc by hand, so change both
    // together.
    const double dim = finite_clamped(doc.dim, 0.0, -60.0, 0.0);
    const double level = finite_clamped(doc.level, 1.0, 0.0, 1.0);
    // Dim and level become one factor: -20 dB at level 0.5 gives 0.1 * 0.5 = 0.05.
    p.monitor_gain = static_cast<float>(std::pow(10.0, dim / 20.0) * level);
    p.monitor_mono = doc.mono;

    p.listen_dim_gain = db_to_gain(finite_clamped(doc.listen_dim, -10.0, -60.0, 0.0));

    // Taken as unsigned 32-bit and capped, so a negative entry routes to 255.
    const std::size_t cues = std::min(doc.cue_routing.size(), kCueRoutingBytes);
    for (std::size_t i = 0; i < cues; ++i) {
        const auto entry = static_cast<std::uint32_t>(doc.cue_routing[i]);
        p.cue_routing[i] = static_cast<std::uint8_t>(std::min<std::uint32_t>(entry, 255));
    }

    const std::size_t sets = std::min(doc.monitor_sets.size(), kMonitorSetSlots);
    for (std::size_t i = 0; i < sets; ++i) {
        const MonitorSetDoc& s = doc.monitor_sets[i];
        p.set_pair[i] = s.pair;
        p.set_trim[i] = static_cast<float>(finite_clamped(s.trim, 1.0, 0.0, 1.0));
        // Mono alone gives 1, dim alone 2, both 3.
        p.set_flags[i] = (s.mono ? 1u : 0u) + (s.dim ? 2u : 0u);
    }

    // The upper bound 3 is the last of the kMonitorSetSlots slots and must follow that constant.
    // The chosen slot may be one this document did not fill, which then still has its earlier
    // values.
    p.active_set = std::clamp<std::int32_t>(doc.active_monitor_set, 0, 3);

    // Source numbers and the target word are copied unclamped, so the audio side can meet any
    // value of their types.
    p.talkback_source = doc.talkback_source;
    p.talkback_dim_gain = db_to_gain(finite_clamped(doc.talkback_dim, -20.0, -60.0, 0.0));
    p.talkback_targets = doc.talkback_targets;

    p.external_source = doc.external_source;
    // Unlike the monitor level, this gain may exceed 1: 1.5 is about +3.5 dB.
    p.external_gain = static_cast<float>(finite_clamped(doc.external_gain, 1.0, 0.0, 1.5));
    p.external_to_master = doc.external_to_master;

    p.sub_crossover_hz =
        static_cast<float>(finite_clamped(doc.sub_crossover_hz, 80.0, 40.0, 200.0));
    p.sub_gain = static_cast<float>(finite_clamped(doc.sub_gain, 1.0, 0.0, kMaxSubGain));
    p.sub_delay_ms = static_cast<float>(finite_clamped(doc.sub_delay_ms, 0.0, -20.0, 20.0));
    // The word is built from zero each time, so a switch turned off in the document clears its
    // bit.
    p.sub_word = control_room_sub_word(doc);
}

}  // namespace kv::core
