#include "plugins/plugin_call_runner.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>

#include "core/log/log.hpp"
#include "core/util/rt_guard.hpp"
#include "platform/processors.hpp"
#include "platform/thread.hpp"
#include "plugins/plugin_crash_signal.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KV_CPU_PAUSE() _mm_pause()
#else
#define KV_CPU_PAUSE() ((void)0)
#endif

namespace kv::plugins {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<PluginCallPool*> g_pool{nullptr};
std::mutex g_pool_mutex;

std::atomic<bool> g_render_call_wait{false};
// A render's look between sleeps while it waits for a call.
constexpr std::chrono::microseconds kRenderWaitStep{50};
// How long a caller spins for its call before it sleeps between looks
// (kRenderWaitStep apart). Most calls are back well within it; a caller
// that spun on to its deadline held its processor at its own real-time
// priority the whole time, so a runner of lower priority woken on that
// processor could not run there, the call came back late every block, and
// a caller behind its schedule never slept at all: one such engine beside
// another on a small machine kept every other real-time thread of the same
// priority (other audio threads) off the processors for seconds.
constexpr std::chrono::microseconds kCallerSpin{100};
std::atomic<std::uint64_t> g_dry_blocks{0};

// The first dry block's plug-in: claimed by one writer (0 -> 1), written,
// then published (2). Cleared by the render start.
constexpr std::size_t kDryNameCapacity = 512;
std::atomic<std::uint32_t> g_dry_name_state{0};
std::array<char, kDryNameCapacity> g_dry_name{};
std::size_t g_dry_name_length = 0;

void note_dry_block_rt(const char* marker, std::uint32_t marker_length) noexcept {
  g_dry_blocks.fetch_add(1, std::memory_order_relaxed);
  if (marker == nullptr || marker_length == 0) return;
  std::uint32_t expected = 0;
  if (!g_dry_name_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  g_dry_name_length = std::min<std::size_t>(marker_length, kDryNameCapacity);
  std::copy_n(marker, g_dry_name_length, g_dry_name.begin());
  g_dry_name_state.store(2, std::memory_order_release);
}

void runner_main(PluginCallRunner* r, std::chrono::nanoseconds spin_window,
                 const std::atomic<PluginCallPool::ClockFn>* clock) {
  r->tid.store(platform::current_thread_id(), std::memory_order_release);
  (void)platform::raise_realtime_priority(platform::RtRank::Worker);
  platform::enable_flush_to_zero();
  std::uint64_t seen = 0;
  for (;;) {
    // Spin a while for the next call (calls of one block follow each other
    // closely), then sleep until one is posted.
    const Clock::time_point spin_until = Clock::now() + spin_window;
    std::uint32_t spins = 0;
    while (r->posted.load(std::memory_order_acquire) == seen) {
      if (r->state.load(std::memory_order_acquire) == PluginCallRunner::Abandoned) return;
      KV_CPU_PAUSE();
      if ((++spins & 63U) == 0 && Clock::now() >= spin_until) {
        const std::uint32_t ticket = r->wake.prepare_wait();
        r->sleeping.store(true, std::memory_order_seq_cst);
        if (r->posted.load(std::memory_order_seq_cst) != seen ||
            r->state.load(std::memory_order_seq_cst) == PluginCallRunner::Abandoned) {
          r->wake.cancel_wait();
        } else {
          r->wake.wait(ticket, Clock::now() + std::chrono::seconds(1));
        }
        r->sleeping.store(false, std::memory_order_relaxed);
        spins = 0;
      }
    }
    seen = r->posted.load(std::memory_order_acquire);
    std::uint64_t expected = seen - 1;
    if (!r->started.compare_exchange_strong(expected, seen, std::memory_order_acq_rel)) continue;  // withdrawn
    set_plugin_crash_marker_of_thread(r->marker.load(std::memory_order_acquire),
                                      r->marker_length.load(std::memory_order_acquire));
    const PluginCallPool::ClockFn now = clock->load(std::memory_order_acquire);
    const Clock::time_point began = now();
    r->fn(r->context);
    r->inside_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(now() - began).count(),
                       std::memory_order_relaxed);
    set_plugin_crash_marker_of_thread(nullptr, 0);
    r->done.store(seen, std::memory_order_release);
    // A caller that gave up on this call has abandoned the runner: it ends
    // here (its record stays, as a late reader may still look at it).
    if (r->state.load(std::memory_order_acquire) == PluginCallRunner::Abandoned) return;
  }
}

PluginCallRunner* start_runner(const PluginCallPool& pool, std::size_t index) {
  auto* r = new PluginCallRunner();
  const auto spin = pool.spin_window;
  const auto* clock = &pool.now;
  if (platform::spawn_detached_thread("kv-plugin-run-" + std::to_string(index),
                                      [r, spin, clock] { runner_main(r, spin, clock); })) {
    delete r;
    return nullptr;
  }
  return r;
}

// Judges one overdue call: hung once the time it has had reaches the
// pool's limit. Each look adds the stretch since the last one, less what
// its runner spent waiting runnable for a processor (without scheduler
// statistics every moment counts as had), and adds nothing when an editor
// call of the plug-in ran in that stretch: a `process` waiting for a lock
// its editor code holds on the host thread is not stuck in the plug-in.
void judge_overdue(PluginCallPool& pool, PluginCallRunner& r, std::size_t index) {
  const std::uint64_t seq = r.posted.load(std::memory_order_acquire);
  if (r.done.load(std::memory_order_acquire) == seq) return;  // back: its caller collects it
  const Clock::time_point now = plugin_call_now(pool);
  const auto times = pool.run_times.load(std::memory_order_acquire)(r.tid.load(std::memory_order_acquire));
  const PluginGuiCalls* gui = r.gui.load(std::memory_order_acquire);
  PluginCallRunner::Watch& w = r.watch;
  if (w.seq != seq) {
    w = PluginCallRunner::Watch{seq, now, std::chrono::nanoseconds(0), times ? times->runnable_wait_ns : 0,
                                times.has_value(), look_at_gui_calls(gui)};
    return;
  }
  auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(now - w.last);
  if (times) {
    if (w.has_wait) {
      const std::uint64_t waited =
          times->runnable_wait_ns >= w.wait_at_last_ns ? times->runnable_wait_ns - w.wait_at_last_ns : 0;
      step -= std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(waited, INT64_MAX)));
    }
    w.wait_at_last_ns = times->runnable_wait_ns;
    w.has_wait = true;
  }
  w.last = now;
  if (!gui_call_ran_since(gui, w.gui) && step > std::chrono::nanoseconds(0)) w.had += step;
  const auto had = w.had;
  if (had < pool.hang_limit) return;
  std::uint32_t expected = PluginCallRunner::Overdue;
  if (r.done.load(std::memory_order_acquire) == seq ||
      !r.state.compare_exchange_strong(expected, PluginCallRunner::Abandoned, std::memory_order_acq_rel)) {
    return;  // came back, or its caller let go of it, just now
  }
  pool.stats.timeouts.fetch_add(1, std::memory_order_relaxed);
  kv::core::logger(kv::core::LogTarget::Audio)
      .warn("plugin call on runner {} judged hung: {} ms inside the plugin without coming back", index,
            std::chrono::duration_cast<std::chrono::milliseconds>(had).count());
}

