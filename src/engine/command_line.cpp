/*
 * Turns the engine's arguments into an optional probe request and its lifetime variables into a
 * process id or a yes/no. All of it is pure parsing: values that do not fit end as nullopt or
 * false, and nothing is logged. A missing path alone rules out a probe, even when a format was
 * given.
 */
#include "engine/command_line.hpp"

#include <charconv>

namespace kv::engine {
namespace {

// Only s is folded, so the suffix must be given in lower case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    s.remove_prefix(s.size() - suffix.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != suffix[i]) return false;
    }
    return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::optional<ProbeRequest> parse_command_line(std::span<const std::string> args) {
    std::optional<std::string> path;
    std::optional<std::string> format;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_next = i + 1 < args.size();
        if (args[i] == "--scan-plugin") {
            // The next argument is taken whatever it looks like: "--scan-plugin --format CLAP"
            // makes "--format" the path and leaves CLAP ignored.
            if (has_next) path = args[++i];
        } else if (args[i] == "--format") {
            if (has_next) format = args[++i];
        }
    }
    if (!path) return std::nullopt;
    return ProbeRequest{*path, probe_format(*path, format)};
}

std::string probe_format(std::string_view path, const std::optional<std::string>& given) {
    if (given && !given->empty()) return *given;
    return ends_with_ascii_ci(path, ".clap") ? "CLAP" : "VST3";
}

std::optional<std::uint32_t> parse_parent_pid(const char* value) {
    if (value == nullptr) return std::nullopt;
    std::string_view v(value);
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    if (!v.empty() && v.front() == '+') v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t pid = 0;
    // The digits are checked already, so what can still fail is the range: 4294967295 passes,
    // 4294967296 does not.
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return pid;
}

bool lifetime_stdin_requested(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

}  // namespace kv::engine
