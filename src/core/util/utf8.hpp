// The engine's one UTF-8 check. Names from the system (files, devices,
// plug-ins) and environment values can hold any bytes; what the engine writes
// out as text must be valid UTF-8, so each invalid sequence is replaced by
// U+FFFD the way browsers decode (one replacement per maximal ill-formed
// subpart: overlongs, surrogates, values above U+10FFFF, cut-short sequences
// and stray continuation bytes).
//
// Pure functions of their input; any thread. The appending forms allocate.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::core {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence starting at text[pos] (1 to 4), or 0
// when the bytes there are not one; pos must be below text.size().
[[nodiscard]] std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept;

// Bytes from text[pos] that form one ill-formed subpart (at least 1): the
// prefix of a sequence that a valid sequence could have started with, else
// the single byte. Only meaningful where utf8_sequence_length is 0.
[[nodiscard]] std::size_t utf8_invalid_length(std::string_view text, std::size_t pos) noexcept;

// Position of the first ill-formed subpart at or after `from` (which must
// start a sequence), or npos when the rest of the text is valid.
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view text, std::size_t from) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// Appends `text` with every ill-formed subpart replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view text);
[[nodiscard]] std::string to_valid_utf8(std::string_view text);

}  // namespace kv::core
