#include "core/reader/insert_tuning_mode.hpp"

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/reader/unit_variant.hpp"
#include "core/reader/value_readers.hpp"

namespace kv::core {
namespace {

constexpr std::array<std::string_view, 3> kModeNames = {"auto", "mpe", "off"};

}  // namespace

ReadResult<InsertTuningMode> read_insert_tuning_mode(BufferedValue&& value) {
    InsertTuningMode mode = InsertTuningMode::Auto;
    if (auto st = read_value(std::move(value), mode); !st) return std::unexpected(std::move(st.error()));
    return mode;
}

ReadStatus read_value(BufferedValue&& value, InsertTuningMode& out) {
    return read_named_enum<InsertTuningMode, kModeNames>(std::move(value), out);
}

nlohmann::json show_value(InsertTuningMode mode) {
    switch (mode) {
        case InsertTuningMode::Auto: return "auto";
        case InsertTuningMode::Mpe: return "mpe";
        case InsertTuningMode::Off: return "off";
    }
    return nullptr;
}

}  // namespace kv::core
