// Renders on a busy machine without real-time privilege: the engine runs on
// two processors, each kept busy by a burner thread of this test, with its
// real-time scheduling taken away. Every export is either exact or fails
// with a reason; none is reported done while wrong. A setting sent right
// before an export is in force from its first frame.
//
// KV_LOADED_RENDER_RUNS sets how many times each scenario renders (2 unless
// set; the acceptance runs use 20).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

std::string clap_fixture(const char* name) {
    return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap";
}

int runs_per_scenario() {
    const char* text = std::getenv("KV_LOADED_RENDER_RUNS");
    return text != nullptr ? std::max(1, std::atoi(text)) : 2;
}

// The first two processors this test may use: the engine is confined to
// them and a burner thread keeps each busy.
std::vector<int> two_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (::sched_getaffinity(0, sizeof(set), &set) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE && out.size() < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) out.push_back(cpu);
    }
    return out;
}

class Burners {
public:
    explicit Burners(const std::vector<int>& cpus) {
        for (const int cpu : cpus) {
            threads_.emplace_back([this, cpu] {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                (void)::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one);
                volatile std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~Burners() {
        stop_.store(true);
        for (auto& t : threads_) t.join();
    }
    Burners(const Burners&) = delete;
    Burners& operator=(const Burners&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// An export's outcome: the file read back, or the failure's message.
using Outcome = std::variant<Wav, std::string>;

class LoadedRenderE2E : public EngineTest {
protected:
    void SetUp() override {
        make_fresh_root();
        cpus_ = two_processors();
        ASSERT_EQ(cpus_.size(), 2U) << "this test needs two processors";
        std::vector<std::string> launcher{"/usr/bin/taskset", "-c",
                                          std::to_string(cpus_[0]) + "," + std::to_string(cpus_[1])};
        if (::geteuid() == 0) {
            // Root keeps real-time scheduling through its capability whatever
            // the limit says: the engine starts without it.
            launcher.insert(launcher.end(), {"/usr/bin/setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"});
        }
        launcher.insert(launcher.end(), {"/usr/bin/prlimit", "--rtprio=0"});
        start_engine({}, launcher);
    }

    // EXPORT_MIX of beats [start, end) as 32-bit float, then its outcome.
    Outcome try_export(Client& ws, double start, double end, std::uint32_t request_id) {
        const auto path = root_ / ("mix-" + std::to_string(request_id) + ".wav");
        ws.send_json({{"action", "EXPORT_MIX"},
                      {"path", path.string()},
                      {"start_beats", start},
                      {"end_beats", end},
                      {"bit_depth", 32},
                      {"request_id", request_id}});
        const Json done = await_export_end(ws, request_id);
        if (!done.is_object()) return std::string("no answer");
        if (done["event"] == "EXPORT_FAILED") {
            const std::string message = done.value("message", "");
            EXPECT_FALSE(message.empty()) << "a failed render says why";
            EXPECT_FALSE(std::filesystem::exists(path)) << "a failed render leaves no file: " << message;
            return message.empty() ? std::string("(no message)") : message;
        }
        auto wav = read_wav(path);
        if (!wav) return std::string("the file reported done cannot be read");
        return std::move(*wav);
    }

    // Judges every outcome: exact when done, a reason when failed; at least
    // one render of the scenario exact.
    void judge(const std::string& scenario, const std::vector<Outcome>& outcomes,
               const std::function<void(const Wav&, const std::string&)>& exact) {
        int done = 0;
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            const std::string what = scenario + ", render " + std::to_string(i);
            if (const auto* wav = std::get_if<Wav>(&outcomes[i])) {
                ++done;
                exact(*wav, what);
            } else {
                std::cerr << what << " failed: " << std::get<std::string>(outcomes[i]) << '\n';
            }
        }
        EXPECT_GT(done, 0) << scenario << ": no render completed";
    }

    std::vector<int> cpus_;
};

// Every sample within 1e-6 of `scale` times `want` (interleaved stereo).
void expect_samples(const Wav& wav, const std::vector<double>& want, double scale, const std::string& what) {
    ASSERT_EQ(wav.samples.size(), want.size()) << what;
    std::size_t bad = 0;
    std::size_t first_bad = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!(std::abs(static_cast<double>(wav.samples[i]) - scale * want[i]) <= 1e-6) && bad++ == 0) first_bad = i;
    }
    EXPECT_EQ(bad, 0U) << what << ": reported done but " << bad << " samples are wrong, the first at frame "
                       << first_bad / 2;
}

TEST_F(LoadedRenderE2E, EveryRenderIsExactOrFailsWithAReason) {
    Burners burners(cpus_);
    Client ws;
    claim_output(ws);
    const int runs = runs_per_scenario();
    std::uint32_t request = 1;

    // Impulse clips land on their exact frames.
    constexpr std::size_t kImpulseAt = 200;
    const Asset impulse = make_asset(
        "load-impulse", 0.05, [](std::size_t k) { return k == kImpulseAt ? 0.5F : 0.0F; },
        [](std::size_t k) { return k == kImpulseAt ? -0.5F : 0.0F; });
    upload(ws, impulse);
    const std::vector<TrackMix> impulses{
        TrackMix{.id = "imp0", .asset = &impulse, .clip_start_beats = 0.0, .clip_length_beats = 0.1},
        TrackMix{.id = "imp1", .asset = &impulse, .clip_start_beats = 1.0, .clip_length_beats = 0.1},
        TrackMix{.id = "imp2", .asset = &impulse, .clip_start_beats = 2.5 + 219.0 / 24000.0, .clip_length_beats = 0.1},
    };
    for (const TrackMix& t : impulses) add_track_with_clip(ws, t);
    const std::size_t frames = frame_at(beats_to_secs(4.0));
    {
        std::vector<Outcome> outcomes;
        for (int run = 0; run < 2 * runs; ++run) outcomes.push_back(try_export(ws, 0.0, 4.0, request++));
        const std::vector<double> want = expected_mix(impulses, 1.0, 0.0, frames);
        judge("impulse clips", outcomes,
              [&](const Wav& w, const std::string& what) { expect_samples(w, want, 1.0, what); });
    }
    for (const TrackMix& t : impulses) {
        ws.send_json({{"action", "REMOVE_TRACK"}, {"track_id", t.id}});
        ASSERT_TRUE(ws.wait_event("TRACK_REMOVED").is_object());
    }

    // A CLAP gain at -6.02 dB halves every sample.
    const Asset sine = make_asset(
        "load-sine", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "gain-track", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", clap_fixture("gain")},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.test.gain"},
                  {"track_id", track.id},
                  {"instance_id", "g"}});
    const Json loaded = ws.wait([](const Json& e) { return e.value("event", "") == "PLUGIN_LOADED"; });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    ws.send_json({{"action", "SET_PLUGIN_PARAM"},
                  {"track_id", track.id},
                  {"instance_id", "g"},
                  {"param_id", 7},
                  {"value", 0.5}});
    const std::vector<double> dry = expected_mix({track}, 1.0, 0.0, frames);
    // The live stream switches a plug-in off when it overruns its time, as
    // two busy processors can make it, and a render that meets it switched
    // off fails with that reason. A user switches it on again before the next
    // export; so does this test, or one bypass would decide every render
    // after it.
    const auto switch_on = [&] {
        command(ws, {{"action", "SET_PLUGIN_BYPASS"}, {"track_id", track.id}, {"instance_id", "g"},
                     {"bypassed", false}},
                "TRACK_CHANGED");
    };
    {
        std::vector<Outcome> outcomes;
        for (int run = 0; run < 2 * runs; ++run) {
            switch_on();
            outcomes.push_back(try_export(ws, 0.0, 4.0, request++));
        }
        judge("CLAP gain at -6.02 dB", outcomes,
              [&](const Wav& w, const std::string& what) { expect_samples(w, dry, 0.5, what); });
    }

