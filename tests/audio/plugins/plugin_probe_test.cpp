/*
 * Checks how a plug-in is probed in a child process and how the outcome turns into JSON answers.
 * The settings, the result line's parser and the reader that finds that line in chunked output are
 * tried alone first. Shell scripts then run through run_probe_process to reach its end states,
 * some leaving a helper behind that holds the output pipe. Last, a fake engine script lets
 * probe_plugin_with be followed from the quarantine lookup, through the child, to the answer and
 * the stored list. The tests need /bin/sh and Linux's /proc, and their time bounds separate a
 * prompt answer from a time-out or a 30 s sleep.
 */
#include "plugins/plugin_probe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "plugins/quarantine.hpp"

namespace kv::plugins {
namespace {

namespace fs = std::filesystem;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Alive and not a zombie (an orphan's zombie may linger where nothing reaps).
bool process_alive(pid_t pid) {
    // The entry under /proc vanishes once the process has been reaped, so a failed open means it
    // is gone.
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    std::array<char, 512> line{};
    const bool read = std::fgets(line.data(), line.size(), f) != nullptr;
    std::fclose(f);
    if (!read) return false;
    // The state letter follows the command name, which stands in parentheses and may itself hold
    // spaces or a ')'. Searching from the end finds the right one: in "12 (a) b) S 1" the letter
    // is S. If the line ended at the parenthesis, the test for a space would fail before the third
    // character is read.
    const char* close_paren = std::strrchr(line.data(), ')');
    return close_paren != nullptr && close_paren[1] == ' ' && close_paren[2] != 'Z';
}

// Waits up to about a second (100 rounds of 10 ms), since a killed process takes a moment to
// disappear after the signal is sent. That is far below the helpers' 30 s sleeps, so a helper that
// was never killed can't pass by ending on its own.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (!process_alive(pid)) return true;
        std::this_thread::sleep_for(Ms(10));
    }
    return false;
}

// A file that can't be opened reads as an empty string, not an error. Callers rely on this:
// starts() then counts zero, and the pid tests assert that the text isn't empty.
std::string plugin_probe_read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A fresh directory named after the process and the running test, removed with the object. It must
// be created while a test runs, because current_test_info() is null otherwise; a fixture member
// meets that too.
class TempDir {
public:
    TempDir() {
        path_ = fs::path(::testing::TempDir()) /
                ("kv_probe_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids get reused, so a directory left by an earlier run that was cut short may
        // have this very name.
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    // Not copyable, since the first copy destroyed would delete the directory under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST(ProbeSettings, TimeoutSetting) {
    // Anything unusable gives the default of 20000 ms instead of being clamped: 249 is below the
    // minimum and yields 20000, while 250 is taken as it is. Blanks around the number and a single
    // plus sign are accepted; a blank inside it, a second sign or a number too large to hold is
    // not.
    const struct {
        const char* value;
        std::uint64_t ms;
    } cases[] = {
        {nullptr, 20000}, {"", 20000},     {"100", 20000},  {"249", 20000},     {"word", 20000},
        {"-300", 20000},  {"3 00", 20000}, {" 300 ", 300},  {"250", 250},       {"+400", 400},
        {"\t1000\n", 1000}, {"++400", 20000}, {"99999999999999999999999", 20000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(probe_timeout_ms(c.value), c.ms) << (c.value ? c.value : "(unset)");
    }
}

TEST(ProbeSettings, InProcessOnlyForTheExactWordInAnyCase) {
    // The whole value must match and nothing is trimmed: "inproc " with a blank is refused,
    // although the time-out setting accepts " 300 ".
    EXPECT_TRUE(probe_in_process_requested("inproc"));
    EXPECT_TRUE(probe_in_process_requested("INPROC"));
    EXPECT_TRUE(probe_in_process_requested("InProc"));
    EXPECT_FALSE(probe_in_process_requested(nullptr));
    EXPECT_FALSE(probe_in_process_requested("inproc "));
    EXPECT_FALSE(probe_in_process_requested("in-proc"));
    EXPECT_FALSE(probe_in_process_requested("1"));
}

TEST(ProbeLine, OnlyPrefixedLinesWhoseRestParses) {
    // The prefix must open the line, in this exact case and with its space, and the rest must be
    // complete JSON in valid UTF-8; trailing carriage returns do no harm. The e of "Grüße" is
    // written \x65 because a plain e after \x9f would be read as one more hex digit.
    const struct {
        std::string line;
        std::optional<nlohmann::json> want;
    } cases[] = {
        {"KV-PROBE1 {}", nlohmann::json::object()},
        {"KV-PROBE1 {}\r", nlohmann::json::object()},
        {"KV-PROBE1 {}\r\r", nlohmann::json::object()},
        {"KV-PROBE1 {\"ok\":true}", nlohmann::json{{"ok", true}}},
        {"KV-PROBE1 {\"name\":\"Gr\xc3\xbc\xc3\x9f\x65\"}", nlohmann::json{{"name", "Grüße"}}},
        {"KV-PROBE1 {", std::nullopt},
        {"KV-PROBE1 ", std::nullopt},
        {"KV-PROBE1", std::nullopt},
        {"KV-PROBE1{}", std::nullopt},
        {" KV-PROBE1 {}", std::nullopt},
        {"kv-probe1 {}", std::nullopt},
        {"KV-PROBE1 {\"name\":\"\xff\"}", std::nullopt},
        {"probe: inspecting", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_probe_line(c.line), c.want) << c.line;
    }
}

TEST(ProbeLineReader, FirstValidLineWinsAcrossChunksAndLineEnds) {
    // The second line has the prefix but broken JSON, so it must be passed over without ending the
    // search. The last line is valid too and must not replace n = 1.
    const std::string output =
        "plug-in chatter\r\n"
        "KV-PROBE1 {\"broken\":\n"
        "KV-PROBE1 {\"n\":1}\r\n"
        "KV-PROBE1 {\"n\":2}\n";
    // Whole, and one byte at a time: the answer must not depend on how the
    // pipe cuts the output.
    ProbeLineReader whole;
    EXPECT_TRUE(whole.feed(output));
    EXPECT_EQ(whole.result(), (nlohmann::json{{"n", 1}}));
    ProbeLineReader bytes;
    bool found = false;
    // feed() stands on the left of || so that it runs for each byte even after the answer is
    // found. The other way round, the loop would stop feeding and never show that the later line
    // leaves the result alone.
    for (char c : output) found = bytes.feed(std::string_view(&c, 1)) || found;
    EXPECT_TRUE(found);
    EXPECT_EQ(bytes.result(), (nlohmann::json{{"n", 1}}));
}

TEST(ProbeLineReader, UnfinishedLastLineCountsOnlyAtTheEnd) {
    ProbeLineReader reader;
    // Without a line end the text may still grow, so feed() holds it back; finish() tells the
    // reader that no more is coming and has the rest examined as a line.
    EXPECT_FALSE(reader.feed("noise\nKV-PROBE1 {\"last\":true}"));
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(reader.result(), (nlohmann::json{{"last", true}}));
}

TEST(ProbeLineReader, LineBeyondTheLimitIsDrainedNotExamined) {
    ProbeLineReader reader(32);
    // The line is 84 bytes long before its line end and would be a valid result if the limit of 32
    // did not apply. The first chunk of 20 bytes is still within the limit, so the line crosses it
    // in the second. The short line after it has 21 bytes and must be read as usual, which shows
    // that skipping ends at the line end.
    const std::string long_line = "KV-PROBE1 {\"pad\":\"" + std::string(64, 'x') + "\"}\n";
    EXPECT_FALSE(reader.feed(long_line.substr(0, 20)));
    EXPECT_FALSE(reader.feed(long_line.substr(20)));
    EXPECT_TRUE(reader.feed("KV-PROBE1 {\"short\":1}\n"));
    EXPECT_EQ(reader.result(), (nlohmann::json{{"short", 1}}));
    ProbeLineReader tail(32);
    EXPECT_FALSE(tail.feed(std::string(100, 'y')));
    EXPECT_FALSE(tail.finish());
}

// The list holds just the arguments after the program's name. The default of 5 s is also the bound
// several tests use to tell a prompt answer from a time-out.
ProbeRun run_sh(const std::string& script, Ms timeout = Ms(5000)) {
    const std::vector<std::string> args = {"-c", script};
    return run_probe_process("/bin/sh", args, timeout);
}

TEST(ProbeRun, EndStates) {
    // A valid line outranks the way the child ends, so exit 9 after it is still Result; without
    // one, even exit 0 counts as Exited. The code and detail of the Result rows are placeholders
    // that the loop doesn't compare.
    const struct {
        const char* script;
        ProbeRun::End end;
        int code;
        const char* detail;
    } cases[] = {
        {"echo 'KV-PROBE1 {\"ok\":true}'", ProbeRun::End::Result, 0, nullptr},
        {"printf 'KV-PROBE1 {\"ok\":true}'", ProbeRun::End::Result, 0, nullptr},
        {"echo 'KV-PROBE1 {\"ok\":true}'; exit 9", ProbeRun::End::Result, 0, nullptr},
        {"exit 3", ProbeRun::End::Exited, 3, "exited with code 3"},
        {"exit 0", ProbeRun::End::Exited, 0, "exited with code 0"},
        {"echo noise; echo 'KV-PROBE1 {bad'; exit 0", ProbeRun::End::Exited, 0, "exited with code 0"},
        {"kill -SEGV $$", ProbeRun::End::Signalled, 0, "terminated by signal"},
    };
    for (const auto& c : cases) {
        const ProbeRun run = run_sh(c.script);
        EXPECT_EQ(run.end, c.end) << c.script;
        if (c.end == ProbeRun::End::Result) {
            EXPECT_EQ(run.report, (nlohmann::json{{"ok", true}})) << c.script;
        } else {
            EXPECT_EQ(run.exit_code, c.code) << c.script;
            EXPECT_EQ(probe_exit_detail(run), c.detail) << c.script;
        }
    }
}

TEST(ProbeRun, HangIsKilledAtTheTimeOutWithEverythingItStarted) {
    TempDir dir;
    // The shell writes $! here, the pid of its background sleep, so the test can look for a
    // process that it didn't start itself.
    const fs::path pid_file = dir.path() / "helper.pid";
    const auto start = Clock::now();
    // The time-out leaves a shell on a busy machine time to start and write
    // the helper's pid (300 ms did not, on two loaded processors).
    const ProbeRun run = run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; sleep 30", Ms(3000));
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    EXPECT_EQ(run.end, ProbeRun::End::TimedOut);
    // Bounds loose enough for a busy machine, tight enough to catch a wait
    // for the 30 s sleeps.
    EXPECT_GE(took.count(), 3000);
    EXPECT_LT(took.count(), 20000);
    const std::string helper = plugin_probe_read_all(pid_file);
    // Must stop the test here if the pid was never written, since std::stoi throws on an empty
    // string. It ignores the line end that echo adds.
    ASSERT_FALSE(helper.empty());
    // The helper is the shell's child, not the probe's, so killing the shell alone would leave it
    // asleep for the rest of its 30 s.
    EXPECT_TRUE(gone_soon(std::stoi(helper)));
}

TEST(ProbeRun, ResultLineCountsWhenReadEvenWhileAHelperHoldsTheOutput) {
    // A helper inherits standard output and keeps it open: the child's line
    // is the answer at once, and the helper goes with the child's group.
    TempDir dir;
    const fs::path pid_file = dir.path() / "helper.pid";
    const auto start = Clock::now();
    const ProbeRun run =
        run_sh("sleep 30 & echo $! > '" + pid_file.string() + "'; echo 'KV-PROBE1 {\"ok\":true}'; exit 0");
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    EXPECT_EQ(run.end, ProbeRun::End::Result);
    // Waiting for the end of the output would last until the helper's sleep is over, and so run
    // into the 5 s time-out first.
    EXPECT_LT(took.count(), 5000);
    const std::string helper = plugin_probe_read_all(pid_file);
    ASSERT_FALSE(helper.empty());
    EXPECT_TRUE(gone_soon(std::stoi(helper)));
}

TEST(ProbeRun, ChildThatEndsWithoutALineWhileAHelperHoldsTheOutputIsAnsweredPromptly) {
    const auto start = Clock::now();
    // The helper keeps the pipe open, so the end of the output doesn't arrive when the shell
    // exits. The exit has to be noticed by itself; otherwise this run would end as TimedOut and
    // the code 4 would be lost.
    const ProbeRun run = run_sh("sleep 30 & exit 4");
    const auto took = std::chrono::duration_cast<Ms>(Clock::now() - start);
    EXPECT_EQ(run.end, ProbeRun::End::Exited);
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_LT(took.count(), 5000);
}

TEST(ProbeRun, LineThenHangIsTheAnswerWithoutWaitingForTheTimeOut) {
    const auto start = Clock::now();
    // The time-out is set to 20 s, well above the 5 s allowed below, so a pass can't come from the
    // time-out or from the child's end.
    const ProbeRun run = run_sh("echo 'KV-PROBE1 {\"ok\":true}'; sleep 30", Ms(20000));
    EXPECT_EQ(run.end, ProbeRun::End::Result);
    EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - start).count(), 5000);
}

TEST(ProbeRun, MoreOutputThanAPipeHoldsDoesNotBlockTheChild) {
    // 1 MiB of chatter before the line: the reader must keep draining.
    const ProbeRun run = run_sh("head -c 1048576 /dev/zero | tr '\\0' 'x'; echo; echo 'KV-PROBE1 {\"ok\":true}'");
    EXPECT_EQ(run.end, ProbeRun::End::Result);
}

TEST(ProbeRun, EndlessOutputDoesNotHoldOffTheTimeOut) {
    const auto start = Clock::now();
    // exec puts yes in the shell's place, so the child itself writes without pause. There is
    // always something to read, so a loop that looked at the clock just when the pipe is idle
    // would never stop.
    const ProbeRun run = run_sh("exec yes", Ms(300));
    EXPECT_EQ(run.end, ProbeRun::End::TimedOut);
    EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - start).count(), 5000);
}

