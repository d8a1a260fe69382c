// Arrangement edits judged from the export: sends and their pan and
// pre/post switch, VCA offsets, the active take of a group, clip gain and
// fades, and gains past the 32-bit range; plus the events these commands
// send. Every wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <numbers>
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
constexpr double kRate = 48000.0;
constexpr double kBpm = 120.0;  // the session's default tempo

// One /ws client; reads time out after 10 s.
class Client : public test::WsClient {
  public:
    Client() : WsClient(kPort, "/ws", {}, 10s) {}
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

// An uploaded asset as the test keeps it: stereo, interleaved, 48 kHz.
struct Asset {
    std::string hash;
    std::vector<float> samples;
    [[nodiscard]] std::size_t frames() const { return samples.size() / 2; }
};

Asset make_asset(const std::string& hash, double seconds,
                 const std::function<float(std::size_t)>& left,
                 const std::function<float(std::size_t)>& right) {
    Asset a{hash, {}};
    const auto frames = static_cast<std::size_t>(seconds * kRate);
    a.samples.reserve(2 * frames);
    for (std::size_t k = 0; k < frames; ++k) {
        a.samples.push_back(left(k));
        a.samples.push_back(right(k));
    }
    return a;
}

float tone(double hz, double amp, std::size_t k) {
    return static_cast<float>(
        amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(k) / kRate));
}

// One whole-asset upload frame, answered by ASSET_READY.
void upload(Client& ws, const Asset& a) {
    std::vector<std::uint8_t> f{0xB7, 1, 2, 0};
    auto put = [&](auto v) {
        for (std::size_t i = 0; i < sizeof v; ++i)
            f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    put(std::uint32_t{48000});
    put(static_cast<std::uint32_t>(a.frames()));
    put(static_cast<std::uint16_t>(a.hash.size()));
    f.insert(f.end(), a.hash.begin(), a.hash.end());
    for (const float s : a.samples) put(std::bit_cast<std::uint32_t>(s));
    ws.send_binary(f);
    const Json ready = ws.wait([&](const Json& e) {
        return e.value("event", "") == "ASSET_READY" && e.value("asset_hash", "") == a.hash;
    });
    ASSERT_TRUE(ready.is_object()) << "no ASSET_READY for " << a.hash;
}

struct TrackMix {
    std::string id;
    const Asset* asset = nullptr;
    double clip_start_beats = 0.0;
    double clip_length_beats = 0.0;
    double clip_gain = 1.0;
    double fader = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;
};

void add_track_with_clip(Client& ws, const TrackMix& t) {
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "audio"}, {"name", t.id}, {"track_id", t.id}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "TRACK_ADDED" &&
                             e["track"].value("id", "") == t.id;
                  }).is_object());
    ws.send_json({{"action", "ADD_CLIP"},
             {"track_id", t.id},
             {"clip_id", "clip-" + t.id},
             {"name", t.id},
             {"kind", "audio"},
             {"asset_hash", t.asset->hash},
             {"start_beats", t.clip_start_beats},
             {"length_beats", t.clip_length_beats},
             {"gain", t.clip_gain}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" &&
                             e["clip"].value("id", "") == "clip-" + t.id;
                  }).is_object());
}

double beats_to_secs(double beats) { return beats * 60.0 / kBpm; }

// Equal-power fade of a clip edge.
double fade_shape(double x) {
    if (!(x > 0.0)) return 0.0;
    if (x >= 1.0) return 1.0;
    return std::sin(x * std::numbers::pi / 2.0);
}

