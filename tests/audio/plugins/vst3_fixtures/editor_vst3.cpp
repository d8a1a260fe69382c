// VST3 effects with X11 editors, for the editor hosting tests, built
// against the host's own declarations. Both are single-component effects
// that pass their audio through; the editor is a 320 x 200 child window of
// the host's frame, made on the plug-in's own X connection and filled with
// #3366CC. It reads that connection through an event handler it registers
// with the frame's run loop, maps itself on XEMBED_EMBEDDED_NOTIFY (as
// toolkits do), and registers a 50 ms run-loop timer:
//   "KV Editor"   the timer only counts
//   "KV Pattern"  every tick moves a #FFCC00 stripe 16 pixels to the right
// Both give their run-loop handlers back in `removed`.
#include <X11/Xlib.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "plugins/vst3_abi.hpp"

using namespace kv::plugins::vst3abi;

namespace {

// An id is 16 raw bytes that may contain zeros, so it is compared as memory and not as a string. A
// null id matches nothing.
bool same(const TUID a, const TUIDArray& b) { return a != nullptr && std::memcmp(a, b.data(), 16) == 0; }

// The two ids differ in their last word alone. createInstance tells the effects apart by them, and
// a host finds them through the class table further down.
constexpr TUIDArray kEditorCid = make_tuid(0x4B560002, 0x00000000, 0x00000000, 0x00000001);
constexpr TUIDArray kPatternCid = make_tuid(0x4B560002, 0x00000000, 0x00000000, 0x00000002);

// Both colours go to X directly as pixel values, without a colour map allocation. They show as
// written on a true-colour visual with eight bits per channel and red in the high byte.
constexpr unsigned long kColour = 0x3366CC;
constexpr unsigned long kStripe = 0xFFCC00;
constexpr int kWidth = 320;
constexpr int kHeight = 200;

class View;

// The view's two run-loop handlers, parts of the view: their references are
// the view's.
class FdHandler final : public IEventHandler {
 public:
  // The view is still being constructed when it passes itself in, so the constructor may store the
  // reference but must not call anything through it.
  explicit FdHandler(View& v) : view_(v) {}
  tresult queryInterface(const TUID iid, void** obj) override;
  // Forwarding the count to the view means that a run loop holding this handler keeps the whole
  // view alive. The handler is a member and could not be deleted on its own.
  std::uint32_t addRef() override;
  std::uint32_t release() override;
  void onFDIsSet(FileDescriptor fd) override;

 private:
  View& view_;
};

class TimerHandler final : public ITimerHandler {
 public:
  explicit TimerHandler(View& v) : view_(v) {}
  tresult queryInterface(const TUID iid, void** obj) override;
  std::uint32_t addRef() override;
  std::uint32_t release() override;
  void onTimer() override;

