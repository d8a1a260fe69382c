// Plug-in inspection and scanning over /ws: the probe child takes crashing
// and hanging plug-ins down with it, the engine quarantines them and lives
// on, and nothing the child started is left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The tests compare this string with the `path` the engine sends back, so it has to go out in
// requests exactly as built here.
std::string probe_fixture(const char* name) { return std::string(KV_TEST_PROBE_DIR) + "/kv-probe-" + name + ".clap"; }
std::string clap_fixture(const char* name) { return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap"; }

// Bytes are taken as they are, NULs included, which the /proc readers below depend on. A file that
// cannot be opened gives an empty string, so a process that ends between the directory listing and
// the read simply matches nothing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Processes (not zombies) whose environment says the engine `engine` started
// their probe child: the child and whatever it started.
std::vector<pid_t> probe_processes(pid_t engine) {
    // The probe child's environment carries this entry and whatever the child starts inherits it,
    // so grandchildren are found without following parent pids.
    const std::string marker = "KV_PROBE_PARENT_PID=" + std::to_string(engine);
    std::vector<pid_t> out;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return out;
    while (const dirent* e = ::readdir(proc)) {
        const std::string name = e->d_name;
        // Only all-digit names in /proc are processes; this skips entries such as "self" and also
        // guarantees that the std::stol below gets a number.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string env = read_file("/proc/" + name + "/environ");
        bool found = false;
        // environ is a run of NUL-terminated entries, walked one at a time. With engine 42 and
        // "A=1", NUL, "KV_PROBE_PARENT_PID=42", NUL: at 0 the end is 3 and "A=1" differs; at 4 the
        // end is 26 and the entry matches. Whole entries are compared, so the marker for pid 42
        // does not match a child of pid 421. A last entry without its NUL ends at the end of the
        // data.
        for (std::size_t at = 0; at < env.size() && !found;) {
            const std::size_t end = env.find('\0', at);
            found = env.compare(at, (end == std::string::npos ? env.size() : end) - at, marker) == 0;
            at = end == std::string::npos ? env.size() : end + 1;
        }
        if (!found) continue;
        const std::string stat = read_file("/proc/" + name + "/stat");
        // The command name stands in parentheses and may itself hold spaces and parentheses, so
        // the last ')' is the one to count from; the state letter comes two characters later. In
        // "42 (a) b) Z" that ')' is at 8 and the 'Z' at 10.
        const std::size_t paren = stat.rfind(')');
        // A zombie has already ended and only waits for its parent to collect it, so it does not
        // count as left behind. If stat could not be read, the process is still counted.
        if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    ::closedir(proc);
    return out;
}

// The entry names in /proc/<pid>/fd are the open descriptor numbers, kept as text. A process that
// has ended gives an empty set.
std::set<std::string> descriptors(pid_t pid) {
    std::set<std::string> fds;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') fds.insert(e->d_name);
        }
        ::closedir(d);
    }
    return fds;
}

// The sanitizer build's probe child takes seconds to start on a busy
// machine: the waits and the probe time-out leave room for it.
constexpr const char* kRoomyTimeout = "60000";

// Waits for the reply about this one path and passes over replies about others. The default of 90
// s is longer than the 60 s of kRoomyTimeout, so a probe that times out is still answered within
// the wait.
Json inspected(Client& ws, const std::string& path, std::chrono::milliseconds within = 90s) {
    return ws.wait(
        [&](const Json& e) { return e.value("event", "") == "PLUGIN_INSPECTED" && e.value("path", "") == path; },
        within);
}