// The mix of beats [start, start + frames / rate), computed from the uploaded
// samples: each clip scaled by its gain and its fades (min(3 ms, a quarter of
// the clip) at both ends), each strip by its fader and pan law (a pan p > 0
// lowers the left side to 1 - p, p < 0 the right side to 1 + p), muted and
// un-soloed strips silent, the sum scaled by the master fader.
std::vector<double> expected_mix(const std::vector<TrackMix>& tracks, double master_fader,
                                 double start_beats, std::size_t frames) {
    std::vector<double> out(2 * frames, 0.0);
    bool any_solo = false;
    for (const TrackMix& t : tracks) any_solo = any_solo || t.solo;
    const double start_secs = beats_to_secs(start_beats);
    for (const TrackMix& t : tracks) {
        if (t.mute || (any_solo && !t.solo)) continue;
        const double clip_start = beats_to_secs(t.clip_start_beats);
        const double length = beats_to_secs(t.clip_length_beats);
        const double fade = std::min(0.25 * length, 0.003);
        const double pan = std::clamp(t.pan, -1.0, 1.0);
        const double pan_l = pan > 0.0 ? 1.0 - pan : 1.0;
        const double pan_r = pan < 0.0 ? 1.0 + pan : 1.0;
        for (std::size_t k = 0; k < frames; ++k) {
            // Frame times are whole samples from the timeline's origin.
            const auto frame = static_cast<std::int64_t>(std::llround(start_secs * kRate)) +
                               static_cast<std::int64_t>(k);
            const std::int64_t src =
                frame - static_cast<std::int64_t>(std::llround(clip_start * kRate));
            const double tt = static_cast<double>(src) / kRate;
            if (src < 0 || !(tt < length) || static_cast<std::size_t>(src) >= t.asset->frames())
                continue;
            double g = t.clip_gain;
            if (tt < fade) g *= fade_shape(tt / fade);
            if (length - tt < fade) g *= fade_shape((length - tt) / fade);
            const auto s = static_cast<std::size_t>(src);
            out[2 * k] += static_cast<double>(t.asset->samples[2 * s]) * g * t.fader * pan_l;
            out[2 * k + 1] +=
                static_cast<double>(t.asset->samples[2 * s + 1]) * g * t.fader * pan_r;
        }
    }
    for (double& s : out) s *= master_fader;
    return out;
}

// A 32-bit float WAV file as read back from disk.
struct Wav {
    std::uint16_t format = 0;  // 3 float, 0xFFFE extensible
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    std::vector<float> samples;
};

std::optional<Wav> read_wav(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, bytes.data() + at, 2);
        return v;
    };
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    Wav w;
    bool has_data = false;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = u32(at + 4);
        const std::size_t body = at + 8;
        if (body + size > bytes.size()) return std::nullopt;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            w.format = u16(body);
            w.channels = u16(body + 2);
            w.rate = u32(body + 4);
            w.bits = u16(body + 14);
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            w.samples.resize(size / 4);
            std::memcpy(w.samples.data(), bytes.data() + body, w.samples.size() * 4);
            has_data = true;
        }
        at = body + size + (size & 1U);
    }
    if (!has_data) return std::nullopt;
    return w;
}

