/*
 * Routes log text through one spdlog logger per target into a shared gate and on to standard
 * output. A message is filtered by its logger's level, has its control characters escaped, passes
 * the gate and is then formatted by the output sink. Loggers work from first use at info without
 * colour; install_logging sets levels and colour once from the environment. log_last_line closes
 * the gate for good, so it belongs after all other logging.
 */
#include "core/log/log.hpp"
#include "core/log/last_line.hpp"
#include "core/log/log_text.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace kv::core {

namespace {

// Indexed by the numeric value of LogTarget, so the order must follow that enum. Filter directives
// are matched against these same names.
constexpr std::array<std::string_view, 5> kTargetNames = {
    "kv_engine", "kv_audio", "kv_server", "kv_server::server", "kv_http",
};

// The bare last word is a directive with an empty target, which covers names no longer entry
// matches.
constexpr std::string_view kEngineDefault = "kv_engine=info,kv_audio=info,kv_server=info,kv_http=warn,info";
// kv_http has no entry here, so it takes the bare warn.
constexpr std::string_view kProbeDefault = "kv_engine=info,kv_audio=info,kv_server=info,warn";

// Upper-case level names padded to five characters, the way the front end
// shows them ("ERROR", " WARN", " INFO", "DEBUG", "TRACE").
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view s;
        switch (msg.level) {
            case spdlog::level::trace: s = "TRACE"; break;
            case spdlog::level::debug: s = "DEBUG"; break;
            case spdlog::level::info: s = " INFO"; break;
            case spdlog::level::warn: s = " WARN"; break;
            case spdlog::level::err:
            case spdlog::level::critical: s = "ERROR"; break;
            case spdlog::level::off:
            case spdlog::level::n_levels: s = "?"; break;
        }
        dest.append(s.data(), s.data() + s.size());
    }
    // The pattern formatter copies its custom flags through this when it is cloned itself. The
    // flag holds no state, so a new object is a full copy.
    [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelFlag>();
    }
};

// Forwards every line to standard output until the last line is written
// through it: a thread still running while the process ends (the control
// server finishing its start, say) then writes nothing after that line.
class ClosingSink final : public spdlog::sinks::sink {
public:
    explicit ClosingSink(std::shared_ptr<spdlog::sinks::sink> out) : out_(std::move(out)) {}
    void log(const spdlog::details::log_msg& msg) override {
        // Test and write share one lock, so no line can slip in between the last line and the
        // closing.
        std::lock_guard lock(mutex_);
        if (!closed_) out_->log(msg);
    }
    void flush() override {
        std::lock_guard lock(mutex_);
        out_->flush();
    }
    void set_pattern(const std::string& pattern) override { out_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
        out_->set_formatter(std::move(formatter));
    }
    // Writes `msg` (when `write`), flushes and lets nothing through after it.
    void close_with(const spdlog::details::log_msg& msg, bool write) {
        std::lock_guard lock(mutex_);
        // A second closing writes nothing, so the first caller's line stays the last.
        if (closed_) return;
        // With `write` false the gate still flushes and closes; only the line is left out.
        if (write) out_->log(msg);
        out_->flush();
        closed_ = true;
    }

private:
    std::shared_ptr<spdlog::sinks::sink> out_;
    std::mutex mutex_;
    bool closed_ = false;  // guarded by mutex_
};

// Hands `msg` to `write`, or a copy whose text shows its control
// characters escaped (log_text.hpp): a message holds whatever text a client
// or a plug-in gave, and none of it may break the line. Copies only when
// something needs escaping.
template <class Write>
void write_shown(const spdlog::details::log_msg& msg, const Write& write) {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (is_plain_log_text(text)) {
        write(msg);
        return;
    }
    const std::string shown = log_text(text);
    spdlog::details::log_msg copy = msg;
    // The payload is only a view into `shown`, which dies when this function returns, so `write`
    // must be done with the message by then.
    copy.payload = shown;
    write(copy);
}

// Every sink of a logger, the output and any added later, gets the
// message as write_shown gives it.
class ShowingLogger final : public spdlog::logger {
public:
    using spdlog::logger::logger;

protected:
    // Runs for messages that passed the level test, before spdlog hands them to the sinks. The
    // qualified base call is needed, as a plain sink_it_ would come back here without end.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        write_shown(msg, [this](const spdlog::details::log_msg& shown) { spdlog::logger::sink_it_(shown); });
    }
};

struct LogState {
    LogState()
        : sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::never)),
          gate(std::make_shared<ClosingSink>(sink)) {
        auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
        // The flag must be added before set_pattern, which looks up custom flags while it compiles
        // the pattern. Only the level sits between the colour marks; after the timestamp a line
        // reads " INFO kv_audio: text".
        formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
        sink->set_formatter(std::move(formatter));
        for (std::size_t i = 0; i < kTargetNames.size(); ++i) {
            loggers[i] = std::make_shared<ShowingLogger>(std::string(kTargetNames[i]), gate);
            loggers[i]->set_level(spdlog::level::info);
            // Every line goes out at once: readers sit on the other end of a pipe.
            loggers[i]->flush_on(spdlog::level::trace);
        }
    }

    // Declared before gate, whose initialiser uses it. It is kept as its concrete type because
    // install_logging sets the colour mode on it directly.
    std::shared_ptr<spdlog::sinks::stdout_color_sink_mt> sink;
    std::shared_ptr<ClosingSink> gate;
    std::array<std::shared_ptr<ShowingLogger>, kTargetNames.size()> loggers;
    std::atomic<bool> installed{false};
};

