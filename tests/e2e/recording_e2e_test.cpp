// Recording judged from outside: an armed audio track records the virtual
// device's input for about a second, and the stop turns the take into a
// wave file, a "Recording" clip on the track and a ready asset. Every wait
// takes the event it wants and lets others pass.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint16_t kRecordingPort = 44322;

// One /ws client; reads time out after 10 s.
class RecordingClient : public test::WsClient {
  public:
    RecordingClient() : WsClient(kRecordingPort, "/ws", {}, 10s) {}
};

class RecordingE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("kv-recording-e2e-" + std::to_string(::getpid()));
        engine_ = start_engine_in_own_folder(root_);
        if (engine_) return;
        FAIL() << "the engine did not start listening on port " << kRecordingPort
               << " (port held by another engine?)";
    }
    void TearDown() override {
        stop_engine();
        if (small_disk_) ::umount2(root_.c_str(), MNT_DETACH);
        std::filesystem::remove_all(root_);
    }
    void stop_engine() { shut_down_engine(engine_); }
    void restart_with_file_size_limit(rlim_t bytes);
    [[nodiscard]] bool restart_on_a_small_disk(std::size_t bytes);
    void expect_take_served_after_restart(const std::string& hash);

    // The asset hash of the take's clip, once its CLIP_ADDED and its
    // ASSET_READY came; empty when either did not.
    static std::string take_clip_hash(RecordingClient& ws) {
        const Json clip = ws.wait([](const Json& e) { return e.value("event", "") == "CLIP_ADDED"; }, 60s);
        if (!clip.is_object()) return {};
        const std::string hash = clip["clip"].value("asset_hash", "");
        const Json ready = ws.wait(
            [&](const Json& e) { return e.value("event", "") == "ASSET_READY" && e.value("asset_hash", "") == hash; },
            60s);
        return ready.is_object() ? hash : std::string{};
    }
    std::string output() { return engine_->output_text(); }
    std::string ended_output_;

    std::filesystem::path recordings() const { return root_ / "tmp" / "kv-engine-recordings"; }

    // Exports beats 0 to `end_beats` to `path` and waits (up to 120 s) for
    // its outcome: EXPORT_DONE or EXPORT_FAILED, or null.
    static Json export_mix_to(const std::filesystem::path& path, double end_beats, std::uint32_t request_id) {
        RecordingClient ws;
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ws.send_json({{"action", "EXPORT_MIX"},
                      {"path", path.string()},
                      {"start_beats", 0.0},
                      {"end_beats", end_beats},
                      {"bit_depth", 24},
                      {"request_id", request_id}});
        return ws.wait(
            [&](const Json& e) {
                const std::string name = e.value("event", "");
                return (name == "EXPORT_DONE" || name == "EXPORT_FAILED") && e.value("request_id", 0U) == request_id;
            },
            120s);
    }

    // The names in the engine's folder that begin with `stem` (an export's
    // file, its part file and its staged capture).
    std::vector<std::string> files_named(const std::string& stem) const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root_)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(stem)) names.push_back(name);
        }
        return names;
    }

    // A claimed output and one armed audio track "vox".
    static void arm_vox(RecordingClient& ws) {
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", "Vox"}, {"track_id", "vox"}});
        ASSERT_TRUE(ws.wait([](const Json& e) {
                          return e.value("event", "") == "TRACK_ADDED" && e["track"].value("id", "") == "vox";
                      }).is_object());
        ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "vox"}, {"armed", true}});
        std::this_thread::sleep_for(300ms);  // the armed input opens the capture
    }

    // Records on "vox" for `length`, past what the disk or file takes, then
    // stops; the ERROR whose message holds `needle` (null when none came).
    Json record_until_write_error(RecordingClient& ws, std::chrono::milliseconds length, const char* needle) {
        arm_vox(ws);
        ws.send_json({{"action", "RECORD"}});
        if (!engine_->wait_for_line("RECORD: 1 armed track(s)", 60s)) {
            ADD_FAILURE() << "no RECORD\n" << output();
            return nullptr;
        }
        std::this_thread::sleep_for(length);
        ws.send_json({{"action", "STOP"}});
        return ws.wait(
            [&](const Json& e) {
                return e.value("event", "") == "ERROR" && e.value("message", "").find(needle) != std::string::npos;
            },
            60s);
    }

    std::filesystem::path root_;
    bool small_disk_ = false;
    std::unique_ptr<EngineProcess> engine_;
};

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Seconds as the engine's messages write them (three decimals).
std::string fmt_secs(double secs) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f s", secs);
    return text;
}

