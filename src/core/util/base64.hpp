// Strict decoding of standard base64 (A-Z a-z 0-9 + /, "=" completion of the
// last group required, unused bits of the last symbol zero). Failures name
// the first fault as front ends expect it:
//   "Invalid symbol B, offset O."       a byte outside the alphabet, or "="
//                                       before the end (B its value)
//   "Invalid input length: N"           a last group of a single symbol
//   "Invalid last symbol B, offset O."  a last symbol with unused bits set
//   "Invalid padding"                   "=" completion missing or wrong
// The empty text decodes to nothing.
// Encoding writes the same alphabet.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::core {

[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_base64_strict(std::string_view text);

// Standard base64 with "=" completion, the form decode_base64_strict reads.
[[nodiscard]] std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace kv::core