// Replaces abandoned runners. The abandoned record is leaked on purpose:
// its thread may be inside a plug-in for ever, and a caller that loaded the
// old pointer may still try (and fail) to claim it.
void replace_abandoned(PluginCallPool& pool, PluginCallRunner& r, std::size_t index) {
  // Wake it in case it sleeps, so a runner that did return ends.
  r.wake.wake();
  PluginCallRunner* fresh = start_runner(pool, index);
  if (fresh == nullptr) return;  // tried again on the next pass
  pool.slots[index].store(fresh, std::memory_order_release);
  pool.stats.replaced.fetch_add(1, std::memory_order_relaxed);
  kv::core::logger(kv::core::LogTarget::Audio)
      .warn("plugin call runner {} abandoned inside a plugin call; its thread is leaked and replaced", index);
}

// Looks every 50 ms, every 5 ms while a call is overdue (the judgement's
// grain), and at once when a caller reports one.
void supervisor_main(PluginCallPool* pool) {
  bool watching = false;
  for (;;) {
    const std::uint32_t ticket = pool->supervisor_wake.prepare_wait();
    pool->supervisor_wake.wait(ticket, Clock::now() + (watching ? std::chrono::milliseconds(5)
                                                                : std::chrono::milliseconds(50)));
    watching = supervise_plugin_calls(*pool);
  }
}

// The plug-in's own allocations are not ours to refuse: the guard is lifted
// for the foreign call only.
void run_direct(PluginCallFn fn, void* context, const char* marker, std::uint32_t marker_length) noexcept {
  const bool guarded = core::rt_guard_thread_marked();
  if (guarded) core::rt_guard_leave();
  set_plugin_crash_marker_of_thread(marker, marker_length);
  fn(context);
  set_plugin_crash_marker_of_thread(nullptr, 0);
  if (guarded) core::rt_guard_enter();
}

}  // namespace

