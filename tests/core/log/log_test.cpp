/*
 * Checks the parsing of log filters, the settings drawn from a profile and environment values, and
 * the text that loggers write to stdout. Filter tests reduce a filter to one level per target with
 * levels_of; output tests capture stdout and take lines apart with parse_line. Loggers are shared
 * by the whole process and logging installs only once, so the test of logging before install must
 * run ahead of the one that installs.
 */
#include "core/log/log.hpp"

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

namespace kv::core {
namespace {

using L = spdlog::level::level_enum;
constexpr L O = spdlog::level::off, E = spdlog::level::err, W = spdlog::level::warn, I = spdlog::level::info,
            D = spdlog::level::debug, T = spdlog::level::trace;

// Levels for kv_engine, kv_audio, kv_server, kv_server::server, kv_http.
using Levels = std::array<L, 5>;
// The order must match the columns of Levels, as levels_of fills them by index.
constexpr std::array<LogTarget, 5> kTargets = {LogTarget::Engine, LogTarget::Audio, LogTarget::Server,
                                               LogTarget::ServerRoutes, LogTarget::Web};

// Asks the filter by target name, not the loggers, so it works without install_logging.
Levels levels_of(const LogFilter& f) {
    Levels out{};
    for (std::size_t i = 0; i < kTargets.size(); ++i) out[i] = filter_level(f, log_target_name(kTargets[i]));
    return out;
}

// Filter directives match these names, so renaming a target would stop existing KV_LOG values from
// reaching it.
TEST(LogFilter, TargetNames) {
    EXPECT_EQ(log_target_name(LogTarget::Engine), "kv_engine");
    EXPECT_EQ(log_target_name(LogTarget::Audio), "kv_audio");
    EXPECT_EQ(log_target_name(LogTarget::Server), "kv_server");
    EXPECT_EQ(log_target_name(LogTarget::ServerRoutes), "kv_server::server");
    EXPECT_EQ(log_target_name(LogTarget::Web), "kv_http");
    EXPECT_EQ(logger(LogTarget::ServerRoutes).name(), "kv_server::server");
}

TEST(LogFilter, ValidFilters) {
    struct Case {
        const char* text;
        Levels levels;
    };
    // The more specific name wins whatever the order: "kv_server::server=trace,info" gives trace
    // to the routes and info to the rest. Without a directive of their own the routes follow
    // kv_server. Blanks around a directive and empty pieces between commas are ignored, as is the
    // case of a level.
    const Case cases[] = {
        {"info,kv_audio=debug", {I, D, I, I, I}},
        {"warn", {W, W, W, W, W}},
        {"off", {O, O, O, O, O}},
        {"ERROR", {E, E, E, E, E}},
        // Targets no directive covers are off.
        {"kv_server=debug", {O, O, D, D, O}},
        {"kv_server=debug,kv_server::server=warn", {O, O, D, W, O}},
        {"kv_server::server=trace,info", {I, I, I, T, I}},
        // A bare target enables everything for it.
        {"kv_audio", {O, T, O, O, O}},
        {" info , kv_http=TRACE ", {I, I, I, I, T}},
        {"debug,,kv_engine=error,", {E, D, D, D, D}},
        {"kv_audio=info,kv_audio=trace", {O, T, O, O, O}},
        {"kv_engine=info,kv_audio=info,kv_server=info,warn", {I, I, I, I, W}},
        // A word that is no level names a target, so nothing of ours logs.
        {"loud", {O, O, O, O, O}},
    };
    for (const Case& c : cases) {
        const auto f = parse_log_filter(c.text);
        // ASSERT, because the result is dereferenced next.
        ASSERT_TRUE(f) << c.text;
        EXPECT_EQ(levels_of(*f), c.levels) << c.text;
    }
}

// One bad directive rejects the whole text: the valid info in "info,kv_http=verbose" is not kept.
// Empty pieces alone, as in " , ,", leave no directive and are refused too.
TEST(LogFilter, InvalidFilters) {
    for (const char* text : {"", "   ", ",", " , ,", "kv_audio=loud", "kv_audio=", "=info",
                             "kv audio=info", "kv_audio=info=debug", "kv_audio[span]=info", "info,kv_http=verbose"}) {
        EXPECT_FALSE(parse_log_filter(text)) << '"' << text << '"';
    }
}

TEST(LogFilter, DefaultsAndEnvironment) {
    struct Case {
        LogProfile profile;
        // nullptr means that the variable is unset. The values are passed in, so these cases need
        // not touch the real environment.
        const char* kv_log;
        // Both "1" and "0" turn colour off: what counts is that the text is not empty.
        const char* no_color;
        Levels levels;
        bool colour;
    };
    const Case cases[] = {
        // Engine default: own modules INFO, web stack WARN.
        {LogProfile::Engine, nullptr, nullptr, {I, I, I, I, W}, true},
        {LogProfile::ProbeChild, nullptr, nullptr, {I, I, I, I, W}, true},
        // Invalid KV_LOG falls back to the profile's default; empty NO_COLOR keeps colour.
        {LogProfile::Engine, "kv_audio=loud", "", {I, I, I, I, W}, true},
        {LogProfile::Engine, "", nullptr, {I, I, I, I, W}, true},
        {LogProfile::Engine, "debug", "1", {D, D, D, D, D}, false},
        {LogProfile::ProbeChild, "error", "0", {E, E, E, E, E}, false},
        {LogProfile::ProbeChild, "info,kv_audio=debug", nullptr, {I, D, I, I, I}, true},
    };
    for (const Case& c : cases) {
        const LogSettings s = resolve_log_settings(c.profile, c.kv_log, c.no_color);
        EXPECT_EQ(levels_of(s.filter), c.levels) << (c.kv_log ? c.kv_log : "(unset)");
        EXPECT_EQ(s.colour, c.colour) << (c.no_color ? c.no_color : "(unset)");
    }
    // The probe child's default keeps targets outside the engine at WARN,
    // the engine's keeps them at INFO.
    EXPECT_EQ(filter_level(default_log_filter(LogProfile::ProbeChild), "other"), W);
    EXPECT_EQ(filter_level(default_log_filter(LogProfile::Engine), "other"), I);
}

// Leaves out the timestamp, which parse_line checks for its shape only, since its value changes
// with each run.
struct Line {
    std::string level, target, message;
};

// Splits "2026-01-02T03:04:05.123456Z  INFO target: message\n": a UTC
// timestamp, the level, the target and the message; nothing else.
std::optional<Line> parse_line(const std::string& s) {
    // A d stands for one digit, every other character for itself, the closing blank included.
    const std::string shape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
    // The size is tested first, so back() is not called on an empty string and the loop stays
    // within s.
    if (s.size() < shape.size() || s.back() != '\n') return std::nullopt;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (s[i] >= '0' && s[i] <= '9') : s[i] == shape[i];
        if (!ok) return std::nullopt;
    }
    std::size_t p = s.find_first_not_of(' ', shape.size());
    // A search that starts at npos returns npos, so a single check after all three is enough.
    const std::size_t level_end = s.find(' ', p);
    // Looks for a colon followed by a blank, so the "::" in kv_server::server does not end the
    // target.
    const std::size_t target_end = s.find(": ", level_end);
    if (p == std::string::npos || level_end == std::string::npos || target_end == std::string::npos) return std::nullopt;
    // The 3 taken off covers the two characters of ": " and the final newline.
    Line l{s.substr(p, level_end - p), s.substr(level_end + 1, target_end - level_end - 1),
           s.substr(target_end + 2, s.size() - target_end - 3)};
    // The final newline is already cut, so one found here means more than one line.
    if (l.message.find('\n') != std::string::npos) return std::nullopt;
    return l;
}

TEST(Logging, LoggersWorkBeforeInstallAtInfo) {
    testing::internal::CaptureStdout();
    logger(LogTarget::ServerRoutes).info("hello {}", 42);
    // Were this printed, the output would hold a second line and parse_line would give none.
    logger(LogTarget::Engine).debug("not shown");
    const std::string out = testing::internal::GetCapturedStdout();
    const auto line = parse_line(out);
    ASSERT_TRUE(line) << out;
    EXPECT_EQ(line->level, "INFO");
    EXPECT_EQ(line->target, "kv_server::server");
    EXPECT_EQ(line->message, "hello 42");
}

// Whatever a message carries, each call is one line of output, and every
// sink, one added later included, gets the message as that line shows it.
TEST(Logging, AMessagesControlCharactersAreEscapedOnTheWayToEverySink) {
    auto added = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // Only the bare message, so that it can be compared with the message part of the stdout line.
    added->set_pattern("%v");
    spdlog::logger& l = logger(LogTarget::ServerRoutes);
    l.sinks().push_back(added);
    testing::internal::CaptureStdout();
    l.info("Asset {} stored: 2ch 48000Hz 4800f (0.10s)", "ab\nFORGED ERR\tx");
    // C2 85 is the UTF-8 form of the control NEL and is escaped byte by byte, while the dash, also
    // outside ASCII, stays.
    l.warn("export — {}", "mix\r\nFORGED\xC2\x85x.wav");
    l.info("tempo — 120 → 90");
    const std::string out = testing::internal::GetCapturedStdout();
    // The logger outlives this test, so the sink is removed before the first ASSERT, which could
    // leave the function early. pop_back fits because the sink was added last.
    l.sinks().pop_back();

    const std::vector<std::string> shown = {
        R"(Asset ab\nFORGED ERR\tx stored: 2ch 48000Hz 4800f (0.10s))",
        R"(export — mix\r\nFORGED\xC2\x85x.wav)",
        "tempo — 120 → 90",
    };
    std::vector<std::string> lines;
    // Each piece keeps its newline, which parse_line requires.
    for (std::size_t start = 0; start < out.size();) {
        const std::size_t end = out.find('\n', start);
        ASSERT_NE(end, std::string::npos) << out;
        lines.push_back(out.substr(start, end + 1 - start));
        start = end + 1;
    }
    ASSERT_EQ(lines.size(), shown.size()) << out;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto line = parse_line(lines[i]);
        ASSERT_TRUE(line) << lines[i];
        EXPECT_EQ(line->message, shown[i]);
    }
    auto seen = added->last_formatted();
    // Cuts only the line ending the sink's formatter adds; a raw newline inside a message would
    // remain and fail the comparison.
    for (std::string& s : seen) s = s.substr(0, s.find_last_not_of("\r\n") + 1);
    EXPECT_EQ(seen, shown);
}

