/*
 * Checks that a text is one JSON object and picks out the wanted top-level members in the same
 * pass. peek_top_level walks the outer members itself and leaves unwanted or nested values to
 * Skipper, which recurses through containers. Both move one shared scanner, so each step must
 * leave it just behind what it consumed. The first error ends the walk with false.
 */
#include "server/http/top_level_peek.hpp"

#include "core/reader/json_scanner.hpp"

namespace kv::server {
namespace {

// Skips values with the command reader's own scanner rules, building nothing
// but the strings it must unescape to check them.
class Skipper {
  public:
    explicit Skipper(std::string_view text) : sc_(text) {}

    // The same scanner the skipping uses, not a copy: what the caller reads through it moves the
    // position for value() and take() too.
    core::JsonScanner& scanner() { return sc_; }

    bool value() {
        const int c = sc_.peek_after_whitespace();
        switch (c) {
            case '"':
                return sc_.scan_string().has_value();
            case '{':
                return container('}');
            case '[':
                return container(']');
            case -1:
                return false;
            default:
                // Numbers and the three literals; any other byte fails there.
                return (c == 't' || c == 'f' || c == 'n') ? sc_.scan_literal().has_value()
                                                          : sc_.scan_number().has_value();
        }
    }

    // Steps over `expected` after optional whitespace.
    bool take(char expected) {
        if (sc_.peek_after_whitespace() != static_cast<unsigned char>(expected)) return false;
        sc_.advance();
        return true;
    }

  private:
    bool container(char close) {
        // Each nested container enters one level, and the scanner may refuse it, which fails the
        // whole text. The level is left again whether or not the contents were well formed.
        if (!sc_.enter_level()) return false;
        sc_.advance();
        const bool ok = members_or_elements(close);
        sc_.leave_level();
        return ok;
    }

    bool members_or_elements(char close) {
        // The closing byte is accepted here only for an empty container. After a comma another
        // member or element must follow, so [1,] fails.
        if (sc_.peek_after_whitespace() == static_cast<unsigned char>(close)) {
            sc_.advance();
            return true;
        }
        for (;;) {
            if (close == '}') {
                if (sc_.peek_after_whitespace() != '"' || !sc_.scan_string()) return false;
                if (!take(':')) return false;
            }
            if (!value()) return false;
            const int c = sc_.peek_after_whitespace();
            sc_.advance();
            if (c == static_cast<unsigned char>(close)) return true;
            if (c != ',') return false;
        }
    }

    core::JsonScanner sc_;
};

}  // namespace

bool peek_top_level(std::string_view text, std::span<const std::string_view> keys,
                    std::span<std::optional<PeekedValue>> found, std::size_t max_string_bytes) {
    // Cleared first, so a key that never appears stays nullopt, distinct from one present with
    // another kind of value, which becomes monostate.
    for (auto& f : found) f.reset();
    Skipper skip(text);
    core::JsonScanner& sc = skip.scanner();
    if (sc.peek_after_whitespace() != '{' || !sc.enter_level()) return false;
    sc.advance();
    if (sc.peek_after_whitespace() == '}') {
        sc.advance();
    } else {
        for (;;) {
            if (sc.peek_after_whitespace() != '"') return false;
            auto key = sc.scan_string();
            if (!key || !skip.take(':')) return false;
            // keys.size() stands for "not asked for"; such a value is still checked in full while
            // being skipped.
            std::size_t wanted = keys.size();
            for (std::size_t i = 0; i < keys.size() && i < found.size(); ++i) {
                if (keys[i] == key->view()) wanted = i;
            }
            if (wanted == keys.size()) {
                if (!skip.value()) return false;
            } else {
                const int c = sc.peek_after_whitespace();
                if (c == '"') {
                    auto s = sc.scan_string();
                    if (!s) return false;
                    // The limit is inclusive: with 64, a string of 64 bytes is kept and one of 65
                    // becomes monostate. A repeated key overwrites the earlier value, so
                    // {"action":"A","action":5} ends with monostate and counts as having no action
                    // text.
                    found[wanted] = s->view().size() <= max_string_bytes
                                        ? PeekedValue(std::string(s->view()))
                                        : PeekedValue(std::monostate{});
                } else if (c == 't' || c == 'f') {
                    // Only t or f gets here, so a literal that scans is a boolean; null takes the
                    // branch below.
                    auto b = sc.scan_literal();
                    if (!b) return false;
                    found[wanted] = PeekedValue(b->as_bool());
                } else {
                    if (!skip.value()) return false;
                    found[wanted] = PeekedValue(std::monostate{});
                }
            }
            const int c = sc.peek_after_whitespace();
            sc.advance();
            if (c == '}') break;
            // After a comma the loop demands a quote again, so {"a":1,} is refused.
            if (c != ',') return false;
        }
    }
    // Anything but whitespace after the closing brace makes the text malformed, even though the
    // members were already stored.
    return sc.peek_after_whitespace() == -1;
}

std::optional<std::string> peek_checked_action(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"action"};
    std::optional<PeekedValue> found[1];
    // Nullopt covers a malformed text, a missing action and, below, an action that is no string;
    // callers cannot tell them apart.
    if (!peek_top_level(text, kKeys, found) || !found[0]) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*found[0])) return std::move(*s);
    return std::nullopt;
}

}  // namespace kv::server
