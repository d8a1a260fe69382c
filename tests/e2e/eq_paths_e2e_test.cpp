// The EQ's heavy paths judged from exports: a linear-phase bell's impulse
// response centred on its input sample, a dry track beside a latent chain
// still on its own samples, and a master EQ in linear phase on the timeline;
// and the EQ analysis frames a subscription brings while a track plays.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

constexpr std::size_t kImpulseA = 24000;  // 0.5 s
constexpr std::size_t kImpulseB = 60000;  // 1.25 s

// Two seconds of silence with one impulse of `amp` at `at` on both sides.
std::vector<float> impulse_material(std::size_t at, float amp) {
    return stereo_samples(2.0, [=](std::size_t k) { return k == at ? amp : 0.0F; },
                          [=](std::size_t k) { return k == at ? amp : 0.0F; });
}

class EqPathsE2E : public EngineTest {
  protected:
    void track_with_impulse(Client& ws, const std::string& id, const std::string& hash, std::size_t at, float amp) {
        upload(ws, hash, impulse_material(at, amp));
        add_track(ws, id);
        add_clip(ws, id, hash, 0.0, 4.0);
    }

    void set_track_fx(Client& ws, const std::string& track, const std::string& params) {
        ws.send_json(Json{{"action", "SET_TRACK_FX"}, {"track_id", track}, {"params", Json::parse(params)}});
        ASSERT_TRUE(ws.wait_event("TRACK_FX_CHANGED").is_object());
    }

    std::optional<std::vector<float>> export_left(Client& ws, std::uint32_t request_id) {
        const auto wav = export_mix(ws, 0.0, 4.0, request_id);
        if (!wav) return std::nullopt;
        return wav->channel(0);
    }
};

std::size_t peak_near(const std::vector<float>& x, std::size_t centre, std::size_t reach) {
    std::size_t best = centre - reach;
    for (std::size_t i = centre - reach; i <= centre + reach && i < x.size(); ++i) {
        if (std::fabs(x[i]) > std::fabs(x[best])) best = i;
    }
    return best;
}

// The peak at `centre` and the response within `half` either side of it
// mirrored about the peak within 1e-4 of the peak.
void expect_symmetric_at(const std::vector<float>& x, std::size_t centre, std::size_t half) {
    ASSERT_EQ(peak_near(x, centre, 3000), centre);
    const double tolerance = 1e-4 * std::fabs(x[centre]);
    double worst = 0.0;
    for (std::size_t k = 1; k <= half; ++k) worst = std::max(worst, std::fabs(double{x[centre - k]} - x[centre + k]));
    EXPECT_LE(worst, tolerance);
}

// The dry track's impulse lands on its own sample, alone: its neighbours
// hold at most what is left of the other track's filtered tail.
void expect_dry_impulse(const std::vector<float>& x, float amp) {
    ASSERT_GT(x.size(), kImpulseB + 1);
    EXPECT_FLOAT_EQ(x[kImpulseB], amp);
    EXPECT_NEAR(x[kImpulseB - 1], 0.0F, 1e-9F);
    EXPECT_NEAR(x[kImpulseB + 1], 0.0F, 1e-9F);
}

TEST_F(EqPathsE2E, LinearPhaseBellIsCentredOnItsInputBesideADryTrack) {
    Client ws;
    track_with_impulse(ws, "trk-a", "eqp-a", kImpulseA, 0.5F);
    track_with_impulse(ws, "trk-b", "eqp-b", kImpulseB, 0.25F);
    claim_output(ws);

    set_track_fx(ws, "trk-a",
                 R"({"eqOn":true,"eq":{"on":true,"phaseMode":"linear","linearQuality":1,)"
                 R"("bands":[{"type":"bell","freq":1000,"gain":6,"q":1,"enabled":false}]}})");
    const auto none = export_left(ws, 31);
    ASSERT_TRUE(none.has_value());
    EXPECT_FLOAT_EQ((*none)[kImpulseA], 0.5F) << "no enabled band: the input itself";
    EXPECT_EQ((*none)[kImpulseA - 1], 0.0F);
    EXPECT_EQ((*none)[kImpulseA + 1], 0.0F);
    expect_dry_impulse(*none, 0.25F);

    set_track_fx(ws, "trk-a",
                 R"({"eqOn":true,"eq":{"on":true,"phaseMode":"linear","linearQuality":1,)"
                 R"("bands":[{"type":"bell","freq":1000,"gain":6,"q":1}]}})");
    const auto bell = export_left(ws, 32);
    ASSERT_TRUE(bell.has_value());
    expect_symmetric_at(*bell, kImpulseA, 1023);
    expect_dry_impulse(*bell, 0.25F);
}

TEST_F(EqPathsE2E, LatentChainsBesideADryTrackStayOnTheirSamples) {
    Client ws;
    track_with_impulse(ws, "trk-a", "eqp-c", kImpulseA, 0.5F);
    track_with_impulse(ws, "trk-b", "eqp-d", kImpulseB, 0.25F);
    claim_output(ws);
    struct Case {
        const char* name;
        const char* params;
    };
    const Case cases[] = {
        {"a mid band keeps a linear-phase state at minimum phase",
         R"({"eqOn":true,"eq":{"on":true,"phaseMode":"linear","linearQuality":1,)"
         R"("bands":[{"type":"bell","freq":1000,"gain":6,"q":1,"channel":"mid"}]}})"},
        {"EQ oversampled 4x", R"({"eqOn":true,"eq":{"on":true,"oversample":4,)"
                              R"("bands":[{"type":"bell","freq":1000,"gain":6,"q":1}]}})"},
        {"chain limiter with 5 ms look-ahead", R"({"eqOn":false,"limiterOn":true,"limiterLookahead":0.005})"},
    };
    std::uint32_t request = 40;
    for (const Case& c : cases) {
        set_track_fx(ws, "trk-a", c.params);
        const auto out = export_left(ws, request++);
        ASSERT_TRUE(out.has_value()) << c.name;
        EXPECT_EQ(peak_near(*out, kImpulseA, 3000), kImpulseA) << c.name;
        expect_dry_impulse(*out, 0.25F);
    }
}