std::uint32_t wav_u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8U) |
           (static_cast<std::uint32_t>(b[at + 2]) << 16U) | (static_cast<std::uint32_t>(b[at + 3]) << 24U);
}

TEST_F(RecordingE2E, AnArmedTrackRecordsTheInputIntoATakeClip) {
    RecordingClient ws;
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", "Vox"}, {"track_id", "vox"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" &&
                             e["track"].value("id", "") == "vox";
                  }).is_object());
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "vox"}, {"armed", true}});
    std::this_thread::sleep_for(300ms);  // the armed input opens the capture
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(engine_->wait_for_line("RECORD: 1 armed track(s)", 60s)) << output();
    const auto recording_since = Clock::now();
    // The recorder reports its take's level while it writes.
    const Json peaks = ws.wait_event("REC_PEAKS", 60s);
    EXPECT_TRUE(peaks.is_object() && peaks["tracks"].is_array()) << output();
    std::this_thread::sleep_until(recording_since + 1s);
    ws.send_json({{"action", "STOP"}});

    const Json clip =
        ws.wait([](const Json& e) { return e.value("event", "") == "CLIP_ADDED"; }, 60s);
    ASSERT_TRUE(clip.is_object()) << output();
    EXPECT_EQ(clip["clip"].value("name", ""), "Recording");
    const std::string hash = clip["clip"].value("asset_hash", "");
    const Json ready = ws.wait(
        [&](const Json& e) {
            return e.value("event", "") == "ASSET_READY" &&
                   (hash.empty() || e.value("asset_hash", "") == hash);
        },
        60s);
    EXPECT_TRUE(ready.is_object()) << output();
    EXPECT_TRUE(engine_->wait_for_line("Recorded take #1.0 (", 60s)) << output();
    const auto take = root_ / "tmp" / "kv-engine-recordings" / "take-1-0.wav";
    ASSERT_TRUE(std::filesystem::exists(take)) << output();
    // About a second of stereo float frames, well past the header.
    EXPECT_GT(std::filesystem::file_size(take), 48000U * 2U * 4U / 2U);
}

// What GET /asset says of a recorded asset: its rate and frames.
struct AssetWave {
    std::uint32_t rate = 0;
    std::uint64_t frames = 0;
};

