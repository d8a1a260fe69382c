/*
 * Scans JSON text by recursive descent into buffered values, or skips over it with the same syntax
 * checks. The scan functions share one cursor, pos_, and leave it just past what they took when
 * they succeed. Errors are placed from that cursor, so where it stands at a failure decides the
 * reported line and column. Values that are kept draw on a budget, while skipped ones do not.
 * scan_json runs the whole: one value, then nothing but whitespace.
 */
#include "core/reader/json_scanner.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

// GCC 12 reports the variant alternatives of BufferedValue as "maybe
// uninitialized" when they move through std::expected here; they are not.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace kv::core {
namespace {

// Takes an int so that the -1 peek gives at the end of the text is simply not a digit, which lets
// the digit loops do without a bounds check.
constexpr bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes one to four bytes, with six bits of the code point in each continuation byte: 0x20AC
// becomes E2 82 AC. Surrogates and values above 0x10FFFF are not checked here, as scan_escape
// passes on neither.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

// The largest real command is a long clip's note list: a note is one object
// of 8 declared fields and a few extra keys, about 12 values, and the longest
// note lists met in practice (a whole-piece MIDI import in one clip) hold
// some 100,000 notes, 1.2 million values. 2^22 values leaves more than three
// times that. Buffering a value costs at most 56 bytes (a member) plus the
// slack of its list's growth, so a scan stops before the buffered form of
// even a hostile text passes about 250 MB (measured: 224 MB for a 64 MiB
// object of tiny members), whatever the text's length; at about 27 bytes of
// buffered form per byte of text, such a text would otherwise take 1.7 GB.
const std::size_t JsonScanner::default_value_budget = std::size_t{1} << 22;

int JsonScanner::peek_after_whitespace() noexcept {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        // The cast gives 0 to 255, so a high byte cannot be taken for the -1 that marks the end.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return -1;
}

ReadError JsonScanner::error_at_consumed(std::string message, std::size_t consumed) const {
    // Line and column of the last byte taken: the line counts the line feeds
    // before that byte's line, the column is its 1-based byte offset there.
    const std::string_view head = text_.substr(0, consumed);
    // If the last byte taken is itself a line feed, it is the one found, and the position is
    // column 0 of the line after it.
    const std::size_t nl = head.rfind('\n');
    const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
    std::uint32_t line = 1;
    for (std::size_t i = 0; i < line_start; ++i) {
        if (text_[i] == '\n') ++line;
    }
    return ReadError{std::move(message), TextPosition{line, static_cast<std::uint32_t>(consumed - line_start)}};
}

// For a byte that was looked at but not taken: it is counted as consumed so that the column points
// at it. At the end of the text the position is that of the last byte.
ReadError JsonScanner::error_here(std::string message) const {
    return error_at_consumed(std::move(message), pos_ < text_.size() ? pos_ + 1 : text_.size());
}

// For a byte the cursor has already passed, so pos_ is itself the number of bytes consumed.
ReadError JsonScanner::error_after(std::string message) const {
    return error_at_consumed(std::move(message), pos_);
}

// Limits how deep containers nest, since each level is a further recursion on the call stack. The
// count drops before the test, so a starting value of 3 admits two levels and refuses the third.
ReadStatus JsonScanner::enter_level() {
    --remaining_depth_;
    if (remaining_depth_ <= 0) return std::unexpected(error_here("recursion limit exceeded"));
    return {};
}

// Charges one value to the budget. A budget of N admits exactly N values, and a container counts
// as well as its contents, so [1,2] costs three. Object keys are not charged.
ReadStatus JsonScanner::take_value() {
    if (remaining_values_ == 0) {
        return std::unexpected(error_here("value budget exceeded: a text may hold at most " +
                                          std::to_string(value_budget_) + " values"));
    }
    --remaining_values_;
    return {};
}

ReadResult<BufferedValue> JsonScanner::scan_value() {
    if (auto st = take_value(); !st) return std::unexpected(std::move(st.error()));
    return scan_uncounted();
}

// Chooses the scan by the first byte and does not skip whitespace, so the cursor must already
// stand on the value. Only the outer value goes uncounted: what a container holds comes back
// through scan_value.
ReadResult<BufferedValue> JsonScanner::scan_uncounted() {
    switch (peek()) {
        case -1: return std::unexpected(error_here("EOF while parsing a value"));
        case '{': return scan_object();
        case '[': return scan_array();
        case '"': {
            auto s = scan_string();
            if (!s) return std::unexpected(std::move(s.error()));
            // Index 5 is the string alternative. Storage and ValueKind must keep the same order,
            // because kind() casts the index straight to the enum.
            return BufferedValue(BufferedValue::Storage(std::in_place_index<5>, std::move(*s)));
        }
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': return scan_number();
        case 't':
        case 'f':
        case 'n': return scan_literal();
        default: return std::unexpected(error_here("expected value"));
    }
}

ReadResult<BufferedValue> JsonScanner::scan_literal() {
    const char first = text_[pos_];
    // The first letter alone picks the word, so this relies on scan_uncounted having seen t, f or
    // n.
    const std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : "null";
    for (const char expected : word) {
        if (pos_ >= text_.size()) return std::unexpected(error_after("EOF while parsing a value"));
        // The byte is taken before it is compared, so the error points at the wrong letter: "trux"
        // fails at column 4.
        const char c = text_[pos_++];
        if (c != expected) return std::unexpected(error_after("expected ident"));
    }
    if (first == 'n') return BufferedValue();
    return BufferedValue(BufferedValue::Storage(first == 't'));
}

// Checks the number's grammar first and converts the accepted span afterwards. Without a fraction
// or exponent it becomes an integer if it fits: 7 is UInt and -7 is Int, while 7.0 and 1e2 are
// Float.
ReadResult<BufferedValue> JsonScanner::scan_number() {
    const std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
        if (pos_ >= text_.size()) return std::unexpected(error_after("EOF while parsing a value"));
    }
    const std::size_t digits_start = pos_;
    // A leading 0 must be the whole integer part, so 0 and 0.5 pass but 01 is refused at the 1.
    if (text_[pos_] == '0') {
        ++pos_;
        if (is_digit(peek())) return std::unexpected(error_here("invalid number"));
    } else if (is_digit(text_[pos_])) {
        while (is_digit(peek())) ++pos_;
    } else {
        return std::unexpected(error_here("invalid number"));
    }
    const std::size_t digits_end = pos_;
    bool is_float = false;
    if (peek() == '.') {
        ++pos_;
        if (!is_digit(peek())) {
            return std::unexpected(error_here(at_end() ? "EOF while parsing a value" : "invalid number"));
        }
        while (is_digit(peek())) ++pos_;
        is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
        ++pos_;
        if (peek() == '+' || peek() == '-') ++pos_;
        if (!is_digit(peek())) {
            return std::unexpected(error_here(at_end() ? "EOF while parsing a value" : "invalid number"));
        }
        while (is_digit(peek())) ++pos_;
        is_float = true;
    }
    const char* const first = text_.data() + start;
    const char* const last = text_.data() + pos_;
    if (!is_float) {
        std::uint64_t magnitude = 0;
        // Only the digits are parsed, without the sign, so one unsigned conversion serves both
        // signs. A magnitude beyond 64 bits leaves an error in ec and falls through to the double
        // conversion.
        auto [p, ec] = std::from_chars(text_.data() + digits_start, text_.data() + digits_end, magnitude);
        if (ec == std::errc{} && p == text_.data() + digits_end) {
            if (!negative) return BufferedValue(BufferedValue::Storage(magnitude));
            constexpr std::uint64_t min_magnitude = std::uint64_t{1} << 63;
            // The lowest int64_t has no positive counterpart, so 2^63 cannot be cast and negated
            // like the others. -9223372036854775808 is still Int, and -9223372036854775809 becomes
            // Float.
            if (magnitude != 0 && magnitude <= min_magnitude) {
                const std::int64_t v = magnitude == min_magnitude
                                           ? std::numeric_limits<std::int64_t>::min()
                                           : -static_cast<std::int64_t>(magnitude);
                return BufferedValue(BufferedValue::Storage(v));
            }
        }
        // "-0" and integers beyond the 64-bit ranges are floats.
    }
    double value = 0.0;
    auto [p, ec] = std::from_chars(first, last, value);
    // from_chars reports both cases with the same code and leaves value unset, so strtod decides:
    // 1e400 comes back infinite and is refused, while 1e-400 becomes a zero with the literal's
    // sign.
    if (ec == std::errc::result_out_of_range) {
        // Tell overflow from underflow; the literal is plain ASCII.
        const std::string copy(first, last);
        const double v = std::strtod(copy.c_str(), nullptr);
        if (std::isinf(v)) return std::unexpected(error_after("number out of range"));
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc{} || p != last) {
        return std::unexpected(error_after("invalid number"));
    } else if (std::isinf(value)) {
        return std::unexpected(error_after("number out of range"));
    }
    return BufferedValue(BufferedValue::Storage(value));
}

