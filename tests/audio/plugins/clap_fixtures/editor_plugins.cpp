// CLAP effects with X11 editors, for the editor hosting tests. Each passes
// its audio through; its editor is a child window of the host's frame, made
// on the plug-in's own X connection and filled with a known colour:
//   "kv.test.editor"     320 x 200, colour #3366CC; registers a 10 ms timer
//                        while its editor exists; parameter 1 reports how
//                        often that timer fired
//   "kv.test.pattern"    as the editor, and every 50 ms timer tick moves a
//                        #FFCC00 stripe 16 pixels to the right
//   "kv.test.fdeditor"   registers its pipe with the host; setting parameter
//                        2 makes `process` write a byte into it (as audio
//                        code tells its editor something), and `on_fd`
//                        repaints in the next colour; with
//                        KV_TEST_FD_PROBE="<in>,<out>" in the environment
//                        (the editor benchmark) it watches a copy of <in>
//                        instead and, before each repaint, writes a byte to
//                        <out> for every byte it read
//   "kv.test.xembed"     maps its window only on XEMBED_EMBEDDED_NOTIFY, read
//                        from its own connection through `on_fd`
//   "kv.test.floating"   supports only a floating window of its own
//   "kv.test.noparent"   refuses `set_parent`
//   "kv.test.zerosize"   reports 0 x 0 from `get_size`
//   "kv.test.showfails"  attaches its window, then fails `show`
//   "kv.test.huge"       reports 4000 x 3000
//   "kv.test.blocking"   as the editor, but its first timer tick holds the
//                        host thread for 5 s (an editor stuck on a lock)
// Parameter 3 of each counts the host's calls into its editor (timer,
// descriptor, gui.hide and gui.destroy) made once the X server had hung up
// on the plug-in's own connection.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "plugins/clap_abi.hpp"

using namespace kv::plugins::clapabi;

