// Writes engine JSON: compact, keys in byte order (nlohmann's std::map
// objects), NaN and infinities as null, floats through the engine's number
// formatter, strings as valid UTF-8. Every event text and engine-owned JSON
// file goes through here.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kv::core {

void append_json(std::string& out, const nlohmann::json& value);
[[nodiscard]] std::string write_json(const nlohmann::json& value);

// Appends `s` as a JSON string literal (quotes included). Each ill-formed
// UTF-8 subpart becomes U+FFFD (see core/util/utf8.hpp), so the text written
// is always valid UTF-8 whatever bytes a name held.
void append_json_string(std::string& out, std::string_view s);

}  // namespace kv::core
