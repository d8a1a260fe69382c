/*
 * Checks the monitor correction planner end to end: a room profile and monitor settings go in, and
 * the plan, its report and its warnings are compared with fixed numbers. The golden room is long
 * and pins measured values, while a short synthetic room is quick to design from and is edited to
 * reach refusals, clamps and channel matching. One golden plan is built once and shared read-only;
 * tests that change settings or profile build their own. Some tests also call the mode finder, the
 * window ladder or the decay estimate directly, to tie a reported value to its input.
 */
#include "acoustics/correction/monitor_design.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "acoustics/correction/fdw.hpp"
#include "acoustics/correction/modal.hpp"
#include "golden_room.hpp"

namespace kv::acoustics {
namespace {

// The function-local static is designed on the first call and reused by the later tests, which
// saves repeating a design from 65536-sample responses. The returned reference is const, so one
// test cannot alter what the next one reads. EXPECT is used because ASSERT needs a function
// returning void.
const MonitorCorrectionPlan& golden_plan() {
    static const MonitorCorrectionPlan plan = [] {
        auto p = plan_monitor_correction(golden_room::settings(), golden_room::profile(), 48000.0);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
        return std::move(*p);
    }();
    return plan;
}

// Widens the stored f32 samples to f64 without rescaling. The rate is written out here and must
// stay equal to the fixture's kRate, or the expected frequencies and decay times would shift.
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
    // The fixture resonates at 70 Hz, but the mode is reported at a bin centre: 48000 / 65536 is
    // 0.7324 Hz per bin, 70 / 0.7324 is 95.6, and bin 96 lies at 70.3125 Hz.
    EXPECT_DOUBLE_EQ(modes_l[0].freq_hz, 96.0 * 48000.0 / 65536.0);
    // The decay follows from the fixture's filter. With 12 dB of gain and Q 6 the poles have a Q
    // of 6 * 10^(12/40) = 11.97, and 6.908 * 11.97 / (pi * 70) gives about 0.376 s.
    EXPECT_NEAR(modes_l[0].t60_s, 0.3755, 0.001);
    EXPECT_TRUE(modes_l[0].treatable);
    // The right resonance at 110 Hz rings for about 0.085 s by the same formula, and it must not
    // be listed as a mode.
    EXPECT_TRUE(find_room_modes(std::nullopt, golden_ir(profile.channels.right)).empty());
}

TEST(MonitorDesignGolden, WindowsTheLeftChannelOverItsEffectiveLength) {
    const core::RoomProfile profile = golden_room::profile();
    const IrRecord ir = golden_ir(profile.channels.left);
    const std::size_t length = fdw_effective_length(ir.samples, ir.origin, 48000.0);
    // The ladder below is in milliseconds and starts from this length: 2416 / 48 = 50.333.
    EXPECT_EQ(length, 2416U);
    const std::vector<double> ladder = fdw_window_ladder(length, 48000.0, FdwSettings{});
    ASSERT_EQ(ladder.size(), 8U);
    EXPECT_NEAR(ladder.front(), 50.333, 0.001);
    // Six halvings of 50.333 give 0.786. A seventh would give 0.393, so the last step stops at the
    // 0.7 ms floor.
    EXPECT_NEAR(ladder[6], 0.786, 0.001);
    EXPECT_DOUBLE_EQ(ladder.back(), 0.7);

    const auto& plan = golden_plan();
    ASSERT_TRUE(plan.windowed_l.has_value());
    const FrequencyResponse plain = frequency_response(ir, 65536);
    // Bin 96 is the mode. The plain response shows the full resonance: -6.02 dB of channel gain,
    // 12 dB of peak and about -0.7 dB from the high-pass make roughly 5.26. The window cuts off
    // the late ringing, so less of the peak is left.
    EXPECT_NEAR((*plan.windowed_l)[96], 1.566, 0.001);
    EXPECT_NEAR(plain.magnitude_db[96], 5.260, 0.001);
}

TEST(MonitorDesignGolden, MatchesTheSidesAndSizesTheFilters) {
    const auto& plan = golden_plan();
    const MonitorCorrectionReport& r = plan.report;
    // With no room volume the planner falls back to a fixed 250 Hz. The note about it must be the
    // first warning, so the order of the list is checked too.
    EXPECT_EQ(r.schroeder_hz, 250.0);
    ASSERT_FALSE(r.warnings.empty());
    EXPECT_EQ(r.warnings.front(),
              "no room volume in the profile, so the Schroeder frequency — the boundary above which per-bin "
              "correction stops meaning anything — is an estimate");
    // The left arrival is 0.5 ms earlier, and 0.0005 * 48000 = 24 samples of delay line it up with
    // the right.
    EXPECT_EQ(plan.left.delay_samples, 24U);
    EXPECT_EQ(plan.right.delay_samples, 0U);
    // Matching turns the louder side down instead of the quieter side up: left at -6.0 dB drops by
    // 0.5 dB to meet right at -6.5 dB.
    EXPECT_DOUBLE_EQ(plan.left.trim_db, -0.5);
    EXPECT_DOUBLE_EQ(plan.right.trim_db, 0.0);
    // Latency is the matching delay plus the FIR's pre-delay, 24 + 1024 samples, and not the full
    // filter length.
    EXPECT_EQ(r.latency_samples, 1048U);
    EXPECT_EQ(r.fir_taps, 4096U);
    // Both sides carry three high-pass stages for excursion. The left has one section more, for
    // the room mode that the right lacks.
    EXPECT_EQ(r.biquads_l, 4U);
    EXPECT_EQ(r.biquads_r, 3U);
    EXPECT_EQ(r.target, "flat");
    EXPECT_TRUE(r.meter);
    EXPECT_FALSE(r.crossfeed);
}

TEST(MonitorDesignGolden, ReportsTheExcursionOfBothSides) {
    const MonitorCorrectionReport& r = golden_plan().report;
    ASSERT_TRUE(r.excursion_l && r.excursion_r);
    // The left profile declares a usable limit and a 12 dB per octave rolloff. The rolloff selects
    // the sealed model and the limit becomes the high-pass corner unchanged.
    EXPECT_EQ(r.excursion_l->alignment, "sealed");
    EXPECT_EQ(r.excursion_l->source, "magnitude");
    EXPECT_DOUBLE_EQ(r.excursion_l->usable_low_hz, 28.0);
    EXPECT_DOUBLE_EQ(r.excursion_l->hp_hz, 28.0);
    EXPECT_EQ(r.excursion_l->hp_stages, 3U);
    // The usable limit is taken as the -10 dB point of a second-order Butterworth high-pass: (fc /
    // 28)^4 = 9, so fc = 28 * 9^0.25 = 48.497 Hz.
    EXPECT_NEAR(r.excursion_l->box_tuning_hz, 48.4974, 1e-4);
    // Three added stages of 12 dB per octave on top of the box's own 12 make 48.
    EXPECT_DOUBLE_EQ(r.excursion_l->acoustic_slope_db_per_oct, 48.0);
    // The right profile declares no limit, so it is found from the response. The tuning is again
    // the limit times 9^0.25: 25.695 * 1.732 = 44.505, close to the fixture's 45 Hz high-pass.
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
    // Index 100 reads near 0 on both sides although the channels carry gains of -6.02 and -6.52
    // dB, so the curves are relative to a reference level and not absolute.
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
    // The same index reads 3.500 in the golden plan, so this point tells the windowed and the
    // unwindowed path apart.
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
    // The frequency is 2000 * sqrt(T60 / volume): 2000 * sqrt(0.1423 / 40) = 119.29 Hz, using the
    // decay checked above.
    EXPECT_NEAR(plan->report.schroeder_hz, 119.29, 0.01);
    // The matching delay of 24 samples is unchanged, and the medium budget's pre-delay is 4096.
    EXPECT_EQ(plan->report.latency_samples, 4120U);
    EXPECT_EQ(plan->report.fir_taps, 16384U);
    for (const std::string& w : plan->report.warnings) EXPECT_EQ(w.find("no room volume"), std::string::npos) << w;
}


core::RoomProfile small_profile() {
    // Two short decaying responses: quick to design, every stage still runs.
    core::RoomProfile p;
    p.schema = 1;
    p.id = "small";
    p.name = "small room";
    p.sample_rate = 48000.0;
    for (core::RoomChannelProfile* ch : {&p.channels.left, &p.channels.right}) {
        // The envelope 0.997^i loses 60 dB in about 2300 samples and is more than 100 dB down at
        // the end, so cutting at 4096 samples leaves no audible step. Both channels get identical
        // data, so matching has nothing to do unless a test sets arrivals or levels.
        ch->ir.assign(4096, 0.0f);
        for (std::size_t i = 0; i < ch->ir.size(); ++i) {
            ch->ir[i] = static_cast<float>(std::pow(0.997, static_cast<double>(i)) * std::cos(0.05 * static_cast<double>(i)));
        }
        ch->origin_samples = 0;
        ch->usable_low_hz = 40.0;
        ch->rolloff_db_per_oct = 12.0;
    }
    return p;
}

core::MonitorSettings small_settings() {
    core::MonitorSettings s;
    s.enabled = true;
    s.amount = 1.0;
    s.mode = core::CorrectionMode::ZeroLatency;
    return s;
}

TEST(MonitorDesignRefusals, ExactTexts) {
    struct Case {
        const char* name;
        void (*edit)(core::RoomProfile&);
        const char* text;
    };
    // The cases sit right at the limits where there is one: 63 samples is one too few, 2097153 is
    // one too many, and an origin equal to the size is the first index outside the response. Each
    // edit starts from a fresh valid profile, so the expected text can come from that edit alone.
    const Case cases[] = {
        {"schema", [](core::RoomProfile& p) { p.schema = 2; }, "profile schema 2 — this engine reads schema 1"},
        {"no rate", [](core::RoomProfile& p) { p.sample_rate = 0.0; }, "profile has no sample rate"},
        {"rate", [](core::RoomProfile& p) { p.sample_rate = 44100.0; },
         "profile was measured at 44100 Hz and the engine is running at 48000 Hz — re-measure at the device rate"},
        {"short", [](core::RoomProfile& p) { p.channels.left.ir.resize(63); },
         "channel L: impulse response is 63 samples, too short to design from"},
        {"silent", [](core::RoomProfile& p) { std::fill(p.channels.right.ir.begin(), p.channels.right.ir.end(), 0.0f); },
         "channel R: the impulse response carries no energy"},
        {"origin", [](core::RoomProfile& p) { p.channels.right.origin_samples = p.channels.right.ir.size(); },
         "channel R: the arrival index is outside the impulse response"},
        {"long", [](core::RoomProfile& p) { p.channels.left.ir.resize(2097153, 0.0f); },
         "channel L: impulse response is 2097153 samples, too long to design from — send at most 2097152"},
    };
    for (const Case& c : cases) {
        core::RoomProfile p = small_profile();
        c.edit(p);
        const auto out = design_monitor_correction(small_settings(), p, 48000.0);
        ASSERT_FALSE(out) << c.name;
        EXPECT_EQ(out.error(), c.text) << c.name;
    }
    core::RoomProfile near = small_profile();
    // The rates are compared with some tolerance: half a hertz off still designs, while 44100
    // against 48000 is refused.
    near.sample_rate = 48000.5;
    EXPECT_TRUE(design_monitor_correction(small_settings(), near, 48000.0));
    core::RoomProfile shortest = small_profile();
    shortest.channels.left.ir.resize(64);
    EXPECT_TRUE(design_monitor_correction(small_settings(), shortest, 48000.0));
}

TEST(MonitorDesignSettings, ClampsTargetsAndNotes) {
    core::MonitorSettings s = small_settings();
    s.amount = 1e300;
    // A negative boost limit acts as zero, so the design may cut but not boost, and both the peak
    // boost and the makeup come out as zero below.
    s.max_boost_db = -5.0;
    s.house.tilt_db_per_oct = 5.0;
    s.house.low_shelf_hz = 0.0;
    s.house.low_shelf_db = 4.0;
    s.target = "Car";
    const auto plan = plan_monitor_correction(s, small_profile(), 48000.0);
    ASSERT_TRUE(plan);
    const MonitorCorrectionReport& r = plan->report;
    EXPECT_EQ(r.target, "flat");
    EXPECT_EQ(r.peak_boost_db, 0.0);
    EXPECT_EQ(r.makeup_db, -0.0);
    ASSERT_GE(r.warnings.size(), 2U);
    // The missing room volume already takes index 0, so the target note comes second.
    EXPECT_EQ(r.warnings[1], "unknown translation target \"Car\" — using the flat reference");
    // Tilt 3 dB/oct and a 100 Hz low shelf of 4 dB make the target.
    const auto grid = display_grid();
    for (std::size_t k : {0U, 60U, 191U}) {
        // At the first grid point, 20 Hz, the tilt gives 3 * log2(0.02) = -16.93 dB and the shelf
        // 4 / sqrt(1.04) = 3.92 dB, in total -13.01. The tilt passes through 0 dB at 1 kHz.
        const double want = 3.0 * std::log2(grid[k] / 1000.0) + 4.0 / std::sqrt(std::pow(grid[k] / 100.0, 2.0) + 1.0);
        EXPECT_NEAR(r.target_curve[k], want, 1e-4) << k;
    }
    EXPECT_EQ(std::count(r.warnings.begin(), r.warnings.end(),
                         "zero-latency mode corrects magnitude and modal decay only; measured phase and group delay are "
                         "not corrected"),
              1);

    s.target = "";
    const auto empty = plan_monitor_correction(s, small_profile(), 48000.0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->report.target, "flat");
    for (const std::string& w : empty->report.warnings) EXPECT_EQ(w.find("unknown translation"), std::string::npos);
}

TEST(MonitorDesignSettings, CrossfeedAndMonoFromTheTarget) {
    struct Case {
        const char* target;
        double amount;
        bool crossfeed;
        double mono;
    };
    // Crossfeed belongs to the headphone target and vanishes when the amount is 0. The phone and
    // laptop targets mix towards mono instead.
    const Case cases[] = {{"headphones", 1.0, true, 0.0}, {"headphones", 0.0, false, 0.0}, {"phone", 0.5, false, 0.5},
                          {"laptop", 1.0, false, 0.7}};
    for (const Case& c : cases) {
        core::MonitorSettings s = small_settings();
        s.target = c.target;
        s.amount = c.amount;
        const auto plan = plan_monitor_correction(s, small_profile(), 48000.0);
        ASSERT_TRUE(plan) << c.target;
        EXPECT_EQ(plan->report.crossfeed, c.crossfeed) << c.target;
        EXPECT_DOUBLE_EQ(plan->report.mono_amount, c.mono) << c.target;
    }
    core::MonitorSettings s = small_settings();
    s.target = "headphones";
    const auto plan = plan_monitor_correction(s, small_profile(), 48000.0);
    ASSERT_TRUE(plan);
    const CrossfeedDesign& x = plan->crossfeed;
    EXPECT_NEAR(x.cross_gain, 0.631, 1e-3);
    // A first-order section has its DC gain at z = 1, which is (b0 + b1) / (1 + a1). The direct
    // path gives 1 - 0.631 = 0.369, so direct and cross paths sum to one at DC.
    const double direct_dc = (x.direct.b0 + x.direct.b1) / (1.0 + x.direct.a1);
    EXPECT_NEAR(direct_dc, 0.369, 1e-3);
    // The cross path is a first-order low-pass at 589.5 Hz made with the bilinear transform, whose
    // b0 is k / (1 + k), here about 0.0372.
    const double k = std::tan(kPi * 589.5 / 48000.0);
    EXPECT_NEAR(x.cross.b0, k / (1.0 + k), 1e-4);
    const dsp::MonitorProcessor proc = build_monitor_processor(*plan);
    EXPECT_EQ(proc.crossfeed.enabled, 1U);
    EXPECT_NEAR(proc.crossfeed.cross_gain, 0.631f, 1e-3f);
}

TEST(MonitorDesignMatching, ArrivalsAndLevels) {
    struct Case {
        double arrival_r;
        double level_r;
        std::uint64_t delay_l;
        std::uint64_t delay_r;
        double trim_l;
        double trim_r;
        const char* warning;
    };
    // A difference of 4.9 ms is 235.2 samples and rounds to 235. Past 5 ms or 6 dB the mismatch is
    // treated as a measurement problem: nothing is delayed or trimmed, and a warning is raised.
    const Case cases[] = {
        // L arrives first and is louder: L waits and is trimmed.
        {0.0049, -2.0, 235, 0, -2.0, 0.0, nullptr},
        {-0.0049, 2.0, 0, 235, 0.0, -2.0, nullptr},
        {0.0051, 0.0, 0, 0, 0.0, 0.0,
         "arrival times differ by 5.1 ms, beyond the 5 ms matching limit — check the measurement"},
        {0.0, 6.5, 0, 0, 0.0, 0.0,
         "channel levels differ by 6.5 dB, beyond the 6 dB matching limit — check the measurement"},
    };
    for (const Case& c : cases) {
        core::RoomProfile p = small_profile();
        p.channels.left.arrival_s = 0.0;
        p.channels.left.level_db = 0.0;
        p.channels.right.arrival_s = c.arrival_r;
        p.channels.right.level_db = c.level_r;
        const auto plan = plan_monitor_correction(small_settings(), p, 48000.0);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->left.delay_samples, c.delay_l);
        EXPECT_EQ(plan->right.delay_samples, c.delay_r);
        EXPECT_DOUBLE_EQ(plan->left.trim_db, c.trim_l);
        EXPECT_DOUBLE_EQ(plan->right.trim_db, c.trim_r);
        const auto& w = plan->report.warnings;
        if (c.warning != nullptr) {
            EXPECT_NE(std::find(w.begin(), w.end(), c.warning), w.end()) << c.warning;
        }
    }
    core::MonitorSettings s = small_settings();
    s.mode = core::CorrectionMode::LinearPhase;
    s.latency_budget = core::LatencyBudget::High;
    core::RoomProfile p = small_profile();
    p.channels.left.arrival_s = 0.010;
    p.channels.right.arrival_s = 0.012;
    const auto plan = plan_monitor_correction(s, p, 48000.0);
    ASSERT_TRUE(plan);
    // The difference in arrival counts, not the arrival itself: 2 ms is 96 samples, and the high
    // budget adds a pre-delay of 8192.
    EXPECT_EQ(plan->report.latency_samples, 96U + 8192U);
}

