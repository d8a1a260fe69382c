/*
 * Copies the variable's value into an owned string first, then validates that copy and returns it.
 */
#include "core/util/env_text.hpp"

#include <cstdlib>

#include "core/util/utf8.hpp"

namespace kv::core {

std::optional<std::string> env_text(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string value(raw);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

}  // namespace kv::core
