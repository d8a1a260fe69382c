// Text as plug-in files and binaries hand it to the host: C strings that may
// be null, fixed-size name fields that may lack their terminator, names
// compared without regard to ASCII case. What is kept is valid UTF-8.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "core/util/utf8.hpp"

namespace kv::plugins {

// A C string as valid UTF-8; null reads as empty.
inline std::string text_of(const char* s) { return s == nullptr ? std::string() : kv::core::to_valid_utf8(s); }

// A fixed-size text field: up to its first NUL, never past `capacity`.
inline std::string fixed_text(const char* field, std::size_t capacity) {
  return kv::core::to_valid_utf8(std::string_view(field, strnlen(field, capacity)));
}

// The C locale's white space, whatever locale the process runs in.
inline bool ascii_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace kv::plugins
