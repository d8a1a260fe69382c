// Text as a log line shows it: every line the loggers write passes its
// message through here, so no text that reaches a log (a client's names,
// paths and hashes, a plug-in's error) can end the line early, start a line
// of its own or rewrite the reader's terminal.
#pragma once

#include <string>
#include <string_view>

namespace kv::core {

// Escaped: the ASCII controls (bytes below 0x20 and 0x7F) as \n, \r, \t or
// \xHH; the C1 controls (U+0080 to U+009F) and the line and paragraph
// separators (U+2028, U+2029) as \xHH for each of their UTF-8 bytes; every
// byte that is not part of well-formed UTF-8 as \xHH. Everything else, a
// backslash and multi-byte characters such as "—" included, stays as it is.
//
// Any thread but the audio thread. is_plain_log_text neither allocates nor
// copies; the others allocate.
[[nodiscard]] bool is_plain_log_text(std::string_view text) noexcept;
void append_log_text(std::string& out, std::string_view text);
[[nodiscard]] std::string log_text(std::string_view text);

}  // namespace kv::core