AssetWave asset_wave(const std::string& hash) {
    const auto reply = test::request(kRecordingPort, test::HttpMethod::Get, "/asset/" + hash, {});
    EXPECT_EQ(reply.status, 200U) << hash;
    const std::vector<std::uint8_t> b(reply.body.begin(), reply.body.end());
    AssetWave w;
    std::uint32_t block_align = 8;
    for (std::size_t at = 12; at + 8 <= b.size();) {
        const std::string id(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint32_t size = wav_u32_at(b, at + 4);
        if (id == "fmt " && at + 22 <= b.size()) {
            w.rate = wav_u32_at(b, at + 12);
            block_align = std::max<std::uint32_t>(b[at + 20] | (b[at + 21] << 8U), 1);
        }
        if (id == "data") {
            w.frames = size / block_align;
            break;
        }
        at += 8 + size + (size & 1U);
    }
    return w;
}

// A take running while the stream is rebuilt goes on: at the same rate one
// clip holds it from its start to where the transport stopped (only what
// the outage could not capture is missing, as silence in its place); a
// rate change cuts it there into two clips, each an asset at the rate it
// was played at, the second going on where the first ends. Every clip's
// length is its asset's frames at its own rate.
TEST_F(RecordingE2E, ATakeGoesOnAcrossAStreamRebuild) {
    RecordingClient ws;
    arm_vox(ws);
    struct Case {
        const char* name;
        Json command;
        std::uint32_t rate;  // the stream's rate after the rebuild
    };
    const Case cases[] = {
        {"SET_BUFFER_SIZE 1024", {{"action", "SET_BUFFER_SIZE"}, {"buffer_size", 1024}}, 48000},
        {"SET_AUDIO_DEVICE", {{"action", "SET_AUDIO_DEVICE"}, {"device_id", "Virtual Output"}}, 48000},
        {"SET_SAMPLE_RATE 96000", {{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 96000}}, 96000},
        {"SET_SAMPLE_RATE 44100", {{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 44100}}, 44100},
    };
    const auto stream_at = [&](std::uint32_t rate) {
        return ws.wait(
            [&](const Json& e) {
                return e.value("event", "") == "AUDIO_STREAM_CHANGED" && e.value("sample_rate", 0U) == rate;
            },
            60s);
    };
    const auto playhead_past = [&](double beats) {
        return ws.wait([&](const Json& e) {
                   return e.value("event", "") == "PLAYHEAD" && e.value("playing", false) &&
                          e.value("position_beats", 0.0) >= beats;
               },
                       120s)
            .is_object();
    };
    std::set<std::string> seen;
    std::size_t takes = 0;
    std::uint32_t rate_now = 48000;
    for (const Case& c : cases) {
        if (rate_now != 48000) {
            ws.send_json({{"action", "SET_SAMPLE_RATE"}, {"sample_rate", 48000}});
            ASSERT_TRUE(stream_at(48000).is_object()) << c.name << "\n" << output();
            rate_now = 48000;
        }
        ws.send_json({{"action", "SEEK"}, {"position_beats", 2.0}});
        ws.send_json({{"action", "RECORD"}});
        ++takes;
        const auto started = [&] {
            std::size_t n = 0;
            for (const std::string& line : engine_->lines()) n += line.find("RECORD: 1 armed track(s)") != std::string::npos;
            return n;
        };
        const auto until = Clock::now() + 60s;
        while (started() < takes && Clock::now() < until) std::this_thread::sleep_for(5ms);
        ASSERT_EQ(started(), takes) << c.name << "\n" << output();
        ASSERT_TRUE(playhead_past(6.0)) << c.name;
        ws.send_json(c.command);
        ASSERT_TRUE(stream_at(c.rate).is_object()) << c.name << "\n" << output();
        rate_now = c.rate;
        ASSERT_TRUE(playhead_past(10.0)) << c.name;
        ws.send_json({{"action", "STOP"}});
        // The stop's last word carries where the transport stopped; a take
        // cut at a rate change is two clips.
        const std::size_t parts = c.rate == 48000 ? 1 : 2;
        int stopped = 0;
        double stop_beats = 0.0;
        std::size_t added_clips = 0;
        std::vector<std::string> said;  // what the ERRORs about a cut take said
        ASSERT_TRUE(ws.wait(
                          [&](const Json& e) {
                              const std::string name = e.value("event", "");
                              if (name == "CLIP_ADDED" && e["clip"].value("track_id", "") == "vox") ++added_clips;
                              const std::string message = e.value("message", "");
                              if (name == "ERROR" && message.find("was cut where") != std::string::npos) {
                                  said.push_back(message);
                              }
                              const bool added = added_clips >= parts && said.size() >= (parts == 1 ? 0 : parts);
                              if (name == "TRANSPORT_CHANGED" && e["state"].value("status", "") == "stopped") {
                                  ++stopped;
                                  stop_beats = e["state"].value("position_beats", 0.0);
                              }
                              return added && stopped >= 2;
                          },
                          60s)
                        .is_object())
            << c.name << "\n" << output();
        ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
        const Json snap = ws.wait_event("SNAPSHOT", 30s);
        ASSERT_TRUE(snap.is_object());
        const Json& st = snap.contains("state") ? snap["state"] : snap;
        std::vector<Json> clips;
        for (const Json& clip : st["clips"]) {
            if (clip.value("track_id", "") == "vox" && seen.insert(clip.value("id", "")).second) clips.push_back(clip);
        }
        std::sort(clips.begin(), clips.end(), [](const Json& a, const Json& b) {
            return a["start_beats"].get<double>() < b["start_beats"].get<double>();
        });
        ASSERT_EQ(clips.size(), parts) << c.name << "\n" << output();
        // The latency the take was placed by, from the start's log line.
        double latency_beats = 0.0;
        for (const std::string& line : engine_->lines()) {
            const std::string started = "RECORD: 1 armed track(s), latency-comp ";
            if (const std::size_t at = line.find(started); at != std::string::npos) {
                latency_beats = std::stod(line.substr(at + started.size())) / 1000.0 * 2.0;
            }
        }
        constexpr double kBlocksBeats = 0.1;  // a few blocks of the largest size, in beats
        EXPECT_NEAR(clips.front()["start_beats"].get<double>(), 2.0 - latency_beats, kBlocksBeats) << c.name;
        EXPECT_NEAR(clips.back()["start_beats"].get<double>() + clips.back()["length_beats"].get<double>(),
                    stop_beats - latency_beats, kBlocksBeats)
            << c.name << ": the take ends where the transport stopped\n" << output();
        // A take cut at a rate change says so, part by part, with the rate
        // each holds; a take that went on says nothing.
        if (parts == 1) {
            EXPECT_TRUE(said.empty()) << c.name << ": " << said.front();
        } else {
            const auto told = [&](const std::string& rate) {
                return std::count_if(said.begin(), said.end(), [&](const std::string& m) {
                    return m.find("was cut where the audio stream's sample rate changed") != std::string::npos &&
                           m.find("at " + rate + " Hz") != std::string::npos;
                });
            };
            EXPECT_EQ(told("48000"), 1) << c.name;
            EXPECT_EQ(told(std::to_string(c.rate)), 1) << c.name;
        }
        for (std::size_t k = 0; k < clips.size(); ++k) {
            const Json& clip = clips[k];
            const AssetWave w = asset_wave(clip.value("asset_hash", ""));
            EXPECT_EQ(w.rate, k == 0 ? 48000U : c.rate) << c.name << " part " << k;
            EXPECT_NEAR(clip["length_beats"].get<double>(), static_cast<double>(w.frames) / w.rate * 2.0, 1e-6)
                << c.name << " part " << k;
            if (k != 0) {
                const Json& before = clips[k - 1];
                EXPECT_NEAR(clip["start_beats"].get<double>(),
                            before["start_beats"].get<double>() + before["length_beats"].get<double>(), 0.01)
                    << c.name << ": the part after the change goes on where the one before ends";
            }
        }
    }
}

// RECORD from 0 with the locators at 2 and 4 and a punch range of 1 to 3:
// locked to the locators the take covers beats 2 to 4, unlocked beats 1 to
// 3: what was played there, placed there. The punch-out ends each take by
// itself.
TEST_F(RecordingE2E, ATakeFollowsThePunchRangeOrTheLocators) {
    RecordingClient ws;
    arm_vox(ws);
    ws.send_json({{"action", "SET_LOCATORS"}, {"left", 2}, {"right", 4}});
    struct Case {
        bool lock;
        double start_beats;
    };
    // One block of the virtual device at most, in beats at 120 bpm.
    constexpr double kBlockBeats = 1024.0 / 48000.0 * 2.0;
    for (const Case c : {Case{true, 2.0}, Case{false, 1.0}}) {
        ws.send_json({{"action", "SEEK"}, {"position_beats", 0}});
        ws.send_json(
            {{"action", "SET_PUNCH"}, {"enabled", true}, {"in", 1}, {"out", 3}, {"lock_to_locators", c.lock}});
        ASSERT_TRUE(ws.wait_event("RECORDING_SETTINGS_CHANGED").is_object());
        ws.send_json({{"action", "RECORD"}});
        const Json clip = ws.wait([](const Json& e) { return e.value("event", "") == "CLIP_ADDED"; }, 60s);
        ASSERT_TRUE(clip.is_object()) << "lock " << c.lock << "\n" << output();
        EXPECT_NEAR(clip["clip"]["start_beats"].get<double>(), c.start_beats, kBlockBeats) << "lock " << c.lock;
        EXPECT_NEAR(clip["clip"]["length_beats"].get<double>(), 2.0, kBlockBeats) << "lock " << c.lock;
        ws.send_json({{"action", "STOP"}});
    }
}

// SEEK and RECORD sent together, fifty times, each time from a transport
// that the previous take's punch-out stopped past the punch range: the
// punch-out must judge the position the seek set, never the one the audio
// thread last published before it, or the take ends as it starts.
TEST_F(RecordingE2E, RecordRightAfterSeekKeepsItsTake) {
    RecordingClient ws;
    arm_vox(ws);
    ws.send_json(
        {{"action", "SET_PUNCH"}, {"enabled", true}, {"in", 0.25}, {"out", 0.75}, {"lock_to_locators", false}});
    ASSERT_TRUE(ws.wait_event("RECORDING_SETTINGS_CHANGED").is_object());
    constexpr double kBlockBeats = 1024.0 / 48000.0 * 2.0;  // one block at 120 bpm
    for (int run = 0; run < 50; ++run) {
        ws.send_json({{"action", "SEEK"}, {"position_beats", 0}});
        ws.send_json({{"action", "RECORD"}});
        // The take's clip, and the punch-out's stop after the recording
        // began (the seek's own announcement says "stopped" too).
        Json clip;
        bool recording = false;
        bool stopped = false;
        const Json last = ws.wait(
            [&](const Json& e) {
                const std::string name = e.value("event", "");
                if (name == "CLIP_ADDED") clip = e;
                if (name == "TRANSPORT_CHANGED") {
                    const std::string status = e["state"].value("status", "");
                    if (status == "recording") recording = true;
                    if (status == "stopped" && recording) stopped = true;
                }
                return clip.is_object() && stopped;
            },
            60s);
        ASSERT_TRUE(last.is_object()) << "run " << run << ": clip " << clip.is_object() << ", stopped " << stopped
                                      << "\n" << output();
        EXPECT_NEAR(clip["clip"]["start_beats"].get<double>(), 0.25, kBlockBeats) << "run " << run;
        ASSERT_NEAR(clip["clip"]["length_beats"].get<double>(), 0.5, kBlockBeats) << "run " << run;
    }
}

// A RECORD whose start is held up past its STOP (as behind a loaded
// machine's jobs; the engine's test hook holds the start task until its
// RECORD is stopped) never rolled the transport: it ends with an ERROR that
// says nothing was recorded, the transport told "stopped", and no clip.
TEST_F(RecordingE2E, ARecordStoppedBeforeItsCaptureBeganEndsWithAnError) {
    stop_engine();
    EngineEnv env = own_folder_env(root_);
    env["KV_TEST_RECORD_START_HOLD_MS"] = "60000";
    engine_ = start_listening_engine(env);
    ASSERT_TRUE(engine_) << "the engine did not start listening";
    RecordingClient ws;
    arm_vox(ws);
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRANSPORT_CHANGED" && e["state"].value("status", "") == "recording";
                  }).is_object());
    ws.send_json({{"action", "STOP"}});
    // The ERROR and the stop's "stopped", in whichever order; no clip.
    Json error;
    bool stopped = false;
    std::vector<Json> passed;
    const Json last = ws.wait(
        [&](const Json& e) {
            const std::string name = e.value("event", "");
            if (name == "ERROR") error = e;
            if (name == "TRANSPORT_CHANGED") stopped = e["state"].value("status", "") == "stopped";
            return error.is_object() && stopped;
        },
        30s, &passed);
    ASSERT_TRUE(last.is_object()) << "error " << error.is_object() << ", stopped " << stopped << "\n" << output();
    EXPECT_EQ(error.value("message", ""),
              "Recording did not start: it was stopped before its capture began — nothing was recorded.");
    for (const Json& e : passed) EXPECT_NE(e.value("event", ""), "CLIP_ADDED") << e.dump();
    EXPECT_TRUE(engine_->wait_for_line("start left before it ran: the recording was stopped", 10s)) << output();
}

