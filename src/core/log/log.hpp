// Process-wide logging: one spdlog logger per target, all writing to
// standard output. Lines carry a UTC timestamp, the level, the target and
// the message (no thread id, no source location) and are flushed one by
// one, since the front end and tests read them through pipes. Every sink
// gets each message with its control characters escaped (log_text.hpp): no
// text inside a message can forge a line.
//
// The loggers exist from the first call to logger() (INFO, no colour), so
// code that logs works before install_logging; install_logging applies the
// filter (KV_LOG, else the profile's default) and the colour choice.
//
// Threads: logger() and the loggers are safe from any non-real-time
// thread (the sinks lock and write). The audio thread never logs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

// fmt 9 ships its formatting core (vformat_to<char>, with the integer and
// float writers under it) compiled in libfmt but, unlike later releases, does
// not declare that instance external: every unit that logs would otherwise
// compile its own copy, about a third of such a unit's build time.
#if FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
extern template FMT_API void fmt::detail::vformat_to<char>(
    fmt::detail::buffer<char>&, fmt::basic_string_view<char>,
    fmt::basic_format_args<fmt::buffer_context<fmt::type_identity_t<char>>>, fmt::detail::locale_ref);
#endif

#include "core/util/result.hpp"

namespace kv::core {

enum class LogTarget {
    Engine,        // "kv_engine"
    Audio,         // "kv_audio"
    Server,        // "kv_server"
    ServerRoutes,  // "kv_server::server"
    Web,           // "kv_http": the web stack
};

[[nodiscard]] std::string_view log_target_name(LogTarget target) noexcept;

[[nodiscard]] spdlog::logger& logger(LogTarget target);

enum class LogProfile {
    Engine,      // engine modules INFO, web stack WARN, everything else INFO
    ProbeChild,  // "kv_engine=info,kv_audio=info,kv_server=info,warn"
};

// A parsed filter in the "info,kv_audio=debug" style: comma-separated
// directives, each a level (the default for every target) or
// target=level; a bare target enables every level for it. A directive
// applies to its target and to the targets below it ("kv_server" covers
// "kv_server::server"); the longest matching target wins. Levels: off,
// error, warn, info, debug, trace (any case). Targets that no directive
// covers are off.
struct LogDirective {
    std::string target;  // empty: the default level
    spdlog::level::level_enum level = spdlog::level::info;
};
struct LogFilter {
    std::vector<LogDirective> directives;
};

// nullopt when `text` is not a valid filter (also when blank).
[[nodiscard]] std::optional<LogFilter> parse_log_filter(std::string_view text);
[[nodiscard]] LogFilter default_log_filter(LogProfile profile);
[[nodiscard]] spdlog::level::level_enum filter_level(const LogFilter& filter, std::string_view target);

// What install_logging applies, given the values of KV_LOG and NO_COLOR
// (nullptr when unset).
struct LogSettings {
    LogFilter filter;
    bool colour = false;
};
[[nodiscard]] LogSettings resolve_log_settings(LogProfile profile, const char* kv_log, const char* no_color);

// Installs the process-wide logging once: filter from KV_LOG when set and
// valid, else the profile's default; ANSI colour on the level unless
// NO_COLOR is set to a non-empty value. A second call fails with
// "Unable to install global subscriber" and changes nothing.
[[nodiscard]] Status install_logging(LogProfile profile);

// Writes out everything logged so far; call on the exit path.
void flush_logs();

}  // namespace kv::core
