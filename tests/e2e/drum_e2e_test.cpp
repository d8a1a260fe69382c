// The drum kit judged from outside: a drum schedule sent over /ws plays
// into an exported WAV at its beats, sample-accurately, each default hit
// ending where its tone dies away; a choke pair cuts the first pad off
// within its 6 ms fade. Every wait takes the event it wants and lets others
// pass.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 44322;

class Client : public test::WsClient {
  public:
    Client() : WsClient(kPort, "/ws", {}, 10s) {}
};

// The interleaved float samples of a 32-bit float WAV file (none when it
// cannot be read).
std::optional<std::vector<float>> read_float_wav(const std::filesystem::path& path,
                                                 std::uint16_t& channels) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    std::optional<std::vector<float>> samples;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        const std::size_t body = at + 8;
        if (body + size > bytes.size()) return std::nullopt;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            std::memcpy(&channels, bytes.data() + body + 2, 2);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            samples.emplace(size / 4);
            std::memcpy(samples->data(), bytes.data() + body, samples->size() * 4);
        }
        at = body + size + (size & 1U);
    }
    return samples;
}

class DrumE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("kv-drum-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        engine_ = start_listening_engine(EngineEnv{{"LOCALAPPDATA", root_.string()},
                                                   {"KV_ENGINE_TOKEN", std::nullopt},
                                                   {"NO_COLOR", "1"}});
        if (!engine_) FAIL() << "the engine did not start listening on port " << kPort;
    }
    void TearDown() override {
        shut_down_engine(engine_);
        std::filesystem::remove_all(root_);
    }

    // The left channel of an export of beats 0..end at 120 BPM.
    std::vector<float> export_left(Client& ws, double end_beats, int request_id) {
        const auto path = root_ / ("drums-" + std::to_string(request_id) + ".wav");
        ws.send_json({{"action", "EXPORT_MIX"},
                      {"path", path.string()},
                      {"start_beats", 0.0},
                      {"end_beats", end_beats},
                      {"bit_depth", 32},
                      {"request_id", request_id}});
        const Json done = ws.wait(
            [&](const Json& e) {
                const std::string name = e.value("event", "");
                return (name == "EXPORT_DONE" || name == "EXPORT_FAILED") && e.value("request_id", 0) == request_id;
            },
            60s);
        EXPECT_TRUE(done.is_object()) << "no export outcome";
        if (!done.is_object()) return {};
        EXPECT_EQ(done["event"], "EXPORT_DONE") << done.dump();
        std::uint16_t channels = 0;
        const auto samples = read_float_wav(path, channels);
        EXPECT_TRUE(samples.has_value());
        EXPECT_EQ(channels, 2);
        std::vector<float> left;
        if (!samples || channels != 2) return left;
        for (std::size_t i = 0; i < samples->size(); i += 2) left.push_back((*samples)[i]);
        return left;
    }

    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

std::size_t first_nonzero(const std::vector<float>& x, std::size_t from) {
    for (std::size_t i = from; i < x.size(); ++i) {
        if (x[i] != 0.0f) return i;
    }
    return x.size();
}

// The first frame from which everything up to `until` is exactly 0.
std::size_t silent_from(const std::vector<float>& x, std::size_t from, std::size_t until) {
    std::size_t last = from;
    for (std::size_t i = from; i < until && i < x.size(); ++i) {
        if (x[i] != 0.0f) last = i + 1;
    }
    return last;
}

TEST_F(DrumE2E, ScheduledHitsSoundAtTheirBeatsAndEndOnTime) {
    Client ws;
    ws.send_json({{"action", "SET_BPM"}, {"bpm", 120.0}});
    const Json events = Json::array({{{"beat", 3.25}, {"slot", 0}, {"velocity", 1.0}},
                                     {{"beat", 0.5}, {"slot", 0}, {"velocity", 1.0}},
                                     {{"beat", 2.0}, {"slot", 0}, {"velocity", 1.0}}});
    ws.send_json({{"action", "SET_DRUM_SCHEDULE"}, {"events", events}});
    const std::vector<float> left = export_left(ws, 6.0, 51);
    ASSERT_EQ(left.size(), 144000U);
    const std::size_t starts[] = {12000, 48000, 78000};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t s = starts[k];
        for (std::size_t i = (k == 0 ? 0 : starts[k - 1] + 25380); i < s; ++i) ASSERT_EQ(left[i], 0.0f) << i;
        const std::size_t heard = first_nonzero(left, s);
        EXPECT_LE(heard - s, 2U) << "hit " << k;
        const std::size_t end = k < 2 ? starts[k + 1] : left.size();
        const std::size_t quiet = silent_from(left, s, end);
        EXPECT_GE(quiet, heard + 25376) << "hit " << k;
        EXPECT_LE(quiet, heard + 25380) << "hit " << k;
    }
}

TEST_F(DrumE2E, AChokePairCutsTheFirstPadOff) {
    Client ws;
    ws.send_json({{"action", "SET_BPM"}, {"bpm", 120.0}});
    ws.send_json({{"action", "SET_DRUM_CHOKE_GROUP"}, {"slot", 0}, {"group", 2}});
    ws.send_json({{"action", "SET_DRUM_CHOKE_GROUP"}, {"slot", 1}, {"group", 2}});
    // Pad 1 is silent (every level 0): what follows its hit is pad 0's fade.
    ws.send_json({{"action", "SET_DRUM_PARAMS"}, {"slot", 1}, {"params", Json::array()}});
    const Json events = Json::array({{{"beat", 0.5}, {"slot", 0}, {"velocity", 1.0}},
                                     {{"beat", 1.0}, {"slot", 1}, {"velocity", 1.0}}});
    ws.send_json({{"action", "SET_DRUM_SCHEDULE"}, {"events", events}});
    const std::vector<float> left = export_left(ws, 2.0, 52);
    ASSERT_EQ(left.size(), 48000U);
    const std::size_t heard = first_nonzero(left, 12000);
    EXPECT_LE(heard - 12000, 2U);
    EXPECT_NE(left[23990], 0.0f);  // still sounding just before the choke
    const std::size_t quiet = silent_from(left, 12000, left.size());
    EXPECT_GT(quiet, 24000U);
    EXPECT_LE(quiet, 24000U + 289U + 2U);
}

}  // namespace
}  // namespace kv::e2e
