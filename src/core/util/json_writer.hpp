// Writes engine JSON: compact, keys in byte order (nlohmann's std::map
// objects), NaN and infinities as null, floats through the engine's number
// formatter. Every event text goes through here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kv::core {

void append_json(std::string& out, const nlohmann::json& value);
[[nodiscard]] std::string write_json(const nlohmann::json& value);

// Appends `s` as a JSON string literal (quotes included). Invalid UTF-8 is
// passed through byte for byte; callers hand in UTF-8.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kv::core
