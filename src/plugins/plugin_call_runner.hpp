// Deadline-bounded foreign calls. A hosted plug-in's `process` is code we do
// not own: a call that never comes back must not take the processing thread
// (the audio callback or a mixer worker) with it. The call is handed to a
// runner thread beside the caller (a spin hand-over, no allocation, no
// lock; a futex wake only when the runner sleeps) and the caller waits no
// longer than its deadline.
//
// A call still running at its deadline is overdue, not yet hung: its block
// goes without it and the caller asks again on later blocks. A call no
// runner has taken by its deadline is withdrawn and its block goes without
// it: it is never made on the caller's thread instead, where a plug-in that
// hangs would take the audio thread with it. Whether it is
// hung is judged off the real-time path by the pool's supervisor, from the
// time the call has actually had: wall time minus the time its runner sat
// runnable waiting for a processor. A runner the system merely did not
// schedule is thus never taken for a hung plug-in, while a call that loops
// (on a processor) or blocks (asleep) runs out of time at wall speed. A hung
// runner is abandoned and a fresh one takes its place. Time the host thread
// spent inside one of the instance's editor calls is not counted either: a
// `process` waiting on a lock the plug-in's editor code holds is not hung.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/channel/detail/wait_word.hpp"
#include "platform/thread.hpp"
#include "plugins/plugin_gui_calls.hpp"

