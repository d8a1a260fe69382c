// The counterpoint solver's request ("RPQC") and reply ("RPSC") records:
// little-endian binary carried as standard base64 text. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/base64.hpp"

namespace kv::counterpoint {

// Reserved cell values; anything from kLowestPitch up sounds.
inline constexpr std::int16_t kUnassigned = -32768;
inline constexpr std::int16_t kSilent = -32767;
inline constexpr std::int16_t kLowestPitch = -32766;

inline constexpr std::uint16_t kMaxVoices = 8;
inline constexpr std::uint16_t kMaxPositions = 512;
// The MIDI span: at most 128 candidates per cell, so the greedy pass and
// each search step stay bounded whatever the request says.
inline constexpr int kMaxRangeWidth = 127;
// Node budgets beyond this count as this: a request cannot buy unbounded work.
inline constexpr std::uint32_t kMaxNodeBudget = 4'194'304;

[[nodiscard]] constexpr bool is_sounding(std::int16_t x) noexcept { return x >= kLowestPitch; }
[[nodiscard]] constexpr int pitch_class(int x) noexcept { return ((x % 12) + 12) % 12; }
[[nodiscard]] constexpr bool in_set(std::uint16_t set, int pc) noexcept { return ((set >> pc) & 1U) != 0; }

struct VoiceSpec {
    std::uint8_t role = 0;
    std::int16_t range_low = 0;
    std::int16_t range_high = 0;
    std::int16_t comfort_low = 0;
    std::int16_t comfort_high = 0;
};

inline constexpr std::uint8_t kNoBassPc = 255;

struct PositionSpec {
    float metric_weight = 0.0F;
    std::uint16_t chord_tones = 0;
    std::uint16_t stable_tones = 0;
    std::uint16_t weak_beat_tones = 0;
    std::uint16_t free_tones = 0;
    std::uint8_t function_code = 0;  // 0..3
    std::uint8_t cadence_code = 0;   // 0..4
    std::uint8_t root_pc = 0;        // 0..11
    std::uint8_t bass_pc = kNoBassPc;  // 0..11 or kNoBassPc
};

struct FixedNote {
    std::uint8_t voice = 0;
    std::uint16_t position = 0;
    std::int16_t pitch = 0;
};

struct CellPin {
    std::uint8_t voice = 0;
    bool has_pitch = false;
    std::uint16_t position = 0;
    std::int16_t pitch = 0;
};

struct CounterpointRequest {
    std::uint16_t style = 0;  // 0..3
    std::uint32_t search_effort = 0;
    bool greedy_only = false;
    std::vector<VoiceSpec> voices;
    std::vector<PositionSpec> positions;
    std::vector<FixedNote> fixed_notes;
    std::vector<CellPin> pins;
};

[[nodiscard]] inline bool is_strong(const PositionSpec& pos) noexcept { return pos.metric_weight >= 0.6F; }
[[nodiscard]] inline float voice_centre(const VoiceSpec& v) noexcept {
    return (static_cast<float>(v.comfort_low) + static_cast<float>(v.comfort_high)) * 0.5F;
}

// max(2000, 3 × effort), the product saturating, then capped at kMaxNodeBudget.
[[nodiscard]] std::uint32_t node_budget(std::uint32_t search_effort) noexcept;

enum class RequestRefusal : std::uint8_t {
    BadBase64,
    ShortData,
    BadMagicOrVersion,
    CountOutOfRange,
    MissingVoice,
    RangeTooWide,
};

// The reason as the "error" text of the reply event and the log line.
[[nodiscard]] std::string_view refusal_text(RequestRefusal r) noexcept;

[[nodiscard]] std::expected<CounterpointRequest, RequestRefusal> parse_counterpoint_request(
    std::span<const std::uint8_t> bytes);
[[nodiscard]] std::expected<CounterpointRequest, RequestRefusal> decode_counterpoint_request(std::string_view text);

// One finding of the rules (see rules.hpp).
struct Violation {
    float amount = 0.0F;
    std::uint16_t rule = 0;
    std::uint16_t position = 0;
    bool hard = false;
    std::uint8_t voice_a = 0;
    std::uint8_t voice_b = 0;
};

inline constexpr std::uint16_t kFlagLowCost = 1;
inline constexpr std::uint16_t kFlagComplete = 2;

[[nodiscard]] std::vector<std::uint8_t> reply_bytes(std::size_t voice_count, std::size_t position_count,
                                                    std::span<const std::int16_t> grid,
                                                    std::span<const Violation> violations, float rule_cost,
                                                    float shape_cost, std::uint32_t nodes, std::uint16_t flags);
[[nodiscard]] std::string encode_counterpoint_reply(const CounterpointRequest& request,
                                                    std::span<const std::int16_t> grid,
                                                    std::span<const Violation> violations, float rule_cost,
                                                    float shape_cost, std::uint32_t nodes, std::uint16_t flags);

// Standard base64 with "=" completion, as the reply travels.
using core::encode_base64;

}  // namespace kv::counterpoint
