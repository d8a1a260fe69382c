// The VST3 editor's host side without an X server: the frame object that is
// also the plug-in's run loop (interfaces, resize requests, handler
// references, timers, descriptors, teardown), and the opening and closing
// of a view against a controller double.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugins/vst3_editor.hpp"
#include "plugins/vst3_instance.hpp"

namespace kv::plugins {
namespace {

using namespace vst3abi;

// The interface calls take an id as a plain pointer to its bytes, while the constants are arrays;
// this views the same bytes without copying them.
const char* iid(const TUIDArray& a) { return reinterpret_cast<const char*>(a.data()); }

// A handler with a real count, so the test sees every reference the loop
// takes and gives back, and whether it is called after it was let go.
template <class Interface>
class Counted : public Interface {
 public:
  tresult queryInterface(const TUID, void**) override { return kNoInterface; }
  std::uint32_t addRef() override { return ++refs; }
  // Reaching zero deletes nothing: the doubles are locals or members of the tests, and their
  // counts must stay readable after the code under test has let go.
  std::uint32_t release() override { return --refs; }
  // The starting 1 stands for the test's own reference, so a reading of 2 means one reference is
  // held elsewhere and 1 means it came back.
  std::uint32_t refs = 1;
};

struct Timer final : Counted<ITimerHandler> {
  void onTimer() override {
    ++fired;
    // Runs inside the frame's timer pass, which lets a test change the registrations while the
    // pass is still under way.
    if (on_fire) on_fire();
  }
  int fired = 0;
  std::function<void()> on_fire;
};

struct Events final : Counted<IEventHandler> {
  void onFDIsSet(FileDescriptor fd) override { seen.push_back(fd); }
  std::vector<int> seen;
};

struct Frame {
  std::vector<std::pair<int, int>> resizes;
  double now = 0.0;
  // Both callbacks capture this, so a Frame has to stay where it was built. The object is created
  // with one reference, which the destructor gives back; it is released and not deleted because a
  // plug-in may hold references too.
  Vst3PlugFrame* frame = new Vst3PlugFrame([this](int w, int h) { resizes.emplace_back(w, h); },
                                           [this] { return now; });
  ~Frame() { frame->release(); }
};

TEST(Vst3PlugFrame, OneObjectAnswersAsFrameAndAsRunLoop) {
  Frame f;
  void* as_frame = nullptr;
  void* as_loop = nullptr;
  void* as_unknown = nullptr;
  // A recognisable non-null value, so that a refused query that writes null to the out-argument
  // would be noticed.
  void* other = reinterpret_cast<void*>(0x1);
  ASSERT_EQ(f.frame->queryInterface(iid(kIidIPlugFrame), &as_frame), kResultOk);
  ASSERT_EQ(f.frame->queryInterface(iid(kIidIRunLoop), &as_loop), kResultOk);
  ASSERT_EQ(f.frame->queryInterface(iid(kIidFUnknown), &as_unknown), kResultOk);
  EXPECT_EQ(f.frame->queryInterface(iid(kIidIPlugView), &other), kNoInterface);
  EXPECT_EQ(other, reinterpret_cast<void*>(0x1)) << "a refused query leaves the out-argument alone";
  // The two interfaces are separate bases of one object, so their addresses can differ. A query
  // must hand out the pointer of the base asked for, or calls through it would use the wrong
  // table.
  EXPECT_EQ(as_frame, static_cast<IPlugFrame*>(f.frame));
  EXPECT_EQ(as_loop, static_cast<IRunLoop*>(f.frame));
  // The run loop's table reaches the same counts: three references taken.
  EXPECT_EQ(static_cast<IRunLoop*>(as_loop)->release(), 3u);
  static_cast<IPlugFrame*>(as_frame)->release();
  static_cast<FUnknown*>(as_unknown)->release();
}

struct ResizeView final : Counted<IPlugView> {
  tresult isPlatformTypeSupported(FIDString) override { return kResultOk; }
  tresult attached(void*, FIDString) override { return kResultOk; }
  tresult removed() override { return kResultOk; }
  tresult onWheel(float) override { return kResultOk; }
  tresult onKeyDown(char16_t, std::int16_t, std::int16_t) override { return kResultOk; }
  tresult onKeyUp(char16_t, std::int16_t, std::int16_t) override { return kResultOk; }
  tresult getSize(ViewRect*) override { return kResultOk; }
  tresult onSize(ViewRect* r) override {
    // Copies the rectangle, since the pointer is only good for the call. An empty value afterwards
    // means the view was never told its size.
    sized = *r;
    return kResultOk;
  }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame*) override { return kResultOk; }
  tresult canResize() override { return kResultOk; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultOk; }
  std::optional<ViewRect> sized;
};

TEST(Vst3PlugFrame, ResizeRequestsSizeTheFrameAndThenTheView) {
  struct Case {
    ViewRect rect;
    std::pair<int, int> frame;
  };
  // Width is right minus left, held between 1 and 1 << 20. The empty rectangle gives 0 and the
  // inverted one 2 - 5 = -3, and both become 1. The last one spans more than 32 bits can hold, so
  // the difference needs a wider type before it is capped; its height stays 10.
  for (const Case& c : {Case{{0, 0, 100, 50}, {100, 50}}, Case{{10, 20, 10, 20}, {1, 1}},
                       Case{{5, 5, 2, 1}, {1, 1}}, Case{{INT32_MIN, 0, INT32_MAX, 10}, {1 << 20, 10}}}) {
    Frame f;
    ResizeView view;
    ViewRect r = c.rect;
    EXPECT_EQ(f.frame->resizeView(&view, &r), kResultOk);
    ASSERT_EQ(f.resizes.size(), 1u);
    EXPECT_EQ(f.resizes[0], c.frame);
    ASSERT_TRUE(view.sized);
    EXPECT_EQ(view.sized->right, c.rect.right) << "the view gets the rectangle it asked for";
  }
  Frame f;
  // Without a rectangle there is nothing to apply, so the request is refused before the resize
  // callback is reached.
  EXPECT_EQ(f.frame->resizeView(nullptr, nullptr), kResultFalse);
  EXPECT_TRUE(f.resizes.empty());
}

TEST(Vst3PlugFrame, TimersFireOncePerDuePeriodAndKeepAReferenceWhileRegistered) {
  Timer fast, slow;  // before the frame: it lets go of them when it goes
  Frame f;
  ASSERT_EQ(f.frame->registerTimer(&fast, 10), kResultOk);
  ASSERT_EQ(f.frame->registerTimer(&slow, 50), kResultOk);
  // A zero period and a null handler are refused, and a refusal must not take a reference: fast
  // stands at 2 below, one from the test and one from the first registration.
  EXPECT_EQ(f.frame->registerTimer(&fast, 0), kInvalidArgument);
  EXPECT_EQ(f.frame->registerTimer(nullptr, 10), kInvalidArgument);
  EXPECT_EQ(fast.refs, 2u);
  EXPECT_EQ(f.frame->next_timer_in_ms(0.0), 10.0);

  f.frame->run_timers(9.0);
  EXPECT_EQ(fast.fired, 0);
  // Late by 25 ms: one tick, not three; the next is due a period later.
  f.frame->run_timers(35.0);
  EXPECT_EQ(fast.fired, 1);
  // The tick was due at 10, and the following grid point, 20, has already passed at 35. The period
  // therefore starts again from the firing time: 35 + 10 = 45, which is 10 ms away.
  EXPECT_EQ(f.frame->next_timer_in_ms(35.0), 10.0);
  // At 50 the fast timer, due at 45, fires and is next due at 55. The slow one is due at exactly
  // 50, so a timer fires on its due time and not just after it.
  f.frame->run_timers(50.0);
  EXPECT_EQ(fast.fired, 2);
  EXPECT_EQ(slow.fired, 1);
  // Late by 3 ms: the next tick stays on the 10 ms grid (due 55, fired at
  // 58, next at 65), so a busy loop does not slow the timer down.
  f.frame->run_timers(58.0);
  EXPECT_EQ(fast.fired, 3);
  EXPECT_EQ(f.frame->next_timer_in_ms(58.0), 7.0);

  EXPECT_EQ(f.frame->unregisterTimer(&fast), kResultOk);
  EXPECT_EQ(fast.refs, 1u);
  // The second removal finds nothing and must not release again, which would take the count below
  // the test's own reference.
  EXPECT_EQ(f.frame->unregisterTimer(&fast), kResultFalse);
  // The slow timer was next due at 100 and is 900 ms late, yet it ticks once, which brings it to
  // 2. The fast one is no longer registered and stays at 3.
  f.frame->run_timers(1000.0);
  EXPECT_EQ(fast.fired, 3);
  EXPECT_EQ(slow.fired, 2);
}

TEST(Vst3PlugFrame, ATimerTakenOutByAnotherInTheSamePassDoesNotFire) {
  Timer first, second;
  Frame f;
  ASSERT_EQ(f.frame->registerTimer(&first, 10), kResultOk);
  ASSERT_EQ(f.frame->registerTimer(&second, 10), kResultOk);
  // Both timers are due at 10 and first was registered first, so its callback removes second while
  // the pass has still to reach it. A pass working from a list made beforehand has to check that
  // an entry is still registered before calling it.
  first.on_fire = [&] { (void)f.frame->unregisterTimer(&second); };
  f.frame->run_timers(10.0);
  EXPECT_EQ(first.fired, 1);
  EXPECT_EQ(second.fired, 0);
  // Back at the test's own reference: whatever the pass held on second has been given back as
  // well.
  EXPECT_EQ(second.refs, 1u);
}

TEST(Vst3PlugFrame, AReadyDescriptorReachesItsHandler) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Declared before the frame so that it is destroyed after it; the frame may still release
  // handlers while it goes.
  Events events;
  Frame f;
  ASSERT_EQ(f.frame->registerEventHandler(&events, pipe_fds[0]), kResultOk);
  // A negative number is not a descriptor. The handler itself is valid here, so the refusal comes
  // from the number alone, and the single entry collected below shows that nothing was added.
  EXPECT_EQ(f.frame->registerEventHandler(&events, -1), kInvalidArgument);
  std::vector<pollfd> polled;
  f.frame->collect_fds(polled);
  ASSERT_EQ(polled.size(), 1u);
  EXPECT_EQ(polled[0].fd, pipe_fds[0]);