// An engine whose probes give up after `timeout_ms`.
class PluginScanE2E : public ::testing::Test {
protected:
    // The test's own folder (made anew by start()).
    static fs::path test_root() {
        // Depends only on the process id and the test's name, so a test can work out its paths
        // before start() and put them into the engine's environment. The process id keeps
        // simultaneous runs apart.
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        return fs::temp_directory_path() / ("kv-e2e-" + std::to_string(::getpid()) + "-scan-" + info->name());
    }
    // Entries given in `extra` can add variables but not replace the ones set here, because
    // insert() keeps a key that is already present. To change one of these, change the list
    // itself.
    void start(const std::string& timeout_ms, EngineEnv extra = {}) {
        root_ = test_root();
        // The engine keeps its quarantine and catalogue files under this folder; leftovers would
        // change what the next engine answers.
        fs::remove_all(root_);
        fs::create_directories(root_);
        // std::nullopt takes a variable out of the engine's environment, so a value set in the
        // shell that runs the tests does not reach it.
        EngineEnv env{{"LOCALAPPDATA", root_.string()},
                      {"KV_ENGINE_TOKEN", std::nullopt},
                      {"KV_PLUGIN_PROBE", std::nullopt},
                      {"KV_PLUGIN_PROBE_TIMEOUT_MS", timeout_ms},
                      {"NO_COLOR", "1"}};
        env.insert(extra.begin(), extra.end());
        engine_ = start_listening_engine(env);
        ASSERT_TRUE(engine_) << "the engine did not start listening on port " << kPort;
    }
    // The engine goes first, since it writes into root_ while it runs. One test has already shut
    // its engine down by the time this runs, so the call must cope with that.
    void TearDown() override {
        shut_down_engine(engine_);
        fs::remove_all(root_);
    }

    // Empty until start() sets it; a test that needs the folder earlier calls test_root().
    fs::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

// One crash is followed through three requests: the first inspection probes the file and
// quarantines it, the second is answered from the list, and the load is refused because of it.
TEST_F(PluginScanE2E, CrashingPluginIsQuarantinedAndTheEngineLivesOn) {
    start(kRoomyTimeout);
    Client ws;
    const pid_t pid = engine_->pid();
    const std::string path = probe_fixture("crash");
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", path}, {"format", "CLAP"}});
    const Json answer = inspected(ws, path);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["quarantined"], true);
    EXPECT_EQ(answer["reason"], "crash");
    EXPECT_EQ(answer["error"], "'kv-probe-crash' crashed while loading (terminated by signal) — it has been quarantined");
    const Json list = ws.wait_event("PLUGIN_QUARANTINE");
    ASSERT_TRUE(list.is_object());
    ASSERT_FALSE(list["entries"].empty());
    EXPECT_EQ(list["entries"].back()["path"], path);
    EXPECT_EQ(engine_->pid(), pid);
    // Signal 0 is not delivered, it only asks whether the pid exists. A zombie would pass too, so
    // the /health request after it shows that the engine still serves.
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(test::request(kPort, test::HttpMethod::Get, "/health", {}).status, 200U);

    // Answered from the quarantine: no child starts for it.
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", path}, {"format", "CLAP"}});
    const Json again = inspected(ws, path);
    // The wording tells the two routes apart: a fresh crash ends in "it has been quarantined", an
    // answer from the list begins with "quarantined".
    EXPECT_EQ(again["error"], "quarantined — it crashed while loading (terminated by signal)");
    EXPECT_TRUE(probe_processes(pid).empty());
    // The quarantine must be on disk as well as in memory. Only the file name is searched for, so
    // the check does not depend on the layout of the JSON.
    EXPECT_NE(read_file(root_ / "Korvel" / "plugin-quarantine.json").find("kv-probe-crash.clap"), std::string::npos);

    // A load of it is refused as quarantined.
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", path},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.probe.plain"},
                  {"track_id", "__master__"},
                  {"instance_id", "crash-1"}});
    const Json refused = ws.wait([](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("instance_id", "") == "crash-1";
    });
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["reason"], "quarantined");
}

// Here no inspection comes before the load, and start() has emptied the data folder, so the engine
// knows nothing of the file. The load itself has to run the probe, hence the 90 s wait, and its
// refusal carries the same reason as for a plug-in already on the list.
TEST_F(PluginScanE2E, FirstLoadOfACrashingPluginIsProbedAndRefusedInsteadOfEndingTheEngine) {
    start(kRoomyTimeout);
    Client ws;
    const pid_t pid = engine_->pid();
    const std::string path = probe_fixture("crash");
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", path},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.probe.plain"},
                  {"track_id", "__master__"},
                  {"instance_id", "first"}});
    const Json refused = ws.wait(
        [](const Json& e) { return e.value("event", "") == "PLUGIN_LOADED" && e.value("instance_id", "") == "first"; },
        90s);
    ASSERT_TRUE(refused.is_object());
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["reason"], "quarantined") << refused.dump();
    EXPECT_EQ(::kill(pid, 0), 0);
    EXPECT_EQ(test::request(kPort, test::HttpMethod::Get, "/health", {}).status, 200U);
}

