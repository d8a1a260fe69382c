/*
 * Tests the visualiser tap from sample ring to displayed frame. Samples fed into a side wait in
 * its ring until an analyser step takes them a hop of 512 at a time; finished spectrum and scope
 * frames stay in the tap, where a reader picks them up through its own VizFrameCache. That cache
 * remembers what it has seen, so a repeated read gives nullptr until a newer frame is there. Most
 * tests step the analyser by hand to tie frames to exact sample counts, and the last one goes
 * through the worker and its registration channel.
 */
#include "audio/taps/viz_tap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kv::audio {
namespace {

// Pushes mono samples into one side (both channels equal, so the sum is x).
void feed(VizTap& tap, std::uint8_t side, const std::vector<float>& x) {
    feed_viz_tap_rt(tap, side, x, x, 48000.0F);
}

// `from` is the index of the first sample, so successive blocks join into one sine without a phase
// jump.
std::vector<float> sine(std::size_t n, double cycles_per_sample, std::size_t from = 0) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles_per_sample * static_cast<double>(i + from)));
    }
    return out;
}

TEST(VizTapSettings, FftSizesAndSideMasks) {
    // Sizes go down to the nearest of 1024, 2048 and 4096, and values outside that range are
    // clamped: 1500 gives 1024, 3000 gives 2048, 10000 gives 4096. No size means 1024.
    const struct {
        std::optional<std::uint32_t> fft;
        std::uint32_t n;
    } sizes[] = {{std::nullopt, 1024}, {512, 1024}, {1024, 1024}, {1500, 1024},
                 {3000, 2048},         {4096, 4096}, {10000, 4096}};
    for (const auto& c : sizes) EXPECT_EQ(viz_fft_size(c.fft), c.n) << c.fft.value_or(0);

    // Bit 0 stands for pre and bit 1 for post. A scope needs its side's spectrum to be on: node
    // "pre" with scope "post" gives 1 and 2 & 1 = 0. Names are case-sensitive, so "PRE" switches
    // nothing on.
    const struct {
        std::optional<std::string_view> node, scope;
        std::uint8_t fft_mask, scope_mask;
    } masks[] = {{"pre", std::nullopt, 1, 0}, {"post", "post", 2, 2}, {"both", "post", 3, 2},
                 {"pre+post", "both", 3, 3},  {"pre", "post", 1, 0},  {"PRE", "pre", 0, 0}};
    for (const auto& c : masks) {
        auto tap = new_viz_tap(c.node, c.scope, 3000, 44100);
        EXPECT_EQ(tap->fft_side_mask.load(), c.fft_mask);
        EXPECT_EQ(tap->scope_side_mask.load(), c.scope_mask);
        EXPECT_EQ(tap->fft_size.load(), 2048U);
        EXPECT_EQ(tap->sample_rate.load(), 44100.0F);
    }
    // A sample rate of 0 falls back to 48000.
    EXPECT_EQ(new_viz_tap("pre", {}, {}, 0)->sample_rate.load(), 48000.0F);
    // Ids differ even for equal settings, which is how a frame cache tells two taps apart.
    EXPECT_NE(new_viz_tap("pre", {}, {}, 0)->tap_id, new_viz_tap("pre", {}, {}, 0)->tap_id);
}

TEST(SampleRing, RefusesWholeBlocksWhenFullAndWrapsCleanly) {
    SampleRing ring(8);
    const std::vector<float> five{1, 2, 3, 4, 5};
    EXPECT_TRUE(push_samples_rt(ring, five));
    EXPECT_FALSE(push_samples_rt(ring, five));  // 10 > 8: refused whole
    EXPECT_EQ(ring.dropped.load(), 5U);
    EXPECT_EQ(ring_pending(ring), 5U);
    std::vector<float> out(5);
    take_samples(ring, out);
    EXPECT_EQ(out, five);
    // A sweep across the wrap keeps order.
    float next = 0.0F;
    float expect = 0.0F;
    // Block lengths run from 1 to 7 in a ring of 8, so the borders fall at changing places. Each
    // block is taken before the next is pushed, so none can be refused, and the running count
    // shows a lost, repeated or swapped sample.
    for (int round = 0; round < 50; ++round) {
        std::vector<float> block(static_cast<std::size_t>(1 + round % 7));
        for (float& v : block) v = next++;
        ASSERT_TRUE(push_samples_rt(ring, block));
        std::vector<float> got(block.size());
        take_samples(ring, got);
        for (float v : got) EXPECT_EQ(v, expect++);
    }
    discard_pending(ring);
    // Discarding also leaves the drop count at 0, although five samples were refused above.
    EXPECT_EQ(ring.dropped.load(), 0U);
}

