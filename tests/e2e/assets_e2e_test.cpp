// Assets, meters and visualisation on the real kv-engine process: a decoded
// upload over /ws comes back from GET /asset as a WAV file sox reads,
// broken uploads are logged, hostile hashes are 404, meters arrive as JSON
// and binary frames, and /viz streams visualisation frames.
#include <gtest/gtest.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../support/net_client.hpp"
#include "engine_process.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kAssetsPort = 44322;

struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

Reply get(const std::string& target) {
    auto res = test::request(kAssetsPort, test::HttpMethod::Get, target);
    return {res.status, res.header("Content-Type"), std::move(res.body)};
}

template <class T>
void put(Bytes& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

using Message = test::WsMessage;

// One /ws or /viz client with blocking reads that time out after 10 s.
class AssetsClient : public test::WsClient {
  public:
    explicit AssetsClient(const std::string& path) : WsClient(kAssetsPort, path, {}, 10s) {}
    Message read() { return read_message(); }
    void send_text(const std::string& text) { send(text); }
};

bool is_event(const Message& m, const std::string& needle) {
    return m.text && m.data.find(needle) != std::string::npos;
}

class AssetsE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        data_root_ = std::filesystem::temp_directory_path() /
                     ("kv-assets-e2e-" + std::to_string(::getpid()) + "-" +
                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(data_root_);
        std::filesystem::create_directories(data_root_);
        engine_ = std::make_unique<EngineProcess>(
            std::vector<std::string>{},
            std::map<std::string, std::optional<std::string>>{{"LOCALAPPDATA", data_root_.string()},
                                                              {"KV_ENGINE_TOKEN", std::nullopt},
                                                              {"NO_COLOR", "1"}});
        ASSERT_TRUE(engine_->wait_for_line("Listening on http://127.0.0.1:44322", 60s));
    }
    void TearDown() override {
        shut_down_engine(engine_);
        std::filesystem::remove_all(data_root_);
    }

    std::filesystem::path data_root_;
    std::unique_ptr<EngineProcess> engine_;
};

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
    ::pclose(p);
    return out;
}

TEST_F(AssetsE2E, UploadServeAndRefuse) {
    AssetsClient ws("/ws");
    ASSERT_TRUE(
        ws.read_until([](const Message& m) { return is_event(m, R"("event":"CAPABILITIES")"); }));

    // One second of stereo at 48 kHz in one whole-asset frame.
    Bytes whole{0xB7, 1, 2, 0};
    put<std::uint32_t>(whole, 48000);
    put<std::uint32_t>(whole, 48000);
    put<std::uint16_t>(whole, 2);
    whole.push_back('h');
    whole.push_back('1');
    for (int i = 0; i < 2 * 48000; ++i)
        put(whole, std::bit_cast<std::uint32_t>(0.25F * static_cast<float>(i % 2)));
    ws.send_binary(whole);
    auto ready =
        ws.read_until([](const Message& m) { return is_event(m, R"("event":"ASSET_READY")"); });
    ASSERT_TRUE(ready.has_value());
    EXPECT_NE(ready->data.find(R"("asset_hash":"h1")"), std::string::npos) << ready->data;
    EXPECT_NE(ready->data.find(R"("duration_secs":1.0)"), std::string::npos) << ready->data;
    EXPECT_NE(ready->data.find(R"("detected_bpm":null)"), std::string::npos) << ready->data;
    EXPECT_TRUE(engine_->wait_for_line("Asset h1 stored: 2ch 48000Hz 48000f (1.00s)", 60s));

    const Reply wav = get("/asset/h1");
    EXPECT_EQ(wav.status, 200U);
    EXPECT_EQ(wav.content_type, "audio/wav");
    ASSERT_EQ(wav.body.size(), 384056U);
    const auto file = data_root_ / "h1.wav";
    std::ofstream(file, std::ios::binary)
        .write(wav.body.data(), static_cast<std::streamsize>(wav.body.size()));
    EXPECT_EQ(run("soxi -D '" + file.string() + "'"), "1.000000\n");
    EXPECT_EQ(run("soxi -c '" + file.string() + "'"), "2\n");
    EXPECT_EQ(run("soxi -r '" + file.string() + "'"), "48000\n");

    // The cache file appears in the engine-assets folder, under its hash.
    const auto cached = data_root_ / "Korvel" / "engine-assets" / "h1";
    for (int i = 0; i < 100 && !std::filesystem::exists(cached); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::filesystem::file_size(cached), 16U + 4U * 96000U);

    // A chunked upload that ends short, then an empty frame.
    auto chunk = [](bool last, std::uint32_t frames, std::uint32_t offset) {
        Bytes f{0xBA, 1, 1, static_cast<std::uint8_t>(last ? 1 : 0)};
        put<std::uint32_t>(f, 48000);
        put<std::uint32_t>(f, 10);
        put<std::uint32_t>(f, frames);
        put<std::uint32_t>(f, offset);
        put<std::uint16_t>(f, 2);
        f.push_back('h');
        f.push_back('2');
        for (std::uint32_t i = 0; i < frames; ++i) put<std::uint32_t>(f, 0);
        return f;
    };
    ws.send_binary(chunk(false, 5, 0));
    ws.send_binary(chunk(true, 0, 5));
    EXPECT_TRUE(engine_->wait_for_line(
        "Asset h2 ended 5 frames short of its declared 10 — discarding", 60s));
    ws.send_binary({});
    EXPECT_TRUE(engine_->wait_for_line("Ignoring malformed binary frame (0 bytes)", 60s));
    EXPECT_EQ(get("/asset/h2").status, 404U);

    // Hashes that try to leave the cache folder find nothing, even where a
    // valid cache image stands at the place they point to.
    std::ofstream(data_root_ / "Korvel" / "x", std::ios::binary)
        .write(std::string(16, '\0').data(), 16);
    const std::vector<std::string> targets{"/asset/..%2Fx", "/asset/%2Fetc%2Fpasswd",
                                           "/asset/" + std::string(10000, 'a')};
    for (const std::string& target : targets) {
        const Reply r = get(target);
        EXPECT_EQ(r.status, 404U) << target.substr(0, 40);
        EXPECT_EQ(r.body, "unknown asset") << target.substr(0, 40);
    }
}