TEST(ProbeRun, SpawnFailureIsReported) {
    const std::vector<std::string> args;
    const ProbeRun run = run_probe_process("/nonexistent/kv-engine", args, Ms(1000));
    EXPECT_EQ(run.end, ProbeRun::End::SpawnFailed);
    // The text isn't compared, as the system words it; it only has to be there for the caller to
    // report.
    EXPECT_FALSE(run.spawn_error.empty());
}

TEST(ProbeAnswers, DisplayNameAndErrorTexts) {
    // The name is the last part of the path without its final extension, so "Multi.dot.vst3" keeps
    // its inner dot. A path that ends in a slash has no last part and is shown whole.
    EXPECT_EQ(plugin_display_name("/p/Reverb.clap"), "Reverb");
    EXPECT_EQ(plugin_display_name("/p/Multi.dot.vst3"), "Multi.dot");
    EXPECT_EQ(plugin_display_name("/p/"), "/p/");
    // The byte ff is never valid in UTF-8 and becomes U+FFFD (ef bf bd). The name goes into JSON
    // answers, and the JSON library throws when it writes out invalid UTF-8.
    EXPECT_EQ(plugin_display_name("/p/bad\xff.clap"), "bad\xef\xbf\xbd");
    const nlohmann::json fresh = new_quarantine_answer("/p/Boom.clap", "clap", "crash", "terminated by signal");
    EXPECT_EQ(fresh, (nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                                     {"path", "/p/Boom.clap"},
                                     {"format", "clap"},
                                     {"ok", false},
                                     {"quarantined", true},
                                     {"reason", "crash"},
                                     {"error", "'Boom' crashed while loading (terminated by signal) — it has been "
                                               "quarantined"}}));
    // The answer for a plug-in quarantined earlier carries the same fields;
    // only its error text differs.
    EXPECT_EQ(quarantined_answer("/p/Boom.clap", "clap", "crash", "terminated by signal"),
              (nlohmann::json{{"event", "PLUGIN_INSPECTED"},
                              {"path", "/p/Boom.clap"},
                              {"format", "clap"},
                              {"ok", false},
                              {"quarantined", true},
                              {"reason", "crash"},
                              {"error", "quarantined — it crashed while loading (terminated by signal)"}}));
    // The reason picks the wording and the detail goes into the brackets unchanged: "timeout"
    // gives "never finished loading", "crash" gives "crashed while loading".
    EXPECT_EQ(new_quarantine_answer("/p/Slow.clap", "CLAP", "timeout", "no reply within 300 ms")["error"],
              "'Slow' never finished loading (no reply within 300 ms) — it has been quarantined");
    EXPECT_EQ(quarantined_answer("/p/Slow.clap", "CLAP", "timeout", "no reply within 300 ms")["error"],
              "quarantined — it never finished loading (no reply within 300 ms)");
    EXPECT_EQ(quarantined_answer("/p/Boom.clap", "CLAP", "crash", "exited with code 3")["error"],
              "quarantined — it crashed while loading (exited with code 3)");
}

