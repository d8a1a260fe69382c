#include "core/reader/json_tree_helpers.hpp"

#include "core/reader/buffered_value.hpp"

namespace kv::core {

nlohmann::json json_array_of_strings(std::span<const std::string> texts) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& t : texts) arr.push_back(t);
    return arr;
}

std::string describe_json_value(const nlohmann::json& value) {
    // Named by the one description of buffered values: scalars as a shallow
    // buffered copy (a string borrowed), containers by their kind alone.
    BufferedValue shallow;
    auto& d = shallow.data;
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: d.emplace<bool>(value.get<bool>()); break;
        case nlohmann::json::value_t::number_unsigned: d.emplace<std::uint64_t>(value.get<std::uint64_t>()); break;
        case nlohmann::json::value_t::number_integer: d.emplace<std::int64_t>(value.get<std::int64_t>()); break;
        case nlohmann::json::value_t::number_float: d.emplace<double>(value.get<double>()); break;
        case nlohmann::json::value_t::string:
            d.emplace<BufferedString>(BufferedString::borrowed(value.get_ref<const std::string&>()));
            break;
        case nlohmann::json::value_t::array: d.emplace<BufferedValue::List>(); break;
        case nlohmann::json::value_t::object: d.emplace<BufferedValue::Members>(); break;
        default: break;
    }
    return describe_value(shallow);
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
