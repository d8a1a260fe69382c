// The audio-thread entry points of the taps never touch the heap, and the
// workers' steps allocate only what they are allowed to (a resize, a frame
// sent for display). Under the real-time guard an allocation aborts.
#include <gtest/gtest.h>

#include <vector>

#include "audio/taps/spatial_tap.hpp"
#include "audio/taps/viz_tap.hpp"
#include "audio/engine/rt_guard.hpp"

namespace kv::audio {
namespace {

TEST(TapRealTime, AudioSideEntryPointsNeverAllocate) {
    if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
    auto viz = new_viz_tap("both", "both", 4096, 48000);
    auto spatial = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    kv::dsp::PhaseCorrection c;
    c.generation = 1;
    ASSERT_TRUE(spatial->correction_sender.try_send(c).has_value());
    const std::vector<float> block(256, 0.25F);

    const RtGuardScope rt;
    for (int i = 0; i < 64; ++i) {  // enough to fill and overflow every ring
        feed_viz_tap_rt(*viz, kVizSideA, block, block, 48000.0F);
        feed_viz_tap_rt(*viz, kVizSideB, block, block, 48000.0F);
        (void)prepare_spatial_tap_rt(*spatial, true, 48000.0F);
        for (float x : block) push_spatial_frame_rt(*spatial, x, -x);
    }
    EXPECT_EQ(ring_pending(viz->side_a.ring), kVizRingSamples);
    EXPECT_GT(spatial->ring.dropped.load(), 0U);
}

TEST(TapRealTime, WorkerStepsAllocateOnlyToResizeOrSendAFrame) {
    auto viz = new_viz_tap("pre", "pre", 2048, 48000);
    VizTapAnalyzer a = new_viz_analyzer(viz, kVizSideA);
    set_viz_analyzer_size(a, 2048);
    auto spatial = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    spatial->enabled.store(1);
    SpatialAnalyzer s = new_spatial_analyzer(spatial);
    const std::vector<float> hop(kVizHop, 0.5F);

    const RtGuardScope rt;
    for (int i = 0; i < 40; ++i) {
        feed_viz_tap_rt(*viz, kVizSideA, hop, hop, 48000.0F);
        ASSERT_TRUE(step_viz_analyzer(a));
        for (int k = 0; k < 480; ++k) push_spatial_frame_rt(*spatial, 0.1F, 0.1F);
        ASSERT_TRUE(step_spatial_analyzer(s));
    }
    EXPECT_GT(a.fft_generation, 0U);
    EXPECT_GT(s.analyzer.frames_analysed, 0U);
}

}  // namespace
}  // namespace kv::audio