PluginCallPool* plugin_call_pool() noexcept { return g_pool.load(std::memory_order_acquire); }

namespace {
// Lives for the rest of the process: runner threads never end while a
// plug-in may still be inside one.
PluginCallPool* make_pool(std::size_t runners) {
  auto* pool = new PluginCallPool();
  const std::size_t wanted = std::clamp<std::size_t>(runners, 1, kPluginRunnerSlots);
  for (std::size_t i = 0; i < wanted; ++i) {
    PluginCallRunner* r = start_runner(*pool, i);
    if (r == nullptr) break;
    pool->slots[i].store(r, std::memory_order_relaxed);
    pool->runner_count = i + 1;
  }
  return pool;
}
}  // namespace

PluginCallPool& start_unsupervised_plugin_call_pool(std::size_t runners) { return *make_pool(runners); }

PluginCallPool& ensure_plugin_call_pool() {
  if (PluginCallPool* p = plugin_call_pool()) return *p;
  std::lock_guard lock(g_pool_mutex);
  if (PluginCallPool* p = plugin_call_pool()) return *p;
  PluginCallPool* pool =
      make_pool(std::max<std::size_t>(std::size_t{platform::usable_processors()} + 1, 2));
  (void)platform::spawn_detached_thread("kv-plugin-watch", [pool] { supervisor_main(pool); });
  g_pool.store(pool, std::memory_order_release);
  return *pool;
}

Clock::time_point plugin_call_now(const PluginCallPool& pool) noexcept {
  return pool.now.load(std::memory_order_acquire)();
}

Clock::time_point plugin_call_deadline(const PluginCallPool& pool, std::chrono::nanoseconds budget) noexcept {
  return plugin_call_now(pool) + budget;
}

void set_render_call_wait_rt(bool on) noexcept { g_render_call_wait.store(on, std::memory_order_relaxed); }

bool render_call_wait() noexcept { return g_render_call_wait.load(std::memory_order_relaxed); }

std::uint64_t plugin_dry_blocks() noexcept { return g_dry_blocks.load(std::memory_order_relaxed); }

