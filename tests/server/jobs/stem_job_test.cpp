// The stem job end to end inside the server context: the dispatcher's arms,
// the job thread, the real inference runtime and the stand-in model the test
// writes. Skipped, with the loader's reason, where the runtime is missing.
#include "server/jobs/stem_job.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "stem_rig.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "platform/paths.hpp"
#include "stems/runtime/ort_runtime.hpp"

namespace kv::server {
namespace {

using namespace stem_test;  // NOLINT: the shared rig of the stem job tests

TEST(StemJob, TinyModelSendsProgressFramesAndComplete) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("tiny");
    rig.model("tiny", test::stand_in_model(test::four_stand_in_stems()));
    const std::vector<float> x = five_second_stereo();
    rig.upload("src", x, 44100, 2);
    rig.separate({{"request_id", 9}, {"source_hash", "src"}, {"model", "tiny"}});
    const auto events = rig.until_end();
    // until_end can come back empty after a timeout, and back() on an empty vector is undefined,
    // so this has to end the test rather than just record a failure.
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["event"], "STEM_SEPARATE_COMPLETE") << events.back().dump();
    // The frames travel inside the completion's item on the event stream,
    // so none can overtake the job's progress; none goes out on its own.
    EXPECT_FALSE(rig.binary.try_recv().has_value());
    const auto frames = rig.frames_now();
    // The JSON library keeps object keys sorted, so comparing the dumped text pins the exact set
    // of keys as well as the values: a field added to the event fails here.
    EXPECT_EQ(events.front().dump(), R"({"event":"STEM_SEPARATE_STARTED","model":"tiny","request_id":9})");
    std::vector<double> progress;
    for (const auto& e : events) {
        EXPECT_NE(e["event"], "CAPABILITIES");
        if (e["event"] == "STEM_SEPARATE_PROGRESS") progress.push_back(e["progress"].get<double>());
    }
    // Quarters are exact in binary, so these doubles can be compared for equality.
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    EXPECT_EQ(events.back().dump(), R"({"count":4,"event":"STEM_SEPARATE_COMPLETE","request_id":9})");
    ASSERT_EQ(frames.size(), 4U);
    const char* names[] = {"drums", "bass", "other", "vocals"};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& f = frames[i];
        const std::size_t l = std::strlen(names[i]);
        // A frame is 22 header bytes, the stem's name without a terminator, then 220500 frames of
        // 2 channels at 4 bytes each, which is 1764000. For "drums" that makes 22 + 5 + 1764000 =
        // 1764027.
        ASSERT_EQ(f.size(), 22 + l + 1'764'000);
        EXPECT_EQ(f[0], 0xB8);
        EXPECT_EQ(f[1], 1);
        EXPECT_EQ(f[2], 2);
        EXPECT_EQ(f[3], 0);
        EXPECT_EQ(le_at(f, 4, 4), 9U);
        EXPECT_EQ(le_at(f, 8, 2), i);
        EXPECT_EQ(le_at(f, 10, 2), 4U);
        EXPECT_EQ(le_at(f, 12, 4), 44100U);
        EXPECT_EQ(le_at(f, 16, 4), kFiveSeconds);
        EXPECT_EQ(le_at(f, 20, 2), l);
        EXPECT_EQ(std::string(f.begin() + 22, f.begin() + 22 + static_cast<std::ptrdiff_t>(l)), names[i]);
    }
    // Stem 0 gives the mix back, stem 1 mixes 0.5 own with 0.25 other, stem
    // 2 swaps the channels; stem 3 is the ramp's weighted mean.
    for (std::size_t k = 0; k < x.size(); k += 1009) {
        // Samples are interleaved, so flipping the lowest bit of the index gives the other channel
        // of the same frame: 0 and 1 trade places, as do 1008 and 1009. The loop's step is odd, so
        // it lands on the two channels in turn.
        const float other = x[k ^ 1];
        // The second argument is where the samples begin, 22 plus the length of the name: 27 for
        // "drums" and "other", 26 for "bass", 28 for "vocals". Renaming a stem moves it.
        EXPECT_NEAR(sample_at(frames[0], 27, k), x[k], 1e-5F) << k;
        EXPECT_NEAR(sample_at(frames[1], 26, k), 0.5F * x[k] + 0.25F * other, 1e-5F) << k;
        EXPECT_NEAR(sample_at(frames[2], 27, k), other, 1e-5F) << k;
    }
    EXPECT_NEAR(sample_at(frames[3], 28, 0), 0.1955099F, 1e-6F);
    EXPECT_NEAR(sample_at(frames[3], 28, 1), -0.1955099F, 1e-6F);
    // Both helpers poll, so the job thread may still be winding down when its last event has
    // already been read.
    EXPECT_TRUE(stem_slots_free());
    EXPECT_TRUE(stem_jobs_empty(rig.app()));
    EXPECT_FALSE(std::filesystem::exists(platform::data_dir() / "stem-gpu-verdict.json"));
}