// The variables are set before the install because it reads them: without KV_LOG the Engine
// default applies.
TEST(Logging, InstallAppliesFilterAndRefusesASecondInstall) {
    ::setenv("NO_COLOR", "1", 1);
    ::unsetenv("KV_LOG");
    ASSERT_TRUE(install_logging(LogProfile::Engine));
    auto again = install_logging(LogProfile::ProbeChild);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Unable to install global subscriber");

    EXPECT_EQ(logger(LogTarget::Web).level(), W);
    EXPECT_EQ(logger(LogTarget::Engine).level(), I);

    testing::internal::CaptureStdout();
    logger(LogTarget::Web).info("dropped");
    logger(LogTarget::Web).warn("slow client");
    logger(LogTarget::Audio).error("device lost");
    // Flushed before the capture ends, so that no buffered line is missing from it.
    flush_logs();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "NO_COLOR set: no escape codes";
    EXPECT_EQ(out.find("dropped"), std::string::npos);
    const auto nl = out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const auto first = parse_line(out.substr(0, nl + 1));
    // Takes all that follows the first newline, so a third line would make the parse fail.
    const auto second = parse_line(out.substr(nl + 1));
    ASSERT_TRUE(first) << out;
    ASSERT_TRUE(second) << out;
    EXPECT_EQ(first->level, "WARN");
    EXPECT_EQ(first->target, "kv_http");
    EXPECT_EQ(first->message, "slow client");
    EXPECT_EQ(second->level, "ERROR");
    EXPECT_EQ(second->target, "kv_audio");
    EXPECT_EQ(second->message, "device lost");
}

}  // namespace
}  // namespace kv::core
