// The engine's X connection for editor frames and the process-wide X error
// handling: protocol errors recorded, a lost server leaving every connection
// broken instead of ending the engine (plug-ins' own connections included).
#include "platform/editor_window.hpp"
#include "platform/editor_display_x11.hpp"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

namespace kv::platform {

namespace {

// The one engine connection (the host thread's). The process-wide I/O
// error handler tells it from a plug-in's own connection by this pointer.
std::atomic<Display*> g_engine_display{nullptr};

std::mutex g_errors_mutex;
std::vector<std::string> g_protocol_errors;  // guarded by g_errors_mutex

// Protocol errors never end the process: they are recorded (for the engine
// connection) and the failing call reports its own failure.
int on_protocol_error(Display* dpy, XErrorEvent* e) {
    if (dpy != g_engine_display.load(std::memory_order_acquire)) return 0;
    char text[128] = {};
    XGetErrorText(dpy, e->error_code, text, sizeof text);
    std::lock_guard lock(g_errors_mutex);
    if (g_protocol_errors.size() < 64) {
        g_protocol_errors.push_back(fmt::format("X error {} (request {}.{}) on 0x{:x}", text,
                                                static_cast<int>(e->request_code), static_cast<int>(e->minor_code),
                                                e->resourceid));
    }
    return 0;
}

// The connections opened in this process with an exit handler that
// returns (every one opened through XOpenDisplay below, the plug-ins' own
// included), and how many of them have hit an I/O error.
std::mutex g_survivors_mutex;
std::set<Display*> g_survivors;  // guarded by g_survivors_mutex
std::atomic<std::uint64_t> g_connections_lost{0};

bool survives(Display* dpy) {
    std::lock_guard lock(g_survivors_mutex);
    return g_survivors.contains(dpy);
}

// Returning leaves the connection marked broken: Xlib's later calls on it
// fail without reaching the server, and the calling thread goes on.
void on_survivor_io_error_exit(Display*, void*) {}

// Xlib calls this before the connection's exit handler, and chose that
// handler before calling. The engine's own connection and every connection
// opened through XOpenDisplay below return (the loss is counted), so their
// exit handlers leave them broken instead of exiting. A connection made any
// other way would end the engine on return: its thread is parked for good,
// where the stall watchdog names it.
int on_io_error(Display* dpy) {
    if (dpy == g_engine_display.load(std::memory_order_acquire)) return 0;
    if (survives(dpy)) {
        g_connections_lost.fetch_add(1, std::memory_order_acq_rel);
        return 0;
    }
    for (;;) ::pause();
}

void on_io_error_exit(Display*, void* user) {
    // Returning leaves the connection marked broken: Xlib's later calls on it
    // fail without reaching the server, and the engine goes on.
    static_cast<EditorDisplay*>(user)->dead.store(true, std::memory_order_release);
}

}  // namespace

void EditorDisplayDeleter::operator()(EditorDisplay* d) const noexcept {
    if (d == nullptr) return;
    if (usable(*d)) {
        for (const auto& [frame, info] : d->frames) (void)info, XDestroyWindow(d->dpy, static_cast<Window>(frame));
        if (d->font != nullptr) XFreeFont(d->dpy, d->font);
        if (d->gc != nullptr) XFreeGC(d->dpy, d->gc);
        XCloseDisplay(d->dpy);
    }
    // A dead connection is left as it is: closing it would only meet the
    // broken socket again.
    g_engine_display.store(nullptr, std::memory_order_release);
    delete d;
}

namespace {

// The process-wide handlers, set once before the first connection of the
// process (the engine's or a plug-in's) can meet an error.
void install_x_error_handlers() {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        XSetErrorHandler(on_protocol_error);
        XSetIOErrorHandler(on_io_error);
    });
}

}  // namespace