TEST_F(EqPathsE2E, MasterEqInLinearPhaseLeavesTheExportOnTheTimeline) {
    Client ws;
    track_with_impulse(ws, "trk-a", "eqp-e", kImpulseA, 0.5F);
    claim_output(ws);
    ws.send_json(Json::parse(R"({"action":"SET_MASTER_FX","params":{"eqOn":true,"eq":{"on":true,)"
                             R"("phaseMode":"linear","linearQuality":1,)"
                             R"("bands":[{"type":"bell","freq":1000,"gain":6,"q":1}]}}})"));
    ASSERT_TRUE(ws.wait_event("MASTER_FX_CHANGED").is_object());
    const auto out = export_left(ws, 51);
    ASSERT_TRUE(out.has_value());
    expect_symmetric_at(*out, kImpulseA, 1023);
}

// The next EQ analysis frame (0xA6) for `track`: its generation and its
// 3 x 1025 values; nullopt when none arrives within `within`.
struct EqAnalysisFrame {
    std::uint32_t generation = 0;
    std::vector<float> values;
};
std::optional<EqAnalysisFrame> next_eq_analysis(Client& ws, const std::string& track,
                                                std::chrono::milliseconds within = std::chrono::seconds(5)) {
    auto m = ws.read_until(
        [&](const test::WsMessage& m) {
            if (m.text || m.data.size() < 9 || static_cast<std::uint8_t>(m.data[0]) != 0xA6) return false;
            std::uint16_t len = 0;
            std::memcpy(&len, m.data.data() + 7, 2);
            return m.data.size() >= 9U + len && m.data.compare(9, len, track) == 0;
        },
        within);
    if (!m) return std::nullopt;
    EqAnalysisFrame f;
    std::uint16_t bins = 0;
    std::memcpy(&f.generation, m->data.data() + 1, 4);
    std::memcpy(&bins, m->data.data() + 5, 2);
    const std::size_t at = 9 + track.size();
    if (bins != 1025 || m->data.size() != at + 4U * 3 * bins) return std::nullopt;
    f.values.resize(3U * bins);
    std::memcpy(f.values.data(), m->data.data() + at, f.values.size() * 4);
    return f;
}

TEST_F(EqPathsE2E, SubscribedTrackSendsEqAnalysisFramesWhilePlaying) {
    Client ws;
    // A stereo clip whose right side lags the left by a quarter period.
    upload(ws, "eqp-an", stereo_samples(
                             4.0, [](std::size_t k) { return 0.3F * static_cast<float>(std::sin(k * 2.0 * M_PI * 440.0 / 48000.0)); },
                             [](std::size_t k) { return 0.3F * static_cast<float>(std::cos(k * 2.0 * M_PI * 440.0 / 48000.0)); }));
    add_track(ws, "trk-a");
    add_clip(ws, "trk-a", "eqp-an", 0.0, 8.0);
    claim_output(ws);
    set_track_fx(ws, "trk-a", R"({"eqOn":true,"eq":{"on":true,"bands":[{"type":"bell","freq":1000,"gain":3,"q":1}]}})");
    ws.send_json({{"action", "PLAY"}});
    ws.send_json({{"action", "SUBSCRIBE_EQ_ANALYSIS"}, {"track_id", "trk-a"}, {"on", true}});

    const auto first = next_eq_analysis(ws, "trk-a");
    ASSERT_TRUE(first.has_value());
    std::optional<EqAnalysisFrame> f;
    int frames = 1;
    const auto start = std::chrono::steady_clock::now();
    do {
        f = next_eq_analysis(ws, "trk-a");
        ASSERT_TRUE(f.has_value());
        ++frames;
    } while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000));
    EXPECT_GE(frames, 10) << "about one frame a tick while the analyser has new frames";
    EXPECT_GT(f->generation, first->generation);
    // The loudest bin near 440 Hz (bin 18.8 of a 2048-point spectrum) stands
    // well above the silent top, is fully coherent, and shows the quarter
    // period between the sides.
    std::size_t loud = 15;
    for (std::size_t k = 15; k <= 23; ++k) {
        if (f->values[2050 + k] > f->values[2050 + loud]) loud = k;
    }
    EXPECT_GT(f->values[2050 + loud], f->values[2050 + 1000] + 20.0F);
    EXPECT_GT(f->values[loud], 0.9F) << "coherence";
    EXPECT_NEAR(std::fabs(f->values[1025 + loud]), M_PI / 2.0, 0.3) << "phase";

    ws.send_json({{"action", "SUBSCRIBE_EQ_ANALYSIS"}, {"track_id", "trk-a"}, {"on", false}});
    (void)ws.read_until([](const test::WsMessage&) { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(next_eq_analysis(ws, "trk-a", std::chrono::milliseconds(500)).has_value());
}

}  // namespace
}  // namespace kv::e2e
