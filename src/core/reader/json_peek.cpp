#include "core/reader/json_peek.hpp"

#include "core/reader/json_scanner.hpp"

namespace kv::core {
namespace {

// The value the scan stands on: a scalar whole, a container as an empty one
// of its kind (skipped, so it is still checked).
std::optional<BufferedValue> take_shallow(JsonScanner& s) {
    const int c = s.peek();
    if (c == '[' || c == '{') {
        if (!s.skip_value()) return std::nullopt;
        if (c == '[') return BufferedValue(BufferedValue::Storage(BufferedValue::List{}));
        return BufferedValue(BufferedValue::Storage(BufferedValue::Members{}));
    }
    auto v = s.scan_value();
    if (!v) return std::nullopt;
    return std::move(*v);
}

// Stops the member loop once the wanted value is in hand.
ReadError found() { return ReadError{"found", std::nullopt}; }

}  // namespace

std::optional<BufferedValue> peek_member(std::string_view text, std::string_view key) {
    JsonScanner s(text);
    if (s.peek_after_whitespace() != '{') return std::nullopt;
    std::optional<BufferedValue> value;
    (void)s.scan_members([&](BufferedString&& k) -> ReadStatus {
        if (k.view() != key) return s.skip_value();
        value = take_shallow(s);
        return std::unexpected(found());
    });
    return value;
}

std::optional<BufferedValue> peek_first_element(std::string_view text) {
    JsonScanner s(text);
    if (s.peek_after_whitespace() != '[') return std::nullopt;
    std::optional<BufferedValue> value;
    (void)s.scan_elements([&](std::size_t) -> ReadStatus {
        value = take_shallow(s);
        return std::unexpected(found());
    });
    return value;
}

}  // namespace kv::core
