/*
 * Checks how a layout's JSON and a number of names become a split point, a pre-fader count and two
 * gains, or no result when the layout asks for neither split nor pre-fader part.
 */
#include "core/instruments/rig_blend.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <optional>

namespace kv::core {
namespace {

TEST(RigBlend, SplitPreFaderPartAndGains) {
    // Equal-power gain at the midpoint, about 0.7071.
    const float half_power = static_cast<float>(std::cos(std::numbers::pi / 4.0));
    struct Case {
        const char* layout;
        std::uint64_t names;
        bool some;
        std::optional<std::uint64_t> split_at;
        std::uint64_t pre_fader = 0;
        float gain_a = 0.0F;
        float gain_b = 0.0F;
    };
    // 2.5 rounds to 3, and a pre-fader count of 9 is cut to the split at 4. A split at 38 of 38
    // names, or below zero, gives none. Blends 7 and -1 are held to 1 and 0.
    const Case cases[] = {
        {R"({"splitAt":2.5,"blend":0.25,"equalPower":false})", 38, true, 3, 0, 0.75F, 0.25F},
        {R"({"splitAt":4,"preFaderCount":9})", 38, true, 4, 4, half_power, half_power},
        {R"({"splitAt":38,"preFaderCount":2,"blend":7})", 38, true, std::nullopt, 2, 0.0F, 1.0F},
        {R"({"splitAt":-3,"preFaderCount":1,"blend":-1,"equalPower":true})", 38, true, std::nullopt,
         1, 1.0F, 0.0F},
        {R"({"preFaderCount":1,"blend":"x","equalPower":0})", 38, true, std::nullopt, 1, half_power,
         half_power},
        {R"({"splitAt":0,"preFaderCount":0})", 38, false, std::nullopt, 0, 0.0F, 0.0F},
        {R"({"blend":0.3})", 38, false, std::nullopt, 0, 0.0F, 0.0F},
        {R"([2])", 38, false, std::nullopt, 0, 0.0F, 0.0F},
        {R"(null)", 38, false, std::nullopt, 0, 0.0F, 0.0F},
    };
    for (const Case& c : cases) {
        const auto r = read_instrument_rig_blend(nlohmann::json::parse(c.layout), c.names);
        ASSERT_EQ(r.has_value(), c.some) << c.layout;
        // Rows without a result have nothing more to compare.
        if (!r) continue;
        EXPECT_EQ(r->split_at, c.split_at) << c.layout;
        EXPECT_EQ(r->pre_fader_count, c.pre_fader) << c.layout;
        EXPECT_NEAR(r->gain_a, c.gain_a, 1e-6F) << c.layout;
        EXPECT_NEAR(r->gain_b, c.gain_b, 1e-6F) << c.layout;
    }
}

}  // namespace
}  // namespace kv::core