// A frame needs a full window: 4096 samples are 8 hops and give 2049 values, 1024 are 2 hops and
// give 513. Reading after each step pins down the hop at which the first frame appears, and the
// limit of 20 ends the loop if none does.
TEST(VizTapAnalyzer, FirstFrameAfterNSamplesWithHalfPlusOneValues) {
    for (const std::uint32_t fft : {4096U, 1024U}) {
        auto tap = new_viz_tap("pre", std::nullopt, fft, 48000);
        VizTapAnalyzer a = new_viz_analyzer(tap, kVizSideA);
        VizFrameCache cache;
        int hops = 0;
        const VizFftFrame* frame = nullptr;
        while (frame == nullptr && hops < 20) {
            feed(*tap, kVizSideA, std::vector<float>(kVizHop, 0.25F));
            ++hops;
            ASSERT_TRUE(step_viz_analyzer(a));
            frame = read_viz_fft_frame(cache, *tap, kVizSideA);
        }
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(hops, static_cast<int>(fft / kVizHop)) << fft;
        EXPECT_EQ(frame->count, fft / 2 + 1);
        EXPECT_EQ(frame->generation, 1U);
        EXPECT_EQ(frame->side, kVizSideA);
    }
}

TEST(VizTapAnalyzer, SineAtABinCentreAndSilenceSettle) {
    auto tap = new_viz_tap("both", std::nullopt, 1024, 48000);
    VizTapAnalyzer a = new_viz_analyzer(tap, kVizSideA);
    VizTapAnalyzer b = new_viz_analyzer(tap, kVizSideB);
    const std::size_t bin = 64;
    std::size_t pos = 0;
    for (int pass = 0; pass < 40; ++pass) {
        // Bin 64 of 1024 is 1/16 cycle per sample, a whole number of periods per window, so the
        // peak lies exactly on the bin. Forty passes leave the levels time to settle.
        feed(*tap, kVizSideA, sine(kVizHop, static_cast<double>(bin) / 1024.0, pos));
        feed(*tap, kVizSideB, std::vector<float>(kVizHop, 0.0F));
        pos += kVizHop;
        step_viz_analyzer(a);
        step_viz_analyzer(b);
    }
    VizFrameCache cache;
    const VizFftFrame* fa = read_viz_fft_frame(cache, *tap, kVizSideA);
    ASSERT_NE(fa, nullptr);
    EXPECT_NEAR(fa->values[bin], -13.6F, 0.1F);  // 20·log10(0.42 / 2)
    const VizFftFrame* fb = read_viz_fft_frame(cache, *tap, kVizSideB);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->side, kVizSideB);
    // Silence reads as a finite floor of -180 dB, not as minus infinity.
    EXPECT_FLOAT_EQ(fb->values[bin], -180.0F);
}

TEST(VizTapAnalyzer, ScopeFramesStartAtTheLastRisingZeroCrossing) {
    auto tap = new_viz_tap("pre", "pre", 1024, 48000);
    VizTapAnalyzer a = new_viz_analyzer(tap, kVizSideA);
    VizFrameCache cache;
    // A ramp that turns positive at sample 700 of the first 3072.
    std::vector<float> x(kVizScopeHistory);
    // Past sample 700 each value equals its index, so the first value of the frame tells where it
    // starts. 700 leaves room for a whole frame: 700 + 2048 = 2748, within the 3072 samples of
    // history.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = i < 700 ? -1.0F : static_cast<float>(i);
    for (std::size_t h = 0; h < 6; ++h) {
        feed(*tap, kVizSideA, std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(h * kVizHop),
                                                 x.begin() + static_cast<std::ptrdiff_t>((h + 1) * kVizHop)));
        step_viz_analyzer(a);
        // Five hops are 2560 samples. That would fill a frame of 2048, but nothing is published
        // until the whole history of 3072 is there.
        if (h < 5) {
            EXPECT_EQ(read_viz_scope_frame(cache, *tap, kVizSideA), nullptr) << "after hop " << h;
        }
    }
    const VizScopeFrame* f = read_viz_scope_frame(cache, *tap, kVizSideA);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->count, 2048U);
    EXPECT_EQ(f->values[0], 700.0F);
    EXPECT_EQ(f->values[2047], 2747.0F);

    // A signal that never crosses upward starts at 0.
    auto flat = new_viz_tap("pre", "pre", 1024, 48000);
    VizTapAnalyzer c = new_viz_analyzer(flat, kVizSideA);
    for (int h = 0; h < 6; ++h) {
        feed(*flat, kVizSideA, std::vector<float>(kVizHop, 0.5F));
        step_viz_analyzer(c);
    }
    VizFrameCache flat_cache;
    const VizScopeFrame* g = read_viz_scope_frame(flat_cache, *flat, kVizSideA);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->values[0], 0.5F);
}