TEST(MonitorDesignPurity, SameInputsSameDesignAndNonFiniteSamplesAsZero) {
    core::RoomProfile p = small_profile();
    p.channels.left.ir[100] = std::numeric_limits<float>::quiet_NaN();
    p.channels.left.ir[200] = std::numeric_limits<float>::infinity();
    core::RoomProfile zeroed = p;
    zeroed.channels.left.ir[100] = 0.0f;
    zeroed.channels.left.ir[200] = 0.0f;
    const auto a = plan_monitor_correction(small_settings(), p, 48000.0);
    const auto b = plan_monitor_correction(small_settings(), zeroed, 48000.0);
    ASSERT_TRUE(a && b);
    // Exact equality also rules out a NaN that slipped through, since NaN does not compare equal
    // to itself.
    EXPECT_EQ(a->measured_l, b->measured_l);
    EXPECT_EQ(a->report.correction_l, b->report.correction_l);
    EXPECT_EQ(a->report.warnings, b->report.warnings);
    ASSERT_EQ(a->left.sections.size(), b->left.sections.size());
    for (std::size_t i = 0; i < a->left.sections.size(); ++i) EXPECT_EQ(a->left.sections[i].a1, b->left.sections[i].a1);
    // Both channels raise the same subsonic note; it is listed once.
    core::RoomProfile undeclared = small_profile();
    // The rolloff stays declared, so the missing limit is enough to raise the note.
    undeclared.channels.left.usable_low_hz.reset();
    undeclared.channels.right.usable_low_hz.reset();
    const auto c = plan_monitor_correction(small_settings(), undeclared, 48000.0);
    ASSERT_TRUE(c);
    EXPECT_EQ(std::count_if(c->report.warnings.begin(), c->report.warnings.end(),
                            [](const std::string& w) { return w.starts_with("the profile does not declare"); }),
              1);
}

TEST(MonitorDesignPurity, MakeupFollowsThePeakBoost) {
    const auto plan = plan_monitor_correction(golden_room::settings(), golden_room::profile(), 48000.0);
    ASSERT_TRUE(plan);
    double peak = 0.0;
    // The peak is taken over both channels and starts at 0, so both sides share one makeup and a
    // design that only cuts gets none.
    for (const double v : plan->left.correction_db) peak = std::max(peak, v);
    for (const double v : plan->right.correction_db) peak = std::max(peak, v);
    EXPECT_EQ(plan->report.peak_boost_db, peak);
    EXPECT_GT(peak, 0.0);
    const float makeup = static_cast<float>(std::pow(10.0, -peak / 20.0));
    // The trim and the makeup are rounded to f32 separately and then multiplied. The exact
    // comparison depends on that order.
    EXPECT_EQ(plan->left_set.gain, static_cast<float>(std::pow(10.0, -0.5 / 20.0)) * makeup);
    EXPECT_EQ(plan->right_set.gain, 1.0f * makeup);
    EXPECT_EQ(plan->report.hz[0], 20.0f);
}

}  // namespace
}  // namespace kv::acoustics