// A take is on disk while it runs: killing the engine 3 s into a recording
// leaves the take's part file, whose header claims the first seconds and
// never more than the body holds, and no file under the final name.
TEST_F(RecordingE2E, AKilledEngineLeavesThePartFileOfItsTake) {
    RecordingClient ws;
    arm_vox(ws);
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(engine_->wait_for_line("RECORD: 1 armed track(s)", 60s)) << output();
    const auto recording_since = Clock::now();
    ASSERT_TRUE(ws.wait_event("REC_PEAKS", 60s).is_object()) << output();
    std::this_thread::sleep_until(recording_since + 3s);
    ASSERT_EQ(::kill(engine_->pid(), SIGKILL), 0);
    ASSERT_TRUE(engine_->wait_exit(60s).has_value());
    const auto part = recordings() / "take-1-0.kv-part";
    ASSERT_TRUE(std::filesystem::exists(part)) << output();
    EXPECT_FALSE(std::filesystem::exists(recordings() / "take-1-0.wav"));
    const auto bytes = read_bytes(part);
    ASSERT_GE(bytes.size(), 56U);
    const std::uint32_t claimed = wav_u32_at(bytes, 52);
    EXPECT_EQ(wav_u32_at(bytes, 4), claimed + 48U);
    EXPECT_LE(claimed, bytes.size() - 56U);
    // At least two of the three seconds, stereo 32-bit float at 48 kHz.
    EXPECT_GE(claimed, 2U * 48000U * 2U * 4U);
    engine_.reset();  // already gone: nothing to shut down
}