void clear_first_dry_plugin() {
  std::uint32_t expected = 2;
  (void)g_dry_name_state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

std::string first_dry_plugin() {
  if (g_dry_name_state.load(std::memory_order_acquire) != 2) return {};
  return std::string(g_dry_name.data(), g_dry_name_length);
}

PluginCallResult run_plugin_call_rt(PluginCallPool& pool, PluginCallFn fn, void* context,
                                    Clock::time_point deadline, PluginCallTicket& ticket, const char* marker,
                                    std::uint32_t marker_length, const PluginGuiCalls* gui,
                                    std::chrono::nanoseconds* inside) noexcept {
  ticket = PluginCallTicket{};
  pool.stats.calls.fetch_add(1, std::memory_order_relaxed);
  PluginCallRunner* r = nullptr;
  for (std::size_t i = 0; i < pool.runner_count && r == nullptr; ++i) {
    PluginCallRunner* c = pool.slots[i].load(std::memory_order_acquire);
    std::uint32_t expected = PluginCallRunner::Free;
    if (c != nullptr &&
        c->state.compare_exchange_strong(expected, PluginCallRunner::Claimed, std::memory_order_acq_rel)) {
      r = c;
    }
  }
  if (r == nullptr) {
    // More processing threads than runners, or every runner stuck: the
    // call is made here, unguarded, rather than the slot going silent.
    pool.stats.direct.fetch_add(1, std::memory_order_relaxed);
    const PluginCallPool::ClockFn now = pool.now.load(std::memory_order_acquire);
    const Clock::time_point began = now();
    run_direct(fn, context, marker, marker_length);
    if (inside != nullptr) *inside = std::chrono::duration_cast<std::chrono::nanoseconds>(now() - began);
    return PluginCallResult::Direct;
  }
  r->fn = fn;
  r->context = context;
  r->marker.store(marker, std::memory_order_relaxed);
  r->marker_length.store(marker_length, std::memory_order_relaxed);
  r->gui.store(gui, std::memory_order_relaxed);
  const std::uint64_t seq = r->posted.load(std::memory_order_relaxed) + 1;
  r->posted.store(seq, std::memory_order_seq_cst);
  if (r->sleeping.load(std::memory_order_seq_cst)) r->wake.wake();

  std::uint32_t spins = 0;
  const bool render = render_call_wait();
  const PluginCallPool::ClockFn now = pool.now.load(std::memory_order_acquire);
  bool watched = false;  // a render's call handed to the supervisor's judgement
  const Clock::time_point posted_at = now();
  const Clock::time_point spin_until = posted_at + kCallerSpin;
  Clock::time_point withdraw_at = render ? std::max(deadline, posted_at + kRenderRunnerWait) : deadline;
  while (r->done.load(std::memory_order_acquire) != seq) {
    if (watched) {
      // A render waits for the plug-in itself, not for a deadline, until the
      // call is back or the supervisor judges it hung. It sleeps between
      // looks: a runner of lower priority may need this very processor, and
      // a yield would never let it on. A runner the system never schedules
      // at all gives up the call at the render's own limit.
      std::this_thread::sleep_for(kRenderWaitStep);
      if (r->state.load(std::memory_order_acquire) == PluginCallRunner::Abandoned || now() >= withdraw_at) {
        if (r->done.load(std::memory_order_acquire) == seq) continue;
        ticket = PluginCallTicket{r, seq};
        note_dry_block_rt(marker, marker_length);
        return PluginCallResult::Overdue;
      }
      continue;
    }
    KV_CPU_PAUSE();
    if ((++spins & 15U) != 0) continue;
    const Clock::time_point looked = now();
    if (looked < deadline) {
      if (looked >= spin_until) std::this_thread::sleep_for(kRenderWaitStep);
      continue;
    }
    if (r->done.load(std::memory_order_acquire) == seq) break;
    if (render && r->started.load(std::memory_order_acquire) != seq) {
      // Not taken yet: a loaded machine, not the plug-in. A render
      // waits for the runner (sleeping, as above) up to its own limit.
      if (now() < withdraw_at) {
        std::this_thread::sleep_for(kRenderWaitStep);
        continue;
      }
    }
    std::uint64_t expected = seq - 1;
    if (r->started.compare_exchange_strong(expected, seq, std::memory_order_acq_rel)) {
      // Never started (the runner was not scheduled in time, no fault of
      // the plug-in): withdrawn, the runner stays in service, and the
      // block goes without the call (counted). It is not made here
      // instead: this thread may be the audio callback, and the plug-in
      // may be one that never comes back.
      pool.stats.withdrawn.fetch_add(1, std::memory_order_relaxed);
      r->state.store(PluginCallRunner::Free, std::memory_order_release);
      note_dry_block_rt(marker, marker_length);
      return PluginCallResult::NotStarted;
    }
    if (render) {
      // Started: the supervisor watches it as an overdue call (it judges
      // by the time the call really had), while this render waits up to
      // its own limit from now.
      withdraw_at = now() + kRenderRunnerWait;
      std::uint32_t claimed = PluginCallRunner::Claimed;
      if (r->state.compare_exchange_strong(claimed, PluginCallRunner::Overdue, std::memory_order_acq_rel)) {
        pool.supervisor_wake.notify_all();
      }
      watched = true;
      continue;
    }
    // Started and not back: late, not yet hung. The runner keeps the
    // call; whether it is hung is the supervisor's judgement, from the
    // time the call actually gets to run.
    r->state.store(PluginCallRunner::Overdue, std::memory_order_release);
    pool.stats.overdue.fetch_add(1, std::memory_order_relaxed);
    pool.supervisor_wake.notify_all();
    ticket = PluginCallTicket{r, seq};
    note_dry_block_rt(marker, marker_length);
    return PluginCallResult::Overdue;
  }
  // Read before the runner is freed: another caller's call may take it
  // right after.
  if (inside != nullptr) *inside = std::chrono::nanoseconds(r->inside_ns.load(std::memory_order_relaxed));
  if (watched) {
    // Back in time for the render; the supervisor may have judged it hung
    // a moment before it returned, and then the runner stays abandoned.
    std::uint32_t overdue = PluginCallRunner::Overdue;
    if (!r->state.compare_exchange_strong(overdue, PluginCallRunner::Free, std::memory_order_acq_rel)) {
      ticket = PluginCallTicket{r, seq};
      note_dry_block_rt(marker, marker_length);
      return PluginCallResult::Overdue;
    }
    return PluginCallResult::Done;
  }
  r->state.store(PluginCallRunner::Free, std::memory_order_release);
  return PluginCallResult::Done;
}

PluginCallState poll_plugin_call_rt(PluginCallTicket& ticket) noexcept {
  if (!ticket) return PluginCallState::Done;
  PluginCallRunner* r = ticket.runner;
  if (r->done.load(std::memory_order_acquire) == ticket.seq) {
    std::uint32_t expected = PluginCallRunner::Overdue;
    const bool collected =
        r->state.compare_exchange_strong(expected, PluginCallRunner::Free, std::memory_order_acq_rel);
    ticket = PluginCallTicket{};
    // Judged hung a moment before it came back: it stays judged.
    return collected ? PluginCallState::Done : PluginCallState::Hung;
  }
  if (r->state.load(std::memory_order_acquire) == PluginCallRunner::Abandoned) {
    ticket = PluginCallTicket{};
    return PluginCallState::Hung;
  }
  return PluginCallState::Running;
}

PluginCallState disown_plugin_call(PluginCallPool& pool, PluginCallTicket& ticket) noexcept {
  const PluginCallState state = poll_plugin_call_rt(ticket);
  if (state != PluginCallState::Running) return state;
  std::uint32_t expected = PluginCallRunner::Overdue;
  if (ticket.runner->state.compare_exchange_strong(expected, PluginCallRunner::Abandoned,
                                                   std::memory_order_acq_rel)) {
    pool.supervisor_wake.notify_all();
  }
  ticket = PluginCallTicket{};
  return PluginCallState::Hung;
}

bool supervise_plugin_calls(PluginCallPool& pool) {
  bool overdue = false;
  for (std::size_t i = 0; i < pool.runner_count; ++i) {
    PluginCallRunner* r = pool.slots[i].load(std::memory_order_acquire);
    if (r == nullptr) continue;
    if (r->state.load(std::memory_order_acquire) == PluginCallRunner::Overdue) {
      judge_overdue(pool, *r, i);
      overdue = overdue || r->state.load(std::memory_order_acquire) == PluginCallRunner::Overdue;
    }
    if (r->state.load(std::memory_order_acquire) == PluginCallRunner::Abandoned) replace_abandoned(pool, *r, i);
  }
  return overdue;
}

std::size_t plugin_calls_outstanding(const PluginCallPool& pool) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pool.runner_count; ++i) {
    const PluginCallRunner* r = pool.slots[i].load(std::memory_order_acquire);
    if (r == nullptr || r->state.load(std::memory_order_acquire) != PluginCallRunner::Overdue) continue;
    if (r->done.load(std::memory_order_acquire) != r->posted.load(std::memory_order_acquire)) ++n;
  }
  return n;
}

