// Room measurements judged from outside, on the virtual device: its input
// (silence) opens once a window claims the engine, as an armed track opens
// it for a recording. A short sweep runs to its capture frame and result;
// claims, refusals, the abort and the holder's leave keep their rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/net_client.hpp"
#include "engine_process.hpp"
#include "measurement_events.hpp"

namespace kv::e2e {
namespace measurement_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint16_t kMeasurePort = 44322;

class MeasureClient : public test::WsClient {
  public:
    MeasureClient() : WsClient(kMeasurePort, "/ws", {}, 10s) { (void)greeting(); }
};

using measurement::claim_measurement;
using measurement::is_capture_frame;
using measurement::is_state;

bool is_failure(const Json& e, std::uint32_t id) {
    return e.value("event", "") == "MEASURE_FAILED" && e.value("request_id", 0U) == id;
}

// Everything one run sent, in the order it arrived.
struct RunSeen {
    bool running = false;
    std::uint32_t levels = 0;
    std::optional<std::vector<std::uint8_t>> frame;
    bool frame_before_result = false;
    Json result;
    bool ready_after = false;
    std::uint32_t foreign = 0;  // frames and results of other runs
};

RunSeen follow_run(MeasureClient& ws, std::uint32_t id, std::chrono::milliseconds within) {
    RunSeen seen;
    (void)ws.read_until(
        [&](const test::WsMessage& m) {
            if (!m.text) {
                if (is_capture_frame(m)) {
                    std::vector<std::uint8_t> bytes(m.data.begin(), m.data.end());
                    std::uint32_t frame_id = 0;
                    std::memcpy(&frame_id, bytes.data() + 4, 4);
                    if (frame_id == id) {
                        seen.frame = std::move(bytes);
                    } else {
                        ++seen.foreign;
                    }
                }
                return false;
            }
            const Json e = Json::parse(m.data, nullptr, false);
            if (!e.is_object()) return false;
            const std::string name = e.value("event", "");
            if (is_state(e, "running")) seen.running = true;
            if (name == "MEASURE_LEVEL" && e.value("request_id", 0U) == id) ++seen.levels;
            if (name == "MEASURE_RESULT" && e.value("request_id", 0U) != id) ++seen.foreign;
            if (name == "MEASURE_RESULT" && e.value("request_id", 0U) == id) {
                seen.result = e;
                seen.frame_before_result = seen.frame.has_value();
            }
            if (is_state(e, "ready") && seen.result.is_object()) {
                seen.ready_after = true;
                return true;
            }
            return is_failure(e, id);
        },
        within);
    return seen;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

class MeasurementE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("kv-measure-e2e-" + std::to_string(::getpid()));
        engine_ = start_engine_in_own_folder(root_);
        if (!engine_) FAIL() << "the engine did not start listening on port " << kMeasurePort;
    }
    void TearDown() override {
        shut_down_engine(engine_);
        std::filesystem::remove_all(root_);
    }
    std::string output() { return engine_->output_text(); }
    // Claims for `ws` and waits for the capture stream the claim opens.
    void claim_and_open_input(MeasureClient& ws) {
        ASSERT_TRUE(claim_measurement(ws).is_object()) << output();
        ASSERT_TRUE(engine_->wait_for_line("Audio input stream started", 60s)) << output();
    }

    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(MeasurementE2E, ASweepRunsToItsCaptureFrameAndResult) {
    MeasureClient ws;
    claim_and_open_input(ws);
    // Clamped and echoed: f2 to 0.4995 × rate, +6 dBFS to 0, 0.01 s to 0.1 s.
    ws.send_json({{"action", "MEASURE_START"},
                  {"request_id", 21},
                  {"sweep", {{"f1", 100}, {"f2", 99999}, {"duration_s", 0.5}, {"tail_s", 0.3}, {"level_dbfs", 6}}},
                  {"out_ch", 0},
                  {"mic_ch", 0},
                  {"ref_ch", 1}});
    const RunSeen run = follow_run(ws, 21, 60s);
    ASSERT_TRUE(run.result.is_object()) << output();
    EXPECT_TRUE(run.running);
    EXPECT_GE(run.levels, 1U);
    EXPECT_TRUE(run.frame_before_result);
    EXPECT_TRUE(run.ready_after);
    EXPECT_TRUE(engine_->wait_for_line(
        "measurement 21: 0.5 s + 0.3 s tail, 100–23976 Hz at 48000 Hz, out 0 / mic 0 / ref 1", 60s))
        << output();

    const Json& r = run.result;
    EXPECT_EQ(r["channels"], 2);
    EXPECT_EQ(r["timing"], "loopback");
    EXPECT_EQ(r["sample_rate"], 48000);
    EXPECT_EQ(r["clipped"], false) << "the virtual input is silent";
    EXPECT_EQ(r["sweep"]["f2"], 23976.0);
    EXPECT_EQ(r["sweep"]["level_dbfs"], 0.0);
    EXPECT_EQ(r["sweep"]["duration_s"], 0.5);
    // The whole signal was played: its frames rounded up to whole blocks.
    const std::uint64_t frames = r["frames"].get<std::uint64_t>();
    EXPECT_GE(frames, 38400U);
    EXPECT_LT(frames, 38400U + 4096U);

    ASSERT_TRUE(run.frame.has_value());
    const std::vector<std::uint8_t>& b = *run.frame;
    EXPECT_EQ(b[2], 2);
    EXPECT_EQ(u32_at(b, 4), 21U);
    EXPECT_EQ(u32_at(b, 8), 48000U);
    EXPECT_EQ(u32_at(b, 12), frames);
    EXPECT_EQ(u32_at(b, 16), 24000U);
    ASSERT_EQ(b.size(), 20U + frames * 2U * 4U);
    EXPECT_EQ((b[3] & 2U) != 0, r["underruns"].get<std::uint32_t>() != 0);

    // A second short run right after: the claim still holds.
    ws.send_json({{"action", "MEASURE_START"}, {"request_id", 22}, {"sweep", {{"duration_s", 0.2}, {"tail_s", 0}}}});
    const RunSeen again = follow_run(ws, 22, 60s);
    ASSERT_TRUE(again.result.is_object()) << output();
    EXPECT_EQ(again.result["channels"], 1);
    EXPECT_EQ(again.result["timing"], "engine");
}

TEST_F(MeasurementE2E, ClaimsAndRefusalsKeepTheirRules) {
    MeasureClient a;
    MeasureClient b;
    claim_and_open_input(a);
    b.send_json({{"action", "MEASURE_CLAIM"}, {"on", true}});
    const Json denied = b.wait([](const Json& e) { return is_state(e, "denied"); });
    ASSERT_TRUE(denied.is_object());
    EXPECT_EQ(denied["reason"], "another window is already measuring");

    // A release by the non-holder says nothing: the next answer B sees is
    // its own refusal, with no "idle" before it.
    b.send_json({{"action", "MEASURE_CLAIM"}, {"on", false}});
    b.send_json({{"action", "MEASURE_START"}, {"request_id", 31}});
    std::vector<Json> skipped;
    const Json no_claim = b.wait([](const Json& e) { return is_failure(e, 31); }, 10s, &skipped);
    ASSERT_TRUE(no_claim.is_object());
    EXPECT_EQ(no_claim["error"], "claim the engine before measuring");
    for (const Json& e : skipped) EXPECT_FALSE(is_state(e, "idle")) << e.dump();

    const struct {
        std::uint32_t id;
        Json sweep;
    } too_long[] = {{32, {{"duration_s", 119}, {"tail_s", 2}}}, {33, {{"duration_s", 700}}}};
    for (const auto& c : too_long) {
        a.send_json({{"action", "MEASURE_START"}, {"request_id", c.id}, {"sweep", c.sweep}});
        const Json failed = a.wait([&](const Json& e) { return is_failure(e, c.id); }, 60s);
        ASSERT_TRUE(failed.is_object()) << c.id;
        EXPECT_EQ(failed["error"], "a measurement may not exceed 120 s");
    }
    EXPECT_TRUE(engine_->wait_for_line("measurement 33 refused: a measurement may not exceed 120 s", 60s));

    // Bad input is refused by the reader: no measurement event at all. The
    // claim's "ready" that follows proves each was read and dropped.
    for (const char* bad : {R"({"action":"MEASURE_START","request_id":34,"sweep":null})",
                            R"({"action":"MEASURE_START","request_id":35,"sweep":{"duration_s":null}})",
                            R"({"action":"MEASURE_START","request_id":4294967296})",
                            R"({"action":"MEASURE_START","request_id":36,"mic_ch":-1})"}) {
        a.send(bad);
    }
    a.send_json({{"action", "MEASURE_CLAIM"}, {"on", true}});
    skipped.clear();
    ASSERT_TRUE(a.wait([](const Json& e) { return is_state(e, "ready"); }, 10s, &skipped).is_object());
    for (const Json& e : skipped) {
        EXPECT_NE(e.value("event", ""), "MEASURE_FAILED") << e.dump();
        EXPECT_FALSE(is_state(e, "running")) << e.dump();
    }

    // While the transport plays, no claim, not even the holder's.
    a.send_json({{"action", "PLAY"}});
    a.send_json({{"action", "MEASURE_CLAIM"}, {"on", true}});
    const Json while_playing = a.wait([](const Json& e) { return is_state(e, "denied"); }, 60s);
    ASSERT_TRUE(while_playing.is_object());
    EXPECT_EQ(while_playing["reason"], "stop playback in the DAW to measure");
}

TEST_F(MeasurementE2E, AbortAndTheHoldersLeaveEndTheRunCleanly) {
    auto a = std::make_unique<MeasureClient>();
    claim_and_open_input(*a);
    a->send_json({{"action", "MEASURE_START"}, {"request_id", 41}, {"sweep", {{"duration_s", 3}, {"tail_s", 0}}}});
    ASSERT_TRUE(a->wait([](const Json& e) { return e.value("event", "") == "MEASURE_LEVEL"; }, 60s).is_object())
        << output();
    a->send_json({{"action", "MEASURE_ABORT"}, {"request_id", 0}});
    ASSERT_TRUE(a->wait([](const Json& e) { return is_state(e, "idle"); }, 60s).is_object());
    // The claim is kept: the next sweep starts at once and ends with its
    // own result; the aborted one never sends a frame or result.
    a->send_json({{"action", "MEASURE_START"}, {"request_id", 42}, {"sweep", {{"duration_s", 3.5}, {"tail_s", 0}}}});
    ASSERT_TRUE(a->wait([](const Json& e) { return is_state(e, "running"); }, 60s).is_object());
    RunSeen second = follow_run(*a, 42, 60s);
    ASSERT_TRUE(second.result.is_object()) << output();
    EXPECT_EQ(second.result["request_id"], 42);
    ASSERT_TRUE(second.frame.has_value());
    EXPECT_EQ(second.foreign, 0U) << "the aborted run sent a frame or result";

    // The holder leaves in the middle of a run: nobody is told, and another
    // window can claim as soon as the leave is done.
    MeasureClient b;
    a->send_json({{"action", "MEASURE_START"}, {"request_id", 43}, {"sweep", {{"duration_s", 5}, {"tail_s", 0}}}});
    ASSERT_TRUE(b.wait([](const Json& e) { return e.value("event", "") == "MEASURE_LEVEL"; }, 60s).is_object());
    a->drop();
    a.reset();
    // The leave finishes after its disconnect line: claim until it has.
    std::vector<Json> skipped;
    Json claimed;
    const auto until = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < until) {
        b.send_json({{"action", "MEASURE_CLAIM"}, {"on", true}});
        claimed = b.wait([](const Json& e) { return e.value("event", "") == "MEASURE_STATE"; }, 10s, &skipped);
        ASSERT_TRUE(claimed.is_object());
        if (claimed["state"] == "ready") break;
        EXPECT_EQ(claimed["reason"], "another window is already measuring");
    }
    EXPECT_EQ(claimed["state"], "ready") << "the leave freed the claim";
    for (const Json& e : skipped) EXPECT_NE(e.value("event", ""), "MEASURE_RESULT") << e.dump();
}

}  // namespace measurement_e2e
}  // namespace kv::e2e
