// Records of the transport, recording and export commands and of the
// punch, locator, roll, count-in, record-mode and time-format settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kv::server::action {

struct Record {
    double latency_offset_ms = 0.0;
};

struct ExportMix {
    std::uint32_t request_id = 0;
    double start_beats = 0.0;
    double end_beats = 0.0;
    std::string path;
    std::optional<std::uint16_t> bit_depth;  // none: 24
    bool normalize = false;
    bool dither = false;
    double tail_beats = 0.0;
};

struct Seek {
    double position_beats = 0.0;
};

struct SetPunch {
    bool enabled = false;
    double in = 0.0;
    double out = 0.0;
    std::optional<bool> lock_to_locators;  // none: unchanged
};

struct SetLocators {
    double left = 0.0;
    double right = 0.0;
};

struct SetPreRoll {
    double beats = 0.0;
};
struct SetPostRoll {
    double beats = 0.0;
};
struct SetCountIn {
    double beats = 0.0;
};

struct SetRecordModes {
    std::optional<std::string> common;
    std::optional<std::string> audio;
    std::optional<std::string> midi;
    std::optional<nlohmann::json> auto_quantize;
};

struct SetTimeFormat {
    std::optional<std::string> primary;
    std::optional<std::string> secondary;
};

}  // namespace kv::server::action