// Ctrl-C during a take: the engine finishes the take's file before it ends,
// under its final name, with a header that claims exactly its body.
TEST_F(RecordingE2E, CtrlCDuringATakeFinishesItsFile) {
    RecordingClient ws;
    arm_vox(ws);
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(engine_->wait_for_line("RECORD: 1 armed track(s)", 60s)) << output();
    ASSERT_TRUE(ws.wait_event("REC_PEAKS", 60s).is_object()) << output();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(::kill(engine_->pid(), SIGINT), 0);
    const auto code = engine_->wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << output();
    EXPECT_EQ(*code, 0);
    const auto take = recordings() / "take-1-0.wav";
    ASSERT_TRUE(std::filesystem::exists(take)) << output();
    EXPECT_FALSE(std::filesystem::exists(recordings() / "take-1-0.kv-part"));
    const auto bytes = read_bytes(take);
    ASSERT_GE(bytes.size(), 56U);
    EXPECT_EQ(wav_u32_at(bytes, 52), bytes.size() - 56U);
    EXPECT_GE(bytes.size() - 56U, 48000U * 2U * 4U);
    engine_.reset();  // already gone: nothing to shut down
}

// An export ended by STOP leaves nothing armed that would swallow the next
// recording: the take after it becomes a clip.
TEST_F(RecordingE2E, ARecordingAfterAStoppedExportIsAClip) {
    RecordingClient ws;
    arm_vox(ws);
    ws.send_json({{"action", "EXPORT_MIX"},
                  {"path", (root_ / "mix.wav").string()},
                  {"start_beats", 0.0},
                  {"end_beats", 64.0},
                  {"bit_depth", 32},
                  {"request_id", 41}});
    ASSERT_TRUE(engine_->wait_for_line("EXPORT_MIX #41", 60s)) << output();
    std::this_thread::sleep_for(1s);
    ws.send_json({{"action", "STOP"}});
    const Json failed = ws.wait(
        [](const Json& e) { return e.value("event", "") == "EXPORT_FAILED" && e.value("request_id", 0) == 41; }, 60s);
    ASSERT_TRUE(failed.is_object()) << output();
    EXPECT_EQ(failed.value("message", ""), "cancelled");
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(engine_->wait_for_line("RECORD: 1 armed track(s)", 60s)) << output();
    std::this_thread::sleep_for(1500ms);
    ws.send_json({{"action", "STOP"}});
    const Json clip = ws.wait([](const Json& e) { return e.value("event", "") == "CLIP_ADDED"; }, 60s);
    ASSERT_TRUE(clip.is_object()) << output();
    EXPECT_EQ(clip["clip"].value("track_id", ""), "vox");
}

