// Stem separation over /ws against the real engine: an uploaded 5 s stereo
// asset at 44.1 kHz, the stand-in model written by the test into the models
// folder, the default options. Skipped, with the reason, where the
// inference runtime is not beside the engine.
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/net_client.hpp"
#include "../support/onnx_stand_in.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

// Frames per channel: 5 s at 44,100 Hz. The stem size check below spells out the matching byte
// count, 220,500 * 2 channels * 4 bytes = 1,764,000, so the two must change together.
constexpr std::uint32_t kStemFrames = 220'500;

// Reads an unsigned little-endian field of at most 4 bytes; the bytes 44 AC give 0xAC44 = 44100.
// Going through unsigned char keeps a byte of 0x80 or more from sign-extending over the higher
// bits. There is no bounds check, so callers check the frame's size first.
std::uint32_t stem_le(const std::string& f, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(f[at + i])) << (8 * i);
    return v;
}

// An upload frame (0xB7) of stereo samples at 44.1 kHz.
std::vector<std::uint8_t> stem_upload_frame(const std::string& hash, const std::vector<float>& interleaved) {
    std::vector<std::uint8_t> f{0xB7, 1, 2, 0};
    // Appends a value lowest byte first. The argument's type sets the field's width, so the casts
    // at the calls are part of the wire layout.
    auto put = [&](auto v) {
        for (std::size_t i = 0; i < sizeof v; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(std::uint32_t{44100});
    // The count is per channel: 441,000 interleaved samples are sent as 220,500.
    put(static_cast<std::uint32_t>(interleaved.size() / 2));
    put(static_cast<std::uint16_t>(hash.size()));
    f.insert(f.end(), hash.begin(), hash.end());
    // Shifts need an integer, and the bit cast carries each float's exact pattern.
    for (const float s : interleaved) put(std::bit_cast<std::uint32_t>(s));
    return f;
}

TEST(StemsE2E, TinyModelSeparatesAnUploadedAsset) {
    const std::filesystem::path engine_dir = std::filesystem::path(KV_ENGINE_BINARY).parent_path();
    if (!std::filesystem::exists(engine_dir / "libonnxruntime.so.1")) {
        GTEST_SKIP() << "inference runtime not available: no libonnxruntime.so.1 beside the engine "
                        "(scripts/bootstrap installs it)";
    }
    const auto root = std::filesystem::temp_directory_path() / ("kv-stems-e2e-" + std::to_string(::getpid()));
    // A failed ASSERT returns before the removal at the end, so a folder may remain under a
    // process id that is later reused.
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "models");
    test::write_stand_in_model(root / "models" / "tiny_fp32.onnx", test::stand_in_model(test::four_stand_in_stems()));
    EngineProcess engine({}, {{"LOCALAPPDATA", (root / "data").string()},
                              {"KV_STEM_MODELS_DIR", (root / "models").string()},
                              {"KV_STEM_GPU", std::nullopt},
                              {"KV_ENGINE_TOKEN", std::nullopt},
                              {"NO_COLOR", "1"}});
    ASSERT_TRUE(engine.wait_for_line("Listening on http://127.0.0.1:44322", 60s));
    {
        test::WsClient ws(44322, "/ws", {}, 30s);
        const auto greeting = ws.greeting();
        EXPECT_EQ(greeting.second, "CAPABILITIES");
        // Kept to compare with what a new connection is told after the separation.
        const nlohmann::json caps_before = ws.last_caps_;

        std::vector<float> x(2 * kStemFrames);
        for (std::uint32_t f = 0; f < kStemFrames; ++f) {
            x[2 * f] = 0.5F * std::sin(0.0123F * static_cast<float>(f));
            x[2 * f + 1] = 0.25F * std::cos(0.0071F * static_cast<float>(f));
        }
        ws.send_binary(stem_upload_frame("stem-src", x));
        ASSERT_TRUE(ws.wait([](const nlohmann::json& e) {
                          return e.value("event", "") == "ASSET_READY" && e.value("asset_hash", "") == "stem-src";
                      }).is_object());

        ws.send_json({{"action", "STEM_SEPARATE"}, {"request_id", 12}, {"source_hash", "stem-src"}, {"model", "tiny"}});
        std::vector<nlohmann::json> events;
        std::vector<std::string> frames;
        bool complete = false;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // The stems' frames go out with their completion as one item, frames
        // first: a client that has COMPLETE has every frame.
        while ((!complete || frames.size() < 4) && std::chrono::steady_clock::now() < deadline) {
            // The predicate takes every message, text or binary, so the loop sees them in arrival
            // order and can check frames against COMPLETE. The deadline is tested only between
            // reads.
            const auto m = ws.read_until([](const test::WsMessage&) { return true; }, 60s);
            ASSERT_TRUE(m.has_value());
            if (!m->text) {
                if (!m->data.empty() && static_cast<unsigned char>(m->data[0]) == 0xB8) frames.push_back(m->data);
                continue;
            }
            const auto e = nlohmann::json::parse(m->data);
            const std::string name = e.value("event", "");
            // CAPABILITIES is collected although none is expected: a re-announcement would make
            // the count of six below fail.
            if (name.rfind("STEM_SEPARATE", 0) == 0 || name == "CAPABILITIES") events.push_back(e);
            ASSERT_NE(name, "STEM_SEPARATE_FAILED") << e.dump();
            if (name == "STEM_SEPARATE_COMPLETE") {
                // Checked at the moment COMPLETE is read, since the loop would go on to collect
                // late frames and hide a wrong order.
                EXPECT_EQ(frames.size(), 4U) << "COMPLETE overtook a stem frame";
            }
            complete = complete || name == "STEM_SEPARATE_COMPLETE";
        }
        ASSERT_TRUE(complete);
        // One STARTED, four PROGRESS and one COMPLETE.
        ASSERT_EQ(events.size(), 6U);
        // The JSON library sorts object keys, so the whole text can be compared, and an extra
        // field fails too.
        EXPECT_EQ(events[0].dump(), R"({"event":"STEM_SEPARATE_STARTED","model":"tiny","request_id":12})");
        // Quarters are exact in binary, so plain equality holds.
        const double progress[] = {0.25, 0.5, 0.75, 1.0};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(events[1 + i]["event"], "STEM_SEPARATE_PROGRESS");
            EXPECT_EQ(events[1 + i]["progress"], progress[i]);
        }
        EXPECT_EQ(events[5].dump(), R"({"count":4,"event":"STEM_SEPARATE_COMPLETE","request_id":12})");
        ASSERT_EQ(frames.size(), 4U);
        const char* names[] = {"drums", "bass", "other", "vocals"};
        for (std::size_t i = 0; i < 4; ++i) {
            const std::size_t l = std::strlen(names[i]);
            // For "drums" this is 22 + 5 + 1,764,000 = 1,764,027 bytes. It is an ASSERT because
            // the reads below rely on the length.
            ASSERT_EQ(frames[i].size(), 22 + l + 1'764'000);
            EXPECT_EQ(stem_le(frames[i], 8, 2), i);
            EXPECT_EQ(frames[i].substr(22, l), names[i]);
            EXPECT_EQ(stem_le(frames[i], 16, 4), kStemFrames);
        }
        float first = 0;
        // The samples follow the name: 22 + 6 letters of "vocals" = 28, and the next float is at
        // 32. The copy avoids reading a float through a char pointer.
        std::memcpy(&first, frames[3].data() + 28, 4);
        EXPECT_NEAR(first, 0.1955099F, 1e-6F);
        std::memcpy(&first, frames[3].data() + 32, 4);
        EXPECT_NEAR(first, -0.1955099F, 1e-6F);
        // A CPU session judges no GPU: nothing written, nothing re-announced.
        EXPECT_FALSE(std::filesystem::exists(root / "data" / "Korvel" / "stem-gpu-verdict.json"));
        // A fresh connection gets its own greeting, so a changed capability would show here even
        // if it had not been broadcast.
        test::WsClient later(44322, "/ws", {}, 30s);
        later.greeting();
        EXPECT_EQ(later.last_caps_, caps_before);
        ws.send(R"({"action":"SHUTDOWN"})");
        EXPECT_TRUE(ws.wait_event("ENGINE_SHUTTING_DOWN").is_object());
    }
    // Both clients have been closed by the end of the block above before this wait begins.
    EXPECT_TRUE(engine.wait_for_line("KV Engine exiting", 60s));
    EXPECT_EQ(engine.wait_exit(60s), 0);
    // Only after the wait for the engine's exit, as its data and models folders are in here.
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kv::e2e
