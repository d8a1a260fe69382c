// The periodic tasks' own runtimes: one thread ("kv-ticks") with a
// single-threaded io_context, on which the 16 ms publishers (event pump,
// meter publisher) run their ticks on one shared grid, and one
// ("kv-automation") for automation playback, whose values must reach the
// strips on time and so never wait behind a publisher's tick. A round of
// ticks that has nothing to send then costs one wake of that one thread; on
// the engine's runtime every tick woke several of its threads. Only
// sessions that receive something are woken, through their doorbells.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace boost::asio {
class io_context;
}

namespace kv::server {

// The process-wide tick runtime, started on first use and never stopped (it
// lives as long as the process, like the engine's runtime). Any thread may
// call it. Tasks on it must never block: every other periodic task waits
// behind one that does.
boost::asio::io_context& tick_runtime();

inline constexpr std::chrono::nanoseconds kGridPeriod{16'000'000};

// The origin of the 16 ms grid that the tick runtime's periodic tasks share
// (the first call's time). Any thread.
std::chrono::steady_clock::time_point tick_grid_origin();

// Adds `tick` to the grid: it runs once at once, then on every boundary
// origin + k x 16 ms, in one handler with every other grid tick, in the
// order they were added; a round that falls behind skips the boundaries it
// missed instead of catching up. One timer wakes the thread for the whole
// round. `tick` runs on the tick thread for the rest of the process's life
// and must not block; an exception it throws is logged and the grid goes
// on. Any thread; returns at once.
void add_grid_tick(std::function<void()> tick);

// Missed boundaries are skipped: given the time since the grid's origin,
// the index of the next boundary to wait for.
[[nodiscard]] std::uint64_t next_grid_index(std::chrono::nanoseconds since_origin) noexcept;

// The grid keeps two timers waiting, on different boundaries, and the one
// that fired waits next for `next` or, when the other already waits there,
// the boundary after it. The reactor then always finds the next boundary
// queued when a round's timer expires and re-arms its clock once a round,
// not once to nothing and once more when the round's timer is set again.
[[nodiscard]] std::uint64_t grid_timer_target(std::uint64_t next, std::uint64_t other_target) noexcept;

// On the tick thread: runs `wake` after the handlers queued there so far,
// that is after every task whose timer fell due with the running one, in
// the order asked; asked for during a grid round, after the round's last
// tick. A session that several of them ring in one round is then woken
// once instead of once per task. On any other thread `wake` runs at once.
// `wake` must not block; it may allocate (tick thread only).
void wake_after_due_ticks(std::function<void()> wake);

// Automation playback's runtime, started on first use, like tick_runtime.
boost::asio::io_context& automation_runtime();

}  // namespace kv::server
