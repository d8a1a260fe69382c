// Cheap looks into a JSON text without buffering it: the network side reads
// one top-level member (a command's "action", an event's "client_id") of
// texts that may be many megabytes long, before or instead of a full read.
// Members before the wanted one are skipped with the scanner's syntax and
// nesting checks but nothing is kept; the text after it is not looked at, so
// a text that a full read would refuse may still give its member.
// Any thread; allocates only for a string with escapes.
#pragma once

#include <optional>
#include <string_view>

#include "core/reader/buffered_value.hpp"

namespace kv::core {

// The value of the first member named `key` of the JSON object that `text`
// holds. Scalars come whole (a string borrows from `text` unless it has
// escapes); an array or object comes as an empty one of its kind. nullopt
// when the text is not an object, has no such member, or is malformed before
// the member's value ends.
[[nodiscard]] std::optional<BufferedValue> peek_member(std::string_view text, std::string_view key);

// The first element of the JSON array that `text` holds, in the same way.
[[nodiscard]] std::optional<BufferedValue> peek_first_element(std::string_view text);

}  // namespace kv::core
