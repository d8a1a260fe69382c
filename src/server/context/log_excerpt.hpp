// Client text as it may appear in a log line: cut to a bounded length and
// with control characters escaped, so a client can neither flood the log nor
// forge lines in it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::server {

inline constexpr std::size_t kLogExcerptBytes = 120;

// At most `max_bytes` bytes of `text` (cut before a UTF-8 character that would
// not fit), with bytes below 0x20 and 0x7F written as \n, \r, \t or \xHH.
// Everything else, a backslash included, is kept byte for byte: only a line
// break can forge a line. A cut text ends in "… (N bytes)", N the full size.
[[nodiscard]] std::string log_excerpt(std::string_view text,
                                      std::size_t max_bytes = kLogExcerptBytes);

}  // namespace kv::server