 private:
  View& view_;
};

class View final : public IPlugView {
 public:
  // A view expects setFrame first, which finds the run loop, then attached, which opens the
  // connection and registers the handlers. It may be created and released without ever being
  // attached.
  explicit View(bool pattern) : pattern_(pattern) {}
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, kIidFUnknown) || same(iid, kIidIPlugView)) {
      *obj = static_cast<IPlugView*>(this);
      // A pointer handed out by a query carries its own reference, which the caller has to
      // release.
      addRef();
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  std::uint32_t addRef() override { return ++refs_; }
  std::uint32_t release() override {
    // The count is kept in a local because the member is gone once the object has deleted itself.
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  tresult isPlatformTypeSupported(FIDString type) override {
    return type != nullptr && std::string_view(type) == kPlatformTypeX11EmbedWindowID ? kResultOk : kResultFalse;
  }
  tresult attached(void* parent, FIDString type) override {
    // An open connection means the view is already attached. A second attach is refused, since it
    // would overwrite the window and connection that removed has to close.
    if (isPlatformTypeSupported(type) != kResultOk || dpy_ != nullptr) return kResultFalse;
    // A null name selects the display named by the DISPLAY environment variable. Failure leaves
    // dpy_ null, so the view counts as not attached and a later attempt can succeed.
    dpy_ = XOpenDisplay(nullptr);
    if (dpy_ == nullptr) return kResultFalse;
    // The parent arrives as an X window id stored in a pointer; it is converted back to a number
    // and never dereferenced.
    const auto parent_window = static_cast<Window>(reinterpret_cast<std::uintptr_t>(parent));
    // The window is created but not mapped, so it stays invisible until the embed notice is read
    // in serve_connection.
    window_ = XCreateSimpleWindow(dpy_, parent_window, 0, 0, kWidth, kHeight, 0, 0, kColour);
    gc_ = XCreateGC(dpy_, window_, 0, nullptr);
    // Selects exposure and structure events. Client messages such as the embed notice need no mask
    // here: sent with an empty mask, they go to the client that created the window.
    XSelectInput(dpy_, window_, ExposureMask | StructureNotifyMask);
    // Requests on different connections have no fixed order between them. Waiting for the server
    // here makes sure the child exists before the host, on its own connection, looks for it.
    XSync(dpy_, False);
    // Without a run loop the window is still made and the attach succeeds, but nothing reads the
    // connection, so the window is never mapped.
    if (run_loop_ != nullptr) {
      run_loop_->registerEventHandler(&fd_handler_, ConnectionNumber(dpy_));
      run_loop_->registerTimer(&timer_handler_, 50);
    }
    return kResultOk;
  }
  tresult removed() override {
    // While a run loop is held, the handlers are taken out before the connection closes. Otherwise
    // the loop could go on watching a closed descriptor, whose number the system may soon give to
    // something else.
    if (run_loop_ != nullptr) {
      run_loop_->unregisterEventHandler(&fd_handler_);
      run_loop_->unregisterTimer(&timer_handler_);
    }
    close_window();
    return kResultOk;
  }
  tresult onWheel(float) override { return kResultFalse; }
  tresult onKeyDown(char16_t, std::int16_t, std::int16_t) override { return kResultFalse; }
  tresult onKeyUp(char16_t, std::int16_t, std::int16_t) override { return kResultFalse; }
  tresult getSize(ViewRect* size) override {
    if (size == nullptr) return kInvalidArgument;
    *size = ViewRect{0, 0, kWidth, kHeight};
    return kResultOk;
  }
  tresult onSize(ViewRect*) override { return kResultOk; }
  tresult onFocus(TBool) override { return kResultOk; }
  tresult setFrame(IPlugFrame* frame) override {
    // The loop held so far is released first. The pointer from the query below brings its own
    // reference, kept until the next setFrame or the destructor. A null frame, or one without a
    // run loop, leaves the view with none.
    if (run_loop_ != nullptr) run_loop_->release();
    run_loop_ = nullptr;
    void* loop = nullptr;
    if (frame != nullptr &&
        frame->queryInterface(reinterpret_cast<const char*>(kIidIRunLoop.data()), &loop) == kResultOk) {
      run_loop_ = static_cast<IRunLoop*>(loop);
    }
    return kResultOk;
  }
  tresult canResize() override { return kResultFalse; }
  tresult checkSizeConstraint(ViewRect*) override { return kResultFalse; }

  // The X connection is readable: map on the embed notice, repaint on
  // exposure.
  void serve_connection() {
    // Drains everything that is pending. Xlib reads events into a queue of its own, and those left
    // there would not make the descriptor readable again. The connection is tested on each round,
    // so a closed view reads nothing.
    while (dpy_ != nullptr && XPending(dpy_) > 0) {
      XEvent ev{};
      XNextEvent(dpy_, &ev);
      // In an XEMBED message, element 0 of the data holds a time and element 1 the message code,
      // which is why index 1 is compared.
      if (ev.type == ClientMessage && ev.xclient.data.l[1] == 0 /* XEMBED_EMBEDDED_NOTIFY */) {
        XMapWindow(dpy_, window_);
        paint();
      } else if (ev.type == Expose && ev.xexpose.count == 0) {
        paint();
      }
    }
  }
  void tick() {
    // Both effects count, but only the pattern repaints here; the plain editor paints on mapping
    // and exposure alone.
    ++ticks_;
    if (pattern_) paint();
  }

 private:
  // Private, so a view cannot be put on the stack or deleted from outside; it ends through
  // release. The connection is closed here as well, for a view let go without a call to removed.
  ~View() {
    if (run_loop_ != nullptr) run_loop_->release();
    close_window();
  }
  void paint() {
    if (dpy_ == nullptr || window_ == 0) return;
    // The full background goes first and wipes out the stripe of the previous tick; drawn the
    // other way round, the stripe would be covered.
    XSetForeground(dpy_, gc_, kColour);
    XFillRectangle(dpy_, window_, gc_, 0, 0, kWidth, kHeight);
    if (pattern_) {
      XSetForeground(dpy_, gc_, kStripe);
      // The left edge is ticks times 16, wrapped at the width. Tick 1 draws at 16, tick 19 at 304,
      // flush with the right edge, and tick 20 gives 320 % 320 = 0. At 50 ms a tick, one sweep
      // takes a second.
      XFillRectangle(dpy_, window_, gc_, (ticks_ * 16) % kWidth, 0, 16, kHeight);
    }
    XSync(dpy_, False);
  }
  void close_window() {
    // Reached from removed and again from the destructor. The null connection left by the first
    // call turns the second into a no-op.
    if (dpy_ == nullptr) return;
    if (window_ != 0) XDestroyWindow(dpy_, window_);
    if (gc_ != nullptr) XFreeGC(dpy_, gc_);
    // Comes after the window and the graphics context are freed, as both calls need the open
    // connection.
    XCloseDisplay(dpy_);
    dpy_ = nullptr;
    window_ = 0;
    gc_ = nullptr;
  }

  // Starts at 1, the reference that createView passes to its caller.
  std::atomic<std::uint32_t> refs_{1};
  bool pattern_;
  IRunLoop* run_loop_ = nullptr;
  FdHandler fd_handler_{*this};
  TimerHandler timer_handler_{*this};
  Display* dpy_ = nullptr;
  Window window_ = 0;
  GC gc_ = nullptr;
  int ticks_ = 0;
};

tresult FdHandler::queryInterface(const TUID iid, void** obj) {
  if (same(iid, kIidFUnknown) || same(iid, kIidIEventHandler)) {
    *obj = static_cast<IEventHandler*>(this);
    addRef();
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}
std::uint32_t FdHandler::addRef() { return view_.addRef(); }
std::uint32_t FdHandler::release() { return view_.release(); }
void FdHandler::onFDIsSet(FileDescriptor) { view_.serve_connection(); }

tresult TimerHandler::queryInterface(const TUID iid, void** obj) {
  if (same(iid, kIidFUnknown) || same(iid, kIidITimerHandler)) {
    *obj = static_cast<ITimerHandler*>(this);
    addRef();
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}
std::uint32_t TimerHandler::addRef() { return view_.addRef(); }
std::uint32_t TimerHandler::release() { return view_.release(); }
void TimerHandler::onTimer() { view_.tick(); }

// A single-component stereo effect that passes its audio through; no
// parameters, no state.
class Component final : public IComponent, public IAudioProcessor, public IEditController {
 public:
  explicit Component(bool pattern) : pattern_(pattern) {}
  tresult queryInterface(const TUID iid, void** obj) override {
    // Each of the three interfaces brings its own FUnknown base. The IComponent one is the answer
    // whenever FUnknown is asked for, so that comparing such pointers tells whether two interfaces
    // belong to one object.
    if (same(iid, kIidFUnknown) || same(iid, kIidIPluginBase) || same(iid, kIidIComponent)) {
      *obj = static_cast<IComponent*>(this);
    } else if (same(iid, kIidIAudioProcessor)) {
      *obj = static_cast<IAudioProcessor*>(this);
    } else if (same(iid, kIidIEditController)) {
      *obj = static_cast<IEditController*>(this);
    } else {
      *obj = nullptr;
      return kNoInterface;
    }
    // All three interfaces share one count, so holding any of them keeps the whole effect alive.
    addRef();
    return kResultOk;
  }
  std::uint32_t addRef() override { return ++refs_; }
  std::uint32_t release() override {
    const std::uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  tresult initialize(FUnknown*) override { return kResultOk; }
  tresult terminate() override { return kResultOk; }
  // There is no separate controller class to name. A host gets the controller by asking this same
  // object for IEditController.
  tresult getControllerClassId(TUID) override { return kResultFalse; }
  tresult setIoMode(std::int32_t) override { return kResultOk; }
  // One audio bus for either direction, and none for any other media type.
  std::int32_t getBusCount(std::int32_t type, std::int32_t) override { return type == kAudio ? 1 : 0; }
  tresult getBusInfo(std::int32_t type, std::int32_t dir, std::int32_t index, BusInfo& bus) override {
    if (type != kAudio || index != 0) return kResultFalse;
    bus.mediaType = type;
    bus.direction = dir;
    bus.channelCount = 2;
    // Clearing the name first also terminates it: the single letter set next is followed by zeros.
    std::memset(bus.name, 0, sizeof bus.name);
    bus.name[0] = u'M';
    bus.busType = 0;
    bus.flags = 1;
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(std::int32_t, std::int32_t, std::int32_t, TBool) override { return kResultOk; }
  tresult setActive(TBool) override { return kResultOk; }
  tresult setState(IBStream*) override { return kResultOk; }
  tresult getState(IBStream*) override { return kResultOk; }

  tresult setBusArrangements(SpeakerArrangement*, std::int32_t, SpeakerArrangement*, std::int32_t) override {
    return kResultOk;
  }
  tresult getBusArrangement(std::int32_t, std::int32_t index, SpeakerArrangement& arr) override {
    if (index != 0) return kInvalidArgument;
    arr = kSpeakerStereo;
    return kResultOk;
  }
  // Only 32-bit samples are accepted, which is what allows process to use channelBuffers32 without
  // checking the sample size.
  tresult canProcessSampleSize(std::int32_t size) override { return size == kSample32 ? kResultOk : kResultFalse; }
  std::uint32_t getLatencySamples() override { return 0; }
  tresult setupProcessing(ProcessSetup&) override { return kResultOk; }
  tresult setProcessing(TBool) override { return kResultOk; }
  tresult process(ProcessData& data) override {
    if (data.numInputs < 1 || data.numOutputs < 1) return kResultFalse;
    const AudioBusBuffers& in = data.inputs[0];
    const AudioBusBuffers& out = data.outputs[0];
    // Stops at the smaller channel count: with 2 channels in and 1 out, only channel 0 is copied.
    for (std::int32_t c = 0; c < out.numChannels && c < in.numChannels; ++c) {
      // A host may process in place, with one buffer for input and output. The audio is then
      // already where it belongs, and memcpy must not be given overlapping memory.
      if (out.channelBuffers32[c] != in.channelBuffers32[c]) {
        std::memcpy(out.channelBuffers32[c], in.channelBuffers32[c],
                    static_cast<std::size_t>(data.numSamples) * sizeof(float));
      }
    }
    return kResultOk;
  }
  std::uint32_t getTailSamples() override { return 0; }

  tresult setComponentState(IBStream*) override { return kResultOk; }
  std::int32_t getParameterCount() override { return 0; }
  tresult getParameterInfo(std::int32_t, ParameterInfo&) override { return kInvalidArgument; }
  tresult getParamStringByValue(ParamID, ParamValue, String128) override { return kNotImplemented; }
  tresult getParamValueByString(ParamID, char16_t*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue v) override { return v; }
  ParamValue plainParamToNormalized(ParamID, ParamValue v) override { return v; }
  ParamValue getParamNormalized(ParamID) override { return 0.0; }
  tresult setParamNormalized(ParamID, ParamValue) override { return kResultFalse; }
  tresult setComponentHandler(IComponentHandler*) override { return kResultOk; }
  IPlugView* createView(FIDString name) override {
    if (name == nullptr || std::string_view(name) != "editor") return nullptr;
    // The new view's first reference goes to the caller. The view takes a copy of the flag and no
    // pointer to the effect, so it does not depend on the effect's lifetime.
    return new View(pattern_);
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
  bool pattern_;
};

struct ClassEntry {
  const TUIDArray* cid;
  const char* name;
};
// The position in this table is the index used by the factory's class queries. A new entry also
// needs the literal 2 raised in countClasses and in both range checks, and a case in
// createInstance.
constexpr ClassEntry kClasses[] = {{&kEditorCid, "KV Editor"}, {&kPatternCid, "KV Pattern"}};

class Factory final : public IPluginFactory2 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (same(iid, kIidFUnknown) || same(iid, kIidIPluginFactory) || same(iid, kIidIPluginFactory2)) {
      *obj = static_cast<IPluginFactory2*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // The factory is a static object and is never deleted, so its counts are fixed. For the same
  // reason its queryInterface hands out the pointer without taking a reference.
  std::uint32_t addRef() override { return 1; }
  std::uint32_t release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->vendor, "Korvel tests");
    return kResultOk;
  }
  std::int32_t countClasses() override { return 2; }
  tresult getClassInfo(std::int32_t index, PClassInfo* info) override {
    if (index < 0 || index >= 2) return kInvalidArgument;
    // Clearing the whole structure leaves every field not set below at zero, so a host reads no
    // stray bytes.
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, kClasses[index].cid->data(), 16);
    info->cardinality = 0x7FFFFFFF;
    std::strcpy(info->category, kVstAudioEffectClass);
    // The names are copied without a length check, so an entry in the table has to fit the
    // structure's name field with its terminator.
    std::strcpy(info->name, kClasses[index].name);
    return kResultOk;
  }
  tresult getClassInfo2(std::int32_t index, PClassInfo2* info) override {
    if (index < 0 || index >= 2) return kInvalidArgument;
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, kClasses[index].cid->data(), 16);
    std::strcpy(info->category, kVstAudioEffectClass);
    std::strcpy(info->name, kClasses[index].name);
    std::strcpy(info->subCategories, "Fx");
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    FUnknown* made = nullptr;
    // The cast picks one of the three FUnknown bases, since a direct conversion would be
    // ambiguous. The flag is what makes the effect's views draw the stripe.
    if (same(cid, kEditorCid)) made = static_cast<IComponent*>(new Component(false));
    if (same(cid, kPatternCid)) made = static_cast<IComponent*>(new Component(true));
    if (made == nullptr) return kResultFalse;
    const tresult r = made->queryInterface(iid, obj);
    // The object starts with one reference and a successful query adds a second, so this release
    // leaves the caller's alone. If the query failed, it was the only one and the object is
    // deleted here.
    made->release();
    return r;
  }
};
Factory g_factory;

}  // namespace

extern "C" {
// C linkage keeps the three names unmangled and default visibility exports them even when the
// library is built with hidden symbols; a host looks them up by name after loading it.
__attribute__((visibility("default"))) bool ModuleEntry(void*) { return true; }
__attribute__((visibility("default"))) bool ModuleExit() { return true; }
__attribute__((visibility("default"))) IPluginFactory* GetPluginFactory() { return &g_factory; }
}