  f.frame->dispatch_fds(polled);  // nothing ready
  EXPECT_TRUE(events.seen.empty());
  // Set by hand in place of a call to poll, so the test needs neither data in the pipe nor any
  // waiting.
  polled[0].revents = POLLIN;
  f.frame->dispatch_fds(polled);
  EXPECT_EQ(events.seen, std::vector<int>{pipe_fds[0]});

  EXPECT_EQ(f.frame->unregisterEventHandler(&events), kResultOk);
  EXPECT_EQ(events.refs, 1u);
  // The polled list is now stale: it still marks the descriptor as readable although its handler
  // is gone. Dispatching has to look up the current registrations and not rely on what was
  // collected earlier.
  f.frame->dispatch_fds(polled);
  EXPECT_EQ(events.seen.size(), 1u) << "an unregistered handler was called";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

// What a plug-in leaves registered when its editor closes is dropped with
// its reference, and nothing of it is called again; a frame the plug-in
// still holds refuses new handlers and resizes nothing.
TEST(Vst3PlugFrame, DetachingDropsEveryHandlerAndRefusesNewOnes) {
  // With true the frame releases the handlers it drops. With false it forgets them without calling
  // them, so their counts stay at 2. Everything checked after the counts holds in both cases.
  for (const bool release : {true, false}) {
    Timer timer;
    Events events;
    Frame f;
    ASSERT_EQ(f.frame->registerTimer(&timer, 10), kResultOk);
    // Descriptor 0 serves only as a valid number; this test never polls it.
    ASSERT_EQ(f.frame->registerEventHandler(&events, 0), kResultOk);
    f.frame->detach(release);
    EXPECT_EQ(f.frame->handler_count(), 0u);
    EXPECT_EQ(timer.refs, release ? 1u : 2u);
    EXPECT_EQ(events.refs, release ? 1u : 2u);
    f.frame->run_timers(100.0);
    EXPECT_EQ(timer.fired, 0);
    EXPECT_FALSE(f.frame->next_timer_in_ms(0.0));
    EXPECT_EQ(f.frame->registerTimer(&timer, 10), kInvalidArgument);
    ViewRect r{0, 0, 10, 10};
    // A detached frame still answers kResultOk, even with no view to size, but the resize callback
    // is not reached. The plug-in can hold the frame longer than the window's owner lives, so the
    // callback must not run any more.
    EXPECT_EQ(f.frame->resizeView(nullptr, &r), kResultOk);
    EXPECT_TRUE(f.resizes.empty());
  }
}

// ---- Opening a view against a controller double ----

struct EditorView final : Counted<IPlugView> {
  tresult isPlatformTypeSupported(FIDString type) override {
    // Recording the types shows which platforms the host asked about, and in which order.
    types.emplace_back(type);
    return supports ? kResultOk : kResultFalse;
  }
  tresult attached(void* parent, FIDString) override {
    calls += "attached ";
    attached_to = reinterpret_cast<std::uintptr_t>(parent);
    // The run loop is reached through the frame, so the host has to call setFrame before attached.
    // A view that refuses to attach registers nothing.
    if (frame != nullptr && attach_ok) {
      void* loop = nullptr;
      if (frame->queryInterface(iid(kIidIRunLoop), &loop) == kResultOk) {
        run_loop = static_cast<IRunLoop*>(loop);
        (void)run_loop->registerTimer(&timer, 20);
      }
    }
    return attach_ok ? kResultOk : kResultFalse;
  }
  tresult removed() override {
    calls += "removed ";
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultOk; }
  tresult onKeyDown(char16_t, std::int16_t, std::int16_t) override { return kResultOk; }
  tresult onKeyUp(char16_t, std::int16_t, std::int16_t) override { return kResultOk; }
  tresult getSize(ViewRect* r) override {
    // An empty size plays a view that cannot tell its size, which makes the host fall back to its
    // default.
    if (!size) return kResultFalse;
    *r = *size;
    return kResultOk;
  }
  tresult onSize(ViewRect*) override { return kResultOk; }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* f) override {
    calls += f != nullptr ? "frame " : "noframe ";
    // The new frame's reference is taken before the old one is given back. If both are the same
    // object, the other order could destroy it in between.
    if (f != nullptr) f->addRef();
    if (frame != nullptr) frame->release();
    frame = f;
    return kResultOk;
  }
  tresult canResize() override { return kResultFalse; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultFalse; }

