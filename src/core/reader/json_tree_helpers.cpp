/*
 * Bridges nlohmann JSON trees and the reader's buffered values. Two builders turn spans of strings
 * and floats into JSON arrays, while the other functions take a tree as input. The u8 reader words
 * its refusals through the describing function, which hands a shallow BufferedValue to
 * `describe_value`, so tree values and buffered values are named alike. `buffered_view` converts a
 * whole tree by recursion. No state is kept between calls, but borrowed strings point into the
 * tree passed in.
 */
#include "core/reader/json_tree_helpers.hpp"

#include <cmath>

#include "core/reader/buffered_value.hpp"

namespace kv::core {

nlohmann::json json_array_of_strings(std::span<const std::string> texts) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& t : texts) arr.push_back(t);
    return arr;
}

nlohmann::json floats_to_json_array(std::span<const float> values) {
    nlohmann::json arr = nlohmann::json::array();
    // Reserves through the underlying array type, because nlohmann::json itself offers no
    // `reserve`.
    arr.get_ref<nlohmann::json::array_t&>().reserve(values.size());
    for (const float v : values) {
        if (std::isfinite(v)) {
            // Widening to double is exact, so 0.1f is stored as about 0.10000000149 rather than
            // 0.1.
            arr.push_back(static_cast<double>(v));
        } else {
            arr.push_back(nullptr);
        }
    }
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
        // The containers are left empty, so describing a huge tree copies none of its children.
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
    // `is_number_integer` holds for signed and unsigned numbers alike, so both 256 and -1 end here
    // as a bad value; floats, strings and the rest fall through to the type error.
    if (value->is_number_integer()) return read_fail("invalid value: " + describe_json_value(*value) + ", expected u8");
    return read_fail("invalid type: " + describe_json_value(*value) + ", expected u8");
}

BufferedValue buffered_view(const nlohmann::json& j) {
    using Storage = BufferedValue::Storage;
    switch (j.type()) {
        case nlohmann::json::value_t::boolean: return BufferedValue(Storage(j.get<bool>()));
        case nlohmann::json::value_t::number_unsigned: return BufferedValue(Storage(j.get<std::uint64_t>()));
        case nlohmann::json::value_t::number_integer: {
            const auto i = j.get<std::int64_t>();
            // A tree built from a C++ int stores 5 as signed; it is turned unsigned here so that
            // readers meet the same form as for scanned text.
            if (i >= 0) return BufferedValue(Storage(static_cast<std::uint64_t>(i)));
            return BufferedValue(Storage(i));
        }
        case nlohmann::json::value_t::number_float: return BufferedValue(Storage(j.get<double>()));
        case nlohmann::json::value_t::string:
            return BufferedValue(Storage(BufferedString::borrowed(j.get_ref<const std::string&>())));
        case nlohmann::json::value_t::array: {
            BufferedValue::List list;
            list.reserve(j.size());
            for (const auto& e : j) list.push_back(buffered_view(e));
            return BufferedValue(Storage(std::move(list)));
        }
        case nlohmann::json::value_t::object: {
            BufferedValue::Members members;
            members.reserve(j.size());
            // Members come out in the tree's own iteration order, which for nlohmann::json is
            // sorted by key, so a schema reading them meets a bad value in that order.
            for (auto it = j.begin(); it != j.end(); ++it) {
                members.push_back(BufferedMember{BufferedString::borrowed(it.key()), buffered_view(it.value())});
            }
            return BufferedValue(Storage(std::move(members)));
        }
        default: return BufferedValue();
    }
}

}  // namespace kv::core
