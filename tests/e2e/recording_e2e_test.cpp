// Recording judged from outside: an armed audio track records the virtual
// device's input for about a second, and the stop turns the take into a
// wave file, a "Recording" clip on the track and a ready asset. Every wait
// takes the event it wants and lets others pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

constexpr std::uint16_t kPort = 44322;

// One /ws client; reads time out after 10 s.
class Client : public test::WsClient {
  public:
    Client() : WsClient(kPort, "/ws", {}, 10s) {}
};

class RecordingE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kv-recording-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "tmp");
        engine_ = start_listening_engine(EngineEnv{{"LOCALAPPDATA", root_.string()},
                                                   {"TMPDIR", (root_ / "tmp").string()},
                                                   {"KV_ENGINE_TOKEN", std::nullopt},
                                                   {"NO_COLOR", "1"}});
        if (engine_) return;
        FAIL() << "the engine did not start listening on port " << kPort
               << " (port held by another engine?)";
    }
    void TearDown() override {
        stop_engine();
        std::filesystem::remove_all(root_);
    }
    void stop_engine() { shut_down_engine(engine_); }
    std::string output() {
        std::string log;
        for (const std::string& line : engine_->lines()) log += line + "\n";
        return log;
    }

    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(RecordingE2E, AnArmedTrackRecordsTheInputIntoATakeClip) {
    Client ws;
    ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", "Vox"}, {"track_id", "vox"}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" &&
                             e["track"].value("id", "") == "vox";
                  }).is_object());
    ws.send_json({{"action", "ARM_TRACK"}, {"track_id", "vox"}, {"armed", true}});
    std::this_thread::sleep_for(300ms);  // the armed input opens the capture
    ws.send_json({{"action", "RECORD"}});
    ASSERT_TRUE(engine_->wait_for_line("RECORD: 1 armed track(s)", 10s)) << output();
    const auto recording_since = Clock::now();
    // The recorder reports its take's level while it writes.
    const Json peaks = ws.wait_event("REC_PEAKS", 5s);
    EXPECT_TRUE(peaks.is_object() && peaks["tracks"].is_array()) << output();
    std::this_thread::sleep_until(recording_since + 1s);
    ws.send_json({{"action", "STOP"}});

    const Json clip =
        ws.wait([](const Json& e) { return e.value("event", "") == "CLIP_ADDED"; }, 20s);
    ASSERT_TRUE(clip.is_object()) << output();
    EXPECT_EQ(clip["clip"].value("name", ""), "Recording");
    const std::string hash = clip["clip"].value("asset_hash", "");
    const Json ready = ws.wait(
        [&](const Json& e) {
            return e.value("event", "") == "ASSET_READY" &&
                   (hash.empty() || e.value("asset_hash", "") == hash);
        },
        20s);
    EXPECT_TRUE(ready.is_object()) << output();
    EXPECT_TRUE(engine_->wait_for_line("Recorded take #1.0 (", 10s)) << output();
    const auto take = root_ / "tmp" / "kv-engine-recordings" / "take-1-0.wav";
    ASSERT_TRUE(std::filesystem::exists(take)) << output();
    // About a second of stereo float frames, well past the header.
    EXPECT_GT(std::filesystem::file_size(take), 48000U * 2U * 4U / 2U);
}

}  // namespace
}  // namespace kv::e2e
