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
// grammar (the command envelope) can walk the text itself. Any thread; the
// text must outlive the values (strings without escapes are views into it).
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

    explicit JsonScanner(std::string_view text) noexcept : text_(text) {}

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

    // Takes one nesting level for an array or object about to be opened at
    // the current byte ("recursion limit exceeded" when none is left).
    [[nodiscard]] ReadStatus enter_level();
    void leave_level() noexcept { ++remaining_depth_; }

    // An error at the byte the scan stands on (its column), or, at the end of
    // the text, at the last byte.
    [[nodiscard]] ReadError error_here(std::string message) const;
    // An error after the bytes just taken: the column of the last one taken.
    [[nodiscard]] ReadError error_after(std::string message) const;

private:
    [[nodiscard]] ReadError error_at_consumed(std::string message, std::size_t consumed) const;
    [[nodiscard]] ReadResult<BufferedValue> scan_array();
    [[nodiscard]] ReadResult<BufferedValue> scan_object();
    [[nodiscard]] ReadStatus scan_escape(std::string& out);
    [[nodiscard]] ReadResult<unsigned> scan_hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = nesting_budget;
};

// Scans a whole text holding one JSON value with only whitespace around it.
[[nodiscard]] ReadResult<BufferedValue> scan_json(std::string_view text);

}  // namespace kv::core