// Runs two jobs on one rig from a single upload: the first checks the names and the count of a
// six-stem model, the second that overlap and shifts reach the job.
TEST(StemJob, SixStemModelsAndOverlapSettings) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("six");
    rig.model("tiny6s", test::stand_in_model(test::six_stand_in_stems()));
    rig.upload("src6", five_second_stereo(), 44100, 2);
    rig.separate({{"request_id", 1}, {"source_hash", "src6"}, {"model", "tiny6s"}});
    const auto events = rig.until_end();
    ASSERT_EQ(events.back().dump(), R"({"count":6,"event":"STEM_SEPARATE_COMPLETE","request_id":1})");
    const auto frames = rig.frames_now();
    ASSERT_EQ(frames.size(), 6U);
    const char* names[] = {"drums", "bass", "other", "vocals", "guitar", "piano"};
    for (std::size_t i = 0; i < 6; ++i) {
        // The name is cut out with the length the header itself gives, so a wrong length field
        // shows up as a wrong name.
        const std::size_t l = le_at(frames[i], 20, 2);
        EXPECT_EQ(std::string(frames[i].begin() + 22, frames[i].begin() + 22 + static_cast<std::ptrdiff_t>(l)),
                  names[i]);
        EXPECT_EQ(le_at(frames[i], 10, 2), 6U);
    }

    // The first job's frames were taken by frames_now above. Without that, the count of 6 at the
    // end would include them and come to 12.
    rig.separate({{"request_id", 2}, {"source_hash", "src6"}, {"model", "tiny6s"}, {"overlap", 0.9}, {"shifts", 3}});
    const auto dense = rig.until_end();
    ASSERT_EQ(dense.back()["event"], "STEM_SEPARATE_COMPLETE");
    std::size_t progress = 0;
    for (const auto& e : dense) progress += e["event"] == "STEM_SEPARATE_PROGRESS" ? 1 : 0;
    // The same five seconds of audio now need 21 progress events, an exact count that changes if
    // either setting is dropped on the way.
    EXPECT_EQ(progress, 21U);
    EXPECT_EQ(rig.frames_now().size(), 6U);
}