namespace {

enum class Kind { Editor, Pattern, FdEditor, XEmbed, Floating, NoParent, ZeroSize, ShowFails, Huge, Blocking };

struct Plugin {
  clap_plugin clap{};
  const clap_host* host = nullptr;
  Kind kind = Kind::Editor;
  Display* dpy = nullptr;
  Window window = 0;
  GC gc = nullptr;
  unsigned width = 320;
  unsigned height = 200;
  clap_id timer = CLAP_INVALID_ID;
  std::atomic<int> timer_fires{0};
  int ticks = 0;
  int pipe_fds[2] = {-1, -1};
  int probe_out = -1;  // not ours: the benchmark's echo descriptor
  std::atomic<int> colour_index{0};
  double poke = 0.0;  // the last value of parameter 2
  std::atomic<int> dead_calls{0};
};

Plugin* self(const clap_plugin* p) { return static_cast<Plugin*>(p->plugin_data); }

const char* const kFeatures[] = {"audio-effect", nullptr};
constexpr clap_plugin_descriptor describe(const char* id, const char* name) {
  return clap_plugin_descriptor{kHostClapVersion, id, name, "Korvel tests", "", "", "", "1.0", "", kFeatures};
}
const clap_plugin_descriptor kDescriptors[] = {
    describe("kv.test.editor", "Test Editor"),       describe("kv.test.pattern", "Test Pattern"),
    describe("kv.test.fdeditor", "Test FdEditor"),   describe("kv.test.xembed", "Test XEmbed"),
    describe("kv.test.floating", "Test Floating"),   describe("kv.test.noparent", "Test NoParent"),
    describe("kv.test.zerosize", "Test ZeroSize"),   describe("kv.test.showfails", "Test ShowFails"),
    describe("kv.test.huge", "Test Huge"),           describe("kv.test.blocking", "Test Blocking"),
};
constexpr std::uint32_t kCount = sizeof(kDescriptors) / sizeof(kDescriptors[0]);

constexpr unsigned long kColours[] = {0x3366CC, 0x22AA44, 0xAA2244};
constexpr unsigned long kStripe = 0xFFCC00;

// A host call into the editor after the server hung up on our connection.
void note_if_dead(Plugin& s) {
  if (s.dpy == nullptr) return;
  pollfd p{ConnectionNumber(s.dpy), POLLIN, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0) s.dead_calls.fetch_add(1);
}

template <class T>
const T* host_ext(const Plugin& s, const char* id) {
  return static_cast<const T*>(s.host->get_extension(s.host, id));
}

void paint(Plugin& s) {
  if (s.dpy == nullptr || s.window == 0) return;
  XSetForeground(s.dpy, s.gc, kColours[s.colour_index.load() % 3]);
  XFillRectangle(s.dpy, s.window, s.gc, 0, 0, s.width, s.height);
  if (s.kind == Kind::Pattern) {
    XSetForeground(s.dpy, s.gc, kStripe);
    XFillRectangle(s.dpy, s.window, s.gc, (s.ticks * 16) % static_cast<int>(s.width), 0, 16, s.height);
  }
  XSync(s.dpy, False);
}

// clap.gui
bool gui_supported(const clap_plugin* p, const char* api, bool floating) {
  if (std::string_view(api) != CLAP_WINDOW_API_X11) return false;
  return self(p)->kind == Kind::Floating ? floating : !floating;
}
bool gui_create(const clap_plugin* p, const char*, bool) {
  Plugin& s = *self(p);
  s.dpy = XOpenDisplay(nullptr);
  if (s.dpy == nullptr) return false;
  if (s.kind == Kind::Editor || s.kind == Kind::Pattern || s.kind == Kind::Blocking) {
    const auto* timers = host_ext<clap_host_timer_support>(s, CLAP_EXT_TIMER_SUPPORT);
    if (timers != nullptr) timers->register_timer(s.host, s.kind == Kind::Editor ? 10 : 50, &s.timer);
  }
  const auto* fds = host_ext<clap_host_posix_fd_support>(s, CLAP_EXT_POSIX_FD_SUPPORT);
  int probe_in = -1;
  if (const char* probe = std::getenv("KV_TEST_FD_PROBE"); s.kind == Kind::FdEditor && probe != nullptr) {
    (void)std::sscanf(probe, "%d,%d", &probe_in, &s.probe_out);
  }
  if (probe_in >= 0 && fds != nullptr) {
    s.pipe_fds[0] = ::fcntl(probe_in, F_DUPFD_CLOEXEC, 0);
    if (s.pipe_fds[0] >= 0) fds->register_fd(s.host, s.pipe_fds[0], CLAP_POSIX_FD_READ);
  } else if (s.kind == Kind::FdEditor && fds != nullptr && ::pipe2(s.pipe_fds, O_NONBLOCK | O_CLOEXEC) == 0) {
    fds->register_fd(s.host, s.pipe_fds[0], CLAP_POSIX_FD_READ);
  }
  if (s.kind == Kind::XEmbed && fds != nullptr) fds->register_fd(s.host, ConnectionNumber(s.dpy), CLAP_POSIX_FD_READ);
  return true;
}
void gui_destroy(const clap_plugin* p) {
  Plugin& s = *self(p);
  if (s.timer != CLAP_INVALID_ID) {
    host_ext<clap_host_timer_support>(s, CLAP_EXT_TIMER_SUPPORT)->unregister_timer(s.host, s.timer);
    s.timer = CLAP_INVALID_ID;
  }
  const auto* fds = host_ext<clap_host_posix_fd_support>(s, CLAP_EXT_POSIX_FD_SUPPORT);
  if (s.pipe_fds[0] >= 0) {
    if (fds != nullptr) fds->unregister_fd(s.host, s.pipe_fds[0]);
    ::close(s.pipe_fds[0]);
    if (s.pipe_fds[1] >= 0) ::close(s.pipe_fds[1]);
    s.pipe_fds[0] = s.pipe_fds[1] = -1;
  }
  if (s.dpy != nullptr) {
    if (s.kind == Kind::XEmbed && fds != nullptr) fds->unregister_fd(s.host, ConnectionNumber(s.dpy));
    if (s.window != 0) XDestroyWindow(s.dpy, s.window);
    if (s.gc != nullptr) XFreeGC(s.dpy, s.gc);
    XCloseDisplay(s.dpy);
  }
  s.dpy = nullptr;
  s.window = 0;
  s.gc = nullptr;
}
void gui_destroy_by_host(const clap_plugin* p) {
  note_if_dead(*self(p));
  gui_destroy(p);
}
bool gui_set_scale(const clap_plugin*, double) { return true; }
bool gui_get_size(const clap_plugin* p, std::uint32_t* w, std::uint32_t* h) {
  const Plugin& s = *self(p);
  *w = s.kind == Kind::ZeroSize ? 0 : s.kind == Kind::Huge ? 4000 : s.width;
  *h = s.kind == Kind::ZeroSize ? 0 : s.kind == Kind::Huge ? 3000 : s.height;
  return true;
}
bool gui_set_parent(const clap_plugin* p, const clap_window* window) {
  Plugin& s = *self(p);
  if (s.kind == Kind::NoParent || s.dpy == nullptr) return false;
  if (s.kind == Kind::ZeroSize) s.width = 640, s.height = 480;
  s.window = XCreateSimpleWindow(s.dpy, static_cast<Window>(window->x11), 0, 0, s.width, s.height, 0, 0,
                                 kColours[0]);
  s.gc = XCreateGC(s.dpy, s.window, 0, nullptr);
  if (s.kind == Kind::XEmbed) {
    XSelectInput(s.dpy, s.window, StructureNotifyMask);
  } else {
    XMapWindow(s.dpy, s.window);
  }
  XSync(s.dpy, False);
  if (s.kind != Kind::XEmbed) paint(s);
  return true;
}
bool gui_set_transient(const clap_plugin*, const clap_window*) { return true; }
void gui_suggest_title(const clap_plugin*, const char*) {}
bool gui_show(const clap_plugin* p) {
  Plugin& s = *self(p);
  if (s.kind == Kind::ShowFails) return false;
  if (s.kind == Kind::Floating) {
    s.window = XCreateSimpleWindow(s.dpy, DefaultRootWindow(s.dpy), 0, 0, s.width, s.height, 0, 0, kColours[0]);
    XMapWindow(s.dpy, s.window);
    XSync(s.dpy, False);
  }
  return true;
}
bool gui_hide(const clap_plugin* p) {
  note_if_dead(*self(p));
  return true;
}
constexpr clap_plugin_gui kGui{gui_supported, nullptr,        gui_create,      gui_destroy_by_host, gui_set_scale,
                               gui_get_size,  nullptr,        nullptr,         nullptr,           nullptr,
                               gui_set_parent, gui_set_transient, gui_suggest_title, gui_show,    gui_hide};

void on_timer(const clap_plugin* p, clap_id) {
  Plugin& s = *self(p);
  note_if_dead(s);
  s.timer_fires.fetch_add(1);
  ++s.ticks;
  if (s.kind == Kind::Pattern) paint(s);
  if (s.kind == Kind::Blocking && s.ticks == 1) std::this_thread::sleep_for(std::chrono::seconds(5));
}
constexpr clap_plugin_timer_support kTimers{on_timer};

void on_fd(const clap_plugin* p, int fd, std::uint32_t) {
  Plugin& s = *self(p);
  note_if_dead(s);
  if (fd == s.pipe_fds[0]) {
    char bytes[64];
    ssize_t got = 0;
    ssize_t n = 0;
    while ((n = ::read(fd, bytes, sizeof bytes)) > 0) {
      s.colour_index.fetch_add(1);
      got += n;
    }
    if (s.probe_out >= 0 && got > 0) (void)!::write(s.probe_out, bytes, static_cast<std::size_t>(std::min<ssize_t>(got, 64)));
    paint(s);
    return;
  }
  // The X connection: map the window once the host says it is embedded.
  while (s.dpy != nullptr && XPending(s.dpy) > 0) {
    XEvent ev{};
    XNextEvent(s.dpy, &ev);
    if (ev.type == ClientMessage && ev.xclient.data.l[1] == 0 /* XEMBED_EMBEDDED_NOTIFY */) {
      XMapWindow(s.dpy, s.window);
      XSync(s.dpy, False);
      paint(s);
    }
  }
}
constexpr clap_plugin_posix_fd_support kFds{on_fd};

// clap.params: 1 "Timer fires" (read only in spirit), 2 "Poke", 3 "Dead
// calls" (read only in spirit).
std::uint32_t params_count(const clap_plugin*) { return 3; }
bool params_info(const clap_plugin*, std::uint32_t index, clap_param_info* info) {
  if (index > 2) return false;
  std::memset(info, 0, sizeof(*info));
  info->id = index + 1;
  std::strcpy(info->name, index == 0 ? "Timer fires" : index == 1 ? "Poke" : "Dead calls");
  info->max_value = 1e9;
  return true;
}
bool params_value(const clap_plugin* p, clap_id id, double* out) {
  if (id == 1) *out = self(p)->timer_fires.load();
  else if (id == 2) *out = self(p)->poke;
  else if (id == 3) *out = self(p)->dead_calls.load();
  else return false;
  return true;
}
constexpr clap_plugin_params kParams{params_count, params_info, params_value, nullptr, nullptr, nullptr};

bool p_init(const clap_plugin*) { return true; }
void p_destroy(const clap_plugin* p) {
  gui_destroy(p);
  delete self(p);
}
bool p_activate(const clap_plugin*, double, std::uint32_t, std::uint32_t) { return true; }
void p_deactivate(const clap_plugin*) {}
bool p_start(const clap_plugin*) { return true; }
void p_stop(const clap_plugin*) {}
void p_reset(const clap_plugin*) {}
void p_on_main_thread(const clap_plugin*) {}

std::int32_t p_process(const clap_plugin* p, const clap_process* proc) {
  Plugin& s = *self(p);
  const std::uint32_t count = proc->in_events->size(proc->in_events);
  for (std::uint32_t k = 0; k < count; ++k) {
    const clap_event_header* h = proc->in_events->get(proc->in_events, k);
    if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    if (e->param_id != 2) continue;
    s.poke = e->value;
    if (s.pipe_fds[1] >= 0) {
      const char byte = 1;
      (void)!::write(s.pipe_fds[1], &byte, 1);
    }
  }
  const clap_audio_buffer& in = proc->audio_inputs[0];
  clap_audio_buffer& out = proc->audio_outputs[0];
  for (std::uint32_t c = 0; c < 2; ++c) {
    if (out.data32[c] != in.data32[c]) std::memcpy(out.data32[c], in.data32[c], proc->frames_count * sizeof(float));
  }
  return CLAP_PROCESS_CONTINUE;
}

const void* p_extension(const clap_plugin*, const char* id) {
  const std::string_view want(id);
  if (want == CLAP_EXT_GUI) return &kGui;
  if (want == CLAP_EXT_TIMER_SUPPORT) return &kTimers;
  if (want == CLAP_EXT_POSIX_FD_SUPPORT) return &kFds;
  if (want == CLAP_EXT_PARAMS) return &kParams;
  return nullptr;
}

std::uint32_t f_count(const clap_plugin_factory*) { return kCount; }
const clap_plugin_descriptor* f_descriptor(const clap_plugin_factory*, std::uint32_t index) {
  return index < kCount ? &kDescriptors[index] : nullptr;
}
const clap_plugin* f_create(const clap_plugin_factory*, const clap_host* host, const char* id) {
  for (std::uint32_t i = 0; i < kCount; ++i) {
    if (std::string_view(kDescriptors[i].id) != id) continue;
    auto* s = new Plugin();
    s->host = host;
    s->kind = static_cast<Kind>(i);
    s->clap = clap_plugin{&kDescriptors[i], s,       p_init,    p_destroy, p_activate,  p_deactivate,
                          p_start,          p_stop,  p_reset,   p_process, p_extension, p_on_main_thread};
    return &s->clap;
  }
  return nullptr;
}
constexpr clap_plugin_factory kFactory{f_count, f_descriptor, f_create};

bool e_init(const char*) { return true; }
void e_deinit() {}
const void* e_factory(const char* id) { return std::string_view(id) == CLAP_PLUGIN_FACTORY_ID ? &kFactory : nullptr; }

}  // namespace

extern "C" {
__attribute__((visibility("default"))) extern const clap_plugin_entry clap_entry;
const clap_plugin_entry clap_entry{kHostClapVersion, e_init, e_deinit, e_factory};
}
