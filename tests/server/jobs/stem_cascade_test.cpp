// The stem job with vocal specialists in the models folder: the cascade's
// progress, its weighted vocals, the base model on the residual, and what
// bad side files and unusable settings do to a job.
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "server/jobs/stem_job.hpp"
#include "stem_rig.hpp"
#include "../support/log_capture.hpp"

namespace kv::server {
namespace {

using namespace stem_test;  // NOLINT: the shared rig of the stem job tests

constexpr float kSpectrogramGain = 0.8F;
constexpr float kCompensate = 1.5F;

// The waveform specialist: half its own channel plus a quarter of the other,
// on a time axis fixed at 44100 frames.
test::StandInModel waveform_stand_in() {
    return {{test::StandInStem{{0.5F, 0.5F}, {0.25F, 0.25F}, {0, 0}}}, "mix", "stems", 44100};
}

std::string mdx_entry(const std::string& file, const std::string& settings, float compensate = kCompensate) {
    return R"({"file":")" + file + R"(","stems":["vocals"],"mdx":{)" + settings +
           R"(,"compensate":)" + std::to_string(compensate) + "}}";
}

constexpr const char* kSettings = R"("n_fft":6144,"hop":1024,"dim_f":2048,"dim_t":256)";

struct CascadeOutcome {
    std::vector<nlohmann::json> events;
    std::vector<std::vector<std::uint8_t>> frames;
};

CascadeOutcome run_job(StemRig& rig, nlohmann::json cmd) {
    rig.separate(std::move(cmd));
    CascadeOutcome out;
    out.events = rig.until_end(std::chrono::seconds(300));
    out.frames = rig.frames_now();
    return out;
}

std::size_t count_events(const std::vector<nlohmann::json>& events, const char* name) {
    std::size_t n = 0;
    for (const auto& e : events) n += e["event"] == name ? 1 : 0;
    return n;
}

TEST(StemCascade, SpecialistsThenTheBaseOnTheResidual) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("cascade");
    rig.model("tinyc4", test::stand_in_model(test::four_stand_in_stems()));
    test::write_spectrogram_stand_in(rig.models / "spec.onnx", kSpectrogramGain);
    test::write_stand_in_model(rig.models / "wave.onnx", waveform_stand_in());
    std::ofstream(rig.models / "mdx_vocals.json") << "[" << mdx_entry("spec.onnx", kSettings) << "]";
    std::ofstream(rig.models / "roformer_vocals_native.json") << R"([{"file":"wave.onnx","segment":44100}])";
    const std::vector<float> x = five_second_stereo();
    rig.upload("src", x, 44100, 2);

    test::LogCapture logs(core::LogTarget::ServerRoutes);
    const CascadeOutcome job = run_job(rig, {{"request_id", 12}, {"source_hash", "src"}, {"model", "tinyc4"}});
    ASSERT_FALSE(job.events.empty());
    ASSERT_EQ(job.events.back()["event"], "STEM_SEPARATE_COMPLETE") << job.events.back().dump();
    // One chunk of the spectrogram member, 10 + 11 segments of the waveform
    // member over two shifts, 4 of the base.
    EXPECT_EQ(count_events(job.events, "STEM_SEPARATE_PROGRESS"), 26U);
    EXPECT_EQ(logs.count_starting_with("stem ensemble: vocal cascade active (1 MDX + 1 RoFormer model(s))"), 1U);
    ASSERT_EQ(job.frames.size(), 4U);

    // Each model is linear, and the spectrogram member's band (2048 of 3073
    // bins, up to 14.7 kHz) holds all of these low sines: it gives
    // compensate × gain × x. Only where the signal starts and stops (a step
    // from silence) does the band limit ring; the run itself is checked
    // sample by sample against a double-precision run in the stems tests.
    const std::size_t headers[] = {27, 26, 27, 28};
    const std::size_t edge = 2 * 4410 * 2;  // 0.2 s of values at each end
    double worst = 0.0;
    for (std::size_t k = edge; k + edge < x.size(); k += 7) {
        const double own = x[k], other = x[k ^ 1];
        const double spectrogram = kCompensate * kSpectrogramGain * own;
        const double waveform = 0.5 * own + 0.25 * other;
        const double vocals = (spectrogram + 2.0 * waveform) / 3.0;
        const double r_own = own - vocals;
        const double r_other = other - (kCompensate * kSpectrogramGain * other + 2.0 * (0.5 * other + 0.25 * own)) / 3.0;
        const double want[] = {r_own, 0.5 * r_own + 0.25 * r_other, r_other, vocals};
        for (std::size_t s = 0; s < 4; ++s) {
            worst = std::max(worst, std::abs(sample_at(job.frames[s], headers[s], k) - want[s]));
        }
    }
    EXPECT_LE(worst, 1e-4);
}

TEST(StemCascade, DeclinedByRequestReadsNoSideFile) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("declined");
    rig.model("tinyd4", test::stand_in_model(test::four_stand_in_stems()));
    test::write_spectrogram_stand_in(rig.models / "spec.onnx", kSpectrogramGain);
    std::ofstream(rig.models / "mdx_vocals.json") << "[" << mdx_entry("spec.onnx", kSettings) << "]";
    std::ofstream(rig.models / "roformer_vocals_native.json") << R"([{"file":"spec.onnx","segment":44100}])";
    const std::vector<float> x = five_second_stereo();
    rig.upload("src", x, 44100, 2);