// The engine started anew under a file size limit: it inherits the limit
// and the ignored SIGXFSZ, so a write past `bytes` fails with EFBIG ("File
// too large") the way a full disk fails with ENOSPC, for real and without
// privileges.
void RecordingE2E::restart_with_file_size_limit(rlim_t bytes) {
    stop_engine();
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    rlimit small = old_limit;
    small.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    engine_ = start_listening_engine(own_folder_env(root_));
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(engine_);
}

// The engine started anew with its data folders (the whole data root, the
// recordings' temporary folder included) on a disk of `bytes`: a tmpfs
// mounted over the root in a mount namespace of this thread's own, which the
// engine it starts inherits. False where mounts are not allowed.
bool RecordingE2E::restart_on_a_small_disk(std::size_t bytes) {
    stop_engine();
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("kv-small-disk", root_.c_str(), "tmpfs", 0, size.c_str()) != 0) return false;
    small_disk_ = true;
    std::filesystem::create_directories(root_ / "tmp");
    engine_ = start_listening_engine(own_folder_env(root_));
    return engine_ != nullptr;
}

// Ends the engine (its output kept in ended_output_), starts it again in
// its folder and expects GET /asset of `hash` to answer take-1-0.wav's
// frames exactly.
void RecordingE2E::expect_take_served_after_restart(const std::string& hash) {
    const auto take = read_bytes(recordings() / "take-1-0.wav");
    ASSERT_GT(take.size(), 56U);
    end_engine(*engine_);
    ended_output_ = output();
    engine_ = start_listening_engine(own_folder_env(root_));
    ASSERT_TRUE(engine_) << "the engine did not start again";
    const test::HttpReply reply = test::request(kRecordingPort, test::HttpMethod::Get, "/asset/" + hash);
    ASSERT_EQ(reply.status, 200U) << hash << "\n" << ended_output_;
    ASSERT_EQ(reply.body.size(), take.size());
    EXPECT_TRUE(std::equal(take.begin() + 56, take.end(), reply.body.begin() + 56,
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }))
        << "the served audio differs from the recording's";
}