class ArrangementE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("kv-arrangement-e2e-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        // Another engine may hold the port for a moment: one retry.
        engine_ = start_listening_engine(EngineEnv{{"LOCALAPPDATA", root_.string()},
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

    // Claims the device output so the watchdog keeps the streams running.
    // Waits for the claim's answer, so the edits after it reach the stream
    // the claim leaves running.
    static void claim_output(Client& ws) {
        ws.send_json({{"action", "SET_NATIVE_OUTPUT"}, {"enabled", true}});
        ASSERT_TRUE(ws.wait_event("NATIVE_OUTPUT_OWNER_CHANGED").is_object());
    }

    // Exports beats [start, end) as 32-bit float and returns the file read back.
    std::optional<Wav> export_mix(Client& ws, double start, double end, std::uint32_t request_id) {
        const auto path = root_ / ("mix-" + std::to_string(request_id) + ".wav");
        ws.send_json({{"action", "EXPORT_MIX"},
                 {"path", path.string()},
                 {"start_beats", start},
                 {"end_beats", end},
                 {"bit_depth", 32},
                 {"request_id", request_id}});
        std::string seen;  // the events that passed, for a failure's message
        const Json done = ws.wait(
            [&](const Json& e) {
                const std::string name = e.value("event", "");
                if (name != "METERS" && seen.size() < 20000) seen += e.dump() + "\n";
                return (name == "EXPORT_DONE" || name == "EXPORT_FAILED") &&
                       e.value("request_id", 0U) == request_id;
            },
            30s);
        if (!done.is_object()) {
            std::string log;
            for (const std::string& line : engine_->lines()) log += line + "\n";
            ADD_FAILURE() << "no EXPORT_DONE for request " << request_id
                          << "; the engine's output:\n"
                          << log << "events:\n"
                          << seen;
            return std::nullopt;
        }
        if (done["event"] != "EXPORT_DONE") {
            ADD_FAILURE() << done.dump();
            return std::nullopt;
        }
        EXPECT_EQ(done["path"], path.string());
        EXPECT_EQ(done["sample_rate"], 48000);
        const auto frames =
            static_cast<std::uint64_t>(std::llround(beats_to_secs(end - start) * kRate));
        // sox reads the file as we do.
        EXPECT_EQ(run("soxi -r '" + path.string() + "'"), "48000\n");
        EXPECT_EQ(run("soxi -c '" + path.string() + "'"), "2\n");
        EXPECT_EQ(run("soxi -s '" + path.string() + "'"), std::to_string(frames) + "\n");
        EXPECT_EQ(run("soxi -e '" + path.string() + "'"), "Floating Point PCM\n");
        auto wav = read_wav(path);
        if (!wav) {
            ADD_FAILURE() << "unreadable export " << path;
            return std::nullopt;
        }
        EXPECT_EQ(wav->channels, 2);
        EXPECT_EQ(wav->rate, 48000U);
        EXPECT_EQ(wav->bits, 32);
        EXPECT_EQ(wav->samples.size(), 2 * frames);
        return wav;
    }

    std::filesystem::path root_;
    std::unique_ptr<EngineProcess> engine_;
};

// The largest absolute sample of one channel over frames [from, to).
double peak(const Wav& w, int channel, std::size_t from, std::size_t to) {
    double p = 0.0;
    for (std::size_t k = from; k < to && 2 * k + 1 < w.samples.size(); ++k) {
        p = std::max(p, std::abs(static_cast<double>(w.samples[2 * k + channel])));
    }
    return p;
}

// The amplitude of `hz` in the left channel over frames [from, to).
double amplitude_at(const Wav& w, double hz, std::size_t from, std::size_t to) {
    double re = 0.0;
    double im = 0.0;
    for (std::size_t k = from; k < to; ++k) {
        const double ph = 2.0 * std::numbers::pi * hz * static_cast<double>(k) / kRate;
        re += w.samples[2 * k] * std::cos(ph);
        im += w.samples[2 * k] * std::sin(ph);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

bool all_finite(const Wav& w) {
    return std::ranges::all_of(w.samples, [](float s) { return std::isfinite(s); });
}

double db_of(double ratio) { return 20.0 * std::log10(ratio); }

// Sends a command and waits for the event `name` it answers with.
void command(Client& ws, const Json& frame, const char* name) {
    ws.send_json(frame);
    ASSERT_TRUE(ws.wait_event(name).is_object()) << frame.dump();
}

// Frames of the steady middle of a two-second export, away from the clip's
// edge fades.
constexpr std::size_t kFrom = 24000;
constexpr std::size_t kTo = 72000;

TEST_F(ArrangementE2E, SendsAndVcaFollowTheirGainLaws) {
    Client ws;
    claim_output(ws);
    const Asset sine = make_asset(
        "arr-sine", 4.0, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    upload(ws, sine);
    add_track_with_clip(ws, {.id = "a", .asset = &sine, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    command(ws, {{"action", "ADD_RETURN_TRACK"}, {"name", "Verb"}, {"track_id", "r"}}, "TRACK_ADDED");
    command(ws, {{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 0.0}}, "TRACK_PATCHED");
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 0.5}, {"pre_fader", true}},
            "TRACK_CHANGED");
    std::uint32_t request = 1;
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_NEAR(db_of(peak(*wav, 0, kFrom, kTo) / 0.125), 0.0, 0.01);
        EXPECT_NEAR(db_of(peak(*wav, 1, kFrom, kTo) / 0.125), 0.0, 0.01);
    }
    command(ws, {{"action", "SET_SEND_PAN"}, {"track_id", "a"}, {"return_id", "r"}, {"pan", 1}}, "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_LT(peak(*wav, 0, kFrom, kTo), 1e-6);
        EXPECT_NEAR(db_of(peak(*wav, 1, kFrom, kTo) / 0.125), 0.0, 0.01);
    }
    command(ws, {{"action", "SET_SEND_PRE_FADER"}, {"track_id", "a"}, {"return_id", "r"}, {"pre", false}},
            "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        // From 50 ms on: a switch made just before an export may still be
        // ramping over its first milliseconds.
        EXPECT_LT(peak(*wav, 0, 2400, 96000), std::pow(10.0, -120.0 / 20.0));
        EXPECT_LT(peak(*wav, 1, 2400, 96000), std::pow(10.0, -120.0 / 20.0));
    }
    // The VCA: A alone at fader 1, lowered by the offset while it is a target.
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 0}, {"pre_fader", false}},
            "TRACK_CHANGED");
    command(ws, {{"action", "SET_FADER"}, {"track_id", "a"}, {"value", 1.0}}, "TRACK_PATCHED");
    command(ws, {{"action", "ADD_TRACK"}, {"kind", "vca"}, {"name", "V"}, {"track_id", "v"}}, "TRACK_ADDED");
    command(ws, {{"action", "ADD_VCA_TARGET"}, {"track_id", "v"}, {"target_id", "a"}}, "TRACK_CHANGED");
    command(ws, {{"action", "SET_VCA_OFFSET"}, {"track_id", "v"}, {"value_db", -6.0}}, "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_NEAR(db_of(peak(*wav, 0, kFrom, kTo) / 0.25), -6.0, 0.01);
    }
    command(ws, {{"action", "REMOVE_VCA_TARGET"}, {"track_id", "v"}, {"target_id", "a"}}, "TRACK_CHANGED");
    {
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        EXPECT_NEAR(db_of(peak(*wav, 0, kFrom, kTo) / 0.25), 0.0, 0.01);
    }
}