std::expected<EditorDisplayPtr, std::string> open_editor_display() {
    install_x_error_handlers();
    const char* env = std::getenv("DISPLAY");
    if (env == nullptr || *env == '\0') return std::unexpected(std::string("DISPLAY is not set"));
    Display* dpy = XOpenDisplay(env);
    if (dpy == nullptr) return std::unexpected(fmt::format("cannot open display \"{}\"", env));
    EditorDisplayPtr d(new EditorDisplay);
    d->dpy = dpy;
    d->name = env;
    XSetIOErrorExitHandler(dpy, on_io_error_exit, d.get());
    g_engine_display.store(dpy, std::memory_order_release);
    d->screen = DefaultScreen(dpy);
    d->root = RootWindow(dpy, d->screen);
    d->gc = XCreateGC(dpy, d->root, 0, nullptr);
    for (const char* name : {"-*-helvetica-bold-r-normal--14-*-*-*-*-*-iso8859-1", "-*-dejavu sans-bold-r-*--14-*",
                             "-*-*-bold-r-normal-sans-14-*-*-*-*-*-*-*", "-*-*-medium-r-normal-sans-14-*", "fixed"}) {
        d->font = XLoadQueryFont(dpy, name);
        if (d->font != nullptr) break;
    }
    if (d->font != nullptr) XSetFont(dpy, d->gc, d->font->fid);
    auto atom = [&](const char* n) { return XInternAtom(dpy, n, False); };
    d->wm_protocols = atom("WM_PROTOCOLS");
    d->wm_delete = atom("WM_DELETE_WINDOW");
    d->net_wm_name = atom("_NET_WM_NAME");
    d->utf8 = atom("UTF8_STRING");
    d->net_wm_pid = atom("_NET_WM_PID");
    d->net_active = atom("_NET_ACTIVE_WINDOW");
    d->net_state = atom("_NET_WM_STATE");
    d->net_state_above = atom("_NET_WM_STATE_ABOVE");
    d->net_workarea = atom("_NET_WORKAREA");
    d->xembed = atom("_XEMBED");
    return d;
}

std::uint64_t editor_connections_lost() { return g_connections_lost.load(std::memory_order_acquire); }

bool editor_display_hung_up(const EditorDisplay& d) {
    if (!usable(d)) return true;
    pollfd p{ConnectionNumber(d.dpy), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool probe_editor_display(EditorDisplay& d) {
    if (!usable(d)) return false;
    // A round trip: on a server that is gone it meets the closed socket,
    // and the exit handler marks the connection dead.
    XNoOp(d.dpy);
    XSync(d.dpy, False);
    return usable(d);
}

std::string editor_display_name(const EditorDisplay& d) { return d.name; }
int editor_display_fd(const EditorDisplay& d) { return usable(d) ? ConnectionNumber(d.dpy) : -1; }
bool editor_display_dead(const EditorDisplay& d) { return d.dead.load(std::memory_order_acquire); }

std::vector<std::string> take_editor_protocol_errors(EditorDisplay&) {
    std::lock_guard lock(g_errors_mutex);
    return std::exchange(g_protocol_errors, {});
}

}  // namespace kv::platform

// Every X connection opened in the process comes through here, the ones
// plug-ins open for their editors included (the executable's definition
// comes first in the lookup of every loaded module). Each gets an exit
// handler that returns, so a lost X server leaves its connections broken
// instead of ending the engine or parking the thread that met the loss.
extern "C" Display* XOpenDisplay(const char* name) {
    using Open = Display* (*)(const char*);
    static const Open real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "XOpenDisplay"));
    if (real == nullptr) return nullptr;
    kv::platform::install_x_error_handlers();
    Display* dpy = real(name);
    if (dpy == nullptr) return nullptr;
    {
        std::lock_guard lock(kv::platform::g_survivors_mutex);
        kv::platform::g_survivors.insert(dpy);
    }
    XSetIOErrorExitHandler(dpy, kv::platform::on_survivor_io_error_exit, nullptr);
    return dpy;
}
