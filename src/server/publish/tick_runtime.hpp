// The periodic tasks' own runtimes: one thread ("kv-ticks") with a
// single-threaded io_context, on which the 16 ms publishers (event pump,
// meter publisher) wait for their timers and run their ticks, and one
// ("kv-automation") for automation playback, whose values must reach the
// strips on time and so never wait behind a publisher's tick. A tick that has nothing to send then costs one wake of that one
// thread; on the engine's runtime every tick woke several of its threads.
// Only sessions that receive something are woken, through their doorbells.
#pragma once

#include <chrono>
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

// The origin of the 16 ms grid that the tick runtime's periodic tasks share
// (the first call's time): timers of several tasks that fall due together
// cost the tick thread one wake instead of one each. Any thread.
std::chrono::steady_clock::time_point tick_grid_origin();

// On the tick thread: runs `wake` after the handlers queued there so far,
// that is after every task whose timer fell due with the running one (the
// event pump, the meter publisher and the tap publishers share the grid),
// in the order asked. A session that several of them ring in one round is
// then woken once instead of once per task. On any other thread `wake` runs
// at once. `wake` must not block; it may allocate (tick thread only).
void wake_after_due_ticks(std::function<void()> wake);

// Automation playback's runtime, started on first use, like tick_runtime.
boost::asio::io_context& automation_runtime();

}  // namespace kv::server
