// Where a recording starts: the punch range, pre-roll and post-roll that
// RECORD takes from the session settings for the current position.
#pragma once

#include "core/session/records.hpp"

namespace kv::core {

// Two punch bounds closer than this (beats) make no range.
inline constexpr double kPunchMinRangeBeats = 1e-9;

struct PunchPlan {
    bool punch = false;           // the punch range applies to this take
    double punch_in = 0.0;        // always record_start
    double punch_out = 0.0;       // end of the punch range; 0 when punch is false
    double pre_roll_start = 0.0;  // record_start minus the pre-roll, never below 0
    double record_start = 0.0;
    double post_roll = 0.0;  // beats, 0 or more
};

// Reads "pre_roll_beats", "post_roll_beats", "punch_enabled",
// "punch_lock_to_locators", "punch_in", "punch_out", "locator_left" and
// "locator_right", tolerating absent, null or mistyped values, and plans the
// take from `position_beats`. Never fails; changes nothing.
[[nodiscard]] PunchPlan read_punch_settings(const SessionSettings& settings, double position_beats);

}  // namespace kv::core
