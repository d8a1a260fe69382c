/*
 * Checks the engine binary from outside, through its log lines, exit code, files and thread names.
 * The fixture gives each test a data folder of its own, passed to the child as LOCALAPPDATA. Tests
 * of the running engine wait for a log line that shows how far it got, trigger an end by signal,
 * closed input or vanished parent, and pass the process to expect_orderly_exit. Waiting first
 * matters, because the time allowed there covers the shutdown and not a slow start-up. The probe
 * tests instead let the child end by itself and read its last line as JSON.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::e2e::EngineProcess;

// The quarantine test expects the same 0.5.1 as engine_version, so a new engine version changes
// both places.
constexpr const char* kBanner = "KV Engine v0.5.1 — starting on :44322";
constexpr const char* kStarted = "event pump started";  // DEBUG, after every thread started
constexpr const char* kExiting = "KV Engine exiting";
// Time from the trigger to the exit: the 2 s audio grace plus start-up slack
// for sanitizer builds.
constexpr auto kExitWithin = 3500ms;

class EngineE2E : public ::testing::Test {
 protected:
    void SetUp() override {
        // The process id and the test name keep tests that run at the same time apart, for example
        // kv_e2e_4711_EmptyMarkerIsDeletedAndQuarantinesNothing.
        local_ = fs::path(::testing::TempDir()) /
                 ("kv_e2e_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(local_);
        // The subfolder is made here because some tests put a marker file into it before the
        // engine starts.
        fs::create_directories(local_ / "Korvel");
    }
    // Runs after the test body's local EngineProcess objects are destroyed, so no engine started
    // there still uses the folder.
    void TearDown() override { fs::remove_all(local_); }

    std::map<std::string, std::optional<std::string>> env(
        std::map<std::string, std::optional<std::string>> extra = {}) const {
        // The debug level is needed for kStarted, which the tests wait for. The nullopt entries
        // remove variables that the shell running the tests may have set, so a lifetime watch
        // starts just where a test asks for it.
        std::map<std::string, std::optional<std::string>> e = {
            {"LOCALAPPDATA", local_.string()},
            {"NO_COLOR", "1"},
            {"KV_LOG", "info,kv_engine=debug"},
            {"KV_PARENT_PID", std::nullopt},
            {"KV_LIFETIME_STDIN", std::nullopt},
            {"KV_ENGINE_TOKEN", std::nullopt},
        };
        // Applied last, so a test's own value replaces a default, including a nullopt one.
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    static std::string joined(EngineProcess& p) {
        std::string all;
        for (const auto& l : p.lines()) all += l + "\n";
        return all;
    }

    // Counts lines and not occurrences: a line that holds the text twice counts once.
    static std::size_t count_lines(EngineProcess& p, const std::string& needle) {
        const auto lines = p.lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
    }

    // Checks the orderly end: the trigger's line, one exit line, code 0.
    static void expect_orderly_exit(EngineProcess& p, const std::string& reason_line) {
        // wait_exit joins the reader thread on exit, so the counts and the last-line check below
        // see the complete output.
        const auto code = p.wait_exit(kExitWithin);
        // A failed ASSERT returns from this helper alone; the calling test goes on.
        ASSERT_TRUE(code.has_value()) << "still running:\n" << joined(p);
        EXPECT_EQ(*code, 0) << joined(p);
        EXPECT_EQ(count_lines(p, reason_line), 1U) << joined(p);
        EXPECT_EQ(count_lines(p, kExiting), 1U) << joined(p);
        const auto lines = p.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.back().find(kExiting), std::string::npos) << "exit line is not last:\n" << joined(p);
    }

    fs::path local_;
};

TEST_F(EngineE2E, BannerThenCtrlCEndsWithCodeZero) {
    for (int sig : {SIGINT, SIGTERM}) {
        // Declared inside the loop, so the first engine is gone before the second one needs the
        // port.
        EngineProcess p({}, env());
        ASSERT_TRUE(p.wait_for_line(kStarted, 60s)) << joined(p);
        const auto lines = p.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines.front().find(kBanner), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find(" INFO "), std::string::npos) << lines.front();
        EXPECT_NE(lines.front().find("kv_engine"), std::string::npos) << lines.front();
        // nullopt is the wanted result here: the engine did not exit within 300 ms.
        EXPECT_FALSE(p.wait_exit(300ms).has_value()) << "the engine must keep running:\n" << joined(p);
        ::kill(p.pid(), sig);
        // Both signals must log the same line, SIGTERM included.
        expect_orderly_exit(p, "Ctrl-C — shutting down");
    }
}

TEST_F(EngineE2E, ParentThatExitsEndsTheEngine) {
    // The stand-in parent exits when the test says so, not after a fixed
    // time: a slow start-up must not outlive it.
    int go[2] = {-1, -1};
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    // The forked child leaves through _exit, which skips the test program's exit handlers and does
    // not flush output buffers copied by the fork.
    if (parent == 0) {
        char byte = 0;
        (void)::read(go[0], &byte, 1);
        ::_exit(0);
    }
    ::close(go[0]);
    // The spaces and the plus sign are part of the test: a value such as " +4711 " must still be
    // read as the pid 4711.
    EngineProcess p({}, env({{"KV_PARENT_PID", " +" + std::to_string(parent) + " "}}));
    const bool started = p.wait_for_line(kStarted, 60s);
    const bool ended_early = started && p.wait_exit(200ms).has_value();
    const char byte = 1;
    EXPECT_EQ(::write(go[1], &byte, 1), 1);
    ::close(go[1]);
    ASSERT_TRUE(started) << joined(p);
    EXPECT_FALSE(ended_early) << "ended while the parent still runs:\n" << joined(p);
    // The parent exits; it stays a zombie until reaped, which must not matter.
    ASSERT_TRUE(p.wait_for_line("Parent process exited — shutting down", 60s)) << joined(p);
    expect_orderly_exit(p, "Parent process exited — shutting down");
    ::waitpid(parent, nullptr, 0);
}

TEST_F(EngineE2E, ParentThatIsAlreadyGoneEndsTheEngineAtOnce) {
    // Forking a child and reaping it gives a pid that did exist and now names no running process.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // A pid of 0 must be treated like a parent that is gone.
    for (const std::string& value : {std::to_string(gone), std::string("0")}) {
        EngineProcess p({}, env({{"KV_PARENT_PID", value}}));
        // Waits for the banner and not for kStarted, because this engine may end before its
        // start-up is complete.
        ASSERT_TRUE(p.wait_for_line(kBanner, 60s)) << joined(p);
        expect_orderly_exit(p, "Parent process exited — shutting down");
    }
}

TEST_F(EngineE2E, ClosingStandardInputEndsTheEngine) {
    EngineProcess p({}, env({{"KV_LIFETIME_STDIN", "1"}}));
    ASSERT_TRUE(p.wait_for_line(kStarted, 60s)) << joined(p);
    // A long line and one that looks like a command: the end of input is the trigger, not its
    // content.
    p.write_stdin(std::string(1000, 'x') + "\nSHUTDOWN\n");
    EXPECT_FALSE(p.wait_exit(300ms).has_value()) << "data on standard input must be ignored:\n" << joined(p);
    p.close_stdin();
    expect_orderly_exit(p, "stdin closed (parent gone) — shutting down");
}

TEST_F(EngineE2E, StandardInputIsIgnoredWithoutTheVariable) {
    // The variable is set, but to "true" instead of the "1" used above, and must count as not set.
    // Closing the input then has no effect, and a signal has to end the engine.
    EngineProcess p({}, env({{"KV_LIFETIME_STDIN", "true"}}));
    ASSERT_TRUE(p.wait_for_line(kStarted, 60s)) << joined(p);
    p.close_stdin();
    EXPECT_FALSE(p.wait_exit(500ms).has_value()) << joined(p);
    ::kill(p.pid(), SIGINT);
    expect_orderly_exit(p, "Ctrl-C — shutting down");
}

TEST_F(EngineE2E, LoadingMarkerIsRecoveredIntoTheQuarantine) {
    const fs::path marker = local_ / "Korvel" / "plugin-loading.json";
    // The temporary stream closes at the end of the statement, so the marker is fully written
    // before the engine starts.
    std::ofstream(marker) << R"({"path":"/p/a.clap","format":"CLAP"})";
    EngineProcess p({}, env());
    ASSERT_TRUE(p.wait_for_line(kStarted, 60s)) << joined(p);
    // Checked right after kStarted, so the recovery must be finished by the time the event pump
    // runs.
    EXPECT_FALSE(fs::exists(marker));

    std::ifstream in(local_ / "Korvel" / "plugin-quarantine.json");
    const auto list = nlohmann::json::parse(in);
    // These two ASSERTs guard the indexing below, which needs an array with an element.
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["path"], "/p/a.clap");
    EXPECT_EQ(list[0]["reason"], "crash");
    EXPECT_EQ(list[0]["format"], "CLAP");  // the list names formats as the plug-in commands do
    EXPECT_EQ(list[0]["detail"], "the previous session never came back out of this plugin's load");
    EXPECT_EQ(list[0]["engine_version"], "0.5.1");

    // Together the two counts require one ERROR line in total and the recovery message once, so an
    // unrelated error during start-up also fails the test.
    EXPECT_EQ(count_lines(p, "ERROR"), 1U) << joined(p);
    EXPECT_EQ(count_lines(p, "previous run died loading '/p/a.clap' — quarantined; clear it in Settings → Plugins "
                             "to try again"),
              1U)
        << joined(p);
    ::kill(p.pid(), SIGINT);
    expect_orderly_exit(p, "Ctrl-C — shutting down");
}

TEST_F(EngineE2E, EmptyMarkerIsDeletedAndQuarantinesNothing) {
    const fs::path marker = local_ / "Korvel" / "plugin-loading.json";
    // Valid JSON that names no plug-in, so there is nothing to quarantine and no error to log.
    std::ofstream(marker) << "{}";
    EngineProcess p({}, env());
    ASSERT_TRUE(p.wait_for_line(kStarted, 60s)) << joined(p);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(local_ / "Korvel" / "plugin-quarantine.json"));
    EXPECT_EQ(count_lines(p, "ERROR"), 0U) << joined(p);
    ::kill(p.pid(), SIGINT);
    expect_orderly_exit(p, "Ctrl-C — shutting down");
}

// Thread ids grow in creation order, so sorting the task list by id gives
// the order the threads were started in.
std::vector<std::string> kv_threads_in_creation_order(pid_t pid) {
    std::vector<std::pair<long, std::string>> tasks;
    std::error_code ec;  // a thread that ends while the folder is read just drops out
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        // getline drops the newline that ends comm. If the thread is gone by now the name stays
        // empty and matches nothing below.
        std::getline(comm, name);
        // The id is compared as a number: 999 sorts before 1000, while as text it would come after
        // it.
        tasks.emplace_back(std::stol(entry.path().filename().string()), name);
    }
    std::sort(tasks.begin(), tasks.end());
    // Linux keeps at most 15 characters of a thread name, and "kv-parent-watch" has exactly 15. A
    // longer name added here would not match.
    const std::vector<std::string> ours = {"kv-parent-watch", "kv-stdin-watch", "kv-recorder",
                                           "kv-plugin-host",  "kv-midi-out",    "kv-audio"};
    std::vector<std::string> out;
    // A thread the audio thread starts carries "kv-audio" until it names
    // itself, so only the first thread of each name counts.
    for (const auto& [tid, name] : tasks) {
        if (std::find(ours.begin(), ours.end(), name) != ours.end() &&
            std::find(out.begin(), out.end(), name) == out.end()) {
            out.push_back(name);
        }
    }
    return out;
}

TEST_F(EngineE2E, ThreadsStartInTheTableOrder) {
    // Both lifetime settings are given so that both watch threads exist. The parent is this test
    // process, which outlives the engine, so that watch does not fire.
    EngineProcess p({}, env({{"KV_PARENT_PID", std::to_string(::getpid())}, {"KV_LIFETIME_STDIN", "1"}}));
    ASSERT_TRUE(p.wait_for_line(kStarted, 60s)) << joined(p);
    const std::vector<std::string> expected = {"kv-parent-watch", "kv-stdin-watch", "kv-recorder",
                                               "kv-plugin-host",  "kv-midi-out",    "kv-audio"};
    // A thread names itself once it runs, which may be just after the line
    // that says it started: look again until every name is there.
    std::vector<std::string> seen;
    // Up to 100 looks with 50 ms between them, so about 5 s before the comparison below fails with
    // what was seen.
    for (int i = 0; i < 100 && seen.size() < expected.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        seen = kv_threads_in_creation_order(p.pid());
    }
    EXPECT_EQ(seen, expected);

    // The start-up log agrees, and the pump starts only after "kv-audio".
    std::vector<std::string> logged;
    for (const auto& l : p.lines()) {
        const auto at = l.find("started thread ");
        // "started thread " has 15 characters, so the rest of the line from there on is the
        // thread's name.
        if (at != std::string::npos) logged.push_back(l.substr(at + 15));
        // Adds a marker at the position of the pump's line, so comparing the lists also checks
        // that it follows the six threads.
        if (l.find(kStarted) != std::string::npos) logged.push_back("pump");
    }
    auto with_pump = expected;
    with_pump.push_back("pump");
    EXPECT_EQ(logged, with_pump) << joined(p);
    p.close_stdin();
    expect_orderly_exit(p, "stdin closed (parent gone) — shutting down");
}

TEST_F(EngineE2E, ProbeChildWritesOneResultLineAndExitsZero) {
    // The file does not exist and its extension is in capitals: the format must still be
    // recognised as CLAP.
    EngineProcess p({"--scan-plugin", "/p/Missing.CLAP"}, env());
    const auto code = p.wait_exit(10s);
    ASSERT_TRUE(code.has_value()) << joined(p);
    // A failed inspection still exits with 0; the failure is carried by "ok" and "error" in the
    // report.
    EXPECT_EQ(*code, 0);
    const auto lines = p.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(count_lines(p, "probe: inspecting CLAP '/p/Missing.CLAP'"), 1U) << joined(p);
    EXPECT_EQ(count_lines(p, kBanner), 0U) << "the probe child must not start the engine";
    const std::string& last = lines.back();
    // rfind with position 0 can match only at the start, so this tests for a prefix. The prefix
    // has 10 characters, which substr(10) below skips.
    ASSERT_EQ(last.rfind("KV-PROBE1 ", 0), 0U) << last;
    const auto report = nlohmann::json::parse(last.substr(10));
    EXPECT_EQ(report["event"], "PLUGIN_INSPECTED");
    EXPECT_EQ(report["path"], "/p/Missing.CLAP");
    EXPECT_EQ(report["format"], "CLAP");
    EXPECT_EQ(report["ok"], false);
    EXPECT_TRUE(report["error"].is_string());
    // A failed probe alone must not put the plug-in into the quarantine.
    EXPECT_FALSE(fs::exists(local_ / "Korvel" / "plugin-quarantine.json"));
}

// The child logs the path it inspects before its result line; a path that
// holds a line break and a result line of its own must not put that line
// before the real one, which the parent would take instead.
TEST_F(EngineE2E, APathForgesNoProbeResultLine) {
    // These are real line breaks. Logged unchanged, the middle part would stand on a line of its
    // own and look like a successful result.
    const std::string path = "/p/x\nKV-PROBE1 {\"event\":\"PLUGIN_INSPECTED\",\"ok\":true}\n.clap";
    EngineProcess p({"--scan-plugin", path}, env());
    const auto code = p.wait_exit(10s);
    ASSERT_TRUE(code.has_value()) << joined(p);
    EXPECT_EQ(*code, 0);
    const auto lines = p.lines();
    ASSERT_FALSE(lines.empty());
    // In the raw string \n is a backslash and an n, so the log must show the breaks escaped, on
    // one line.
    EXPECT_EQ(count_lines(p, R"(probe: inspecting CLAP '/p/x\nKV-PROBE1 {"event":"PLUGIN_INSPECTED","ok":true}\n.clap')"),
              1U)
        << joined(p);
    // count_lines would not do here: the escaped log line also contains the prefix, though not at
    // its start.
    EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("KV-PROBE1 "); }), 1)
        << joined(p);
    const std::string& last = lines.back();
    ASSERT_EQ(last.rfind("KV-PROBE1 ", 0), 0U) << last;
    const auto report = nlohmann::json::parse(last.substr(10));
    // The report gives the path back with its real line breaks. "ok" is false here and true in the
    // forged text, which shows that this is the real result.
    EXPECT_EQ(report["path"], path);
    EXPECT_EQ(report["ok"], false);
}

}  // namespace
