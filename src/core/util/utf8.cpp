// UTF-8 validation after the Unicode table of well-formed byte sequences: the
// lead byte fixes the length and the range of the second byte (E0, ED, F0 and
// F4 narrow it to exclude overlongs, surrogates and values above U+10FFFF);
// every later byte is 80..BF.
#include "core/util/utf8.hpp"

#include <cstdint>

namespace kv::core {
namespace {

struct LeadRule {
    std::size_t length = 0;  // 0: not a lead byte
    std::uint8_t second_lo = 0x80;
    std::uint8_t second_hi = 0xBF;
};

[[nodiscard]] constexpr LeadRule lead_rule(std::uint8_t b) noexcept {
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {};  // continuation bytes and the overlong leads C0, C1
    if (b < 0xE0) return {2};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {};  // F5..FF never occur
}

// Bytes from pos that match the rule of its lead byte (the lead included).
[[nodiscard]] std::size_t matched_prefix(std::string_view text, std::size_t pos,
                                         const LeadRule& rule) noexcept {
    std::size_t k = 1;
    for (; k < rule.length && pos + k < text.size(); ++k) {
        const auto b = static_cast<std::uint8_t>(text[pos + k]);
        const std::uint8_t lo = k == 1 ? rule.second_lo : 0x80;
        const std::uint8_t hi = k == 1 ? rule.second_hi : 0xBF;
        if (b < lo || b > hi) break;
    }
    return k;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) noexcept {
    const LeadRule rule = lead_rule(static_cast<std::uint8_t>(text[pos]));
    if (rule.length <= 1) return rule.length;
    return matched_prefix(text, pos, rule) == rule.length ? rule.length : 0;
}

std::size_t utf8_invalid_length(std::string_view text, std::size_t pos) noexcept {
    const LeadRule rule = lead_rule(static_cast<std::uint8_t>(text[pos]));
    if (rule.length <= 1) return 1;
    return matched_prefix(text, pos, rule);
}

std::size_t first_invalid_utf8(std::string_view text, std::size_t from) noexcept {
    std::size_t i = from;
    while (i < text.size()) {
        if (static_cast<std::uint8_t>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(text, i);
        if (n == 0) return i;
        i += n;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view text) noexcept {
    return first_invalid_utf8(text, 0) == std::string_view::npos;
}

void append_valid_utf8(std::string& out, std::string_view text) {
    std::size_t i = 0;
    for (std::size_t bad; (bad = first_invalid_utf8(text, i)) != std::string_view::npos;) {
        out.append(text.substr(i, bad - i));
        out.append(kUtf8Replacement);
        i = bad + utf8_invalid_length(text, bad);
    }
    out.append(text.substr(i));
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_valid_utf8(out, text);
    return out;
}

}  // namespace kv::core
