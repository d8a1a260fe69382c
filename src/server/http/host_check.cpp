/*
 * Splits a Host value into a name and an optional port, refuses a port that is malformed or
 * different, then looks the name up in a fixed list.
 */
#include "server/http/host_check.hpp"

#include <array>
#include <charconv>

namespace kv::server {
namespace {

// Folds only `a`, and only ASCII letters, so `b` must already be lower case.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

}  // namespace

bool host_allowed(std::optional<std::string_view> host, std::uint16_t port) {
    if (!host) return false;
    std::string_view name = *host;
    // The port follows the last ':' after any bracketed IPv6 literal.
    const auto bracket = name.rfind(']');
    const auto colon = name.rfind(':');
    // In "[::1]" the last ':' comes before the ']', so no port is split off; "[::1]:80" splits
    // after the bracket.
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
        const std::string_view digits = name.substr(colon + 1);
        std::uint32_t given = 0;
        const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), given);
        // The digits must fill the whole rest: "localhost:" and "localhost:80x" are refused, and
        // 65616 parses but equals no 16-bit port.
        if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
            given != port) {
            return false;
        }
        name = name.substr(0, colon);
    }
    static constexpr std::array<std::string_view, 3> kLoopback = {"127.0.0.1", "localhost",
                                                                  "[::1]"};
    for (const auto allowed : kLoopback) {
        if (equals_ignoring_case(name, allowed)) return true;
    }
    return false;
}

}  // namespace kv::server