  bool supports = true;
  bool attach_ok = true;
  std::optional<ViewRect> size = ViewRect{0, 0, 320, 200};
  std::vector<std::string> types;
  std::string calls;
  std::uintptr_t attached_to = 0;
  IPlugFrame* frame = nullptr;
  IRunLoop* run_loop = nullptr;  // kept without a reference of its own: the frame's serves
  Timer timer;
};

struct Controller final : Counted<IEditController> {
  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }
  tresult setComponentState(IBStream*) override { return kResultOk; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }
  std::int32_t getParameterCount() override { return 0; }
  tresult getParameterInfo(std::int32_t, ParameterInfo&) override { return kResultFalse; }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kResultFalse; }
  tresult getParamValueByString(ParamID, char16_t*, ParamValue&) override { return kResultFalse; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID) override { return 0.0; }
  tresult setParamNormalized(ParamID, ParamValue) override { return kResultOk; }
  tresult setComponentHandler(IComponentHandler*) override { return kResultOk; }
  IPlugView* createView(FIDString name) override {
    asked = name;
    if (view == nullptr) return nullptr;
    // The caller receives a reference of its own, so the view's count is 2 while an editor is open
    // and must be 1 again once it is closed or the opening has failed.
    view->addRef();
    return view;
  }
  EditorView* view = nullptr;
  std::string asked;
};

