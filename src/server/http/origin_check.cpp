/*
 * Decides whether a request may act on the engine, from its Origin header and its token.
 * check_origin_and_token sorts the origin into one of three outcomes: admitted at once, admitted
 * only if token_rule agrees, or refused. The comma-separated list from parse_extra_origins is
 * meant to be handed back to it as the extra origins. No state is kept between calls.
 */
#include "server/http/origin_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace kv::server {
namespace {

// The maker's web site: trusted outright.
constexpr std::array<std::string_view, 2> kTrustedOrigins = {
    "https://korvel.app",
    "https://www.korvel.app",
};

// Origins under which the desktop shell's web view loads the interface: they
// look local, so they must carry the token.
constexpr std::array<std::string_view, 3> kShellOrigins = {
    "tauri://localhost",
    "https://tauri.localhost",
    "http://tauri.localhost",
};

bool is_header_safe(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

bool is_loopback_origin(std::string_view value) {
    constexpr std::string_view kScheme = "http://";
    if (!value.starts_with(kScheme)) return false;
    const std::string_view rest = value.substr(kScheme.size());
    if (rest.find('/') != std::string_view::npos || rest.find('@') != std::string_view::npos) {
        return false;
    }
    std::string_view host = rest;
    if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
        const std::string_view port = rest.substr(colon + 1);
        if (port.empty()) return false;
        if (!std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    }
    return host == "localhost" || host == "127.0.0.1";
}

bool token_rule(std::string_view token, const RequestCredentials& request) {
    // An empty configured token turns the requirement off, so this must come before the query
    // checks.
    if (token.empty()) return true;
    if (request.query == nullptr) return false;
    const auto it = request.query->find("token");
    if (it == request.query->end()) return false;
    return constant_time_equal(it->second, token);
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

}  // namespace

bool constant_time_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are ORed in, so one unequal byte keeps diff non-zero to the end. volatile makes
    // each read and write happen, which stops the compiler from leaving the loop early.
    volatile std::uint8_t diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        diff = static_cast<std::uint8_t>(diff | (static_cast<std::uint8_t>(a[i]) ^
                                                 static_cast<std::uint8_t>(b[i])));
    }
    return diff == 0;
}

bool check_origin_and_token(std::string_view token, const std::vector<std::string>& extra_origins,
                            const RequestCredentials& request) {
    // An origin with bytes outside tab and printable ASCII is handled like a missing one: the
    // token rule alone decides.
    if (!request.origin.has_value() || !is_header_safe(*request.origin)) {
        return token_rule(token, request);
    }
    const std::string_view origin = *request.origin;
    if (std::ranges::find(kTrustedOrigins, origin) != kTrustedOrigins.end()) return true;
    // Matching is byte for byte, so an entry with a trailing slash never matches an origin sent
    // without one.
    if (std::ranges::find(extra_origins, origin) != extra_origins.end()) return true;
    if (std::ranges::find(kShellOrigins, origin) != kShellOrigins.end() ||
        is_loopback_origin(origin)) {
        return token_rule(token, request);
    }
    return false;
}

std::vector<std::string> parse_extra_origins(std::string_view value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` lets a trailing comma yield one last empty piece, which is dropped. " a ,,b" gives "a"
    // and "b".
    while (start <= value.size()) {
        const auto comma = value.find(',', start);
        const auto end = comma == std::string_view::npos ? value.size() : comma;
        const std::string_view piece = trim(value.substr(start, end - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

}  // namespace kv::server
