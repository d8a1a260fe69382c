// The strict JSON scanner behind every command frame: it reads the text once,
// in place, into BufferedValues, and reports faults with exact messages and
// the position where the scan stood ("EOF while parsing a list", "trailing
// comma", "recursion limit exceeded" …).
//
// Rules: whitespace is space, tab, line feed and carriage return only;
// integer literals become u64 (or i64 when negative) and every other number
// (fraction, exponent, "-0", beyond the 64-bit ranges) an f64; an f64 beyond
// the double range is "number out of range", one too small becomes ±0; at
// most 127 arrays and objects may be open at once.
//
// The scanner exposes its steps so that a caller with its own top-level
// grammar (the command envelope) can walk the text itself: `scan_members` and
// `scan_elements` run the object and array loops (separators, ends, error
// texts) and hand each member or element to the caller. Any thread; the text
// must outlive the values (strings without escapes are views into it).
//
// Work is bounded: one scanner builds at most `value_budget` values (every
// scalar, array, object and member value counts one), so a hostile text
// cannot make the buffered form grow far beyond a real command's. Past the
// budget the scan fails with "value budget exceeded …" before more memory is
// taken. The default is derived in json_scanner.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"

namespace kv::core {

class JsonScanner {
public:
    static constexpr int nesting_budget = 128;
    static const std::size_t default_value_budget;

    explicit JsonScanner(std::string_view text, std::size_t value_budget = default_value_budget) noexcept
        : text_(text), value_budget_(value_budget), remaining_values_(value_budget) {}

    // Skips whitespace; returns the next byte without taking it, or -1 at
    // the end of the text.
    [[nodiscard]] int peek_after_whitespace() noexcept;
    [[nodiscard]] int peek() const noexcept {
        return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
    }
    void advance() noexcept { ++pos_; }
    [[nodiscard]] std::size_t offset() const noexcept { return pos_; }
    [[nodiscard]] bool at_end() const noexcept { return pos_ >= text_.size(); }

    // Scans one complete value (at a value's first byte, whitespace skipped).
    [[nodiscard]] ReadResult<BufferedValue> scan_value();
    // Scans a string; the scan stands on its opening quote.
    [[nodiscard]] ReadResult<BufferedString> scan_string();
    // Scans a number, or one of the literals true, false, null.
    [[nodiscard]] ReadResult<BufferedValue> scan_number();
    [[nodiscard]] ReadResult<BufferedValue> scan_literal();

    // Skips one complete value without building it (at a value's first
    // byte): checks its syntax and nesting but keeps nothing, so it counts
    // nothing against the value budget and never allocates. For callers
    // that want one member of a large text.
    [[nodiscard]] ReadStatus skip_value();

    // The object loop; the scan stands on '{'. For each member, after its key
    // and ':' (whitespace after ':' skipped), calls `on_member(key)`, which
    // must take the member's value. Ends after the closing '}'. The form with
    // `check_key(const BufferedString&)` lets a caller refuse a key as soon
    // as it is read, before its ':'.
    template <class OnMember>
    [[nodiscard]] ReadStatus scan_members(OnMember&& on_member) {
        return scan_members([](const BufferedString&) { return ReadStatus{}; }, on_member);
    }
    template <class CheckKey, class OnMember>
    [[nodiscard]] ReadStatus scan_members(CheckKey&& check_key, OnMember&& on_member);
    // The array loop; the scan stands on '['. For each element, at its first
    // byte, calls `on_element(index)`, which must take the element. Ends
    // after the closing ']'.
    template <class OnElement>
    [[nodiscard]] ReadStatus scan_elements(OnElement&& on_element);

    // Takes one nesting level for an array or object about to be opened at
    // the current byte ("recursion limit exceeded" when none is left).
    [[nodiscard]] ReadStatus enter_level();
    void leave_level() noexcept { ++remaining_depth_; }
    // Counts one value against the budget.
    [[nodiscard]] ReadStatus take_value();

    // An error at the byte the scan stands on (its column), or, at the end of
    // the text, at the last byte.
    [[nodiscard]] ReadError error_here(std::string message) const;
    // An error after the bytes just taken: the column of the last one taken.
    [[nodiscard]] ReadError error_after(std::string message) const;

private:
    [[nodiscard]] ReadError error_at_consumed(std::string message, std::size_t consumed) const;
    [[nodiscard]] ReadResult<BufferedValue> scan_uncounted();
    [[nodiscard]] ReadResult<BufferedValue> scan_array();
    [[nodiscard]] ReadResult<BufferedValue> scan_object();
    [[nodiscard]] ReadStatus scan_escape(std::string& out);
    [[nodiscard]] ReadStatus skip_string();
    [[nodiscard]] ReadResult<unsigned> scan_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = nesting_budget;
    std::size_t value_budget_;
    std::size_t remaining_values_;
};

template <class CheckKey, class OnMember>
ReadStatus JsonScanner::scan_members(CheckKey&& check_key, OnMember&& on_member) {
    if (auto st = enter_level(); !st) return st;
    ++pos_;  // '{'
    int c = peek_after_whitespace();
    if (c == '}') {
        ++pos_;
        leave_level();
        return {};
    }
    for (;;) {
        // The end of the text where a key belongs, also right after a comma,
        // is the end of an unfinished object: no value has begun there.
        if (c == -1) return std::unexpected(error_here("EOF while parsing an object"));
        if (c != '"') return std::unexpected(error_here("key must be a string"));
        auto key = scan_string();
        if (!key) return std::unexpected(std::move(key.error()));
        if (auto st = check_key(*key); !st) return st;
        c = peek_after_whitespace();
        if (c == -1) return std::unexpected(error_here("EOF while parsing an object"));
        if (c != ':') return std::unexpected(error_here("expected `:`"));
        ++pos_;
        (void)peek_after_whitespace();
        if (auto st = on_member(std::move(*key)); !st) return st;
        c = peek_after_whitespace();
        if (c == ',') {
            ++pos_;
            c = peek_after_whitespace();
            if (c == '}') return std::unexpected(error_here("trailing comma"));
            continue;
        }
        if (c == '}') {
            ++pos_;
            break;
        }
        if (c == -1) return std::unexpected(error_here("EOF while parsing an object"));
        return std::unexpected(error_here("expected `,` or `}`"));
    }
    leave_level();
    return {};
}

template <class OnElement>
ReadStatus JsonScanner::scan_elements(OnElement&& on_element) {
    if (auto st = enter_level(); !st) return st;
    ++pos_;  // '['
    int c = peek_after_whitespace();
    if (c == ']') {
        ++pos_;
        leave_level();
        return {};
    }
    if (c == -1) return std::unexpected(error_here("EOF while parsing a list"));
    for (std::size_t index = 0;; ++index) {
        // After a comma the element's own scan reports the end of the text
        // ("EOF while parsing a value"): a value is what belongs there.
        if (auto st = on_element(index); !st) return st;
        c = peek_after_whitespace();
        if (c == ',') {
            ++pos_;
            c = peek_after_whitespace();
            if (c == ']') return std::unexpected(error_here("trailing comma"));
            continue;
        }
        if (c == ']') {
            ++pos_;
            break;
        }
        if (c == -1) return std::unexpected(error_here("EOF while parsing a list"));
        return std::unexpected(error_here("expected `,` or `]`"));
    }
    leave_level();
    return {};
}

// Scans a whole text holding one JSON value with only whitespace around it.
[[nodiscard]] ReadResult<BufferedValue> scan_json(std::string_view text);

}  // namespace kv::core