// A take that fills the engine's disk becomes a clip of what reached it,
// and that audio outlives a restart, though the disk had no room left to
// cache the clip's asset: GET /asset of the clip's hash answers the
// recording's frames after the engine starts again.
TEST_F(RecordingE2E, ATakeThatFilledTheDiskIsStillServedAfterARestart) {
    if (!restart_on_a_small_disk(1U << 20)) {
        if (!small_disk_) GTEST_SKIP() << "no small disk can be mounted here (needs CAP_SYS_ADMIN)";
        FAIL() << "the engine did not start on the small disk";
    }
    std::string hash;
    {
        RecordingClient ws;
        // About 1.5 MB: past the disk's size.
        const Json error = record_until_write_error(ws, 4s, "could not be written to the end");
        ASSERT_TRUE(error.is_object()) << output();
        hash = take_clip_hash(ws);
        ASSERT_FALSE(hash.empty()) << output();
    }
    // The asset's cache writer ends with the cached file or the link to the
    // recording; a restart before it would find neither.
    const auto assets = root_ / "Korvel" / "engine-assets";
    const auto until = Clock::now() + 30s;
    std::error_code ec;
    while (!std::filesystem::exists(assets / hash, ec) && !std::filesystem::is_symlink(assets / (hash + ".take"), ec) &&
           Clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    expect_take_served_after_restart(hash);
}

// A shutdown right after a take, while the take's cache write still runs
// (held back 3 s, as a slow disk holds it): the engine finishes the write
// before it exits, and after a restart GET /asset answers the take's audio.
TEST_F(RecordingE2E, AShutdownRightAfterATakeKeepsItsAudio) {
    stop_engine();
    EngineEnv env = own_folder_env(root_);
    env["KV_TEST_ASSET_WRITE_DELAY_MS"] = "3000";
    engine_ = start_listening_engine(env);
    ASSERT_TRUE(engine_);
    std::string hash;
    {
        RecordingClient ws;
        arm_vox(ws);
        ws.send_json({{"action", "RECORD"}});
        ASSERT_TRUE(engine_->wait_for_line("RECORD: 1 armed track(s)", 60s)) << output();
        std::this_thread::sleep_for(1s);
        ws.send_json({{"action", "STOP"}});
        hash = take_clip_hash(ws);
        ASSERT_FALSE(hash.empty()) << output();
    }
    ASSERT_NO_FATAL_FAILURE(expect_take_served_after_restart(hash));
    EXPECT_NE(ended_output_.find("Waiting for 1 asset write(s)"), std::string::npos) << ended_output_;
}

// A take that fills its disk keeps what reached it: the file ends at the
// last whole frame written, with a header that claims exactly that, and
// becomes a clip and an asset; an ERROR says how much of the end is lost
// and why.
TEST_F(RecordingE2E, ATakeThatFillsItsDiskKeepsWhatWasWritten) {
    constexpr std::uint64_t kLimit = 256 * 1024;
    constexpr std::uint64_t kKeptFrames = (kLimit - 56) / 8;  // stereo 32-bit float
    ASSERT_NO_FATAL_FAILURE(restart_with_file_size_limit(kLimit));
    RecordingClient ws;
    const Json error = record_until_write_error(ws, 1500ms, "could not be written");  // about 576 KB: past the limit
    ASSERT_TRUE(error.is_object()) << output();
    const std::string message = error.value("message", "");
    EXPECT_TRUE(message.starts_with("Recording on 'vox' (take #")) << message;
    EXPECT_NE(message.find("could not be written to the end: File too large — the last "), std::string::npos)
        << message;
    EXPECT_NE(message.find(fmt_secs(kKeptFrames / 48000.0)), std::string::npos) << message;
    const Json clip = ws.wait([](const Json& e) { return e.value("event", "") == "CLIP_ADDED"; }, 60s);
    ASSERT_TRUE(clip.is_object()) << output();
    EXPECT_EQ(clip["clip"].value("track_id", ""), "vox");
    // Taken from beat 0, the clip leaves out what was captured before it
    // (its source offset) and plays the rest of what was kept.
    const double skipped_beats = clip["clip"].value("source_offset_sec", 0.0) * 2.0;
    EXPECT_NEAR(clip["clip"]["length_beats"].get<double>() + skipped_beats, kKeptFrames / 48000.0 * 2.0, 1e-9);
    const std::string hash = clip["clip"].value("asset_hash", "");
    const Json ready = ws.wait(
        [&](const Json& e) { return e.value("event", "") == "ASSET_READY" && e.value("asset_hash", "") == hash; },
        60s);
    ASSERT_TRUE(ready.is_object()) << output();
    EXPECT_DOUBLE_EQ(ready["duration_secs"].get<double>(), kKeptFrames / 48000.0);
    const auto take = recordings() / "take-1-0.wav";
    ASSERT_TRUE(std::filesystem::exists(take)) << output();
    const auto bytes = read_bytes(take);
    ASSERT_EQ(bytes.size(), 56U + kKeptFrames * 8U);
    EXPECT_EQ(wav_u32_at(bytes, 52), kKeptFrames * 8U);
    EXPECT_EQ(wav_u32_at(bytes, 4), kKeptFrames * 8U + 48U);
    EXPECT_FALSE(std::filesystem::exists(recordings() / "take-1-0.kv-part"));
}

// An export does not need the temporary folder: with its recordings folder
// unusable (a file stands where the folder would be) the export is written
// all the same, and nothing of it is left beside the file.
TEST_F(RecordingE2E, AnExportDoesNotNeedTheTemporaryFolder) {
    stop_engine();
    std::filesystem::remove_all(recordings());
    std::ofstream(recordings()) << "not a folder";
    engine_ = start_listening_engine(own_folder_env(root_));
    ASSERT_TRUE(engine_);
    const Json outcome = export_mix_to(root_ / "mix.wav", 2.0, 51);
    ASSERT_TRUE(outcome.is_object()) << output();
    ASSERT_EQ(outcome.value("event", ""), "EXPORT_DONE") << outcome.dump();
    EXPECT_EQ(files_named("mix"), std::vector<std::string>{"mix.wav"});
}

// An export whose disk fills up fails as soon as the write fails, not after
// its half hour of range has played, names the folder that refused it, and
// leaves no file at the destination.
TEST_F(RecordingE2E, AnExportWhoseDiskFillsFailsAtOnceAndLeavesNothing) {
    ASSERT_NO_FATAL_FAILURE(restart_with_file_size_limit(256 * 1024));
    const Json outcome = export_mix_to(root_ / "mix.wav", 4000.0, 52);  // 2000 s at 120 bpm
    ASSERT_TRUE(outcome.is_object()) << output();
    EXPECT_EQ(outcome.value("event", ""), "EXPORT_FAILED");
    EXPECT_EQ(outcome.value("message", ""), "could not write the captured take to " + root_.string() + ": File too large");
    EXPECT_TRUE(files_named("mix").empty());
}

}  // namespace
}  // namespace kv::e2e