TEST_F(ArrangementE2E, OnlyTheActiveTakeSounds) {
    Client ws;
    claim_output(ws);
    const Asset low = make_asset(
        "arr-440", 4.0, [](std::size_t k) { return tone(440.0, 0.5, k); },
        [](std::size_t k) { return tone(440.0, 0.5, k); });
    const Asset high = make_asset(
        "arr-660", 4.0, [](std::size_t k) { return tone(660.0, 0.5, k); },
        [](std::size_t k) { return tone(660.0, 0.5, k); });
    upload(ws, low);
    upload(ws, high);
    add_track_with_clip(ws, {.id = "a", .asset = &low, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    ws.send_json({{"action", "ADD_CLIP"}, {"track_id", "a"}, {"clip_id", "c2"}, {"name", "hi"}, {"kind", "audio"},
                  {"asset_hash", high.hash}, {"start_beats", 0.0}, {"length_beats", 8.0}});
    ASSERT_TRUE(ws.wait_event("CLIP_ADDED").is_object());
    ws.send_json({{"action", "GROUP_CLIPS_AS_TAKES"}, {"clip_ids", {"c2", "clip-a"}}, {"take_id", "g"}});
    std::vector<std::string> order;
    for (int i = 0; i < 2; ++i) order.push_back(ws.wait_event("CLIP_CHANGED")["clip"]["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"clip-a", "c2"}));  // clip-list order
    {
        const auto wav = export_mix(ws, 0.0, 4.0, 1);
        ASSERT_TRUE(wav);
        const double hi = amplitude_at(*wav, 660.0, kFrom, kTo);
        EXPECT_NEAR(hi, 0.5, 0.01);
        EXPECT_LT(db_of(amplitude_at(*wav, 440.0, kFrom, kTo) / hi), -100.0);
    }
    ws.send_json({{"action", "SET_ACTIVE_TAKE"}, {"take_id", "g"}, {"clip_id", "clip-a"}});
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(ws.wait_event("CLIP_CHANGED").is_object());
    {
        const auto wav = export_mix(ws, 0.0, 4.0, 2);
        ASSERT_TRUE(wav);
        const double lo = amplitude_at(*wav, 440.0, kFrom, kTo);
        EXPECT_NEAR(lo, 0.5, 0.01);
        EXPECT_LT(db_of(amplitude_at(*wav, 660.0, kFrom, kTo) / lo), -100.0);
    }
}

TEST_F(ArrangementE2E, ClipGainAndFadesFollowTheirCurves) {
    Client ws;
    claim_output(ws);
    const Asset dc = make_asset("arr-dc", 4.0, [](std::size_t) { return 1.0F; }, [](std::size_t) { return 1.0F; });
    upload(ws, dc);
    add_track_with_clip(ws, {.id = "a", .asset = &dc, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    command(ws, {{"action", "SET_CLIP_GAIN"}, {"clip_id", "clip-a"}, {"gain", 0.5}}, "CLIP_CHANGED");
    struct Case {
        double bend;
        std::function<double(double)> curve;
    };
    const Case cases[] = {
        {0.0, [](double x) { return std::sin(std::numbers::pi * x / 2.0); }},
        {1.0, [](double x) { return std::cbrt(x); }},
    };
    std::uint32_t request = 1;
    for (const Case& c : cases) {
        command(ws, {{"action", "SET_CLIP_FADE"}, {"clip_id", "clip-a"}, {"fade_in", 1.0}, {"fade_out", 0.5},
                     {"fade_in_bend", c.bend}, {"fade_out_bend", 0.0}},
                "CLIP_CHANGED");
        const auto wav = export_mix(ws, 0.0, 4.0, request++);
        ASSERT_TRUE(wav);
        std::size_t bad = 0;
        for (std::size_t w = 0; w < 1000; ++w) {  // 1 ms windows over the first second
            double got = 0.0;
            double want = 0.0;
            for (std::size_t k = 48 * w; k < 48 * (w + 1); ++k) {
                got += wav->samples[2 * k];
                want += 0.5 * c.curve(static_cast<double>(k) / kRate);
            }
            if (std::abs(got - want) / 48.0 > 0.002 && ++bad <= 3) {
                ADD_FAILURE() << "bend " << c.bend << " window " << w << ": " << got / 48.0 << " vs " << want / 48.0;
            }
        }
        EXPECT_EQ(bad, 0U) << "bend " << c.bend;
        EXPECT_NEAR(wav->samples[2 * 60000], 0.5, 1e-6);  // past the fade: the gain alone
    }
}

TEST_F(ArrangementE2E, GainsPastTheFloatRangeLeaveTheExportFinite) {
    Client ws;
    claim_output(ws);
    const Asset a = make_asset(
        "arr-a", 4.0, [](std::size_t k) { return tone(1000.0, 0.25, k); },
        [](std::size_t k) { return tone(1000.0, 0.25, k); });
    const Asset b = make_asset(
        "arr-b", 4.0, [](std::size_t k) { return tone(300.0, 0.25, k); },
        [](std::size_t k) { return tone(300.0, 0.25, k); });
    upload(ws, a);
    upload(ws, b);
    add_track_with_clip(ws, {.id = "a", .asset = &a, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    add_track_with_clip(ws, {.id = "b", .asset = &b, .clip_start_beats = 0.0, .clip_length_beats = 8.0});
    command(ws, {{"action", "ADD_RETURN_TRACK"}, {"name", "Verb"}, {"track_id", "r"}}, "TRACK_ADDED");
    command(ws, {{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", true}}, "TRACK_PATCHED");
    // A is muted, so what remains is B; the huge send and clip gain of A
    // must change nothing.
    const std::vector<double> want =
        expected_mix({{.id = "b", .asset = &b, .clip_start_beats = 0.0, .clip_length_beats = 8.0}}, 1.0, 0.0, 96000);
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 1e39}, {"pre_fader", true}},
            "TRACK_CHANGED");
    const auto send = export_mix(ws, 0.0, 4.0, 1);
    ASSERT_TRUE(send);
    command(ws, {{"action", "SET_TRACK_SEND"}, {"track_id", "a"}, {"target_id", "r"}, {"level", 0}, {"pre_fader", true}},
            "TRACK_CHANGED");
    command(ws, {{"action", "SET_MUTE"}, {"track_id", "a"}, {"muted", false}}, "TRACK_PATCHED");
    ws.send_json({{"action", "SET_CLIP_GAIN"}, {"clip_id", "clip-a"}, {"gain", 1e39}});
    const Json changed = ws.wait_event("CLIP_CHANGED");
    EXPECT_EQ(changed["clip"]["gain"], 1e39);  // echoed as sent
    const auto gain = export_mix(ws, 0.0, 4.0, 2);
    ASSERT_TRUE(gain);
    for (const Wav* w : {&*send, &*gain}) {
        ASSERT_TRUE(all_finite(*w));
        ASSERT_EQ(w->samples.size(), want.size());
        double worst = 0.0;
        std::size_t at = 0;
        // The mute set just before the first export may still be ramping
        // down at its start; from 250 ms on A is silent.
        for (std::size_t i = 2 * 12000; i < w->samples.size(); ++i) {
            const double d = std::abs(static_cast<double>(w->samples[i]) - want[i]);
            if (d > worst) {
                worst = d;
                at = i;
            }
        }
        EXPECT_LT(worst, 1e-6) << "at sample " << at << (w == &*send ? " (send)" : " (clip gain)");
    }
    EXPECT_TRUE(engine_->wait_for_line("has a gain that is not finite", 10s));
}

TEST_F(ArrangementE2E, EditEventsArriveInOrderWithExactlyTheirKeys) {
    Client ws;
    Client other;
    command(ws, {{"action", "ADD_CLIP"}, {"track_id", "t"}, {"clip_id", "A"}, {"name", "A"}, {"start_beats", 0},
                 {"length_beats", 1}},
            "CLIP_ADDED");
    command(ws, {{"action", "ADD_CLIP"}, {"track_id", "t"}, {"clip_id", "B"}, {"name", "B"}, {"start_beats", 1},
                 {"length_beats", 1}},
            "CLIP_ADDED");
    command(ws, {{"action", "SET_WARP_EDIT_MODE"}, {"clip_id", "A"}, {"enabled", true}}, "CLIP_CHANGED");
    ws.send_json({{"action", "SET_WARP_EDIT_MODE"}, {"clip_id", "B"}, {"enabled", true}});
    const Json first = ws.wait_event("CLIP_CHANGED");
    const Json second = ws.wait_event("CLIP_CHANGED");
    EXPECT_EQ(first["clip"]["id"], "A");
    EXPECT_EQ(first["clip"]["warp"]["warp_edit_mode"], false);
    EXPECT_EQ(second["clip"]["id"], "B");
    EXPECT_EQ(second["clip"]["warp"]["warp_edit_mode"], true);

    ws.send_json({{"action", "SET_PUNCH"}, {"enabled", true}, {"in", 8}, {"out", 16}});
    ASSERT_TRUE(ws.wait_event("RECORDING_SETTINGS_CHANGED").is_object());
    const Json punch = other.wait_event("RECORDING_SETTINGS_CHANGED");
    EXPECT_EQ(punch, Json({{"event", "RECORDING_SETTINGS_CHANGED"},
                           {"patch", {{"punch_enabled", true}, {"punch_in", 8.0}, {"punch_out", 16.0}}}}));

    // The time format is silent: the next event after it is the snapshot.
    ws.send_json({{"action", "SET_TIME_FORMAT"}, {"primary", "timecode"}});
    ws.send_json({{"action", "AUDITION_ASSET"}, {"asset_hash", "never-uploaded"}});
    ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
    std::vector<Json> skipped;
    const Json snap = ws.wait_event("SNAPSHOT", 20s, &skipped);
    ASSERT_TRUE(snap.is_object());
    const Json& st = snap.contains("state") ? snap["state"] : snap;
    EXPECT_EQ(st["time_format"], "timecode");
    std::size_t missing = 0;
    for (const Json& e : skipped) {
        const std::string name = e.value("event", "");
        EXPECT_NE(name, "RECORDING_SETTINGS_CHANGED") << e.dump();
        if (name == "AUDITION_MISSING") {
            ++missing;
            EXPECT_EQ(e["asset_hash"], "never-uploaded");
        }
    }
    EXPECT_EQ(missing, 1U);

    ws.send_json({{"action", "LIST_DIR"}, {"request_id", "42"}});
    const Json list = ws.wait_event("DIR_LIST");
    EXPECT_EQ(list["request_id"], "42");
    EXPECT_TRUE(list["path"].is_null());
    ASSERT_FALSE(list["entries"].empty());
    EXPECT_EQ(list["entries"][0]["path"], "/");
}

}  // namespace
}  // namespace kv::e2e