TEST_F(AssetsE2E, MetersAndViz) {
    AssetsClient ws("/ws");
    ASSERT_TRUE(
        ws.read_until([](const Message& m) { return is_event(m, R"("event":"CAPABILITIES")"); }));

    // No tracks: only the master strip of the topology the stream was given,
    // silent, thinned to one message about every 480 ms.
    const std::string silent_master =
        R"({"event":"METERS","tracks":[{"ag_trim":[],"fx_gr":[],"lufs_i":-100.0,"peak_l":0.0,)"
        R"("peak_r":0.0,"post_peak_l":0.0,"post_peak_r":0.0,"post_rms_l":0.0,"post_rms_r":0.0,)"
        R"("rms_l":0.0,"rms_r":0.0,"track_id":"__master__"}]})";
    std::vector<Clock::time_point> at;
    while (at.size() < 3) {
        auto m =
            ws.read_until([](const Message& msg) { return is_event(msg, R"("event":"METERS")"); });
        ASSERT_TRUE(m.has_value());
        // Until the first topology reaches the audio thread no row is named.
        if (at.empty() && m->data == R"({"event":"METERS","tracks":[]})") continue;
        EXPECT_EQ(m->data, silent_master);
        at.push_back(Clock::now());
    }
    EXPECT_GT(at[2] - at[1], 300ms);

    ws.send_text(R"({"action":"SET_BINARY_METERS","enabled":true})");
    auto frame = ws.read_until(
        [](const Message& m) { return !m.text && !m.data.empty() && m.data[0] == '\xA5'; });
    ASSERT_TRUE(frame.has_value());
    // One row: its id, nine levels and two empty lists.
    ASSERT_EQ(frame->data.size(), 7U + 2U + 10U + 36U + 2U);
    EXPECT_EQ(frame->data.substr(5, 2), std::string("\x01\0", 2));
    EXPECT_EQ(frame->data.substr(9, 10), "__master__");

    const auto engine_samples = [](const Message& m) {
        std::uint32_t v = 0;
        for (int b = 3; b >= 0; --b) v = (v << 8) | static_cast<std::uint8_t>(m.data[5 + b]);
        return v;
    };
    std::uint32_t last_samples = 0;
    {
        AssetsClient viz("/viz");
        for (int i = 0; i < 3; ++i) {
            const Message m = viz.read();
            EXPECT_FALSE(m.text);
            ASSERT_EQ(m.data.size(), 1677U);
            EXPECT_EQ(static_cast<std::uint8_t>(m.data[0]), 0xA5);
            last_samples = engine_samples(m);
            viz.send_text(R"({"action":"PLAY"})");  // ignored: frames keep coming
        }
        viz.close();
    }
    // A client that comes after a while with no /viz client gets frames
    // again, and its first one is current, not the one left from before.
    std::this_thread::sleep_for(500ms);
    AssetsClient late("/viz");
    const Message first = late.read();
    ASSERT_EQ(first.data.size(), 1677U);
    EXPECT_GT(engine_samples(first), last_samples + 9600U);  // at least 200 ms of 48 kHz later
    const Message next = late.read();
    ASSERT_EQ(next.data.size(), 1677U);
    EXPECT_GT(engine_samples(next), engine_samples(first));
}