// Each way a job can be refused here must end in exactly one STEM_SEPARATE_FAILED, with the
// heavy-job slot given back and no frame sent. The table also says whether STEM_SEPARATE_STARTED
// comes first.
TEST(StemJob, RefusalsSendOneFailedAndNoFrame) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("refusals");
    rig.upload("s", five_second_stereo(), 44100, 2);
    rig.model("renamed", {test::four_stand_in_stems(), "mix", "out", std::nullopt});
    rig.model("fixed", {test::four_stand_in_stems(), "mix", "stems", 1000});
    // Two copies of the first stem make a model that loads but gives half the output: 2 stems * 2
    // channels * 343980 frames = 1375920 values, where four stems need 2751840.
    rig.model("twostems", test::stand_in_model(std::vector<test::StandInStem>(2, test::four_stand_in_stems()[0])));
    const std::string full = test::stand_in_model_bytes(test::stand_in_model(test::four_stand_in_stems()));
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before a job opens it. The next line relies on the same to leave a file of zero
    // bytes.
    std::ofstream(rig.models / "cut_fp32.onnx", std::ios::binary) << full.substr(0, full.size() / 2);
    std::ofstream(rig.models / "empty_fp32.onnx", std::ios::binary);
    struct Case {
        const char* hash;
        const char* model;
        std::string error;  // empty: only that it failed
        bool started;
    };
    // No model called "tiny" is written in this rig, so the first row also shows that the source
    // hash is checked before the model file. The rows with an empty error fail with text that is
    // not pinned here.
    const Case cases[] = {
        {"nope", "tiny", "source asset not uploaded to engine", false},
        {"s", "absent",
         "stem model not found: " + (rig.models / "absent_fp32.onnx").string() +
             " (export it with scripts/stem-separation/export_demucs_onnx.py)",
         true},
        {"s", "cut", "", true},
        {"s", "empty", "", true},
        {"s", "renamed", "", true},
        {"s", "fixed", "", true},
        {"s", "twostems", "model output too small: 1375920 (expected 2751840)", true},
    };
    for (const Case& c : cases) {
        rig.separate({{"request_id", 3}, {"source_hash", c.hash}, {"model", c.model}});
        const auto events = rig.until_end();
        ASSERT_FALSE(events.empty()) << c.model;
        std::size_t failed = 0, started = 0;
        for (const auto& e : events) {
            failed += e["event"] == "STEM_SEPARATE_FAILED" ? 1 : 0;
            started += e["event"] == "STEM_SEPARATE_STARTED" ? 1 : 0;
        }
        EXPECT_EQ(failed, 1U) << c.model;
        EXPECT_EQ(started, c.started ? 1U : 0U) << c.model;
        // The error text is read from this event just below, and only a failed event is sure to
        // have one, so any other last event must stop the test.
        ASSERT_EQ(events.back()["event"], "STEM_SEPARATE_FAILED") << c.model;
        EXPECT_EQ(events.back()["request_id"], 3);
        const std::string error = events.back()["error"];
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.model;
        } else {
            EXPECT_FALSE(error.empty()) << c.model;
        }
        EXPECT_TRUE(stem_slots_free()) << c.model;
        EXPECT_TRUE(rig.frames_now().empty()) << c.model;
    }
}

// Calls the preparation helpers directly, so it needs no runtime and has no skip. They bring an
// asset to interleaved stereo at 44100 Hz: 48000 frames at 48000 Hz become 44100, and a mono
// channel is copied to both sides.
TEST(StemJob, InputPreparation) {
    audio::DecodedAudio mono;
    mono.samples.resize(48000);
    for (std::size_t i = 0; i < mono.samples.size(); ++i) mono.samples[i] = std::sin(0.01F * static_cast<float>(i));
    mono.frames = 48000;
    mono.sample_rate = 48000;
    mono.channels = 1;
    const std::uint64_t n = stem_mix_frames(mono.frames, mono.sample_rate);
    EXPECT_EQ(n, 44100U);
    const std::vector<float> mix = prepare_stem_input(mono, n);
    ASSERT_EQ(mix.size(), 2 * n);
    for (std::uint64_t f = 0; f < n; ++f) ASSERT_EQ(mix[2 * f], mix[2 * f + 1]) << f;
    // A rate of 0 is counted as 1 and does not divide by zero: 1000 frames * 44100 / 1 = 44100000,
    // the same as the row below.
    EXPECT_EQ(stem_mix_frames(1000, 0), 44'100'000U);
    EXPECT_EQ(stem_mix_frames(1000, 1), 44'100'000U);
    EXPECT_EQ(stem_mix_frames(0, 48000), 0U);
    // Part frames round up here: 3 * 44100 / 88200 = 1.5 gives 2.
    EXPECT_EQ(stem_mix_frames(3, 88200), 2U);

    audio::DecodedAudio three;
    three.samples = {1, 2, 3, 4, 5, 6};
    three.frames = 2;
    three.sample_rate = 44100;
    three.channels = 3;
    // With more than two channels the first two are kept and the rest dropped, so 3 and 6 are
    // gone. The rate is already 44100, so the values come through unchanged.
    EXPECT_EQ(prepare_stem_input(three, 2), (std::vector<float>{1, 2, 4, 5}));
}

