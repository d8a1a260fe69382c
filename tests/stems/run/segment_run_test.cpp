/*
 * Pins down the rules of the segment run one at a time (step, window, shift offsets, resolved
 * options, unit count), then checks whole runs through a fake runtime. SegmentRig loads one fake
 * session; a run test sets the runtime's answer before it calls run_segment_model, which hands
 * over planar stereo segments and joins what comes back. Short output and a cancel both arrive as
 * errors and are told apart by their message. The last test covers merging one model's stems into
 * a job's sums by name and weight.
 */
#include "stems/run/segment_run.hpp"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"

namespace kv::stems {
namespace {

// The step is the part of the segment that is not overlapped: half of 343980 is 171990. Overlap is
// held to 0 through 0.9, so 2.0 gives the same step as 0.9, and −1.0 a whole segment. The result
// is at least 1, even for a segment of 0, because a step of 0 would never move forward.
TEST(SegmentRun, StepFollowsTheClampedOverlap) {
    struct Case {
        float overlap;
        std::uint64_t step;
    };
    const Case cases[] = {{0.5F, 171990}, {0.9F, 34398}, {-1.0F, kBaseSegmentFrames}, {2.0F, 34398}, {0.0F, 343980}};
    for (const auto& c : cases) EXPECT_EQ(segment_step(c.overlap, kBaseSegmentFrames), c.step) << c.overlap;
    EXPECT_EQ(segment_step(0.9F, 1), 1U);
    EXPECT_EQ(segment_step(0.5F, 0), 1U);
}

// The ramp rises by 1 / h with h = (length + 1) div 2: length 5 has h = 3 and a single peak,
// length 4 has h = 2 and two equal ones. The ends are above 0, so a frame covered only by a
// segment's edge still has a weight to divide by.
TEST(SegmentRun, TriangularWindows) {
    const std::vector<float> five{1.0F / 3, 2.0F / 3, 1.0F, 2.0F / 3, 1.0F / 3};
    const std::vector<float> four{0.5F, 1.0F, 1.0F, 0.5F};
    EXPECT_EQ(segment_window(5), five);
    EXPECT_EQ(segment_window(4), four);
}

// The offsets split 22050 frames evenly, so 3 shifts are 7350 apart and 2 are 11025 apart. Zero
// shifts still give the offset 0, or there would be no pass at all. Resolving holds shifts to 1
// through 8 and overlap to 0 through 0.9, and fills unset fields with the defaults.
TEST(SegmentRun, ShiftOffsets) {
    EXPECT_EQ(shift_offsets(3), (std::vector<std::uint64_t>{0, 7350, 14700}));
    EXPECT_EQ(shift_offsets(2), (std::vector<std::uint64_t>{0, 11025}));
    EXPECT_EQ(shift_offsets(0), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(resolve_stem_options(StemOptions{0u, {}, {}, {}}).shifts, 1U);
    EXPECT_EQ(resolve_stem_options(StemOptions{20u, {}, {}, {}}).shifts, 8U);
    EXPECT_EQ(shift_offsets(resolve_stem_options(StemOptions{20u, {}, {}, {}}).shifts).size(), 8U);
    const ResolvedStemOptions d = resolve_stem_options(StemOptions{});
    EXPECT_EQ(d.shifts, 2U);
    EXPECT_EQ(d.overlap, 0.5F);
    EXPECT_TRUE(d.ensemble);
    EXPECT_EQ(resolve_stem_options(StemOptions{{}, -3.0F, {}, {}}).overlap, 0.0F);
    EXPECT_EQ(resolve_stem_options(StemOptions{{}, 7.0F, {}, {}}).overlap, 0.9F);
}

TEST(SegmentRun, UnitCounts) {
    struct Case {
        std::uint64_t n;
        std::uint32_t shifts;
        float overlap;
        std::uint64_t units;
    };
    // A shift lengthens its pass by its offset, and each pass counts its length over the step,
    // rounded up. At the defaults 220500 and 231525 frames over 171990 give 2 + 2 = 4. With
    // overlap 0.9 the passes of 220500, 227850 and 235200 over 34398 each round up to 7.
    const Case cases[] = {
        {220500, 2, 0.5F, 4},   // 5 s at the defaults
        {220500, 3, 0.9F, 21},  // 7 + 7 + 7
        {44100, 1, 0.5F, 1},
        {1, 1, 0.5F, 1},
        {171990, 1, 0.5F, 1},
        {171991, 1, 0.5F, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(segment_unit_count(c.n, kBaseSegmentFrames, ResolvedStemOptions{c.shifts, c.overlap, true, {}}),
                  c.units)
            << c.n << " " << c.shifts;
    }
}

// The cache is built from rt and *store, so both must be declared above it.
struct SegmentRig {
    SegmentRig()
        : rt(std::make_shared<test::FakeRuntime>()),
          store(test::temp_verdict_store("segment")),
          cache(test::fake_backend(rt), *store) {
        const auto path = store->file_path().parent_path() / "m.onnx";
        std::ofstream(path) << "m";
        session = *get_or_load_stem_session(cache, "m", path);
    }
    std::shared_ptr<test::FakeRuntime> rt;
    std::unique_ptr<GpuVerdictStore> store;
    SessionCache cache;
    SharedStemSession session;
};

// One second with the base segment and one shift is a single segment: the
// signal centred after (P − n) div 2 zero frames, weighted by the first n
// window values, so an identity model gives the input back.
TEST(SegmentRun, OneCentredSegment) {
    SegmentRig rig;
    const std::uint64_t n = 44100, p = kBaseSegmentFrames;
    std::vector<float> signal(2 * n);
    for (std::uint64_t f = 0; f < n; ++f) {
        signal[2 * f] = std::sin(0.001F * static_cast<float>(f));
        signal[2 * f + 1] = -0.5F * signal[2 * f];
    }
    std::vector<std::vector<float>> seen;
    rig.rt->answer = [&](const TensorInput& in) {
        seen.emplace_back(in.data.begin(), in.data.end());
        EXPECT_EQ(std::vector<std::int64_t>(in.shape.begin(), in.shape.end()),
                  (std::vector<std::int64_t>{1, 2, static_cast<std::int64_t>(p)}));
        std::vector<float> out(in.data.begin(), in.data.end());
        out.insert(out.end(), in.data.begin(), in.data.end());  // two stems
        return out;
    };
    StemModel model = single_base_model(rig.session, {"a", "b"});
    std::atomic<bool> cancel{false};
    int steps = 0;
    auto out = run_segment_model(rig.cache, model, signal, n, ResolvedStemOptions{1, 0.5F, true, {}}, cancel,
                                 [&] { ++steps; });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(steps, 1);
    ASSERT_EQ(seen.size(), 1U);
    // (343980 − 44100) / 2 = 149940 zero frames come before the signal. The input is planar, so
    // the right channel starts at p.
    const std::uint64_t pad = 149940;
    EXPECT_EQ(seen[0][pad - 1], 0.0F);
    EXPECT_EQ(seen[0][pad + n], 0.0F);
    for (std::uint64_t f = 0; f < n; f += 997) {
        EXPECT_EQ(seen[0][pad + f], signal[2 * f]);
        EXPECT_EQ(seen[0][p + pad + f], signal[2 * f + 1]);
    }
    for (const auto& stem : *out) {
        ASSERT_EQ(stem.size(), 2 * n);
        // The odd stride lands on left and right values in turn.
        for (std::uint64_t k = 0; k < 2 * n; k += 331) EXPECT_NEAR(stem[k], signal[k], 1e-6F) << k;
    }
}

TEST(SegmentRun, OutputTooSmallAndCancel) {
    SegmentRig rig;
    rig.rt->answer = [](const TensorInput& in) { return std::vector<float>(in.data.begin(), in.data.end()); };
    StemModel model = single_base_model(rig.session, {"a", "b"});
    const std::vector<float> signal(200, 0.25F);
    std::atomic<bool> cancel{false};
    auto out = run_segment_model(rig.cache, model, signal, 100, ResolvedStemOptions{}, cancel, [] {});
    ASSERT_FALSE(out.has_value());
    // One segment is 2 × 343980 = 687960 values; two stems need twice that, and the echo returns
    // only one.
    EXPECT_EQ(out.error().message, "model output too small: 687960 (expected 1375920)");

    cancel = true;
    int runs_before = rig.rt->runs.load();
    auto cancelled = run_segment_model(rig.cache, model, signal, 100, ResolvedStemOptions{}, cancel, [] {});
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(is_stem_cancel_error(cancelled.error()));
    EXPECT_EQ(cancelled.error().message, "__stem_cancelled__");
    EXPECT_EQ(rig.rt->runs.load(), runs_before);
    // The message is compared whole, so one trailing space already makes it an ordinary error.
    EXPECT_FALSE(is_stem_cancel_error(core::Error{"__stem_cancelled__ "}));
}

TEST(StemMerge, WeightsNamesAndMissingOutputs) {
    const std::vector<std::string> names{"drums", "vocals"};
    std::vector<std::vector<float>> acc(2, std::vector<float>(2, 0.0F));
    std::vector<float> sums(2, 0.0F);
    StemModel m;
    m.stems = {"vocals", "other", "drums", "drums2"};
    m.contributes = {{"vocals", 2.0F}, {"other", 1.0F}, {"drums", 0.0F}, {"drums2", 1.0F}};
    // There are three outputs for four stems, so drums2 has none and must be passed over. Vocals
    // add 2 × {1, 2}; other is not among the job's names, and drums have weight 0, so neither
    // changes a sum.
    const std::vector<std::vector<float>> outputs{{1, 2}, {5, 5}, {7, 7}};
    merge_model_outputs(acc, sums, names, m, outputs);
    EXPECT_EQ(acc[1], (std::vector<float>{2, 4}));
    EXPECT_EQ(sums[1], 2.0F);
    EXPECT_EQ(acc[0], (std::vector<float>{0, 0}));  // weight 0
    EXPECT_EQ(sums[0], 0.0F);
    EXPECT_EQ(stem_names_for("htdemucs").size(), 4U);
    EXPECT_EQ(stem_names_for("htdemucs_6s"),
              (std::vector<std::string>{"drums", "bass", "other", "vocals", "guitar", "piano"}));
}

}  // namespace
}  // namespace kv::stems