std::uint64_t plugin_runners_replaced(const PluginCallPool& pool) noexcept {
  return pool.stats.replaced.load(std::memory_order_relaxed);
}

bool settle_late_call_rt(std::atomic<bool>& hung, PluginCallTicket& pending) noexcept {
  if (!pending) return true;
  switch (poll_plugin_call_rt(pending)) {
    case PluginCallState::Done:
      return true;
    case PluginCallState::Running:
      note_dry_block_rt(nullptr, 0);
      return false;
    case PluginCallState::Hung:
      break;
  }
  hung.store(true, std::memory_order_release);
  return false;
}

bool idle_side_may_let_go_rt(std::atomic<bool>& hung, PluginCallTicket& pending) noexcept {
  if (pending) {
    switch (poll_plugin_call_rt(pending)) {
      case PluginCallState::Done:
        break;
      case PluginCallState::Running:
        return false;
      case PluginCallState::Hung:
        hung.store(true, std::memory_order_release);
        return false;
    }
  }
  return !hung.load(std::memory_order_acquire);
}

void finish_late_call(std::atomic<bool>& hung, PluginCallTicket& pending) {
  if (!pending) return;
  PluginCallPool* pool = plugin_call_pool();
  const auto until = std::chrono::steady_clock::now() +
                     (pool != nullptr ? pool->hang_limit : std::chrono::nanoseconds(0)) +
                     std::chrono::milliseconds(100);
  PluginCallState state = poll_plugin_call_rt(pending);
  while (state == PluginCallState::Running && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state = poll_plugin_call_rt(pending);
  }
  if (state == PluginCallState::Running) {
    state = pool != nullptr ? disown_plugin_call(*pool, pending) : PluginCallState::Hung;
  }
  if (state == PluginCallState::Hung) hung.store(true, std::memory_order_release);
}

}  // namespace kv::plugins

// Unity builds compile the next file in the same unit.
#undef KV_CPU_PAUSE