TEST(StemJob, AnAssetTooLongFailsAfterStarted) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("long");
    rig.model("tinylong", test::stand_in_model(test::four_stand_in_stems()));
    // A thousand mono samples at 1 Hz last 1000 seconds, which would be 44100000 frames at 44100
    // Hz. That passes the length limit without a large upload.
    rig.upload("slow", std::vector<float>(1000, 0.1F), 1, 1);
    rig.separate({{"request_id", 4}, {"source_hash", "slow"}, {"model", "tinylong"}});
    const auto events = rig.until_end();
    ASSERT_EQ(events.size(), 2U);
    EXPECT_EQ(events[0]["event"], "STEM_SEPARATE_STARTED");
    EXPECT_EQ(events[1].dump(),
              R"({"error":"source asset is too long for stem separation","event":"STEM_SEPARATE_FAILED","request_id":4})");
    EXPECT_TRUE(stem_slots_free());
}

// A job long enough to be cancelled on its first progress event.
nlohmann::json long_job(std::uint32_t id, const std::string& model) {
    // The source hash is fixed to "s", so a test that uses this must upload its audio under that
    // name first.
    return {{"request_id", id}, {"source_hash", "s"}, {"model", model}, {"shifts", 8}, {"overlap", 0.9}};
}

TEST(StemJob, CancelEndsWithOneCancelled) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("cancel");
    rig.model("tinyc", test::stand_in_model(test::four_stand_in_stems()));
    rig.upload("s", five_second_stereo(), 44100, 2);
    rig.separate(long_job(6, "tinyc"));
    // Waiting for a progress event puts the cancel in the middle of the work, not before the job
    // has begun.
    ASSERT_TRUE(rig.event("STEM_SEPARATE_PROGRESS", std::chrono::milliseconds(60000)));
    handle_action_text(R"({"action":"STEM_CANCEL","request_id":6})", ClientId{}, rig.app());
    const auto events = rig.until_end();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().dump(), R"({"event":"STEM_SEPARATE_CANCELLED","request_id":6})");
    for (const auto& e : events) EXPECT_NE(e["event"], "STEM_SEPARATE_FAILED");
    EXPECT_TRUE(stem_slots_free());
    EXPECT_TRUE(stem_jobs_empty(rig.app()));
    EXPECT_TRUE(rig.frames_now().empty());
    // An unknown id changes nothing and answers nothing.
    handle_action_text(R"({"action":"STEM_CANCEL","request_id":77})", ClientId{}, rig.app());
    EXPECT_FALSE(rig.events.try_recv().has_value());
}

// Two running jobs may share a request id, and one cancel must then stop the later one and leave
// the earlier to finish. The models differ in stem count so that the completion tells which job it
// belongs to.
TEST(StemJob, TwoJobsUnderOneIdCancelReachesTheLaterOne) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("same-id");
    rig.model("tinya", test::stand_in_model(test::four_stand_in_stems()));
    rig.model("tinyb6s", test::stand_in_model(test::six_stand_in_stems()));
    rig.upload("s", five_second_stereo(), 44100, 2);
    rig.separate({{"request_id", 5}, {"source_hash", "s"}, {"model", "tinya"}});
    rig.separate(long_job(5, "tinyb6s"));
    handle_action_text(R"({"action":"STEM_CANCEL","request_id":5})", ClientId{}, rig.app());
    std::size_t complete = 0, cancelled = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // until_end returns at the first closing event, and two jobs are to close here in either
    // order, so the test reads the stream itself.
    while (complete + cancelled < 2 && std::chrono::steady_clock::now() < deadline) {
        auto text = rig.events.recv_timeout(std::chrono::milliseconds(20));
        if (!text) continue;
        const auto e = nlohmann::json::parse(**text);
        if (e["event"] == "STEM_SEPARATE_COMPLETE") {
            // Four stems mean that the first job completed; the cancelled one would have reported
            // six.
            EXPECT_EQ(e["count"], 4);
            ++complete;
        }
        cancelled += e["event"] == "STEM_SEPARATE_CANCELLED" ? 1 : 0;
        EXPECT_NE(e["event"], "STEM_SEPARATE_FAILED");
    }
    EXPECT_EQ(complete, 1U);
    EXPECT_EQ(cancelled, 1U);
    EXPECT_TRUE(stem_slots_free());
    EXPECT_TRUE(stem_jobs_empty(rig.app()));
}