    // Back to back: the next export sent the moment the last one is done.
    {
        std::vector<Outcome> outcomes;
        for (int run = 0; run < runs; ++run) {
            switch_on();
            outcomes.push_back(try_export(ws, 0.0, 4.0, request++));
            outcomes.push_back(try_export(ws, 0.0, 4.0, request++));
        }
        judge("back to back", outcomes,
              [&](const Wav& w, const std::string& what) { expect_samples(w, dry, 0.5, what); });
    }
}

// A setting sent right before EXPORT_MIX, with no wait, is in force from the
// export's first frame.
TEST_F(LoadedRenderE2E, SettingsSentRightBeforeAnExportHoldFromItsFirstFrame) {
    Burners burners(cpus_);
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "load-sine2", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(500.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "set-track", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);
    const std::size_t frames = frame_at(beats_to_secs(4.0));
    const std::vector<double> dry = expected_mix({track}, 1.0, 0.0, frames);
    const char* eq_bell = R"({"eqOn":true,"eq":{"on":true,"bands":[{"type":"bell","freq":1000,"gain":-12,"q":1}]}})";
    const char* eq_off = R"({"eqOn":false})";
    std::uint32_t request = 100;

    // The EQ's own answer, exported once the setting has long settled.
    ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", track.id}, {"params", Json::parse(eq_bell)}});
    ASSERT_TRUE(ws.wait_event("TRACK_FX_CHANGED").is_object());
    await_rendered(ws, 1.0);
    std::optional<Wav> eq_reference;
    for (int attempt = 0; attempt < 3 && !eq_reference; ++attempt) {
        Outcome o = try_export(ws, 0.0, 4.0, request++);
        if (auto* w = std::get_if<Wav>(&o)) eq_reference = std::move(*w);
    }
    ASSERT_TRUE(eq_reference.has_value()) << "no reference export of the EQ completed";
    ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", track.id}, {"params", Json::parse(eq_off)}});
    ASSERT_TRUE(ws.wait_event("TRACK_FX_CHANGED").is_object());

    struct Case {
        const char* what;
        std::function<void()> send;    // right before the export, no wait
        std::function<void()> undo;    // after it, waited for
        std::function<void(const Wav&, const std::string&)> exact;
    };
    const std::vector<Case> cases{
        {"fader at 0.5", [&] { ws.send_json({{"action", "SET_FADER"}, {"track_id", track.id}, {"value", 0.5}}); },
         [&] { ws.send_json({{"action", "SET_FADER"}, {"track_id", track.id}, {"value", 1.0}}); },
         [&](const Wav& w, const std::string& what) {
             TrackMix half = track;
             half.fader = 0.5;
             expect_samples(w, expected_mix({half}, 1.0, 0.0, frames), 1.0, what);
         }},
        {"mute", [&] { ws.send_json({{"action", "SET_MUTE"}, {"track_id", track.id}, {"muted", true}}); },
         [&] { ws.send_json({{"action", "SET_MUTE"}, {"track_id", track.id}, {"muted", false}}); },
         [&](const Wav& w, const std::string& what) { expect_samples(w, dry, 0.0, what); }},
        {"EQ band",
         [&] {
             ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", track.id}, {"params", Json::parse(eq_bell)}});
         },
         [&] { ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", track.id}, {"params", Json::parse(eq_off)}}); },
         [&](const Wav& w, const std::string& what) {
             std::vector<double> want(eq_reference->samples.begin(), eq_reference->samples.end());
             expect_samples(w, want, 1.0, what);
         }},
    };
    const int runs = runs_per_scenario();
    for (const Case& c : cases) {
        std::vector<Outcome> outcomes;
        for (int run = 0; run < runs; ++run) {
            c.send();
            outcomes.push_back(try_export(ws, 0.0, 4.0, request++));
            c.undo();
            await_rendered(ws, 0.5);
        }
        judge(c.what, outcomes, c.exact);
    }
}

// A plug-in that hangs during an export (it passes its input through while
// the transport stands and blocks once it plays) fails the export with a
// reason naming the plug-in and the frame; the engine goes on.
TEST_F(LoadedRenderE2E, APluginThatHangsDuringAnExportFailsItWithItsNameAndFrame) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "load-sine3", 2.5, [](std::size_t k) { return tone(1000.0, 0.5, k); },
        [](std::size_t k) { return tone(1000.0, 0.5, k); });
    upload(ws, sine);
    const TrackMix track{.id = "hang-track", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 4.0};
    add_track_with_clip(ws, track);
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", clap_fixture("faults")},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.test.hangplaying"},
                  {"track_id", track.id},
                  {"instance_id", "h"}});
    const Json loaded = ws.wait([](const Json& e) { return e.value("event", "") == "PLUGIN_LOADED"; });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    const Outcome hung = try_export(ws, 0.0, 4.0, 300);
    ASSERT_TRUE(std::holds_alternative<std::string>(hung)) << "an export with a hanging plug-in reported done";
    const std::string& message = std::get<std::string>(hung);
    EXPECT_NE(message.find("kv-test-faults.clap"), std::string::npos) << message;
    EXPECT_NE(message.find("frame"), std::string::npos) << message;
    // The engine goes on: the hung plug-in is switched off for good and the
    // next export of the track is the dry mix.
    const std::size_t frames = frame_at(beats_to_secs(4.0));
    const Outcome next = try_export(ws, 0.0, 4.0, 301);
    ASSERT_TRUE(std::holds_alternative<Wav>(next)) << std::get<std::string>(next);
    expect_samples(std::get<Wav>(next), expected_mix({track}, 1.0, 0.0, frames), 1.0, "after the hang");
}

}  // namespace
}  // namespace kv::e2e
