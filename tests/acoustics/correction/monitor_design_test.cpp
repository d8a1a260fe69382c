#include "acoustics/correction/monitor_design.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "acoustics/correction/fdw.hpp"
#include "acoustics/correction/modal.hpp"
#include "tests/acoustics/correction/golden_room.hpp"

namespace kv::acoustics {
namespace {

const MonitorCorrectionPlan& golden_plan() {
    static const MonitorCorrectionPlan plan = [] {
        auto p = plan_monitor_correction(golden_room::settings(), golden_room::profile(), 48000.0);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
        return std::move(*p);
    }();
    return plan;
}

IrRecord golden_ir(const core::RoomChannelProfile& ch) {
    IrRecord ir;
    ir.samples.assign(ch.ir.begin(), ch.ir.end());
    ir.origin = ch.origin_samples;
    ir.sample_rate = 48000.0;
    return ir;
}

TEST(MonitorDesignGolden, FindsTheLeftRoomModeOnlyAndCallsItTreatable) {
    const core::RoomProfile profile = golden_room::profile();
    const auto modes_l = find_room_modes(std::nullopt, golden_ir(profile.channels.left));
    ASSERT_EQ(modes_l.size(), 1U);
    EXPECT_DOUBLE_EQ(modes_l[0].freq_hz, 96.0 * 48000.0 / 65536.0);
    EXPECT_NEAR(modes_l[0].t60_s, 0.3755, 0.001);
    EXPECT_TRUE(modes_l[0].treatable);
    EXPECT_TRUE(find_room_modes(std::nullopt, golden_ir(profile.channels.right)).empty());
}

TEST(MonitorDesignGolden, WindowsTheLeftChannelOverItsEffectiveLength) {
    const core::RoomProfile profile = golden_room::profile();
    const IrRecord ir = golden_ir(profile.channels.left);
    const std::size_t length = fdw_effective_length(ir.samples, ir.origin, 48000.0);
    EXPECT_EQ(length, 2416U);
    const std::vector<double> ladder = fdw_window_ladder(length, 48000.0, FdwSettings{});
    ASSERT_EQ(ladder.size(), 8U);
    EXPECT_NEAR(ladder.front(), 50.333, 0.001);
    EXPECT_NEAR(ladder[6], 0.786, 0.001);
    EXPECT_DOUBLE_EQ(ladder.back(), 0.7);

    const auto& plan = golden_plan();
    ASSERT_TRUE(plan.windowed_l.has_value());
    const FrequencyResponse plain = frequency_response(ir, 65536);
    EXPECT_NEAR((*plan.windowed_l)[96], 1.566, 0.001);
    EXPECT_NEAR(plain.magnitude_db[96], 5.260, 0.001);
}

TEST(MonitorDesignGolden, MatchesTheSidesAndSizesTheFilters) {
    const auto& plan = golden_plan();
    const MonitorCorrectionReport& r = plan.report;
    EXPECT_EQ(r.schroeder_hz, 250.0);
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings.front(),
              "no room volume in the profile, so the Schroeder frequency — the boundary above which per-bin "
              "correction stops meaning anything — is an estimate");
    EXPECT_EQ(plan.left.delay_samples, 24U);
    EXPECT_EQ(plan.right.delay_samples, 0U);
    EXPECT_DOUBLE_EQ(plan.left.trim_db, -0.5);
    EXPECT_DOUBLE_EQ(plan.right.trim_db, 0.0);
    EXPECT_EQ(r.latency_samples, 1048U);
    EXPECT_EQ(r.fir_taps, 4096U);
    EXPECT_EQ(r.biquads_l, 4U);
    EXPECT_EQ(r.biquads_r, 3U);
    EXPECT_EQ(r.target, "flat");
    EXPECT_TRUE(r.meter);
    EXPECT_FALSE(r.crossfeed);
}

TEST(MonitorDesignGolden, ReportsTheExcursionOfBothSides) {
    const MonitorCorrectionReport& r = golden_plan().report;
    ASSERT_TRUE(r.excursion_l && r.excursion_r);
    EXPECT_EQ(r.excursion_l->alignment, "sealed");
    EXPECT_EQ(r.excursion_l->source, "magnitude");
    EXPECT_DOUBLE_EQ(r.excursion_l->usable_low_hz, 28.0);
    EXPECT_DOUBLE_EQ(r.excursion_l->hp_hz, 28.0);
    EXPECT_EQ(r.excursion_l->hp_stages, 3U);
    EXPECT_NEAR(r.excursion_l->box_tuning_hz, 48.4974, 1e-4);
    EXPECT_DOUBLE_EQ(r.excursion_l->acoustic_slope_db_per_oct, 48.0);
    EXPECT_NEAR(r.excursion_r->usable_low_hz, 25.695, 0.01);
    EXPECT_NEAR(r.excursion_r->box_tuning_hz, 44.505, 0.02);
    EXPECT_EQ(r.excursion_r->hp_stages, 3U);
}

TEST(MonitorDesignGolden, MeasuredCurvesAtGridPoints) {
    const auto& plan = golden_plan();
    struct Point {
        std::size_t index;
        double left;
        double right;
    };
    const Point points[] = {{0, -14.636, -10.040}, {30, 3.500, -0.958}, {45, 1.196, 3.124},
                            {100, 0.005, 0.015},   {150, -1.133, -1.135}};
    for (const Point& p : points) {
        EXPECT_NEAR(plan.measured_l[p.index], p.left, 0.05) << p.index;
        EXPECT_NEAR(plan.measured_r[p.index], p.right, 0.05) << p.index;
    }
}

TEST(MonitorDesignGolden, WithoutRoomSeparationTheModeStaysInTheMeasuredCurve) {
    core::MonitorSettings s = golden_room::settings();
    s.separate_room = false;
    const auto plan = plan_monitor_correction(s, golden_room::profile(), 48000.0);
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->windowed_l.has_value());
    EXPECT_NEAR(plan->measured_l[30], 1.567, 0.05);
}

TEST(MonitorDesignGolden, RoomVolumeSetsTheSchroederFrequency) {
    core::MonitorSettings s = golden_room::settings();
    s.latency_budget = core::LatencyBudget::Medium;
    core::RoomProfile profile = golden_room::profile();
    profile.room_volume_m3 = 40.0;
    const auto decay = estimate_decay(golden_ir(profile.channels.left).samples, 240, 48000.0);
    ASSERT_TRUE(decay);
    EXPECT_NEAR(decay->t60_s, 0.1423, 1e-4);
    const auto plan = plan_monitor_correction(s, profile, 48000.0);
    ASSERT_TRUE(plan);
    EXPECT_NEAR(plan->report.schroeder_hz, 119.29, 0.01);
    EXPECT_EQ(plan->report.latency_samples, 4120U);
    EXPECT_EQ(plan->report.fir_taps, 16384U);
    for (const std::string& w : plan->report.warnings) EXPECT_EQ(w.find("no room volume"), std::string::npos) << w;
}

}  // namespace
}  // namespace kv::acoustics