// Memory and threads no client can run away with, read from /proc while the
// engine is driven the way that once made it grow by gigabytes. The engine's
// allocator holds freed blocks back for a while under the sanitizers; a small
// quarantine keeps that hold far below the bounds checked here.
class MemoryE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        data_root_ = std::filesystem::temp_directory_path() / ("kv-memory-e2e-" + std::to_string(::getpid()));
        std::filesystem::remove_all(data_root_);
        std::filesystem::create_directories(data_root_);
        engine_ = start_listening_engine(EngineEnv{{"LOCALAPPDATA", data_root_.string()},
                                                   {"KV_ENGINE_TOKEN", std::nullopt},
                                                   {"NO_COLOR", "1"},
                                                   {"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16"}});
        ASSERT_TRUE(engine_) << "the engine did not start listening";
    }
    void TearDown() override {
        shut_down_engine(engine_);
        std::filesystem::remove_all(data_root_);
    }

    // A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), or "Threads".
    [[nodiscard]] std::int64_t status_field(const std::string& name) const {
        std::ifstream in("/proc/" + std::to_string(engine_->pid()) + "/status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
        }
        return -1;
    }
    // Starts a new peak: VmHWM counts from the present resident size.
    void reset_peak() const {
        std::ofstream("/proc/" + std::to_string(engine_->pid()) + "/clear_refs") << "5";
    }
    [[nodiscard]] std::int64_t peak_growth_mb(std::int64_t base_kb) const {
        return (status_field("VmHWM") - base_kb) / 1024;
    }

    std::filesystem::path data_root_;
    std::unique_ptr<EngineProcess> engine_;
};

TEST_F(MemoryE2E, HostileUploadsEditsRequestsAndConnectionsStayBounded) {
    AssetsClient ws("/ws");
    ASSERT_TRUE(ws.read_until([](const Message& m) { return is_event(m, R"("event":"CAPABILITIES")"); }));

    // 1. Chunked-upload headers each declaring almost 2 GiB of samples.
    std::int64_t base = status_field("VmRSS");
    reset_peak();
    for (int i = 0; i < 12; ++i) {
        Bytes f{0xBA, 1, 1, 0};
        put<std::uint32_t>(f, 48000);
        put<std::uint32_t>(f, 0x7FFF0000U / 4U);  // declared mono frames: ~2 GiB
        put<std::uint32_t>(f, 4);                 // frames in this chunk
        put<std::uint32_t>(f, 0);                 // offset
        const std::string hash = "big" + std::to_string(i);
        put<std::uint16_t>(f, static_cast<std::uint16_t>(hash.size()));
        f.insert(f.end(), hash.begin(), hash.end());
        for (int s = 0; s < 4; ++s) put<std::uint32_t>(f, 0);
        ws.send_binary(f);
    }
    const auto ping_start = Clock::now();
    EXPECT_EQ(get("/health").status, 200U);
    EXPECT_LT(Clock::now() - ping_start, 2s) << "a request waited behind the uploads";
    EXPECT_LT(peak_growth_mb(base), 256) << "declared upload sizes were committed";

    // 2. Edits while no client owns the output: nothing drains the audio
    // thread's queue, so only the newest topology may wait there.
    base = status_field("VmRSS");
    reset_peak();
    for (int i = 0; i < 600; ++i) {
        ws.send_text(R"({"action":"ADD_TRACK","kind":"audio","track_id":"t)" + std::to_string(i) + R"(","name":"T"})");
    }
    ASSERT_TRUE(ws.read_until(
        [](const Message& m) { return is_event(m, R"("event":"TRACK_ADDED")") && is_event(m, R"("t599")"); }, 60s));
    EXPECT_LT(peak_growth_mb(base), 256) << "suspended edits queued whole topologies";

    // 3. Sixteen concurrent downloads of a two-minute stereo asset.
    constexpr std::uint32_t kFrames = 48000U * 120U;
    Bytes whole{0xB7, 1, 2, 0};
    put<std::uint32_t>(whole, 48000);
    put<std::uint32_t>(whole, kFrames);
    put<std::uint16_t>(whole, 2);
    whole.push_back('h');
    whole.push_back('9');
    whole.reserve(whole.size() + 8U * kFrames);
    for (std::uint32_t i = 0; i < 2 * kFrames; ++i) put(whole, std::bit_cast<std::uint32_t>(0.125F));
    ws.send_binary(whole);
    whole = Bytes{};
    ASSERT_TRUE(ws.read_until(
        [](const Message& m) { return is_event(m, R"("event":"ASSET_READY")") && is_event(m, R"("h9")"); }, 60s));
    base = status_field("VmRSS");
    reset_peak();
    std::vector<std::thread> downloads;
    std::atomic<int> whole_files{0};
    for (int i = 0; i < 16; ++i) {
        downloads.emplace_back([&] {
            const Reply r = get("/asset/h9");
            if (r.status == 200U && r.body.size() == 56U + 8U * kFrames) whole_files.fetch_add(1);  // as above: a 56-byte header
        });
    }
    for (auto& t : downloads) t.join();
    EXPECT_EQ(whole_files.load(), 16);
    // Whole files built in memory would take 16 x 46 MB; streamed pieces
    // with the sanitizer allocator's caches stay near 140 MB.
    EXPECT_LT(peak_growth_mb(base), 360) << "each download built the whole file in memory";

    // 4. Connect and close cycles leave no thread behind.
    const std::int64_t threads = status_field("Threads");
    for (int i = 0; i < 300; ++i) {
        AssetsClient c("/ws");
        c.close();
    }
    EXPECT_LE(status_field("Threads"), threads + 4) << "a thread per closed connection";
    EXPECT_EQ(get("/health").status, 200U);
}

}  // namespace
}  // namespace kv::e2e
