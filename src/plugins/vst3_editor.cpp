/*
 * Opens and closes a plug-in's editor inside an X11 window and gives the plug-in a run loop for as
 * long as it is open. Opening creates the view, hands it a reference-counted frame and attaches
 * it; the frame takes resize requests and keeps the descriptors and timers the plug-in registers.
 * The host's loop gathers these with collect_fds and next_timer_in_ms, waits, then calls
 * dispatch_fds and run_timers. Handlers may change the lists while they run, so both passes work
 * on a snapshot and check each entry again. Closing detaches the frame before the view and frame
 * are released.
 */
#include "plugins/vst3_editor.hpp"

#include <algorithm>
#include <cstring>

#include "plugins/timer_due.hpp"
#include "plugins/vst3_instance.hpp"

namespace kv::plugins {

using namespace vst3abi;

namespace {

bool same_iid(const TUID a, const TUIDArray& b) { return a != nullptr && std::memcmp(a, b.data(), 16) == 0; }

// A side of a rectangle a plug-in reports, in 64 bits (its corners may be
// anything), held within [least, 2^20].
int side(std::int32_t from, std::int32_t to, int least) {
  // Subtracting in 32 bits could overflow: corners at the two extremes differ by 4294967295, which
  // ends up held at 1048576. An inverted side, such as 100 to 90, gives -10 and becomes least.
  const std::int64_t n = std::int64_t{to} - std::int64_t{from};
  return static_cast<int>(std::clamp<std::int64_t>(n, least, std::int64_t{1} << 20));
}

template <class T>
void drop(T*& p) {
  if (p != nullptr) p->release();
  p = nullptr;
}

}  // namespace

Vst3PlugFrame::Vst3PlugFrame(std::function<void(int, int)> resize, std::function<double()> now_ms,
                             PluginGuiCalls* gui_calls)
    : resize_(std::move(resize)), now_ms_(std::move(now_ms)), gui_calls_(gui_calls) {}

// After an earlier detach this finds both lists empty, since a detached frame refuses
// registrations; no handler is released twice.
Vst3PlugFrame::~Vst3PlugFrame() { detach(true); }

tresult Vst3PlugFrame::queryInterface(const TUID iid, void** obj) {
  if (obj == nullptr) return kInvalidArgument;
  // Each interface base has its own table, so the casts below pick the matching one before the
  // pointer becomes void. FUnknown is reached through IPlugFrame because both bases contain one.
  if (same_iid(iid, kIidFUnknown) || same_iid(iid, kIidIPlugFrame)) {
    *obj = static_cast<IPlugFrame*>(this);
  } else if (same_iid(iid, kIidIRunLoop)) {
    *obj = static_cast<IRunLoop*>(this);
  } else {
    return kNoInterface;
  }
  addRef();
  return kResultOk;
}

std::uint32_t Vst3PlugFrame::addRef() { return refs_.fetch_add(1) + 1; }

std::uint32_t Vst3PlugFrame::release() {
  const std::uint32_t left = refs_.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

// The host is asked to resize first, then the view is told. The host gets bounded sides, so a
// rectangle 800 wide and 0 high asks for 800 by 1. After detach only the view is called.
tresult Vst3PlugFrame::resizeView(IPlugView* view, ViewRect* new_size) {
  if (new_size == nullptr) return kResultFalse;
  const int w = side(new_size->left, new_size->right, 1);
  const int h = side(new_size->top, new_size->bottom, 1);
  if (!detached_ && resize_) resize_(w, h);
  if (view != nullptr) (void)view->onSize(new_size);
  return kResultOk;
}

tresult Vst3PlugFrame::registerEventHandler(IEventHandler* handler, FileDescriptor fd) {
  if (handler == nullptr || fd < 0 || detached_) return kInvalidArgument;
  // Each registration takes its own reference, even for a handler already present, and is matched
  // by one release when it is removed.
  handler->addRef();
  fds_.push_back(FdWatch{handler, fd});
  return kResultOk;
}

tresult Vst3PlugFrame::unregisterEventHandler(IEventHandler* handler) {
  if (handler == nullptr) return kInvalidArgument;
  // Taken out first, released after: a release may re-enter the loop.
  std::vector<FdWatch> gone;
  std::erase_if(fds_, [&](const FdWatch& w) {
    if (w.handler != handler) return false;
    gone.push_back(w);
    return true;
  });
  for (FdWatch& w : gone) drop(w.handler);
  return gone.empty() ? kResultFalse : kResultOk;
}

tresult Vst3PlugFrame::registerTimer(ITimerHandler* handler, TimerInterval milliseconds) {
  if (handler == nullptr || milliseconds == 0 || detached_) return kInvalidArgument;
  handler->addRef();
  // A period beyond a day is as good as a day: the loop's sleep stays finite.
  const double period = static_cast<double>(std::min<TimerInterval>(milliseconds, 86'400'000));
  // The first call comes one full period from now, not at once.
  timers_.push_back(Timer{handler, period, (now_ms_ ? now_ms_() : 0.0) + period});
  return kResultOk;
}

tresult Vst3PlugFrame::unregisterTimer(ITimerHandler* handler) {
  if (handler == nullptr) return kInvalidArgument;
  std::vector<Timer> gone;
  std::erase_if(timers_, [&](const Timer& t) {
    if (t.handler != handler) return false;
    gone.push_back(t);
    return true;
  });
  for (Timer& t : gone) drop(t.handler);
  return gone.empty() ? kResultFalse : kResultOk;
}

void Vst3PlugFrame::collect_fds(std::vector<pollfd>& out) const {
  // Appends, so the caller may already have descriptors of its own in the list.
  for (const FdWatch& w : fds_) out.push_back(pollfd{w.fd, POLLIN, 0});
}

void Vst3PlugFrame::dispatch_fds(const std::vector<pollfd>& polled) {
  // A copy: a handler may register or unregister handlers while it runs.
  const std::vector<FdWatch> watches = fds_;
  for (const FdWatch& w : watches) {
    // Nonzero revents also covers hang-ups and errors, which poll reports without being asked.
    // Matching goes by descriptor number, so several handlers on one descriptor are each called.
    const bool ready = std::any_of(polled.begin(), polled.end(),
                                   [&](const pollfd& p) { return p.fd == w.fd && p.revents != 0; });
    if (!ready) continue;
    const bool still = std::any_of(fds_.begin(), fds_.end(), [&](const FdWatch& now) {
      return now.handler == w.handler && now.fd == w.fd;
    });
    if (still) {
      const PluginGuiCallScope marked(gui_calls_);
      w.handler->onFDIsSet(w.fd);
    }
  }
}

std::optional<double> Vst3PlugFrame::next_timer_in_ms(double now_ms) const {
  std::optional<double> nearest;
  for (const Timer& t : timers_) {
    // Negative for an overdue timer: due at 990 with now at 1000 gives -10. poll takes a negative
    // timeout as waiting without end, so the caller has to raise it to 0 first.
    const double in = t.next_due_ms - now_ms;
    if (!nearest || in < *nearest) nearest = in;
  }
  return nearest;
}

void Vst3PlugFrame::run_timers(double now_ms) {
  std::vector<ITimerHandler*> due;
  for (Timer& t : timers_) {
    if (t.next_due_ms > now_ms) continue;
    // Rescheduled before any handler runs, as a handler may change timers_ and invalidate this
    // reference. With a 10 ms period, a timer due at 100 moves to 110 when run at 104, but to 135
    // when run at 125.
    t.next_due_ms = next_timer_due_ms(t.next_due_ms, t.period_ms, now_ms);
    due.push_back(t.handler);
  }
  for (ITimerHandler* handler : due) {
    // Only a timer still registered fires: an earlier one may have taken it
    // out (and its handler may be gone with it).
    const bool still =
        std::any_of(timers_.begin(), timers_.end(), [&](const Timer& t) { return t.handler == handler; });
    if (still) {
      const PluginGuiCallScope marked(gui_calls_);
      handler->onTimer();
    }
  }
}

void Vst3PlugFrame::detach(bool release_handlers) {
  detached_ = true;
  resize_ = nullptr;
  // The lists are emptied before anything is released, so a handler that unregisters itself while
  // being destroyed finds no entry and causes no second release.
  std::vector<FdWatch> fds = std::move(fds_);
  std::vector<Timer> timers = std::move(timers_);
  fds_.clear();
  timers_.clear();
  if (!release_handlers) return;
  for (FdWatch& w : fds) drop(w.handler);
  for (Timer& t : timers) drop(t.handler);
}

std::optional<Vst3EditorView> open_vst3_editor(Vst3Instance& instance, std::uint64_t parent,
                                               std::function<void(int, int)> resize,
                                               std::function<double()> now_ms) {
  if (instance.controller == nullptr) return std::nullopt;
  const PluginGuiCallScope marked(&instance.gui_calls);
  IPlugView* view = instance.controller->createView("editor");
  if (view == nullptr) return std::nullopt;
  if (view->isPlatformTypeSupported(kPlatformTypeX11EmbedWindowID) != kResultOk) {
    view->release();
    return std::nullopt;
  }
  auto* frame = new Vst3PlugFrame(std::move(resize), std::move(now_ms), &instance.gui_calls);
  // The view gets the frame for the call; one that keeps it adds its own
  // reference.
  frame->addRef();
  (void)view->setFrame(frame);
  // Balances the addRef above: a view that kept no reference leaves the count as it was.
  frame->release();
  void* window = reinterpret_cast<void*>(static_cast<std::uintptr_t>(parent));
  if (view->attached(window, kPlatformTypeX11EmbedWindowID) != kResultOk) {
    (void)view->setFrame(nullptr);
    // The plug-in may still hold a reference to the frame, so release alone might not end it;
    // detaching cuts the resize callback and lets the handlers go now.
    frame->detach(true);
    frame->release();
    view->release();
    return std::nullopt;
  }
  ViewRect rect{};
  // 600 by 400 stands when the view cannot tell its size. A reported size is held to at least 64 a
  // side, so an empty rectangle gives 64 by 64.
  Vst3EditorView out{view, frame, 600, 400};
  if (view->getSize(&rect) == kResultOk) {
    out.width = side(rect.left, rect.right, 64);
    out.height = side(rect.top, rect.bottom, 64);
  }
  return out;
}

void close_vst3_editor(Vst3EditorView& editor) {
  const PluginGuiCallScope marked(editor.frame != nullptr ? editor.frame->gui_calls() : nullptr);
  if (editor.view != nullptr) {
    (void)editor.view->setFrame(nullptr);
    (void)editor.view->removed();
  }
  // Whatever the plug-in left registered goes while its view still lives:
  // a handler that is part of the view is released before the view is.
  if (editor.frame != nullptr) editor.frame->detach(true);
  // drop also nulls the pointers, so closing the same editor object again does nothing.
  drop(editor.view);
  drop(editor.frame);
}

}  // namespace kv::plugins