TEST_F(PluginScanE2E, InspectionListsDescriptorsAndRecordsThemInTheCatalogue) {
    start(kRoomyTimeout);
    Client ws;
    const std::string gain = clap_fixture("gain");
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", gain}, {"format", "CLAP"}});
    const Json answer = inspected(ws, gain);
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["plugins"], Json::parse(R"([{"id":"kv.test.gain","name":"Test Gain","vendor":"Korvel tests",
        "version":"1.0","features":["audio-effect"],"is_instrument":false}])"));

    const std::string instrument = clap_fixture("instrument");
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", instrument}, {"format", "CLAP"}});
    const Json instrument_answer = inspected(ws, instrument);
    EXPECT_EQ(instrument_answer["ok"], true) << instrument_answer.dump();
    // The feature strings must come back as the plug-in wrote them, with the spaces and the
    // capital of "  Instrument " kept.
    EXPECT_EQ(instrument_answer["plugins"], Json::parse(R"([{"id":"kv.test.sine","name":"Test Sine",
        "vendor":"Korvel tests","version":"1.0","features":["  Instrument ","synthesizer"],"is_instrument":true}])"));

    // The empty-id descriptor is left out; the non-ASCII name arrives intact.
    const std::string odd = probe_fixture("odd");
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", odd}, {"format", "CLAP"}});
    const Json odd_answer = inspected(ws, odd);
    // A descriptor without a name is listed under its id, and its absent vendor and version arrive
    // as empty strings rather than null.
    EXPECT_EQ(odd_answer["plugins"], Json::parse(R"([
        {"id":"kv.probe.odd","name":"Grüße Synth ✓","vendor":"Korvel tests","version":"2.1",
         "features":["instrument","synthesizer"],"is_instrument":true},
        {"id":"kv.probe.noname","name":"kv.probe.noname","vendor":"","version":"","features":[],
         "is_instrument":false}])")) << odd_answer.dump();

    // Read straight after the last answer with no waiting, so the engine must have written the
    // catalogue before it replies.
    const Json catalog = Json::parse(read_file(root_ / "Korvel" / "plugin-catalog.json"));
    // The catalogue holds one entry per file, not per plug-in: the three answers list 1 + 1 + 2
    // plug-ins, but of the two in the last file only the first, kv.probe.odd, is recorded. The
    // entries stand in the order of inspection.
    ASSERT_EQ(catalog.size(), 3U);
    EXPECT_EQ(catalog[0]["path"], gain);
    EXPECT_EQ(catalog[0]["plugin_id"], "kv.test.gain");
    EXPECT_EQ(catalog[0]["is_instrument"], false);
    EXPECT_EQ(catalog[1]["path"], instrument);
    EXPECT_EQ(catalog[1]["plugin_id"], "kv.test.sine");
    EXPECT_EQ(catalog[1]["name"], "Test Sine");
    EXPECT_EQ(catalog[1]["is_instrument"], true);
    EXPECT_EQ(catalog[2]["plugin_id"], "kv.probe.odd");
    EXPECT_EQ(catalog[2]["name"], "Grüße Synth ✓");
    EXPECT_EQ(catalog[2]["is_instrument"], true);
    // This literal has to follow the engine's own version number.
    for (const Json& entry : catalog) EXPECT_EQ(entry["engine_version"], "0.5.1");
}