// Both sides have spectra but just side B has a scope, so side A must yield the one and not the
// other.
TEST(VizTapAnalyzer, OnlyActiveSidesPublishAndScopesFollowTheirMask) {
    auto tap = new_viz_tap("both", "post", 1024, 48000);
    VizTapAnalyzer a = new_viz_analyzer(tap, kVizSideA);
    VizTapAnalyzer b = new_viz_analyzer(tap, kVizSideB);
    for (int h = 0; h < 6; ++h) {
        feed(*tap, kVizSideA, sine(kVizHop, 0.01));
        feed(*tap, kVizSideB, sine(kVizHop, 0.01));
        step_viz_analyzer(a);
        step_viz_analyzer(b);
    }
    VizFrameCache cache;
    EXPECT_NE(read_viz_fft_frame(cache, *tap, kVizSideA), nullptr);
    EXPECT_NE(read_viz_fft_frame(cache, *tap, kVizSideB), nullptr);
    EXPECT_EQ(read_viz_scope_frame(cache, *tap, kVizSideA), nullptr);
    EXPECT_NE(read_viz_scope_frame(cache, *tap, kVizSideB), nullptr);
    // Nothing new: a second read returns nothing.
    EXPECT_EQ(read_viz_fft_frame(cache, *tap, kVizSideA), nullptr);

    // Side B switched off: pending samples go, its slots are cleared once.
    update_viz_tap(*tap, "pre", std::nullopt, 1024);
    feed(*tap, kVizSideB, sine(kVizHop, 0.01));
    step_viz_analyzer(b);
    EXPECT_EQ(ring_pending(tap->side_b.ring), 0U);
    EXPECT_EQ(tap->side_b.fft.valid_rows.load(), 0U);
    EXPECT_EQ(b.filled, 0U);
    // The old cache has already seen side B's frames and would return nullptr in any case; an
    // empty one shows that the slots themselves were cleared.
    VizFrameCache fresh;
    EXPECT_EQ(read_viz_fft_frame(fresh, *tap, kVizSideB), nullptr);
}

TEST(VizFrameCache, ANewTapIdResetsTheCache) {
    auto make = [] {
        // Two hops make one 1024-sample frame. It outlives the analyser, which ends with the
        // lambda, because frames are stored in the tap.
        auto tap = new_viz_tap("pre", std::nullopt, 1024, 48000);
        VizTapAnalyzer a = new_viz_analyzer(tap, kVizSideA);
        for (int h = 0; h < 2; ++h) {
            feed(*tap, kVizSideA, sine(kVizHop, 0.01));
            step_viz_analyzer(a);
        }
        return tap;
    };
    auto first = make();
    auto second = make();
    VizFrameCache cache;
    ASSERT_NE(read_viz_fft_frame(cache, *first, kVizSideA), nullptr);
    const VizFftFrame* f = read_viz_fft_frame(cache, *second, kVizSideA);
    ASSERT_NE(f, nullptr);  // same generation 1, but a different tap
    EXPECT_EQ(f->generation, 1U);
}

TEST(VizTapWorker, CatchesUpThreeHopsPerPassAndDropsGoneTaps) {
    auto [tx, rx] = kv::core::unbounded_channel<VizTapRegistration>();
    VizTapWorker worker{std::move(rx), {}};
    auto tap = new_viz_tap("pre", std::nullopt, 1024, 48000);
    ASSERT_TRUE(tx.send({tap, kVizSideA}).has_value());
    ASSERT_TRUE(tx.send({tap, kVizSideB}).has_value());
    // Ten hops arrive at once; the ring keeps 8192 of them at most.
    for (int h = 0; h < 20; ++h) feed(*tap, kVizSideA, std::vector<float>(kVizHop, 0.1F));
    // Twenty hops are 10240 samples: sixteen fill the ring and the last four are refused, 2048
    // samples in all.
    EXPECT_EQ(ring_pending(tap->side_a.ring), 8192U);
    EXPECT_EQ(tap->side_a.ring.dropped.load(), 4U * kVizHop);
    // This pass both takes in the registrations and starts on the backlog, which falls by 1536
    // samples per pass: 8192, 6656, 5120. The limit bounds the time one side can hold up the
    // others.
    ASSERT_TRUE(viz_worker_pass(worker));
    EXPECT_EQ(worker.analyzers.size(), 2U);
    EXPECT_EQ(ring_pending(tap->side_a.ring), 8192U - 3 * kVizHop);
    ASSERT_TRUE(viz_worker_pass(worker));
    EXPECT_EQ(ring_pending(tap->side_a.ring), 8192U - 6 * kVizHop);

    tap.reset();
    // Having no analysers left does not end the worker: the pass still returns true while the
    // sender exists, since new taps may come.
    ASSERT_TRUE(viz_worker_pass(worker));
    EXPECT_TRUE(worker.analyzers.empty());
    { auto gone = std::move(tx); }
    // The sender has been destroyed, so no registration can arrive any more and the pass returns
    // false.
    EXPECT_FALSE(viz_worker_pass(worker));
}

}  // namespace
}  // namespace kv::audio