struct Opened {
  Controller controller;
  EditorView view;
  Vst3Instance instance;
  Opened() {
    controller.view = &view;
    // The instance is lent a member of this fixture. The destructor body clears the pointer before
    // any member is destroyed, so the instance goes away without a controller.
    instance.controller = &controller;
  }
  ~Opened() { instance.controller = nullptr; }
  std::optional<Vst3EditorView> open() {
    // The window number is made up, as no X server takes part; the doubles only pass it along.
    // Resizes are ignored and the clock stands at 0.
    return open_vst3_editor(instance, 0x2A00001, [](int, int) {}, [] { return 0.0; });
  }
};

TEST(Vst3Editor, AViewIsAttachedToTheFrameWindowAsAnX11EmbedWindow) {
  Opened o;
  auto editor = o.open();
  ASSERT_TRUE(editor);
  EXPECT_EQ(o.controller.asked, "editor");
  EXPECT_EQ(o.view.types, std::vector<std::string>{"X11EmbedWindowID"});
  // The window id travels as the value of the parent pointer, which is never dereferenced.
  EXPECT_EQ(o.view.attached_to, 0x2A00001u);
  EXPECT_EQ(o.view.calls, "frame attached ");
  EXPECT_EQ(editor->width, 320);
  EXPECT_EQ(editor->height, 200);
  // The one handler is the 20 ms timer that the view registered from inside attached.
  EXPECT_EQ(editor->frame->handler_count(), 1u);

  // Closing: no frame, removed, and the timer the view left registered is
  // dropped before the view is let go.
  close_vst3_editor(*editor);
  EXPECT_EQ(o.view.calls, "frame attached noframe removed ");
  EXPECT_EQ(o.view.timer.refs, 1u);
  EXPECT_EQ(o.view.refs, 1u) << "the host still holds the view";
  EXPECT_EQ(editor->view, nullptr);
  EXPECT_EQ(editor->frame, nullptr);
}