namespace kv::plugins {

using PluginCallFn = void (*)(void* context) noexcept;

enum class PluginCallResult : std::uint8_t {
  Done,        // the call returned within the deadline
  Overdue,     // started but still running at the deadline: the runner keeps
               // it, the ticket says where to ask (poll_plugin_call_rt)
  NotStarted,  // the runner never got to it by the deadline (a scheduling
               // delay, not the plug-in's fault): withdrawn, never made, and
               // the block goes without it (counted as a dry block); the
               // call's input is the caller's to hand over again
  Direct,      // no runner was free: the call was made on the caller's thread
};

inline constexpr std::size_t kPluginRunnerSlots = 32;

// One runner thread and its hand-over words. Never freed once started: an
// abandoned runner's thread may still be inside a plug-in.
struct PluginCallRunner {
  // Free -> Claimed (a caller posts) -> Free (returned in time, or collected
  // late) or Overdue (missed its deadline) -> Free (collected after it came
  // back) or Abandoned (judged hung, or disowned by its caller).
  enum State : std::uint32_t { Free = 0, Claimed = 1, Abandoned = 2, Overdue = 3 };
  static constexpr std::size_t kLine = 64;
  alignas(kLine) std::atomic<std::uint32_t> state{Free};
  alignas(kLine) std::atomic<std::uint64_t> posted{0};
  // The last call taken: by the runner to run it, or by its caller to
  // withdraw it. Whoever moves it from posted - 1 to posted owns the call.
  std::atomic<std::uint64_t> started{0};
  PluginCallFn fn = nullptr;
  void* context = nullptr;
  std::atomic<bool> sleeping{false};
  kv::core::detail::WaitWord wake;
  alignas(kLine) std::atomic<std::uint64_t> done{0};
  // Text the fatal-signal handler writes when this runner dies inside a call
  // (set with the call; null when the call has none).
  std::atomic<const char*> marker{nullptr};
  std::atomic<std::uint32_t> marker_length{0};
  // The editor-call marks of the plug-in the call belongs to (set with the
  // call; null when it has none).
  std::atomic<const PluginGuiCalls*> gui{nullptr};
  // The runner thread's kernel id, for its scheduler statistics.
  std::atomic<int> tid{0};
  // The last call's time inside the plug-in on the pool's clock, from the
  // runner taking it to its return (written before `done`).
  std::atomic<std::int64_t> inside_ns{0};
  // The supervisor's watch over an overdue call (its own fields).
  // The time counted toward a hang grows look by look: each stretch since
  // the last look, less what the runner spent waiting runnable in it, and
  // nothing for a stretch in which an editor call of the plug-in ran.
  struct Watch {
    std::uint64_t seq = 0;  // the call watched, 0 when none
    std::chrono::steady_clock::time_point last{};
    std::chrono::nanoseconds had{0};
    std::uint64_t wait_at_last_ns = 0;
    bool has_wait = false;
    PluginGuiLook gui{};
  } watch;
};

// Where an overdue call is still running; empty when none is.
struct PluginCallTicket {
  PluginCallRunner* runner = nullptr;
  std::uint64_t seq = 0;
  explicit operator bool() const noexcept { return runner != nullptr; }
};

enum class PluginCallState : std::uint8_t {
  Done,     // came back: the caller may use the call's context again
  Running,  // still inside the plug-in, not judged hung (yet)
  Hung,     // judged hung: the runner is abandoned, the context must stay
            // alive and untouched for ever
};

struct PluginCallPoolStats {
  std::atomic<std::uint64_t> calls{0};
  std::atomic<std::uint64_t> overdue{0};   // calls that missed their deadline
  std::atomic<std::uint64_t> timeouts{0};  // calls judged hung
  std::atomic<std::uint64_t> withdrawn{0};
  std::atomic<std::uint64_t> direct{0};
  std::atomic<std::uint64_t> replaced{0};
};

struct PluginCallPool {
  std::array<std::atomic<PluginCallRunner*>, kPluginRunnerSlots> slots{};
  std::size_t runner_count = 0;
  // How long a runner keeps spinning after a call before it sleeps.
  std::chrono::nanoseconds spin_window{std::chrono::microseconds(200)};
  // The time an overdue call may have (running or blocked, not waiting for
  // a processor) before it is judged hung.
  std::chrono::nanoseconds hang_limit{std::chrono::milliseconds(250)};
  // The pool's clock, which block deadlines are read off and hangs judged
  // by, and its view of a runner's scheduling: the steady clock and the
  // kernel's statistics. A test puts its own in place (any time, the
  // supervisor reads them on its thread) to decide itself which call is
  // late and which is hung, whatever the scheduler does.
  using ClockFn = std::chrono::steady_clock::time_point (*)() noexcept;
  using RunTimesFn = std::optional<platform::ThreadRunTimes> (*)(int tid) noexcept;
  std::atomic<ClockFn> now{&std::chrono::steady_clock::now};
  std::atomic<RunTimesFn> run_times{&platform::thread_run_times};
  PluginCallPoolStats stats;
  kv::core::detail::WaitWord supervisor_wake;
};

// The pool's time now, and the deadline of a call given `budget` from now
// (a block's duration). Any thread, real-time included.
[[nodiscard]] std::chrono::steady_clock::time_point plugin_call_now(const PluginCallPool& pool) noexcept;
[[nodiscard]] std::chrono::steady_clock::time_point plugin_call_deadline(const PluginCallPool& pool,
                                                                         std::chrono::nanoseconds budget) noexcept;

// While a render captures, a call is given the time a hung plug-in is judged
// by instead of its block's deadline: a render may run slower than real
// time, but must not lose a plug-in's block to the machine's load. Set by
// the audio thread once per block; read by every processing thread.
void set_render_call_wait_rt(bool on) noexcept;
[[nodiscard]] bool render_call_wait() noexcept;

// How long a render waits for a runner to take a call before the call is
// withdrawn (the runner was never scheduled in that time).
inline constexpr std::chrono::seconds kRenderRunnerWait{10};

// Blocks a plug-in went without: a call cut off by its deadline or
// withdrawn, or a block passed dry while a late call still ran. A render
// that sees it move while it captures is not exact. Any thread.
[[nodiscard]] std::uint64_t plugin_dry_blocks() noexcept;

// The crash marker text of the first plug-in that missed a block since the
// last clear (empty when none did). The render start clears it, the render
// end reads it. Not real-time.
void clear_first_dry_plugin();
[[nodiscard]] std::string first_dry_plugin();

// The process-wide pool, started on first use with one runner per logical
// processor plus one (at most kPluginRunnerSlots) and its supervisor
// "kv-plugin-watch". Off the audio thread (creates threads); later calls
// return the same pool.
PluginCallPool& ensure_plugin_call_pool();
// The pool when it exists, else null. Any thread.
[[nodiscard]] PluginCallPool* plugin_call_pool() noexcept;

// A pool of `runners` runners of its own, without a supervisor thread: the
// caller drives supervise_plugin_calls (tests). Never freed.
PluginCallPool& start_unsupervised_plugin_call_pool(std::size_t runners);

// Runs fn(context) on a free runner and waits until it returns or
// `deadline` (the pool's clock, see plugin_call_deadline) passes. A call the
// runner has not started by then is withdrawn and never made (NotStarted,
// a dry block). A call still running is Overdue: `ticket` names it, fn may
// still be running and its context must stay untouched until
// poll_plugin_call_rt says Done. Without a free runner fn runs on the
// caller's thread. `marker` (may be null) is the crash text while the call
// runs; `gui` (may be null) the plug-in's editor-call marks, whose time does
// not count toward a hang. With Done or Direct, `inside` (may be null) is
// set to the call's time inside the plug-in on the pool's clock: from when
// its runner (or the caller) began it to its return, so neither the time a
// runner waited to be woken and scheduled nor the caller's own delays count
// (a preemption in the middle of the call does). Real-time: no allocation,
// no lock.
PluginCallResult run_plugin_call_rt(PluginCallPool& pool, PluginCallFn fn, void* context,
                                    std::chrono::steady_clock::time_point deadline, PluginCallTicket& ticket,
                                    const char* marker = nullptr, std::uint32_t marker_length = 0,
                                    const PluginGuiCalls* gui = nullptr,
                                    std::chrono::nanoseconds* inside = nullptr) noexcept;

// Asks after an overdue call without waiting. Done and Hung empty the
// ticket; Done puts the runner back in service. Real-time.
PluginCallState poll_plugin_call_rt(PluginCallTicket& ticket) noexcept;

// Before a block touches an overdue call's context: true when no call is
// still using it. A call judged hung sets `hung`. Real-time.
bool settle_late_call_rt(std::atomic<bool>& hung, PluginCallTicket& pending) noexcept;

// For a side that makes no call this block (bypassed, switched off): true
// once it may give its instance's access back (plugin_access.hpp): no call
// of its own is out, and the instance is not hung (a hung call may still be
// inside the plug-in, which no one may call meanwhile). A call still running
// costs such a block nothing, so none is counted dry. A call judged hung
// sets `hung`. Real-time.
bool idle_side_may_let_go_rt(std::atomic<bool>& hung, PluginCallTicket& pending) noexcept;

// Where a caller with an overdue call goes away (off the audio thread): waits
// the time the supervisor's judgement takes (the hang limit and a margin)
// for the call to come back, then disowns it. Sets `hung` when it did not
// come back; the caller then leaks what the call may still use.
void finish_late_call(std::atomic<bool>& hung, PluginCallTicket& pending);

// Gives up an overdue call whose caller is going away: Done when it had
// come back, else its runner is abandoned (and replaced) and the result is
// Hung; the ticket is emptied. Any thread.
PluginCallState disown_plugin_call(PluginCallPool& pool, PluginCallTicket& ticket) noexcept;

// One pass of the supervisor: judges the overdue calls and replaces
// abandoned runners (starting threads). Returns whether a call is still
// overdue. Not real-time.
bool supervise_plugin_calls(PluginCallPool& pool);

// Calls still inside a plug-in past their deadline (not back yet, not
// judged hung). Any thread; for tests and the diagnostics.
[[nodiscard]] std::size_t plugin_calls_outstanding(const PluginCallPool& pool) noexcept;

// Runners currently stuck in a call (abandoned and not yet replaced) plus
// those replaced so far; for tests and the diagnostics.
[[nodiscard]] std::uint64_t plugin_runners_replaced(const PluginCallPool& pool) noexcept;

}  // namespace kv::plugins
