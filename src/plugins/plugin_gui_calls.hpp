// The plug-in host thread's mark "inside an editor call of this instance".
// Many plug-ins guard their state with one lock that both their editor code
// and their `process` take. While the host thread is inside the editor's
// create, show, set_parent, destroy, or a timer or descriptor callback, a
// `process` call of the same instance may wait on that lock: the wait is
// the editor's, not the plug-in's real-time cost. The block still goes
// without the call (and is counted dry), but the time neither counts toward
// judging the call hung nor toward the over-budget streak that bypasses
// the insert for good. A call still stuck once the editor call is back is
// judged as before.
//
// Two words the host thread writes and any thread reads; no lock is shared
// with the audio side.
#pragma once

#include <atomic>
#include <cstdint>

namespace kv::plugins {

struct PluginGuiCalls {
  std::atomic<std::uint32_t> begun{0};    // editor calls entered so far (wraps)
  std::atomic<std::uint32_t> running{0};  // editor calls inside now (nested ones counted)
};

// Marks one editor call for its lifetime. Host thread; a null record marks
// nothing.
class PluginGuiCallScope {
 public:
  explicit PluginGuiCallScope(PluginGuiCalls* calls) noexcept : calls_(calls) {
    if (calls_ == nullptr) return;
    calls_->begun.fetch_add(1, std::memory_order_seq_cst);
    calls_->running.fetch_add(1, std::memory_order_seq_cst);
  }
  ~PluginGuiCallScope() {
    if (calls_ != nullptr) calls_->running.fetch_sub(1, std::memory_order_seq_cst);
  }
  PluginGuiCallScope(const PluginGuiCallScope&) = delete;
  PluginGuiCallScope& operator=(const PluginGuiCallScope&) = delete;

 private:
  PluginGuiCalls* calls_;
};

// One look at the marks, kept by a reader until its next look.
struct PluginGuiLook {
  std::uint32_t begun = 0;
  bool running = false;
};

// Calls begun are read before calls running: a call entered between the
// two reads is then seen either running now or as begun at the next look.
[[nodiscard]] inline PluginGuiLook look_at_gui_calls(const PluginGuiCalls* calls) noexcept {
  if (calls == nullptr) return {};
  PluginGuiLook look;
  look.begun = calls->begun.load(std::memory_order_seq_cst);
  look.running = calls->running.load(std::memory_order_seq_cst) != 0;
  return look;
}

// Whether an editor call of the instance ran at any moment between the look
// `before` and now (running at either end, or begun in between); `before`
// becomes now's look. Any thread, real-time included.
[[nodiscard]] inline bool gui_call_ran_since(const PluginGuiCalls* calls, PluginGuiLook& before) noexcept {
  const PluginGuiLook now = look_at_gui_calls(calls);
  const bool ran = before.running || now.running || now.begun != before.begun;
  before = now;
  return ran;
}

}  // namespace kv::plugins
