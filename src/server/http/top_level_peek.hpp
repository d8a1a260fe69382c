// A look at the top level of one JSON object text without building its value
// tree: the network threads use it to sort inbound frames and outbound
// events, so a frame of tens of megabytes costs one pass over its bytes and
// no memory beyond the members asked for. The text is still checked to be
// one well-formed object; the command reader parses it fully later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace kv::server {

// One top-level member's value as the peek keeps it: strings and booleans
// themselves, anything else (and a string longer than the caller keeps) only
// as "present, of another kind".
using PeekedValue = std::variant<std::monostate, bool, std::string>;

// Walks `text`, which must hold one JSON object with only whitespace around
// it, and stores in `found[i]` the value of the top-level member named
// `keys[i]` (the last one, when a key repeats). Members inside nested values
// are never matched. Strings longer than `max_string_bytes` are not copied.
// False, with `found` unspecified, when `text` is not one well-formed object.
// Any thread; allocates only for the values kept.
[[nodiscard]] bool peek_top_level(std::string_view text, std::span<const std::string_view> keys,
                                  std::span<std::optional<PeekedValue>> found,
                                  std::size_t max_string_bytes = SIZE_MAX);

// The top-level string "action" of a well-formed object text (the whole
// object is checked; the wire reader's peek_action_tag stops at the tag).
[[nodiscard]] std::optional<std::string> peek_checked_action(std::string_view text);

}  // namespace kv::server