// Separations and pitch bakes draw on the same slots. Four long jobs fill them, then one more of
// each kind must be turned away with the same message.
TEST(StemJob, WithFourJobsRunningAFifthAndAPitchBakeAreRefused) {
    KV_STEM_RUNTIME_OR_SKIP();
    StemRig rig("slots");
    rig.model("tinyslots", test::stand_in_model(test::four_stand_in_stems()));
    rig.upload("s", five_second_stereo(), 44100, 2);
    for (std::uint32_t id = 20; id < 24; ++id) rig.separate(long_job(id, "tinyslots"));
    // The counter is read once, with no wait, so this relies on a separation taking its slot
    // before the action call returns and on the four jobs still running.
    EXPECT_EQ(heavy_job_slots().load(), 4U);
    rig.separate({{"request_id", 30}, {"source_hash", "s"}, {"model", "tinyslots"}});
    handle_action_text(
        R"({"action":"PITCH_BAKE","request_id":31,"source_hash":"s","notes":[]})", ClientId{}, rig.app());
    std::size_t refused = 0, cancelled = 0;
    bool bake_refused = false;
    // The cancels go out before any event is read, so the test does not sit through four long
    // jobs.
    for (std::uint32_t id = 20; id < 24; ++id) {
        handle_action_text(R"({"action":"STEM_CANCEL","request_id":)" + std::to_string(id) + "}", ClientId{},
                           rig.app());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // The five awaited endings are four cancels and one refusal. The bake's refusal is not
    // counted, so it has to come before the last of them to be seen.
    while (cancelled + refused < 5 && std::chrono::steady_clock::now() < deadline) {
        auto text = rig.events.recv_timeout(std::chrono::milliseconds(20));
        if (!text) continue;
        const auto e = nlohmann::json::parse(**text);
        if (e["event"] == "STEM_SEPARATE_FAILED") {
            EXPECT_EQ(e.dump(), R"({"error":"too many analysis/bake/separation jobs already running",)"
                                R"("event":"STEM_SEPARATE_FAILED","request_id":30})");
            ++refused;
        }
        if (e["event"] == "PITCH_BAKE_FAILED") {
            EXPECT_EQ(e["error"], "too many analysis/bake/separation jobs already running");
            bake_refused = true;
        }
        cancelled += e["event"] == "STEM_SEPARATE_CANCELLED" ? 1 : 0;
    }
    EXPECT_EQ(refused, 1U);
    EXPECT_TRUE(bake_refused);
    EXPECT_EQ(cancelled, 4U);
    EXPECT_TRUE(stem_slots_free());
    EXPECT_TRUE(stem_jobs_empty(rig.app()));
}

TEST(StemJob, FrameLayout) {
    const std::vector<float> samples{1.0F, -2.0F};
    // The frame count is passed apart from the samples and is 2^32 + 1 on purpose: the header
    // field has 32 bits, so only the low part, 1, is written. The two samples are not checked
    // against it.
    const auto f = stem_audio_frame(0x01020304, 3, 6, "bass", samples, (std::uint64_t{1} << 32) + 1);
    // Numbers are little-endian, so the id 0x01020304 comes out as 4, 3, 2, 1. The samples follow
    // the name directly, with no padding to a multiple of four.
    const std::vector<std::uint8_t> want{0xB8, 1,   2,   0,   4,    3, 2, 1, 3, 0, 6,   0,    0x44, 0xAC, 0, 0,
                                         1,    0,   0,   0,   4,    0, 'b', 'a', 's', 's', 0, 0, 0x80, 0x3F,
                                         0,    0,   0,   0xC0};
    EXPECT_EQ(f, want);
}

}  // namespace
}  // namespace kv::server

