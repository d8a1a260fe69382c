/*
 * Checks how session settings and a start position become a PunchPlan. Settings are loosely typed
 * JSON values, so much of the testing is about what happens when a key is missing, null or of the
 * wrong type. The range comes from the locators or from the punch keys, depending on the lock
 * setting, and it only counts if it is wide enough and ends after the position. Otherwise the plan
 * records from the position, with any pre-roll still applied.
 */
#include "core/session/punch.hpp"

#include <gtest/gtest.h>

namespace kv::core {
namespace {

using Json = nlohmann::json;

// The lock key is left unset, and in that state the locators supply the range. The bounds are
// Json, so a caller could also pass null or text.
SessionSettings locators(Json left, Json right) {
    SessionSettings s;
    s["punch_enabled"] = true;
    s["locator_left"] = std::move(left);
    s["locator_right"] = std::move(right);
    return s;
}

TEST(Punch, EmptySettingsRecordFromPosition) {
    const PunchPlan p = read_punch_settings({}, 5.0);
    EXPECT_FALSE(p.punch);
    EXPECT_EQ(p.record_start, 5.0);
    EXPECT_EQ(p.punch_in, 5.0);
    EXPECT_EQ(p.pre_roll_start, 5.0);
    EXPECT_EQ(p.post_roll, 0.0);
}

TEST(Punch, LocatorsWithPreRoll) {
    SessionSettings s = locators(8.0, 16.0);
    s["pre_roll_beats"] = 4;
    const PunchPlan from0 = read_punch_settings(s, 0.0);
    EXPECT_TRUE(from0.punch);
    EXPECT_EQ(from0.record_start, 8.0);
    EXPECT_EQ(from0.punch_in, 8.0);
    EXPECT_EQ(from0.punch_out, 16.0);
    EXPECT_EQ(from0.pre_roll_start, 4.0);

    // Starting inside the range, recording begins at the position, and the pre-roll counts back
    // from there: 12 - 4 = 8.
    const PunchPlan from12 = read_punch_settings(s, 12.0);
    EXPECT_TRUE(from12.punch);
    EXPECT_EQ(from12.record_start, 12.0);
    EXPECT_EQ(from12.pre_roll_start, 8.0);

    // The right edge is exclusive, so a start at exactly 16 is already past the range. Pre-roll
    // still applies, giving 12 and 16.
    for (double pos : {16.0, 20.0}) {
        const PunchPlan p = read_punch_settings(s, pos);
        EXPECT_FALSE(p.punch) << pos;
        EXPECT_EQ(p.record_start, pos);
        EXPECT_EQ(p.punch_in, pos);
        EXPECT_EQ(p.pre_roll_start, pos - 4.0);
    }
}

TEST(Punch, LocatorOrderAndTinyRange) {
    // Swapped locators are put in order and not rejected.
    const PunchPlan a = read_punch_settings(locators(16.0, 8.0), 0.0);
    EXPECT_TRUE(a.punch);
    EXPECT_EQ(a.record_start, 8.0);
    EXPECT_EQ(a.punch_out, 16.0);
    // A width of 5e-10 beats is treated as empty.
    EXPECT_FALSE(read_punch_settings(locators(8.0, 8.0000000005), 0.0).punch);
}

TEST(Punch, RollValues) {
    struct Case {
        Json pre;
        double position;
        double pre_roll_start;
    };
    // The pre-roll start never goes below zero: 2 - 4 gives 0, and so does a position of -2 with
    // no roll. Negative, null and text rolls count as no roll, while an unsigned integer works
    // like a float.
    const Case cases[] = {
        {4.0, 2.0, 0.0},     {4.0, 10.0, 6.0}, {0.0, 3.0, 3.0}, {-4.0, 3.0, 3.0},
        {nullptr, 3.0, 3.0}, {"4", 3.0, 3.0},  {4u, 10.0, 6.0}, {0.0, -2.0, 0.0},
    };
    for (const auto& c : cases) {
        SessionSettings s;
        s["pre_roll_beats"] = c.pre;
        EXPECT_EQ(read_punch_settings(s, c.position).pre_roll_start, c.pre_roll_start)
            << c.pre.dump();
    }
    SessionSettings s;
    s["post_roll_beats"] = 2;
    EXPECT_EQ(read_punch_settings(s, 0.0).post_roll, 2.0);
    s["post_roll_beats"] = -1;
    EXPECT_EQ(read_punch_settings(s, 0.0).post_roll, 0.0);
}

TEST(Punch, EnabledMustBeTheBooleanTrue) {
    // Only a JSON true switches punching on; 1 and "true" are not converted.
    for (Json enabled : {Json(1), Json("true"), Json(false), Json(nullptr)}) {
        SessionSettings s = locators(8.0, 16.0);
        s["punch_enabled"] = enabled;
        EXPECT_FALSE(read_punch_settings(s, 0.0).punch) << enabled.dump();
    }
}

TEST(Punch, LockSelectsTheKeyPair) {
    SessionSettings s = locators(8.0, 16.0);
    // With the lock off, the range 4 to 6 is used and the locators at 8 and 16 are ignored.
    s["punch_lock_to_locators"] = false;
    s["punch_in"] = 4.0;
    s["punch_out"] = 6.0;
    PunchPlan p = read_punch_settings(s, 0.0);
    EXPECT_TRUE(p.punch);
    EXPECT_EQ(p.record_start, 4.0);
    EXPECT_EQ(p.punch_out, 6.0);

    s.erase("punch_in");  // no fallback to the locators
    EXPECT_FALSE(read_punch_settings(s, 0.0).punch);

    s["punch_in"] = 4.0;
    s["punch_out"] = nullptr;  // a non-finite value stored by SET_PUNCH
    EXPECT_FALSE(read_punch_settings(s, 0.0).punch);

    // Only a real false selects the punch keys, so this text value brings back the locators even
    // though punch_out is still null.
    s["punch_lock_to_locators"] = "no";  // not a boolean: locators
    p = read_punch_settings(s, 0.0);
    EXPECT_TRUE(p.punch);
    EXPECT_EQ(p.record_start, 8.0);
}

}  // namespace
}  // namespace kv::core