// A stand-in probe child: answers by the plug-in path it is given
// ("--scan-plugin" PATH "--format" F), and counts its starts.
class FakeChild : public ::testing::Test {
protected:
    // Runs before each test of the fixture, each with its own directory, so the start count and
    // the quarantine file begin empty.
    void SetUp() override {
        exe_ = dir_.path() / "fake-engine";
        starts_ = dir_.path() / "starts";
        // In the script $2 is the plug-in's path and $4 its format. The patterns match anywhere in
        // the path, so "/p/crash.clap" makes the shell kill itself. The start is recorded before
        // the choice, so children that crash or hang are counted too. The temporary stream closes
        // at the end of the statement, which puts the whole script on disk before a test runs it.
        std::ofstream(exe_) << "#!/bin/sh\n"
                               "echo started >> '" << starts_.string() << "'\n"
                               "case \"$2\" in\n"
                               "  *crash*) kill -SEGV $$ ;;\n"
                               "  *exit*) exit 3 ;;\n"
                               "  *hang*) sleep 30 ;;\n"
                               "  *) echo \"KV-PROBE1 {\\\"event\\\":\\\"PLUGIN_INSPECTED\\\",\\\"ok\\\":true,"
                               "\\\"format\\\":\\\"$4\\\"}\" ;;\n"
                               "esac\n";
        ::chmod(exe_.c_str(), 0755);
        settings_.executable = exe_.string();
        // A child that answers, exits or crashes at once is never cut off
        // however busy the machine; the hanging one uses `quick_`.
        settings_.timeout_ms = 30000;
        // Copied after the executable is set, so both settings start the same script and differ in
        // the time-out alone.
        quick_ = settings_;
        quick_.timeout_ms = 300;
    }
    // One line is appended per start, so counting line ends counts the children; before the first
    // start there is no file and the count is 0.
    [[nodiscard]] std::size_t starts() const {
        const std::string text = plugin_probe_read_all(starts_);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    TempDir dir_;
    fs::path exe_;
    fs::path starts_;
    ProbeSettings settings_;
    ProbeSettings quick_;
};

TEST_F(FakeChild, ReportIsTheOneAnswer) {
    QuarantineList list(dir_.path() / "plugin-quarantine.json");
    const auto answer = probe_plugin_with(settings_, list, "/p/Good.clap", "CLAP");
    ASSERT_EQ(answer.size(), 1U);
    // The child's object is passed on unchanged: the script prints no path, and none is added
    // here.
    EXPECT_EQ(answer[0], (nlohmann::json{{"event", "PLUGIN_INSPECTED"}, {"ok", true}, {"format", "CLAP"}}));
    EXPECT_TRUE(list.list().empty());
}

TEST_F(FakeChild, CrashQuarantinesAndTheNextProbeStartsNothing) {
    QuarantineList list(dir_.path() / "plugin-quarantine.json");
    // An unrelated entry goes in first to show that the event after a crash carries the whole
    // list, with the new entry behind the older one.
    list.quarantine_plugin("/p/Other.clap", "CLAP", "crash", "exited with code 1");
    const auto answer = probe_plugin_with(settings_, list, "/p/crash.clap", "clap");
    ASSERT_EQ(answer.size(), 2U);
    EXPECT_EQ(answer[0]["error"], "'crash' crashed while loading (terminated by signal) — it has been quarantined");
    // The answer repeats the format as the caller wrote it, while the stored entry below has it in
    // capitals.
    EXPECT_EQ(answer[0]["format"], "clap");
    EXPECT_EQ(answer[1]["event"], "PLUGIN_QUARANTINE");
    ASSERT_EQ(answer[1]["entries"].size(), 2U);
    EXPECT_EQ(answer[1]["entries"][1]["path"], "/p/crash.clap");
    EXPECT_EQ(answer[1]["entries"][1]["format"], "CLAP");
    EXPECT_EQ(answer[1]["entries"][1]["detail"], "terminated by signal");
    EXPECT_EQ(starts(), 1U);

    // Any ASCII case of the path, even with in-process probing asked for.
    ProbeSettings inproc = settings_;
    inproc.in_process = true;
    // The list is consulted before a child or an in-process load is chosen, so a known crasher
    // can't take this process down. There is one object this time: the list didn't change, so no
    // PLUGIN_QUARANTINE event follows.
    const auto again = probe_plugin_with(inproc, list, "/P/CRASH.clap", "CLAP");
    ASSERT_EQ(again.size(), 1U);
    EXPECT_EQ(again[0]["quarantined"], true);
    EXPECT_EQ(again[0]["reason"], "crash");
    EXPECT_EQ(again[0]["error"], "quarantined — it crashed while loading (terminated by signal)");
    EXPECT_EQ(starts(), 1U);
    // The entry has reached the file, not just the object in memory, and keeps the path as first
    // given rather than in the capitals of the second request.
    EXPECT_NE(plugin_probe_read_all(list.file()).find("/p/crash.clap"), std::string::npos);
}

TEST_F(FakeChild, ExitAndTimeOutDetails) {
    QuarantineList list(dir_.path() / "plugin-quarantine.json");
    const auto exited = probe_plugin_with(settings_, list, "/p/exit.vst3", "VST3");
    // A child that exits without a result line is recorded as a crash, the same as one ended by a
    // signal; the detail alone tells them apart.
    EXPECT_EQ(exited[0]["reason"], "crash");
    EXPECT_EQ(exited[0]["error"], "'exit' crashed while loading (exited with code 3) — it has been quarantined");
    const auto start = Clock::now();
    // With quick_ the child is cut off after 300 ms, and that number reappears in the detail. The
    // 3 s bound leaves room for a slow start and is still a tenth of the script's sleep.
    const auto hung = probe_plugin_with(quick_, list, "/p/hang.vst3", "VST3");
    EXPECT_LT(std::chrono::duration_cast<Ms>(Clock::now() - start).count(), 3000);
    ASSERT_EQ(hung.size(), 2U);
    EXPECT_EQ(hung[0]["reason"], "timeout");
    EXPECT_EQ(hung[0]["error"], "'hang' never finished loading (no reply within 300 ms) — it has been quarantined");
    // Asserted first because the next line dereferences the result, which is empty for an unknown
    // path.
    ASSERT_TRUE(list.find("/p/hang.vst3"));
    EXPECT_EQ(list.find("/p/hang.vst3")->detail, "no reply within 300 ms");
}

TEST_F(FakeChild, NoChildMeansInProcessInspectionWithoutQuarantine) {
    QuarantineList list(dir_.path() / "plugin-quarantine.json");
    ProbeSettings missing = settings_;
    // No child can be started from this path, so the inspection falls back to this process. The
    // format "AU" gives a fixed error without needing a plug-in file.
    missing.executable = (dir_.path() / "absent").string();
    const auto answer = probe_plugin_with(missing, list, "/p/x.clap", "AU");
    ASSERT_EQ(answer.size(), 1U);
    EXPECT_EQ(answer[0]["error"], "unknown plugin format 'AU'");
    // A failed inspection in this process says nothing about a crash or a hang, so it must not put
    // the plug-in on the list.
    EXPECT_TRUE(list.list().empty());
}

TEST(ProbeSummaryOf, Reports) {
    // The fields are name, vendor, id and the instrument flag. The first instrument stands for the
    // file even when an effect comes before it, hence B and not A.
    const nlohmann::json clap = nlohmann::json::parse(R"({"ok":true,"plugins":[
        {"id":"a","name":"A","vendor":"V","is_instrument":false},
        {"id":"b","name":"B","vendor":"W","is_instrument":true}]})");
    EXPECT_EQ(probe_report_summary(clap), (ProbeSummary{"B", "W", "b", true}));
    // With no instrument the first entry is used, and its missing vendor becomes an empty string.
    // The number 7 is not an object and has to be tolerated.
    const nlohmann::json effects = nlohmann::json::parse(R"({"ok":true,"plugins":[{"id":"a","name":"A"},7]})");
    EXPECT_EQ(probe_report_summary(effects), (ProbeSummary{"A", "", "a", false}));
    // A first entry that isn't an object still gives a summary with empty texts, whereas the empty
    // list below gives none.
    const nlohmann::json odd_first = nlohmann::json::parse(R"({"ok":true,"plugins":[7]})");
    EXPECT_EQ(probe_report_summary(odd_first), (ProbeSummary{"", "", "", false}));
    EXPECT_EQ(probe_report_summary(nlohmann::json::parse(R"({"ok":true,"plugins":[]})")), std::nullopt);
    // A module report carries no names, so the texts stay empty. A null flag becomes an empty
    // optional, which keeps "unknown" apart from "not an instrument".
    const nlohmann::json vst3 = nlohmann::json::parse(R"({"ok":true,"module":{"loaded":true,"is_instrument":null}})");
    EXPECT_EQ(probe_report_summary(vst3), (ProbeSummary{"", "", "", std::nullopt}));
    const nlohmann::json synth = nlohmann::json::parse(R"({"ok":true,"module":{"loaded":true,"is_instrument":true}})");
    EXPECT_EQ(probe_report_summary(synth), (ProbeSummary{"", "", "", true}));
    EXPECT_EQ(probe_report_summary(nlohmann::json::parse(R"({"ok":false,"error":"x"})")), std::nullopt);
    // "ok" must be the JSON value true; the string "true" is refused even though the module says
    // it was loaded.
    EXPECT_EQ(probe_report_summary(nlohmann::json::parse(R"({"ok":"true","module":{"loaded":true}})")),
              std::nullopt);
    EXPECT_EQ(probe_report_summary(nlohmann::json::parse(R"({"ok":true,"module":{"loaded":false}})")),
              std::nullopt);
    // Being ok is not enough either: with neither a plug-in list nor a module there is nothing to
    // summarise.
    EXPECT_EQ(probe_report_summary(nlohmann::json::parse(R"({"ok":true,"quarantined":true})")), std::nullopt);
}

}  // namespace
}  // namespace kv::plugins
