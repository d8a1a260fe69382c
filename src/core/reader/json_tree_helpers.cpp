#include "core/reader/json_tree_helpers.hpp"

#include "core/reader/buffered_value.hpp"
#include "core/util/number_format.hpp"

namespace kv::core {

nlohmann::json json_array_of_strings(std::span<const std::string> texts) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& t : texts) arr.push_back(t);
    return arr;
}

std::string describe_json_value(const nlohmann::json& value) {
    std::string out;
    switch (value.type()) {
        case nlohmann::json::value_t::null: out = "null"; break;
        case nlohmann::json::value_t::boolean: out = value.get<bool>() ? "boolean `true`" : "boolean `false`"; break;
        case nlohmann::json::value_t::number_unsigned:
            out = "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
            break;
        case nlohmann::json::value_t::number_integer:
            out = "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
            break;
        case nlohmann::json::value_t::number_float:
            out = "floating point `";
            append_number(out, value.get<double>());
            out.push_back('`');
            break;
        case nlohmann::json::value_t::string: append_string_description(out, value.get_ref<const std::string&>()); break;
        case nlohmann::json::value_t::array: out = "sequence"; break;
        case nlohmann::json::value_t::object: out = "map"; break;
        default: out = "value"; break;
    }
    return out;
}

ReadResult<std::uint8_t> take_u8_map_value(const nlohmann::json* value) {
    if (value == nullptr) return read_fail("value is missing");
    if (value->is_number_unsigned() && value->get<std::uint64_t>() <= 255) {
        return static_cast<std::uint8_t>(value->get<std::uint64_t>());
    }
    if (value->is_number_integer()) return read_fail("invalid value: " + describe_json_value(*value) + ", expected u8");
    return read_fail("invalid type: " + describe_json_value(*value) + ", expected u8");
}

}  // namespace kv::core
