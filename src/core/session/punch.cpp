/*
 * Turns loosely typed session settings and the current position into a PunchPlan. The lookup
 * helpers yield nothing for an absent or mistyped value, so the planner works with optionals
 * instead of handling errors. It settles record_start first, from the punch range or the position,
 * and derives the remaining start points from it.
 */
#include "core/session/punch.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace kv::core {

namespace {

// Any JSON number (unsigned, signed or float) as f64; anything else is none.
std::optional<double> number_at(const SessionSettings& settings, const char* key) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_number()) return std::nullopt;
    return it->second.get<double>();
}

std::optional<bool> boolean_at(const SessionSettings& settings, const char* key) {
    const auto it = settings.find(key);
    if (it == settings.end() || !it->second.is_boolean()) return std::nullopt;
    return it->second.get<bool>();
}

double roll_beats(const SessionSettings& settings, const char* key) {
    const auto v = number_at(settings, key);
    // A negative roll counts as none: -2 becomes 0.
    return v ? std::max(*v, 0.0) : 0.0;
}

}  // namespace

PunchPlan read_punch_settings(const SessionSettings& settings, double position_beats) {
    const double pre_roll = roll_beats(settings, "pre_roll_beats");
    const double post_roll = roll_beats(settings, "post_roll_beats");

    PunchPlan plan;
    plan.record_start = position_beats;
    // An empty optional does not equal true, so a missing or mistyped flag leaves punch off.
    if (boolean_at(settings, "punch_enabled") == true) {
        // Only an explicit false unlocks the punch keys; anything else uses
        // the locators.
        const bool use_punch_keys = boolean_at(settings, "punch_lock_to_locators") == false;
        const auto a = number_at(settings, use_punch_keys ? "punch_in" : "locator_left");
        const auto b = number_at(settings, use_punch_keys ? "punch_out" : "locator_right");
        if (a && b && std::abs(*a - *b) > kPunchMinRangeBeats) {
            const double lo = std::min(*a, *b);
            const double hi = std::max(*a, *b);
            // With bounds 12 and 4 the range is 4 to 12. Position 6 records from 6, position 0
            // from 4; at 12 or later nothing of the range is left and the take starts at the
            // position without punch.
            const double start = std::max(lo, position_beats);
            if (hi > start) {
                plan.punch = true;
                plan.record_start = start;
                plan.punch_out = hi;
            }
        }
    }
    plan.punch_in = plan.record_start;
    const double pre = plan.record_start - pre_roll;
    // A record start of 6 with a pre-roll of 8 gives -2, which becomes 0.
    plan.pre_roll_start = pre < 0.0 ? 0.0 : pre;
    plan.post_roll = post_roll;
    return plan;
}

}  // namespace kv::core
