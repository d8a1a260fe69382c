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
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());  // registered only once its mount was queued
    register_viz_tap_entry(reg, "t1", created.tap);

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
    EXPECT_EQ(viz_tap_snapshot(reg).size(), 1U);        // until the detach was queued
    forget_tap(reg, TapRegistryKind::Viz, "t1");
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());
}

TEST(TapRegistry, AnalysisTapOnTwiceBuildsOneTapAndOffDisablesIt) {
    for (const AnalysisTapKind kind : {AnalysisTapKind::Bass, AnalysisTapKind::Harmonizer}) {
        TapRegistry reg;
        EXPECT_EQ(mount_analysis_tap(reg, kind, "t", false).kind, TapMountKind::Ignored);
        const AnalysisTapMount first = mount_analysis_tap(reg, kind, "t", true);
        ASSERT_EQ(first.kind, TapMountKind::Created);
        EXPECT_EQ(first.tap->kind, kind);
        register_analysis_tap(reg, kind, "t", first.tap);

        const AnalysisTapMount again = mount_analysis_tap(reg, kind, "t", true);
        EXPECT_EQ(again.kind, TapMountKind::Updated);
        EXPECT_EQ(again.tap, first.tap);

        const AnalysisTapMount off = mount_analysis_tap(reg, kind, "t", false);
        EXPECT_EQ(off.kind, TapMountKind::Removed);
        EXPECT_EQ(first.tap->enabled.load(), 0U);
        // The other kind's map is untouched.
        const AnalysisTapKind other =
            kind == AnalysisTapKind::Bass ? AnalysisTapKind::Harmonizer : AnalysisTapKind::Bass;
        EXPECT_TRUE(analysis_map(reg, other).empty());
    }
}

TEST(TapRegistry, ATapNobodyHoldsCountsAsAbsentAndTheNextOnBuildsAnother) {
    TapRegistry reg;
    std::weak_ptr<AnalysisTap> dropped;
    {
        const AnalysisTapMount m = mount_analysis_tap(reg, AnalysisTapKind::Bass, "t", true);
        register_analysis_tap(reg, AnalysisTapKind::Bass, "t", m.tap);
        dropped = m.tap;
    }  // the audio side let go of it (track removed, render state rebuilt)
    ASSERT_TRUE(dropped.expired());
    const AnalysisTapMount fresh = mount_analysis_tap(reg, AnalysisTapKind::Bass, "t", true);
    EXPECT_EQ(fresh.kind, TapMountKind::Created);

    auto viz = new_viz_tap("pre", std::nullopt, std::nullopt, 48000);
    register_viz_tap_entry(reg, "v", viz);
    viz.reset();
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());
    EXPECT_EQ(mount_viz_tap(reg, "v", "off", std::nullopt, std::nullopt, 48000).kind, TapMountKind::Ignored);
    EXPECT_TRUE(reg.viz.empty());  // the dead entry went with the look-up
}

TEST(TapRegistry, TheLastClientTakesEveryTapOut) {
    TapRegistry reg;
    auto bass = new_analysis_tap(AnalysisTapKind::Bass);
    auto harm = new_analysis_tap(AnalysisTapKind::Harmonizer);
    auto viz = new_viz_tap("pre", std::nullopt, std::nullopt, 48000);
    register_analysis_tap(reg, AnalysisTapKind::Bass, "a", bass);
    register_analysis_tap(reg, AnalysisTapKind::Harmonizer, "b", harm);
    register_viz_tap_entry(reg, "c", viz);
    const TakenTaps taken = take_client_taps(reg);
    EXPECT_EQ(taken.viz, std::vector<std::string>{"c"});
    EXPECT_EQ(taken.bass, std::vector<std::string>{"a"});
    EXPECT_EQ(taken.harm, std::vector<std::string>{"b"});
    EXPECT_TRUE(reg.viz.empty() && reg.bass.empty() && reg.harm.empty());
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
