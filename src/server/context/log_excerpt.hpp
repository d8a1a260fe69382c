// Client text as it may appear in a log line: cut to a bounded length, so a
// client cannot flood the log. The loggers escape its control characters
// (core/log/log_text.hpp), as they do for every message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kv::server {

inline constexpr std::size_t kLogExcerptBytes = 120;

// At most `max_bytes` bytes of `text` (cut before a UTF-8 character that would
// not fit). A cut text ends in "… (N bytes)", N the full size.
[[nodiscard]] std::string log_excerpt(std::string_view text,
                                      std::size_t max_bytes = kLogExcerptBytes);

}  // namespace kv::server
