// The control-room document: the monitor path as the front end describes it
// (monitor level and dim, mono, up to four monitor sets, cue routing,
// talkback, an external source and a subwoofer with its crossover), read
// from a SET_CONTROL_ROOM command, and its conversion into the clamped
// parameter block the audio side reads. The document is not kept in the
// session: each one is applied and released.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

// One monitor set. Every field has a default; null is refused.
struct MonitorSetDoc {
    std::int32_t pair = -1;  // output pair, taken unchanged
    double trim = 1.0;       // linear, applied clamped to 0..1
    bool mono = false;
    bool dim = false;  // a switch here, a level in dB in ControlRoomDoc
};

// Every field has a default, so a partial document (even {} or []) is valid;
// null is refused for every key. Ranges are applied by
// apply_control_room_doc, not by reading.
struct ControlRoomDoc {
    double dim = 0.0;  // dB
    bool mono = false;
    double level = 1.0;                         // linear
    double listen_dim = -10.0;                  // dB
    std::vector<std::int32_t> cue_routing{};    // first four used
    std::vector<MonitorSetDoc> monitor_sets{};  // first four used
    std::int32_t active_monitor_set = 0;
    std::int32_t talkback_source = -1;
    double talkback_dim = -20.0;  // dB
    std::uint32_t talkback_targets = 0;
    std::int32_t external_source = -1;
    double external_gain = 1.0;  // linear
    bool external_to_master = false;
    bool sub_enabled = false;
    double sub_crossover_hz = 80.0;
    double sub_gain = 1.0;  // linear
    bool sub_phase_invert = false;
    std::int32_t sub_output_channel = -1;  // negative: none
    std::int32_t sub_channel_count = 1;    // 2 or more: two channels
    bool sub_high_pass_mains = true;
    double sub_delay_ms = 0.0;
};

// Reads the document from an object (keys as the front end names them) or an
// array (fields in declaration order, missing tail defaulted). Errors carry
// the wire reader's texts. Any thread.
[[nodiscard]] ReadResult<ControlRoomDoc> read_control_room_doc(BufferedValue&& value);
[[nodiscard]] ReadResult<std::vector<MonitorSetDoc>> read_monitor_set_doc_list(
    BufferedValue&& value);
[[nodiscard]] ReadResult<std::vector<std::int32_t>> read_i32_list(BufferedValue&& value);
// The record readers the schema framework uses (nested fields, lists).
ReadStatus read_value(BufferedValue&& value, MonitorSetDoc& out);
ReadStatus read_value(BufferedValue&& value, ControlRoomDoc& out);
[[nodiscard]] nlohmann::json show_value(const ControlRoomDoc& v);

inline constexpr std::size_t kMonitorSetSlots = 4;
inline constexpr std::size_t kCueRoutingBytes = 4;
inline constexpr double kMaxSubGain = 3.9810717;  // +12 dB

// Subwoofer word layout.
inline constexpr std::uint32_t kSubEnabledBit = 1u << 31;
inline constexpr std::uint32_t kSubPhaseInvertBit = 1u << 30;
inline constexpr std::uint32_t kSubHighPassMainsBit = 1u << 29;
inline constexpr unsigned kSubChannelCountShift = 16;     // bits 16-17: 1 or 2
inline constexpr std::uint32_t kSubOutputMask = 0xFFFFu;  // output channel + 1; 0: none

// The control-room parameters as the audio side reads them. Where this block
// lives and its values before the first document belong to the audio side;
// applying a document overwrites every word except the cue-routing bytes and
// monitor-set slots it does not reach.
struct ControlRoomParams {
    float monitor_gain = 0.0f;
    bool monitor_mono = false;
    float listen_dim_gain = 0.0f;
    std::array<std::uint8_t, kCueRoutingBytes> cue_routing{};
    std::array<std::int32_t, kMonitorSetSlots> set_pair{};
    std::array<float, kMonitorSetSlots> set_trim{};
    std::array<std::uint32_t, kMonitorSetSlots> set_flags{};  // bit 0 mono, bit 1 dim
    std::int32_t active_set = 0;
    std::int32_t talkback_source = 0;
    float talkback_dim_gain = 0.0f;
    std::uint32_t talkback_targets = 0;
    std::int32_t external_source = 0;
    float external_gain = 0.0f;
    bool external_to_master = false;
    std::uint32_t sub_word = 0;
    float sub_crossover_hz = 0.0f;
    float sub_gain = 0.0f;
    float sub_delay_ms = 0.0f;
};

// Clamps and converts a document into `params`: cue routing bytes after the
// last given entry and monitor-set slots after the last given set keep their
// previous values. A non-finite number takes its field's default before
// clamping.
void apply_control_room_doc(const ControlRoomDoc& doc, ControlRoomParams& params);

[[nodiscard]] std::uint32_t control_room_sub_word(const ControlRoomDoc& doc) noexcept;

}  // namespace kv::core