TEST_F(PluginScanE2E, HangIsAnsweredAtTheTimeOutWithNothingLeftBehind) {
    start("300");
    Client ws;
    const std::string path = probe_fixture("hang");
    // Taken before the request is sent, so the span covers the whole probe and cannot come out
    // below its 300 ms limit. The upper bound of 1500 leaves 1200 ms for starting the child,
    // killing it and the round trip.
    const auto sent = Clock::now();
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", path}, {"format", "CLAP"}});
    const Json answer = inspected(ws, path);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count();
    ASSERT_TRUE(answer.is_object());
    EXPECT_EQ(answer["reason"], "timeout");
    EXPECT_EQ(answer["error"], "'kv-probe-hang' never finished loading (no reply within 300 ms) — it has been quarantined");
    EXPECT_GE(took, 300);
    EXPECT_LT(took, 1500) << "the answer waits for nothing after the kill";
    // Checked once, without polling: when the answer arrives the child must already be dead.
    EXPECT_TRUE(probe_processes(engine_->pid()).empty());
}

TEST_F(PluginScanE2E, HelperHoldingTheOutputAndChattyPluginsStillAnswer) {
    start(kRoomyTimeout);
    Client ws;
    const std::string helper = probe_fixture("helper");
    const auto sent = Clock::now();
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", helper}, {"format", "CLAP"}});
    const Json answer = inspected(ws, helper);
    // Well before the helper's 30 s sleep ends.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count(), 25000);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    // The helper may end a moment after the answer, so this polls up to 100 times, 10 ms apart,
    // about a second in all. It is found through the marker it inherited from the probe child.
    bool left = true;
    for (int i = 0; i < 100 && left; ++i) {
        left = !probe_processes(engine_->pid()).empty();
        if (left) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(left) << "the helper the plug-in started outlived the probe";

    const std::string chatty = probe_fixture("chatty");
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", chatty}, {"format", "CLAP"}});
    const Json chatty_answer = inspected(ws, chatty);
    EXPECT_EQ(chatty_answer["ok"], true) << chatty_answer.dump();
    // The right id shows that what the plug-in printed did not get mixed into the probe's result.
    EXPECT_EQ(chatty_answer["plugins"][0]["id"], "kv.probe.plain");
}

// The hanging plug-in serves as a child that stays around to be looked at. The two loops before
// the shutdown sleep at most 30 s and 10 s, which stays under the 60 s probe time-out, so the
// child is not killed for hanging while it is examined.
TEST_F(PluginScanE2E, ChildHoldsOnlyItsStandardDescriptorsAndDiesWithTheEngine) {
    start(kRoomyTimeout);
    Client ws;
    // Copied now because the search for survivors goes on after the engine has been shut down.
    const pid_t engine = engine_->pid();
    ws.send_json({{"action", "INSPECT_PLUGIN"}, {"path", probe_fixture("hang")}, {"format", "CLAP"}});
    std::vector<pid_t> children;
    for (int i = 0; i < 3000 && children.empty(); ++i) {
        children = probe_processes(engine);
        if (children.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(children.size(), 1U);
    // Files the loader opens for a moment come and go; an inherited
    // descriptor would stay.
    std::set<std::string> fds;
    // Stops at the first reading that shows exactly the three standard descriptors. If none does
    // within the 1000 tries, the last reading is what the check below prints.
    for (int i = 0; i < 1000; ++i) {
        fds = descriptors(children[0]);
        if (fds == std::set<std::string>{"0", "1", "2"}) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
    shut_down_engine(engine_);
    bool alive = true;
    // The marker in the child's environment keeps the engine's pid after the engine has gone, so
    // an orphan with a new parent would still be found.
    for (int i = 0; i < 500 && alive; ++i) {
        alive = !probe_processes(engine).empty();
        if (alive) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive) << "the probe child outlived its engine";
}

TEST_F(PluginScanE2E, ScanReportsEachPluginOnceWithCapabilitiesAndQuarantine) {
    start(kRoomyTimeout);
    Client ws;
    const fs::path plugins = root_ / "Korvel" / "plugins";
    fs::create_directories(plugins / "Sub");
    fs::copy_file(clap_fixture("gain"), plugins / "Gain.clap");
    // The bundle is bare folders with no module inside, and the scan is still expected to list it.
    fs::create_directories(plugins / "Sub" / "Bundle.vst3" / "Contents" / "x86_64-linux");
    // The data folder's plug-in folder is a default one; asked again as an
    // extra folder it must not double the list.
    ws.send_json({{"action", "SCAN_PLUGINS"}, {"extra_dirs", {plugins.string()}}});
    const Json scanned = ws.wait_event("PLUGINS_SCANNED");
    ASSERT_TRUE(scanned.is_object());
    std::vector<std::string> mine;
    // The default folders may hold plug-ins installed on the machine, so only those under the
    // test's folder are compared. The comparison covers order and duplicates too: a folder scanned
    // twice would give four entries instead of two.
    for (const Json& p : scanned["plugins"]) {
        const std::string path = p.value("path", "");
        if (path.starts_with(plugins.string())) mine.push_back(p.value("name", "") + "|" + p.value("format", ""));
    }
    EXPECT_EQ(mine, (std::vector<std::string>{"Bundle|VST3", "Gain|CLAP"}));
    EXPECT_TRUE(scanned["capabilities"].is_object());
    EXPECT_TRUE(scanned["quarantined"].is_array());
}

TEST_F(PluginScanE2E, FolderBrowserStartsAtTheRootAndThePluginFoldersThatExist) {
    // The folders are read per request: they are made after the start.
    const fs::path home = test_root() / "home";
    const fs::path clap = test_root() / "clap-folder";
    const std::string missing = (test_root() / "missing").string();
    // CLAP_PATH names two folders, of which only the second is ever created.
    start(kRoomyTimeout, EngineEnv{{"HOME", home.string()}, {"CLAP_PATH", missing + ":" + clap.string()}});
    // These folders lie under root_, which start() empties, so they could not be made before it.
    fs::create_directories(home / ".vst3");
    fs::create_directories(clap);
    fs::create_directories(root_ / "Korvel" / "plugins");
    Client ws;
    const auto listing = [&](const std::string& id) {
        return ws.wait(
            [&](const Json& e) {
                // The id is compared as JSON, not as a string, so a reply with a null id, or none,
                // or one of another type is passed over instead of throwing.
                return e.value("event", "") == "DIR_LIST" && e.value("request_id", Json()) == Json(id);
            },
            60s);
    };

    ws.send_json({{"action", "LIST_DIR"}, {"request_id", "roots"}});
    const Json roots = listing("roots");
    ASSERT_TRUE(roots.is_object());
    EXPECT_TRUE(roots["path"].is_null());
    EXPECT_TRUE(roots["parent"].is_null());
    EXPECT_FALSE(roots.contains("error"));
    // The root, the CLAP folder and the data folder make three. Stopping here also keeps the n - 2
    // below from wrapping round on a short list.
    ASSERT_GE(roots["entries"].size(), 3u) << roots.dump();
    EXPECT_EQ(roots["entries"][0], (Json{{"name", "/"}, {"path", "/"}, {"is_dir", true}}));
    // The machine's own system folders may come between; ours come last, in
    // the default order, the data folder once for both formats.
    const std::size_t n = roots["entries"].size();
    const std::string data = (root_ / "Korvel" / "plugins").string();
    // Starting points carry their full path as the name, unlike the entries of an ordinary folder,
    // which carry the bare name.
    EXPECT_EQ(roots["entries"][n - 2], (Json{{"name", clap.string()}, {"path", clap.string()}, {"is_dir", true}}));
    EXPECT_EQ(roots["entries"][n - 1], (Json{{"name", data}, {"path", data}, {"is_dir", true}}));
    // The .vst3 folder under the home does exist by now, yet it must stay out of the list because
    // its name starts with a dot.
    for (const Json& e : roots["entries"]) {
        EXPECT_FALSE(e["path"].get<std::string>().starts_with(home.string())) << "hidden " << e.dump();
    }

    fs::create_directories(root_ / "pick");
    for (const char* d : {"b", "A", "a"}) fs::create_directory(root_ / "pick" / d);
    // A plain file beside the three folders: the count of 3 below proves that it is left out.
    std::ofstream(root_ / "pick" / "song.wav") << "x";
    ws.send_json({{"action", "LIST_DIR"}, {"path", (root_ / "pick").string()}, {"request_id", "pick"}});
    const Json pick = listing("pick");
    ASSERT_TRUE(pick.is_object());
    EXPECT_EQ(pick["path"], (root_ / "pick").string());
    EXPECT_EQ(pick["parent"], root_.string());
    std::vector<std::string> names;
    for (const Json& e : pick["entries"]) names.push_back(e.value("name", ""));
    // "A" and "a" are equal in lower case: the order the system listed them.
    ASSERT_EQ(names.size(), 3u) << pick.dump();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.begin() + 2), (std::set<std::string>{"A", "a"}));
    EXPECT_EQ(names[2], "b");

    fs::create_directories(root_ / "files");
    std::ofstream(root_ / "files" / "only.txt") << "x";
    // The spaces are part of the id; `listing` finds the reply only if they come back untouched.
    ws.send_json({{"action", "LIST_DIR"}, {"path", (root_ / "files").string()}, {"request_id", " as given "}});
    const Json files = listing(" as given ");
    ASSERT_TRUE(files.is_object());
    // A folder with nothing but files is an empty list, not an error.
    EXPECT_EQ(files["entries"], Json::array());
    EXPECT_FALSE(files.contains("error"));
}

TEST_F(PluginScanE2E, MicrotuningMasterRegistersAndPublishesThroughTheLibrary) {
    const fs::path log = fs::temp_directory_path() / ("kv-e2e-mts-" + std::to_string(::getpid()) + ".log");
    // The log is compared as a whole at the end, so it must not begin with lines of an earlier
    // run. It lies outside root_, which is why the test also removes it itself.
    fs::remove(log);
    start(kRoomyTimeout, EngineEnv{{"LD_LIBRARY_PATH", std::string(KV_TEST_MTS_DIR)}, {"KV_TEST_MTS_LOG", log.string()}});
    Client ws;
    // Each command is answered by a status, and waiting for it before the next one keeps commands
    // and answers in step.
    const auto status = [&] { return ws.wait_event("MTS_STATUS"); };
    ws.send_json({{"action", "MTS_QUERY"}});
    EXPECT_EQ(status(), (Json{{"event", "MTS_STATUS"}, {"available", true}, {"registered", false}, {"num_clients", 0}}));
    ws.send_json({{"action", "MTS_SET_ENABLED"}, {"enabled", true}});
    // The count of 2 comes from the test library and is reported only while registered; before
    // that it is 0.
    EXPECT_EQ(status(), (Json{{"event", "MTS_STATUS"}, {"available", true}, {"registered", true}, {"num_clients", 2}}));
    ws.send_json({{"action", "MTS_PUBLISH"}, {"cents", Json::array({0.0, 0.0, 0.0})}, {"scale_name", "Equal"}});
    EXPECT_EQ(status()["registered"], true);
    ws.send_json({{"action", "MTS_SET_ENABLED"}, {"enabled", false}});
    EXPECT_EQ(status()["registered"], false);
    // Zero cents everywhere is plain equal temperament around note 69 = 440 Hz: note 60 is 440 *
    // 2^(-9/12) = 261.625565 and note 127 is 440 * 2^(58/12) = 12543.853951. The notes far beyond
    // the three cents sent are tuned as well.
    EXPECT_EQ(read_file(log), "register\n"
                              "tunings 0=8.175799 60=261.625565 69=440.000000 127=12543.853951\n"
                              "scale Equal\n"
                              "deregister\n");
    fs::remove(log);
}

TEST_F(PluginScanE2E, MicrotuningWithoutTheLibraryIsUnavailable) {
    start(kRoomyTimeout, EngineEnv{{"LD_LIBRARY_PATH", std::nullopt}});
    Client ws;
    const Json off = {{"event", "MTS_STATUS"}, {"available", false}, {"registered", false}, {"num_clients", 0}};
    // Enabling comes first, so the two later answers also show that the failed attempt left
    // nothing registered. Whole objects are compared, so an extra field would fail as well.
    for (const Json& frame : {Json{{"action", "MTS_SET_ENABLED"}, {"enabled", true}},
                              Json{{"action", "MTS_PUBLISH"}, {"cents", Json::array()}}, Json{{"action", "MTS_QUERY"}}}) {
        ws.send_json(frame);
        EXPECT_EQ(ws.wait_event("MTS_STATUS"), off) << frame.dump();
    }
}

}  // namespace
}  // namespace kv::e2e
