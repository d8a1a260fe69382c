#include "audio/taps/tap_registry.hpp"

#include <gtest/gtest.h>

namespace kv::audio {
namespace {

TEST(TapRegistry, VizTapsAreCreatedUpdatedInPlaceAndRemovedByNodeOff) {
    TapRegistry reg;
    EXPECT_EQ(mount_viz_tap(reg, "t1", "off", std::nullopt, std::nullopt, 48000).kind, TapMountKind::Ignored);
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());

    const VizTapMount created = mount_viz_tap(reg, "t1", "pre", std::nullopt, 3000, 48000);
    ASSERT_EQ(created.kind, TapMountKind::Created);
    EXPECT_EQ(created.tap->fft_size.load(), 2048U);

    const VizTapMount updated = mount_viz_tap(reg, "t1", "both", "post", 10000, 48000);
    EXPECT_EQ(updated.kind, TapMountKind::Updated);
    EXPECT_EQ(updated.tap, created.tap);  // the same tap, changed in place
    EXPECT_EQ(created.tap->fft_side_mask.load(), 3U);
    EXPECT_EQ(created.tap->scope_side_mask.load(), 2U);
    EXPECT_EQ(created.tap->fft_size.load(), 4096U);
    ASSERT_EQ(viz_tap_snapshot(reg).size(), 1U);

    const VizTapMount removed = mount_viz_tap(reg, "t1", std::nullopt, std::nullopt, std::nullopt, 48000);
    EXPECT_EQ(removed.kind, TapMountKind::Removed);
    EXPECT_EQ(created.tap->fft_side_mask.load(), 0U);  // the worker clears both sides
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());
}

TEST(TapRegistry, ASecondPhaseAnalyzerMountSetsTheView) {
    TapRegistry reg;
    const PhaseTapMount first = mount_phase_analyzer(reg, "t1", 44100.0F);
    ASSERT_EQ(first.kind, TapMountKind::Created);
    EXPECT_EQ(first.tap->sample_rate.load(), 44100.0F);
    EXPECT_EQ(first.tap->coherence_threshold.load(), 0.5F);
    EXPECT_EQ(first.tap->level_floor_db.load(), -80.0F);
    EXPECT_EQ(first.tap->view.load(), 0U);
    const PhaseTapMount again = mount_phase_analyzer(reg, "t1", 44100.0F);
    EXPECT_EQ(again.kind, TapMountKind::Updated);
    EXPECT_EQ(again.tap, first.tap);
    EXPECT_EQ(first.tap->view.load(), 1U);
    EXPECT_EQ(phase_tap_snapshot(reg).size(), 1U);
}

}  // namespace
}  // namespace kv::audio
