// VST3 editors on X11: the host's frame object a plug-in view is attached
// to, which is also the Linux run loop the plug-in registers its descriptor
// handlers and timers with (X11 plug-ins find their run loop by asking the
// frame for it, so one object answers both interfaces), and the opening and
// closing of a view in an engine frame window. Host thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <poll.h>

#include "plugins/plugin_gui_calls.hpp"
#include "plugins/vst3_abi.hpp"

namespace kv::plugins {

struct Vst3Instance;

class Vst3PlugFrame final : public vst3abi::IPlugFrame, public vst3abi::IRunLoop {
 public:
  // `resize` gets a view's new size (each side at least 1); `now_ms` is the
  // clock timers are scheduled on; `gui_calls` (may be null) the instance's
  // editor-call marks, set around every handler the loop calls.
  Vst3PlugFrame(std::function<void(int, int)> resize, std::function<double()> now_ms,
                PluginGuiCalls* gui_calls = nullptr);
  Vst3PlugFrame(const Vst3PlugFrame&) = delete;
  Vst3PlugFrame& operator=(const Vst3PlugFrame&) = delete;

  // FUnknown, shared by both tables: answers FUnknown, IPlugFrame, IRunLoop.
  vst3abi::tresult queryInterface(const vst3abi::TUID iid, void** obj) override;
  std::uint32_t addRef() override;
  std::uint32_t release() override;

  // IPlugFrame
  vst3abi::tresult resizeView(vst3abi::IPlugView* view, vst3abi::ViewRect* new_size) override;

  // IRunLoop. The loop keeps a reference to every handler it holds.
  vst3abi::tresult registerEventHandler(vst3abi::IEventHandler* handler, vst3abi::FileDescriptor fd) override;
  vst3abi::tresult unregisterEventHandler(vst3abi::IEventHandler* handler) override;
  vst3abi::tresult registerTimer(vst3abi::ITimerHandler* handler, vst3abi::TimerInterval milliseconds) override;
  vst3abi::tresult unregisterTimer(vst3abi::ITimerHandler* handler) override;

  // The host loop's side.
  // Appends a poll entry per registered descriptor.
  void collect_fds(std::vector<pollfd>& out) const;
  // Calls `onFDIsSet` for the handlers whose descriptor `polled` reports
  // ready, each looked up afresh (a handler may unregister another).
  void dispatch_fds(const std::vector<pollfd>& polled);
  // Milliseconds until the nearest timer (negative when late); none without.
  [[nodiscard]] std::optional<double> next_timer_in_ms(double now_ms) const;
  // Fires the due timers once each; a fired timer is due again one period
  // after it fired.
  void run_timers(double now_ms);

  // The editor is going: every handler is dropped (released when
  // `release_handlers`, else left alone: the plug-in is not to be called),
  // new registrations are refused and resize requests go nowhere.
  void detach(bool release_handlers);
  [[nodiscard]] std::size_t handler_count() const noexcept { return fds_.size() + timers_.size(); }
  [[nodiscard]] PluginGuiCalls* gui_calls() const noexcept { return gui_calls_; }

 private:
  ~Vst3PlugFrame();
  struct FdWatch {
    vst3abi::IEventHandler* handler = nullptr;
    int fd = -1;
  };
  struct Timer {
    vst3abi::ITimerHandler* handler = nullptr;
    double period_ms = 0.0;
    double next_due_ms = 0.0;
  };
  std::atomic<std::uint32_t> refs_{1};
  std::function<void(int, int)> resize_;
  std::function<double()> now_ms_;
  std::vector<FdWatch> fds_;
  std::vector<Timer> timers_;
  PluginGuiCalls* gui_calls_ = nullptr;
  bool detached_ = false;
};

// An open VST3 editor: the plug-in's view, the frame object attached to it
// (the engine's reference) and the view's size when it was attached.
struct Vst3EditorView {
  vst3abi::IPlugView* view = nullptr;
  Vst3PlugFrame* frame = nullptr;
  int width = 0;
  int height = 0;
};

// Creates the controller's "editor" view and attaches it to the X window
// `parent` as "X11EmbedWindowID". Nothing when there is no controller or
// view, the view does not speak X11 or refuses to attach.
[[nodiscard]] std::optional<Vst3EditorView> open_vst3_editor(Vst3Instance& instance, std::uint64_t parent,
                                                             std::function<void(int, int)> resize,
                                                             std::function<double()> now_ms);

// Detaches the view (no frame, removed), drops whatever the plug-in left in
// the run loop, releases the view and the engine's reference to the frame.
void close_vst3_editor(Vst3EditorView& editor);

}  // namespace kv::plugins