TEST(Vst3Editor, SizesBelow64AreRaisedAndAFailedSizeIs600By400) {
  struct Case {
    std::optional<ViewRect> reported;
    int width, height;
  };
  // A 10 x 10 view is raised to 64 on both sides. The last view does not start at the origin: 900
  // - 100 gives 800 and 700 - 100 gives 600, so the size is a difference and not the right and
  // bottom edges.
  for (const Case& c : {Case{ViewRect{0, 0, 10, 10}, 64, 64}, Case{std::nullopt, 600, 400},
                        Case{ViewRect{100, 100, 900, 700}, 800, 600}}) {
    Opened o;
    o.view.size = c.reported;
    auto editor = o.open();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->width, c.width);
    EXPECT_EQ(editor->height, c.height);
    close_vst3_editor(*editor);
  }
}

TEST(Vst3Editor, NoEditorWhenThereIsNoViewNoX11OrTheAttachIsRefused) {
  {
    Vst3Instance no_controller;
    EXPECT_FALSE(open_vst3_editor(no_controller, 1, [](int, int) {}, [] { return 0.0; }));
  }
  {
    Opened o;
    o.controller.view = nullptr;
    EXPECT_FALSE(o.open());
  }
  {
    Opened o;
    o.view.supports = false;
    EXPECT_FALSE(o.open());
    // The view was created before its platform support was asked for, so this early way out has a
    // reference to give back too. No frame was set yet, hence the empty call record.
    EXPECT_EQ(o.view.refs, 1u) << "the view was not released";
    EXPECT_EQ(o.view.calls, "");
  }
  {
    Opened o;
    o.view.attach_ok = false;
    EXPECT_FALSE(o.open());
    // After a refused attach the frame is taken back, but removed is not called, because the view
    // was never attached.
    EXPECT_EQ(o.view.calls, "frame attached noframe ");
    EXPECT_EQ(o.view.refs, 1u);
    EXPECT_EQ(o.view.frame, nullptr);
  }
}

}  // namespace
}  // namespace kv::plugins