// Never destroyed: detached threads may still log while the process exits.
LogState& state() {
    // Built on the first call; concurrent first callers wait until it is complete.
    static LogState* s = new LogState();
    return *s;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Ignores case for ASCII letters only, so the locale plays no part. An unknown word gives none,
// which lets parse_log_filter try it as a target name.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string lower;
    for (char c : s) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "off") return spdlog::level::off;
    if (lower == "error") return spdlog::level::err;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "info") return spdlog::level::info;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "trace") return spdlog::level::trace;
    return std::nullopt;
}

bool valid_target(std::string_view s) {
    // Makes "=info" invalid: an empty target can come only from a bare level.
    if (s.empty()) return false;
    for (char c : s) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string_view log_target_name(LogTarget target) noexcept {
    return kTargetNames[static_cast<std::size_t>(target)];
}

spdlog::logger& logger(LogTarget target) { return *state().loggers[static_cast<std::size_t>(target)]; }

// Splits at commas, and one bad part rejects the whole text. "kv_audio=debug, warn" gives kv_audio
// at debug and the empty target at warn.
std::optional<LogFilter> parse_log_filter(std::string_view text) {
    LogFilter filter;
    std::size_t start = 0;
    // The last part has no comma after it: for "warn" comma becomes 4 and start 5, past the size,
    // which ends the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string_view part = trim(text.substr(start, comma - start));
        start = comma + 1;
        if (part.empty()) continue;
        const std::size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            // Level names win over target names: a bare "debug" is a level for every target, while
            // a bare "kv_http" turns that target up to trace.
            if (auto level = parse_level(part)) {
                filter.directives.push_back({"", *level});
            } else if (valid_target(part)) {
                filter.directives.push_back({std::string(part), spdlog::level::trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.directives.push_back({std::string(target), *level});
    }
    // Text of nothing but commas and blanks counts as invalid, so the caller falls back to its
    // default.
    if (filter.directives.empty()) return std::nullopt;
    return filter;
}

LogFilter default_log_filter(LogProfile profile) {
    switch (profile) {
        // Dereferenced without a test, so the built-in texts must stay parseable.
        case LogProfile::Engine: return *parse_log_filter(kEngineDefault);
        case LogProfile::ProbeChild: return *parse_log_filter(kProbeDefault);
    }
    return *parse_log_filter(kEngineDefault);
}

// A target no directive covers stays off. With "kv_server=info,kv_server::server=debug,warn" the
// name kv_server::server matches lengths 9, 17 and 0 and gets debug, while kv_http matches only
// the empty target and gets warn.
spdlog::level::level_enum filter_level(const LogFilter& filter, std::string_view target) {
    spdlog::level::level_enum level = spdlog::level::off;
    std::ptrdiff_t best = -1;
    for (const LogDirective& d : filter.directives) {
        // Plain prefix match, so "kv_server" also covers "kv_server::server";
        // the longest (then the last) matching directive wins.
        if (!target.starts_with(d.target)) continue;
        const auto len = static_cast<std::ptrdiff_t>(d.target.size());
        if (len >= best) {
            best = len;
            level = d.level;
        }
    }
    return level;
}

LogSettings resolve_log_settings(LogProfile profile, const char* kv_log, const char* no_color) {
    LogSettings settings;
    std::optional<LogFilter> parsed;
    if (kv_log != nullptr) parsed = parse_log_filter(kv_log);
    // An unset or invalid text gives the profile's whole default; the two are never merged.
    settings.filter = parsed ? std::move(*parsed) : default_log_filter(profile);
    // An empty NO_COLOR counts as unset and leaves colour on.
    settings.colour = no_color == nullptr || no_color[0] == '\0';
    return settings;
}

Status install_logging(LogProfile profile) {
    LogState& s = state();
    // The exchange lets exactly one caller through, even in a race; later calls fail and leave
    // levels and colour alone.
    if (s.installed.exchange(true)) return fail("Unable to install global subscriber");

    const LogSettings settings = resolve_log_settings(profile, std::getenv("KV_LOG"), std::getenv("NO_COLOR"));
    // With automatic mode spdlog would drop the colours when standard output is a pipe.
    s.sink->set_color_mode(settings.colour ? spdlog::color_mode::always : spdlog::color_mode::never);
    for (std::size_t i = 0; i < kTargetNames.size(); ++i) {
        s.loggers[i]->set_level(filter_level(settings.filter, kTargetNames[i]));
    }
    return {};
}

// Goes straight to the gate, because writing and closing must happen under one lock. That skips
// the logger's own level test and escaping, so both are done here.
void log_last_line(LogTarget target, std::string_view text) {
    spdlog::logger& l = logger(target);
    const spdlog::details::log_msg msg(l.name(), spdlog::level::info, text);
    const bool write = l.should_log(spdlog::level::info);
    write_shown(msg, [write](const spdlog::details::log_msg& shown) { state().gate->close_with(shown, write); });
    std::fflush(stdout);
}

void flush_logs() {
    // Still works once the gate has closed, since closing stops new lines but not flushes.
    for (const auto& l : state().loggers) l->flush();
    std::fflush(stdout);
}

}  // namespace kv::core
