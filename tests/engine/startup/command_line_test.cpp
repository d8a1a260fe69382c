/*
 * Feeds tables of inputs to three small parsers used at start-up. The argument parser returns no
 * value for a normal engine start, or the path and format of one plugin to probe. The other two
 * take a C string that may be null: one yields a 32-bit process id or nothing, the other a plain
 * yes or no.
 */
#include "engine/command_line.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using kv::engine::ProbeRequest;

struct ArgsCase {
    // Becomes part of the generated test name, so it must be unique and use only letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> args;
    // No value means the engine starts; a value means this process is a probe child.
    std::optional<ProbeRequest> expected;
    // GoogleTest finds this by argument-dependent lookup; without it a failure would print the
    // struct as raw bytes.
    friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }
};

class CommandLineTest : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(CommandLineTest, DecidesBetweenEngineAndProbeChild) {
    EXPECT_EQ(kv::engine::parse_command_line(GetParam().args), GetParam().expected);
}

// A non-empty format wins; otherwise a .clap ending in either case gives CLAP and everything else
// VST3. An option takes the next argument blindly: in "--scan-plugin --format VST3" the path is
// "--format", the stray "VST3" is ignored, and the format comes from the missing .clap ending.
INSTANTIATE_TEST_SUITE_P(
    Rules, CommandLineTest,
    ::testing::Values(
        ArgsCase{"no_arguments", {}, std::nullopt},
        ArgsCase{"unknown_arguments_ignored", {"--verbose", "x"}, std::nullopt},
        ArgsCase{"clap_by_extension", {"--scan-plugin", "/p/a.clap"}, ProbeRequest{"/p/a.clap", "CLAP"}},
        ArgsCase{"upper_case_extension", {"--scan-plugin", "C:/P/SYNTH.CLAP"}, ProbeRequest{"C:/P/SYNTH.CLAP", "CLAP"}},
        ArgsCase{"vst3_extension", {"--scan-plugin", "/p/b.vst3"}, ProbeRequest{"/p/b.vst3", "VST3"}},
        ArgsCase{"other_extension_is_vst3", {"--scan-plugin", "/p/c.dll"}, ProbeRequest{"/p/c.dll", "VST3"}},
        ArgsCase{"short_path_is_vst3", {"--scan-plugin", "clap"}, ProbeRequest{"clap", "VST3"}},
        ArgsCase{"empty_format_counts_as_none", {"--scan-plugin", "/p/a.clap", "--format", ""},
                 ProbeRequest{"/p/a.clap", "CLAP"}},
        ArgsCase{"format_not_checked_against_path", {"--format", "CLAP", "--scan-plugin", "/p/b.vst3"},
                 ProbeRequest{"/p/b.vst3", "CLAP"}},
        ArgsCase{"later_path_wins", {"--scan-plugin", "/p/a.clap", "--scan-plugin", "/p/b.vst3"},
                 ProbeRequest{"/p/b.vst3", "VST3"}},
        ArgsCase{"option_value_taken_whatever_it_is", {"--scan-plugin", "--format", "VST3"},
                 ProbeRequest{"--format", "VST3"}},
        ArgsCase{"scan_plugin_last_starts_the_engine", {"--format", "CLAP", "--scan-plugin"}, std::nullopt},
        ArgsCase{"format_last_takes_nothing", {"--scan-plugin", "/p/x.clap", "--format"},
                 ProbeRequest{"/p/x.clap", "CLAP"}},
        ArgsCase{"format_alone_is_the_engine", {"--format", "VST3"}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

struct PidCase {
    const char* value;  // nullptr: unset
    std::optional<std::uint32_t> expected;
};

TEST(ParentPid, ParsesOnlyUnsigned32BitDecimals) {
    // Surrounding blanks and a single plus sign are accepted. 4294967295 is the largest value that
    // fits; 4294967296 must be refused, not wrapped to 0.
    const PidCase cases[] = {
        {nullptr, std::nullopt},     {"", std::nullopt},          {"   ", std::nullopt},
        {"1234", 1234U},             {"  1234\t", 1234U},         {"+42", 42U},
        {" +42 ", 42U},              {"0", 0U},                   {"4294967295", 4294967295U},
        {"4294967296", std::nullopt}, {"-1", std::nullopt},       {"12a", std::nullopt},
        {"0x10", std::nullopt},      {"1 2", std::nullopt},       {"++1", std::nullopt},
        {"+", std::nullopt},         {"99999999999999999999", std::nullopt},
    };
    for (const PidCase& c : cases) {
        EXPECT_EQ(kv::engine::parse_parent_pid(c.value), c.expected) << (c.value ? c.value : "<unset>");
    }
}

TEST(LifetimeStdin, OnlyExactlyOne) {
    EXPECT_TRUE(kv::engine::lifetime_stdin_requested("1"));
    // The cast gives all elements one type, as a bare nullptr beside string literals would not
    // deduce. Unlike the process id, this value is not trimmed, so " 1" counts as no.
    for (const char* v : {static_cast<const char*>(nullptr), "", "0", " 1", "1 ", "01", "true", "yes", "11"}) {
        EXPECT_FALSE(kv::engine::lifetime_stdin_requested(v)) << (v ? v : "<unset>");
    }
}

}  // namespace