    test::LogCapture logs(core::LogTarget::ServerRoutes);
    const CascadeOutcome job =
        run_job(rig, {{"request_id", 13}, {"source_hash", "src"}, {"model", "tinyd4"}, {"ensemble", false}});
    ASSERT_EQ(job.events.back()["event"], "STEM_SEPARATE_COMPLETE") << job.events.back().dump();
    EXPECT_EQ(count_events(job.events, "STEM_SEPARATE_PROGRESS"), 4U);
    EXPECT_EQ(logs.count_starting_with("stem ensemble: base model only (declined by request)"), 1U);
    ASSERT_EQ(job.frames.size(), 4U);
    for (std::size_t k = 0; k < x.size(); k += 1009) {
        EXPECT_NEAR(sample_at(job.frames[0], 27, k), x[k], 1e-5F) << k;  // the base's identity stem
    }
}

// Settings no run can use end the job with their message; a broken member
// model is left out; the engine goes on serving either way.
TEST(StemCascade, BadMembers) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("bad-members");
    rig.model("tinyb4", test::stand_in_model(test::four_stand_in_stems()));
    test::write_spectrogram_stand_in(rig.models / "spec.onnx", kSpectrogramGain);
    const std::string full = test::spectrogram_stand_in_bytes(1.0F);
    std::ofstream(rig.models / "cut.onnx", std::ios::binary) << full.substr(0, full.size() / 2);
    test::write_stand_in_model(rig.models / "wave.onnx", waveform_stand_in());
    const std::vector<float> x = five_second_stereo();
    rig.upload("src", x, 44100, 2);
    const std::string gone = mdx_entry("gone.onnx", kSettings) + ",";
    struct Case {
        std::string mdx;       // the spectrogram side file
        std::string waveform;  // the waveform side file
        std::string error;     // empty: the job completes
        std::size_t progress;  // events of a job that completes
    };
    const Case cases[] = {
        {"[" + mdx_entry("spec.onnx", R"("n_fft":6144,"hop":1024,"dim_f":2048,"dim_t":0)") + "]", "[]",
         "MDX dim_t too small for n_fft", 0},
        {"[" + mdx_entry("spec.onnx", R"("n_fft":0,"hop":1024,"dim_f":2048,"dim_t":256)") + "]", "[]",
         "stem model settings out of range: n_fft", 0},
        {"[" + mdx_entry("spec.onnx", R"("n_fft":4096,"hop":1024,"dim_f":5000,"dim_t":256)") + "]", "[]",
         "stem model settings out of range: dim_f", 0},
        {"[]", R"([{"file":"wave.onnx","segment":1000000000000}])", "stem model settings out of range: segment", 0},
        // Sessions are cached per position for the whole process, so the
        // broken model sits at a position no other entry of these tests
        // uses (the entries before it name no file and are skipped).
        {"[" + gone + gone + gone + gone + gone + mdx_entry("cut.onnx", kSettings) + "]", "[]", "", 4},
        {"[" + mdx_entry("spec.onnx", kSettings, 1.0F) + "]",
         R"([{"file":"wave.onnx","segment":44100,"contributes":{"vocals":1e39}}])", "", 26},
    };
    std::uint32_t id = 40;
    for (const Case& c : cases) {
        std::ofstream(rig.models / "mdx_vocals.json", std::ios::trunc) << c.mdx;
        std::ofstream(rig.models / "roformer_vocals_native.json", std::ios::trunc) << c.waveform;
        const CascadeOutcome job = run_job(rig, {{"request_id", id++}, {"source_hash", "src"}, {"model", "tinyb4"}});
        ASSERT_FALSE(job.events.empty()) << c.mdx;
        if (!c.error.empty()) {
            EXPECT_EQ(job.events.back()["event"], "STEM_SEPARATE_FAILED") << c.mdx;
            EXPECT_EQ(job.events.back().value("error", ""), c.error);
            EXPECT_TRUE(job.frames.empty());
        } else {
            ASSERT_EQ(job.events.back()["event"], "STEM_SEPARATE_COMPLETE") << job.events.back().dump();
            EXPECT_EQ(count_events(job.events, "STEM_SEPARATE_PROGRESS"), c.progress) << c.mdx;
            ASSERT_EQ(job.frames.size(), 4U);
            for (std::size_t s = 0; s < 4; ++s) {
                const std::size_t header = 22 + le_at(job.frames[s], 20, 2);
                for (std::size_t k = 0; k < x.size(); ++k) {
                    ASSERT_TRUE(std::isfinite(sample_at(job.frames[s], header, k))) << s << " at " << k;
                }
            }
        }
        EXPECT_TRUE(stem_slots_free());
    }
}

}  // namespace
}  // namespace kv::server
