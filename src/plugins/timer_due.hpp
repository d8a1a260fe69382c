// When a plug-in timer that fired at `now_ms` is due next. A pass that runs
// a little late keeps the timer's cadence (due + period), so a 10 ms timer
// still fires 100 times a second on a busy host thread; a pass that missed
// whole periods fires once and starts afresh from now, never catching up
// with a burst of calls.
#pragma once

namespace kv::plugins {

[[nodiscard]] inline double next_timer_due_ms(double due_ms, double period_ms, double now_ms) noexcept {
    const double on_cadence = due_ms + period_ms;
    return on_cadence > now_ms ? on_cadence : now_ms + period_ms;
}

}  // namespace kv::plugins
