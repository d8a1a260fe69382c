// The monitor excursion reports: nothing while the flag stays clear, one
// report per tick while it is set (each peak reported once, non-finite
// ones as 0.0), and one "active": false report when it clears.
#include "server/publish/monitor_excursion.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/observer/observer_state.hpp"

namespace kv::server {
namespace {

// The observer keeps each peak as the bit pattern of a float in a 32-bit integer atomic, hence the
// bit_cast: a plain conversion would turn 0.5 into 0.
void store_peaks(core::ObserverState& o, float l, float r) {
    o.monitor_excursion_peak_l.store(std::bit_cast<std::uint32_t>(l));
    o.monitor_excursion_peak_r.store(std::bit_cast<std::uint32_t>(r));
}

TEST(MonitorExcursionTask, ReportsWhileActiveAndOnceWhenItStops) {
    auto o = core::new_observer_state();
    MonitorExcursionTask task;
    store_peaks(*o, 0.5F, 0.25F);  // stored, but the flag is clear
    EXPECT_FALSE(run_monitor_excursion_tick(task, *o).has_value());
    // Idle ticks must leave the stored peaks alone: the first active report below still carries
    // 0.5 and 0.25.
    EXPECT_FALSE(run_monitor_excursion_tick(task, *o).has_value());

    o->monitor_excursion_active.store(1);
    auto text = run_monitor_excursion_tick(task, *o);
    ASSERT_TRUE(text.has_value());
    // The whole text is compared, so key order counts; nlohmann::json sorts object keys by
    // default. 0.5 and 0.25 are exact in binary, so they print without stray digits.
    EXPECT_EQ(*text, R"({"active":true,"event":"MONITOR_EXCURSION","l":0.5,"r":0.25})");
    EXPECT_EQ(o->monitor_excursion_peak_l.load(), 0U) << "each value is reported once";
    text = run_monitor_excursion_tick(task, *o);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"active":true,"event":"MONITOR_EXCURSION","l":0.0,"r":0.0})");

    o->monitor_excursion_active.store(0);
    text = run_monitor_excursion_tick(task, *o);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, R"({"active":false,"event":"MONITOR_EXCURSION","l":0.0,"r":0.0})");
    EXPECT_FALSE(run_monitor_excursion_tick(task, *o).has_value());
}

TEST(MonitorExcursionTask, NonFinitePeaksAreReportedAsZero) {
    const float cases[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity()};
    for (float bad : cases) {
        auto o = core::new_observer_state();
        MonitorExcursionTask task;
        o->monitor_excursion_active.store(1);
        // The right peak is finite and must come through unchanged, so one bad side does not blank
        // the other.
        store_peaks(*o, bad, 0.125F);
        const auto text = run_monitor_excursion_tick(task, *o);
        ASSERT_TRUE(text.has_value());
        const auto j = nlohmann::json::parse(*text);
        // JSON has no NaN or infinity, and nlohmann::json writes them as null, on which
        // get<double>() would throw. The 0.0 must therefore be put in before the text is made.
        EXPECT_EQ(j["l"].get<double>(), 0.0);
        EXPECT_EQ(j["r"].get<double>(), 0.125);
    }
}

TEST(MonitorExcursionTask, ASingleActiveTickIsFollowedByOneInactiveReport) {
    auto o = core::new_observer_state();
    MonitorExcursionTask task;
    o->monitor_excursion_active.store(1);
    EXPECT_TRUE(run_monitor_excursion_tick(task, *o).has_value());
    o->monitor_excursion_active.store(0);
    const auto text = run_monitor_excursion_tick(task, *o);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(nlohmann::json::parse(*text)["active"], false);
    // The task carries this flag from tick to tick to notice the change from active to clear; it
    // has to be false again once the inactive report is out.
    EXPECT_FALSE(task.was_active);
}

}  // namespace
}  // namespace kv::server