ReadResult<unsigned> JsonScanner::scan_hex4() {
    // Moving the cursor to the end places the error at the last byte of the text.
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return std::unexpected(error_after("EOF while parsing a string"));
    }
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = hex_value(text_[pos_ + i]);
        if (h < 0) {
            // Counts up to and including the bad digit, so the error's column points at it.
            pos_ += i + 1;
            return std::unexpected(error_after("invalid escape"));
        }
        // Each digit shifts in four bits: 20ac builds up as 0x2, 0x20, 0x20a, 0x20ac.
        v = (v << 4) | static_cast<unsigned>(h);
    }
    pos_ += 4;
    return v;
}

ReadStatus JsonScanner::scan_escape(std::string& out) {
    // The scan stands just after the backslash.
    if (pos_ >= text_.size()) return std::unexpected(error_after("EOF while parsing a string"));
    const char c = text_[pos_++];
    switch (c) {
        case '"': out.push_back('"'); return {};
        case '\\': out.push_back('\\'); return {};
        case '/': out.push_back('/'); return {};
        case 'b': out.push_back('\b'); return {};
        case 'f': out.push_back('\f'); return {};
        case 'n': out.push_back('\n'); return {};
        case 'r': out.push_back('\r'); return {};
        case 't': out.push_back('\t'); return {};
        case 'u': break;
        default: return std::unexpected(error_after("invalid escape"));
    }
    auto n1 = scan_hex4();
    if (!n1) return std::unexpected(std::move(n1.error()));
    // This range is valid only as the second half of a pair, so it cannot come first.
    if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) {
        return std::unexpected(error_after("lone leading surrogate in hex escape"));
    }
    // Outside the surrogate range, four digits are a complete code point.
    if (*n1 < 0xD800 || *n1 > 0xDBFF) {
        append_utf8(out, *n1);
        return {};
    }
    // A leading surrogate must be followed by "\u" and a trailing one.
    for (const char expected : {'\\', 'u'}) {
        if (pos_ >= text_.size()) return std::unexpected(error_after("EOF while parsing a string"));
        if (text_[pos_++] != expected) return std::unexpected(error_after("unexpected end of hex escape"));
    }
    auto n2 = scan_hex4();
    if (!n2) return std::unexpected(std::move(n2.error()));
    if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
        return std::unexpected(error_after("lone leading surrogate in hex escape"));
    }
    append_utf8(out, (((*n1 - 0xD800) << 10) | (*n2 - 0xDC00)) + 0x10000);
    return {};
}

