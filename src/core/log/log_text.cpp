/*
 * Finds the characters that could break or forge a log line and writes them as visible escapes.
 * char_at classifies one character for both scanners: is_plain_log_text stops at the first one to
 * escape, while append_log_text copies untouched stretches whole and escapes the rest byte by
 * byte. Both step over printable ASCII themselves, so char_at sees just controls and bytes from
 * 0x7F up.
 */
#include "core/log/log_text.hpp"

namespace kv::core {
namespace {

// One character of `text` from `i`: its length in bytes, and whether it is
// written escaped. A byte that starts no well-formed UTF-8 sequence counts
// as a character of its own.
struct Char {
    std::size_t length = 1;
    bool escaped = false;
};

// An index past the end answers false, so a sequence cut short by the end of the text counts as
// malformed.
bool continuation_at(std::string_view text, std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[i]);
    return c >= lo && c <= hi;
}

Char char_at(std::string_view text, std::size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) return {1, c < 0x20 || c == 0x7F};
    // Well-formed sequences as Unicode lists them: no overlong form, no
    // surrogate, nothing above U+10FFFF.
    if (c >= 0xC2 && c <= 0xDF) {
        // A broken sequence gives up its lead byte alone and the next byte is judged afresh: C3 41
        // becomes \xC3 followed by a plain A.
        if (!continuation_at(text, i + 1)) return {1, true};
        return {2, c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F};  // C1 controls
    }
    if (c >= 0xE0 && c <= 0xEF) {
        // After E0 a second byte below A0 would be overlong; after ED one above 9F would be a
        // surrogate.
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        if (!continuation_at(text, i + 1, lo, hi) || !continuation_at(text, i + 2)) return {1, true};
        const bool separator = c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                               (static_cast<unsigned char>(text[i + 2]) & 0xFEU) == 0xA8;  // U+2028, U+2029
        return {3, separator};
    }
    if (c >= 0xF0 && c <= 0xF4) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        if (!continuation_at(text, i + 1, lo, hi) || !continuation_at(text, i + 2) || !continuation_at(text, i + 3)) {
            return {1, true};
        }
        return {4, false};
    }
    return {1, true};
}

void append_escaped(std::string& out, unsigned char c) {
    switch (c) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            constexpr std::string_view kHex = "0123456789ABCDEF";
            const char escaped[] = {'\\', 'x', kHex[c >> 4U], kHex[c & 0xFU]};
            out.append(escaped, sizeof escaped);
        }
    }
}

// Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
// unsigned they fail the second.
bool printable_ascii(char c) { return c >= 0x20 && c < 0x7F; }

}  // namespace

bool is_plain_log_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        if (printable_ascii(text[i])) {
            ++i;
            continue;
        }
        const Char ch = char_at(text, i);
        if (ch.escaped) return false;
        i += ch.length;
    }
    return true;
}

void append_log_text(std::string& out, std::string_view text) {
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        if (printable_ascii(text[i])) {
            ++i;
            continue;
        }
        const Char ch = char_at(text, i);
        if (!ch.escaped) {
            i += ch.length;
            continue;
        }
        out.append(text.substr(run, i - run));
        for (std::size_t k = i; k < i + ch.length; ++k) append_escaped(out, static_cast<unsigned char>(text[k]));
        i += ch.length;
        run = i;
    }
    // run may equal the size here, which substr accepts and answers with an empty view.
    out.append(text.substr(run));
}

std::string log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    append_log_text(out, text);
    return out;
}

}  // namespace kv::core