// Returns a view into the text as long as no escape turns up. The first backslash switches to a
// second loop that builds the string in scratch.
ReadResult<BufferedString> JsonScanner::scan_string() {
    ++pos_;  // the opening quote
    const std::size_t start = pos_;
    const std::size_t n = text_.size();
    // Fast path: no escape, the text stays a view into the frame.
    while (pos_ < n) {
        // Unsigned, so bytes of 0x80 and above are not taken for control characters; they pass
        // through as they are.
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            const std::string_view v = text_.substr(start, pos_ - start);
            ++pos_;
            return BufferedString::borrowed(v);
        }
        if (c == '\\') break;
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(error_after("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        ++pos_;
    }
    if (pos_ >= n) return std::unexpected(error_after("EOF while parsing a string"));
    // Keeps the part already passed. The cursor still stands on the backslash, so the loop below
    // resolves that escape first.
    std::string scratch(text_.substr(start, pos_ - start));
    while (pos_ < n) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            // scratch ends with this call, so the result must own a copy and cannot borrow.
            return BufferedString::owned(scratch);
        }
        if (c == '\\') {
            ++pos_;
            if (auto st = scan_escape(scratch); !st) return std::unexpected(std::move(st.error()));
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            return std::unexpected(error_after("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        scratch.push_back(static_cast<char>(c));
        ++pos_;
    }
    return std::unexpected(error_after("EOF while parsing a string"));
}

// Each element goes through scan_value, so it is charged to the budget, and a nested container
// recurses from there. An error from an element ends the loop and drops the list built so far.
ReadResult<BufferedValue> JsonScanner::scan_array() {
    BufferedValue::List list;
    auto st = scan_elements([&](std::size_t) -> ReadStatus {
        auto v = scan_value();
        if (!v) return std::unexpected(std::move(v.error()));
        list.push_back(std::move(*v));
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return BufferedValue(BufferedValue::Storage(std::move(list)));
}

ReadResult<BufferedValue> JsonScanner::scan_object() {
    BufferedValue::Members members;
    auto st = scan_members([&](BufferedString&& key) -> ReadStatus {
        auto v = scan_value();
        if (!v) return std::unexpected(std::move(v.error()));
        // Appended without a search for an equal key, so duplicates stay, in text order, for the
        // record readers to judge.
        members.push_back(BufferedMember{std::move(key), std::move(*v)});
        return {};
    });
    if (!st) return std::unexpected(std::move(st.error()));
    return BufferedValue(BufferedValue::Storage(std::move(members)));
}

// Makes the same checks as scan_string but keeps nothing. Escapes are still resolved, since that
// is how a bad one, such as half a surrogate pair, is found.
ReadStatus JsonScanner::skip_string() {
    ++pos_;  // the opening quote
    std::string scratch;  // one resolved escape at a time: stays in place
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        ++pos_;
        if (c == '"') return {};
        if (c == '\\') {
            scratch.clear();
            if (auto st = scan_escape(scratch); !st) return st;
            continue;
        }
        if (c < 0x20) {
            return std::unexpected(error_after("control character (\\u0000-\\u001F) found while parsing a string"));
        }
    }
    return std::unexpected(error_after("EOF while parsing a string"));
}

// Containers recurse through here and not through scan_value, so no list is built and the value
// budget is untouched.
ReadStatus JsonScanner::skip_value() {
    switch (peek()) {
        case '{': return scan_members([&](BufferedString&&) { return skip_value(); });
        case '[': return scan_elements([&](std::size_t) { return skip_value(); });
        case '"': return skip_string();
        default: {
            // A scalar: built on the stack, so not counted.
            auto v = scan_uncounted();
            // Also the way out for the end of the text or a byte that starts no value, which
            // scan_uncounted reports.
            if (!v) return std::unexpected(std::move(v.error()));
            return {};
        }
    }
}

// Strings without escapes borrow from text, so the caller must keep it alive or detach the result.
ReadResult<BufferedValue> scan_json(std::string_view text) {
    JsonScanner s(text);
    (void)s.peek_after_whitespace();
    // scan_value expects the cursor on the value itself, hence the whitespace skip before it.
    auto v = s.scan_value();
    if (!v) return v;
    // A text holds exactly one value: "1 2" is refused at the 2, while trailing whitespace is
    // accepted.
    if (s.peek_after_whitespace() != -1) return std::unexpected(s.error_here("trailing characters"));
    return v;
}

}  // namespace kv::core
