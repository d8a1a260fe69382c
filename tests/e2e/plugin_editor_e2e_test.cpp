// Plug-in editors for real: the engine under an Xvfb server of the test's
// own (a free display number), the project's CLAP editor test plug-ins in
// insert slots, and the frames inspected from outside through a second X
// connection: their class, title, size, toolbar pixels and pin state, and
// button presses and the close box synthesised as a window manager or a
// user would send them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"

// Xlib's macros (None, Bool, Status, True, False) would break the headers
// above, GoogleTest's first: they come last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "support/xvfb_server.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

std::string fixture(const char* name) { return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap"; }

constexpr int kScreenW = 1280;
constexpr int kScreenH = 1024;

struct WindowFacts {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
};

std::string class_of(Display* d, Window w) {
    XClassHint hint{};
    if (XGetClassHint(d, w, &hint) == 0) return {};
    std::string c = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) XFree(hint.res_name);
    if (hint.res_class != nullptr) XFree(hint.res_class);
    return c;
}

std::string title_of(Display* d, Window w) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) == 0 || name == nullptr) return {};
    std::string t = name;
    XFree(name);
    return t;
}

// Every top-level window of the class "KVPluginEditor".
std::vector<WindowFacts> frames(Display* d) {
    XSync(d, False);
    std::vector<WindowFacts> out;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) == 0) return out;
    for (unsigned i = 0; i < count; ++i) {
        if (class_of(d, children[i]) != "KVPluginEditor") continue;
        XWindowAttributes a{};
        XGetWindowAttributes(d, children[i], &a);
        out.push_back({children[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable});
    }
    if (children != nullptr) XFree(children);
    return out;
}

bool has_state_above(Display* d, Window w) {
    Atom type = 0;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), 0, 32, False, XA_ATOM, &type, &format, &n,
                       &after, &data);
    bool above = false;
    const Atom want = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
    for (unsigned long i = 0; data != nullptr && i < n; ++i) above |= reinterpret_cast<long*>(data)[i] == static_cast<long>(want);
    if (data != nullptr) XFree(data);
    return above;
}

// A pixel of a window as (r, g, b).
std::array<int, 3> pixel(Display* d, Window w, int x, int y) {
    XImage* img = XGetImage(d, w, x, y, 1, 1, AllPlanes, ZPixmap);
    if (img == nullptr) return {-1, -1, -1};
    const unsigned long p = XGetPixel(img, 0, 0);
    XDestroyImage(img);
    return {static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
}

void press(Display* d, Window w, int x, int y) {
    XEvent ev{};
    ev.xbutton.type = ButtonPress;
    ev.xbutton.window = w;
    ev.xbutton.x = x;
    ev.xbutton.y = y;
    ev.xbutton.button = Button1;
    ev.xbutton.same_screen = True;
    XSendEvent(d, w, False, ButtonPressMask, &ev);
    XFlush(d);
}

void close_box(Display* d, Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
}

std::vector<std::uint8_t> decode(const std::string& b64) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : b64) {
        const int v = value(c);
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// How many pixels of a shot are not (r, g, b).
std::size_t pixels_off(const std::vector<std::uint8_t>& bgra, int r, int g, int b) {
    std::size_t off = 0;
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) {
        if (bgra[i] != b || bgra[i + 1] != g || bgra[i + 2] != r) ++off;
    }
    return off;
}

class PluginEditorE2E : public EngineTest {
  protected:
    void SetUp() override {
        ASSERT_NE(x_.dpy(), nullptr) << "Xvfb did not start on " << x_.name();
        start_with(EngineEnv{{"DISPLAY", x_.name()}});
    }
    void start_with(EngineEnv extra) {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = std::filesystem::temp_directory_path() /
                ("kv-e2e-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        EngineEnv env{{"LOCALAPPDATA", root_.string()}, {"KV_ENGINE_TOKEN", std::nullopt}, {"NO_COLOR", "1"}};
        env.merge(extra);
        engine_ = start_listening_engine(env);
        ASSERT_TRUE(engine_) << "the engine did not start listening on port " << kPort;
    }

    static Json load(Client& ws, const char* plugin_id, const std::string& instance, const std::string& track = "ed") {
        ws.send_json({{"action", "LOAD_PLUGIN"},
                      {"path", fixture("editor")},
                      {"format", "CLAP"},
                      {"plugin_id", plugin_id},
                      {"track_id", track},
                      {"instance_id", instance}});
        return ws.wait([&](const Json& e) {
            return e.value("event", "") == "PLUGIN_LOADED" && e.value("instance_id", "") == instance;
        });
    }
    static Json answer(Client& ws, const char* event, const std::string& instance) {
        return ws.wait([&](const Json& e) {
            return e.value("event", "") == event && e.value("instance_id", "") == instance;
        });
    }
    static Json open(Client& ws, const std::string& instance, const std::string& track = "ed") {
        ws.send_json({{"action", "OPEN_PLUGIN_EDITOR"}, {"track_id", track}, {"instance_id", instance}});
        return answer(ws, "PLUGIN_EDITOR_OPENED", instance);
    }
    static Json capture(Client& ws, const std::string& instance) {
        ws.send_json({{"action", "CAPTURE_PLUGIN_EDITOR"}, {"track_id", "ed"}, {"instance_id", instance}});
        return answer(ws, "PLUGIN_EDITOR_SHOT", instance);
    }

    test::XvfbServer x_{kScreenW, kScreenH};
};

TEST_F(PluginEditorE2E, AClapEditorOpensInACentredFrameAndItsCaptureIsItsColour) {
    Client ws;
    ASSERT_EQ(load(ws, "kv.test.editor", "e1").value("ok", false), true);
    const Json opened = open(ws, "e1");
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
    EXPECT_EQ(opened.value("pinned", true), false);

    auto shown = frames(x_.dpy());
    ASSERT_EQ(shown.size(), 1u);
    const WindowFacts f = shown[0];
    EXPECT_TRUE(f.mapped);
    EXPECT_EQ(title_of(x_.dpy(), f.id), "Plugin Editor");
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 200 + 26);
    EXPECT_EQ(f.x, (kScreenW - 320) / 2);
    EXPECT_EQ(f.y, (kScreenH - 226) / 2);
    // The toolbar in the engine's colours: background, and its bottom line.
    EXPECT_EQ(pixel(x_.dpy(), f.id, 2, 2), (std::array<int, 3>{20, 24, 30}));
    EXPECT_EQ(pixel(x_.dpy(), f.id, 100, 25), (std::array<int, 3>{42, 49, 58}));

    const Json shot = capture(ws, "e1");
    ASSERT_EQ(shot.value("ok", false), true) << shot.dump().substr(0, 300);
    EXPECT_EQ(shot.value("format", ""), "bgra8");
    EXPECT_EQ(shot.value("width", 0), 320);
    EXPECT_EQ(shot.value("height", 0), 200);
    const auto bytes = decode(shot.value("data", ""));
    ASSERT_EQ(bytes.size(), 320u * 200u * 4u);
    EXPECT_EQ(pixels_off(bytes, 0x33, 0x66, 0xCC), 0u);

    // A second open raises the frame it has, and makes no other.
    EXPECT_EQ(open(ws, "e1").value("ok", false), true);
    EXPECT_EQ(frames(x_.dpy()).size(), 1u);

    ws.send_json({{"action", "CLOSE_PLUGIN_EDITOR"}, {"track_id", "ed"}, {"instance_id", "e1"}});
    EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", "e1").is_object());
    EXPECT_TRUE(frames(x_.dpy()).empty());
}

TEST_F(PluginEditorE2E, OpenAnswersEachRefusalWithItsTextAndLeavesNoFrame) {
    Client ws;
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", fixture("gain")},
                  {"format", "CLAP"},
                  {"plugin_id", "kv.test.gain"},
                  {"track_id", "ed"},
                  {"instance_id", "nogui"}});
    ASSERT_EQ(answer(ws, "PLUGIN_LOADED", "nogui").value("ok", false), true);
    ASSERT_EQ(load(ws, "kv.test.noparent", "noparent").value("ok", false), true);
    struct Case {
        const char* instance;
        const char* error;
    };
    for (const Case c : {Case{"empty", "no plugin is loaded on this slot"},
                         Case{"nogui", "this plugin has no editor (it does not implement the CLAP gui extension)"},
                         Case{"noparent", "the plugin refused to embed its editor in our window (SetParentError)"}}) {
        const Json opened = open(ws, c.instance, "ed");
        EXPECT_EQ(opened.value("ok", true), false) << c.instance;
        EXPECT_EQ(opened.value("error", ""), c.error) << c.instance;
        EXPECT_TRUE(frames(x_.dpy()).empty()) << c.instance;
    }
}

// Editor sizes: 0 x 0 gets the 640 x 480 default, a huge editor the work
// area; an editor whose `show` failed after attaching its window stays.
TEST_F(PluginEditorE2E, TheFrameTakesTheEditorsSizeWithinTheWorkArea) {
    Client ws;
    struct Case {
        const char* plugin_id;
        int width, height;
    };
    for (const Case c : {Case{"kv.test.zerosize", 640, 480 + 26}, Case{"kv.test.huge", kScreenW, kScreenH},
                         Case{"kv.test.showfails", 320, 200 + 26}}) {
        ASSERT_EQ(load(ws, c.plugin_id, c.plugin_id).value("ok", false), true);
        const Json opened = open(ws, c.plugin_id);
        ASSERT_EQ(opened.value("ok", false), true) << c.plugin_id << " " << opened.dump();
        auto shown = frames(x_.dpy());
        ASSERT_EQ(shown.size(), 1u) << c.plugin_id;
        EXPECT_EQ(shown[0].width, c.width) << c.plugin_id;
        EXPECT_EQ(shown[0].height, c.height) << c.plugin_id;
        EXPECT_TRUE(shown[0].mapped) << c.plugin_id;
        ws.send_json({{"action", "UNLOAD_PLUGIN"}, {"track_id", "ed"}, {"instance_id", c.plugin_id}});
        // Unloading closes the editor first.
        EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", c.plugin_id).is_object()) << c.plugin_id;
        EXPECT_TRUE(answer(ws, "PLUGIN_UNLOADED", c.plugin_id).is_object()) << c.plugin_id;
        EXPECT_TRUE(frames(x_.dpy()).empty()) << c.plugin_id;
    }
}

TEST_F(PluginEditorE2E, AFloatingEditorLeavesTheFrameHiddenAndShowsItsOwnWindow) {
    Client ws;
    ASSERT_EQ(load(ws, "kv.test.floating", "fl").value("ok", false), true);
    ASSERT_EQ(open(ws, "fl").value("ok", false), true);
    auto shown = frames(x_.dpy());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_FALSE(shown[0].mapped);
    // The plug-in's own top-level window: mapped, 320 x 200, not ours.
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    ASSERT_NE(XQueryTree(x_.dpy(), DefaultRootWindow(x_.dpy()), &root, &parent, &children, &count), 0);
    int own = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a{};
        XGetWindowAttributes(x_.dpy(), children[i], &a);
        if (a.map_state == IsViewable && a.width == 320 && a.height == 200) ++own;
    }
    if (children != nullptr) XFree(children);
    EXPECT_EQ(own, 1);
}

TEST_F(PluginEditorE2E, ToolbarButtonsAndTheCloseBoxActOnTheirEditor) {
    Client ws;
    ASSERT_EQ(load(ws, "kv.test.editor", "tb").value("ok", false), true);
    ASSERT_EQ(open(ws, "tb").value("ok", false), true);
    const Window frame = frames(x_.dpy()).at(0).id;
    const int w = 320;

    press(x_.dpy(), frame, w - 80, 12);  // PARAMS
    const Json action = answer(ws, "PLUGIN_EDITOR_ACTION", "tb");
    EXPECT_EQ(action.value("action", ""), "params");

    press(x_.dpy(), frame, w - 50, 12);  // PIN
    const Json pinned = answer(ws, "PLUGIN_EDITOR_PINNED", "tb");
    EXPECT_EQ(pinned.value("ok", false), true);
    EXPECT_EQ(pinned.value("pinned", false), true);
    EXPECT_TRUE(has_state_above(x_.dpy(), frame));

    ws.send_json({{"action", "SET_PLUGIN_EDITOR_PINNED"}, {"track_id", "ed"}, {"instance_id", "tb"}, {"pinned", false}});
    EXPECT_EQ(answer(ws, "PLUGIN_EDITOR_PINNED", "tb").value("pinned", true), false);
    EXPECT_FALSE(has_state_above(x_.dpy(), frame));

    press(x_.dpy(), frame, w - 20, 12);  // SHOT
    const Json shot = answer(ws, "PLUGIN_EDITOR_SHOT", "tb");
    EXPECT_EQ(shot.value("ok", false), true);
    EXPECT_EQ(shot.value("save", false), true);
    EXPECT_EQ(shot.value("path", ""), fixture("editor"));
    EXPECT_EQ(shot.value("width", 0), 320);

    close_box(x_.dpy(), frame);
    EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", "tb").is_object());
    EXPECT_TRUE(frames(x_.dpy()).empty());
    // Closed means closed: pin and capture now answer for no editor.
    ws.send_json({{"action", "SET_PLUGIN_EDITOR_PINNED"}, {"track_id", "ed"}, {"instance_id", "tb"}, {"pinned", true}});
    const Json late = answer(ws, "PLUGIN_EDITOR_PINNED", "tb");
    EXPECT_EQ(late.value("ok", true), false);
    EXPECT_EQ(late.value("pinned", true), false);
    EXPECT_EQ(capture(ws, "tb").value("error", ""), "the editor window is not open, or refused to render itself");
}

// The host loop keeps plug-ins alive between commands: timers fire on time,
// a descriptor a plug-in registered wakes it, and a window that waits for
// the XEmbed notice gets it. One editor at a time: frames are centred, and
// X keeps no picture of a window another one covers.
TEST_F(PluginEditorE2E, TimersDescriptorsAndTheEmbedNoticeReachTheirEditors) {
    Client ws;
    claim_output(ws);
    // The fd editor repaints on what the plug-in's audio code writes, so its
    // live blocks must reach it.
    play_at_largest_blocks(ws);
    add_track(ws, "ed");  // a strip, so the plug-ins' audio code runs
    auto close = [&](const char* id) {
        ws.send_json({{"action", "CLOSE_PLUGIN_EDITOR"}, {"track_id", "ed"}, {"instance_id", id}});
        ASSERT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", id).is_object()) << id;
    };

    ASSERT_EQ(load(ws, "kv.test.editor", "timer").value("ok", false), true);
    ASSERT_EQ(open(ws, "timer").value("ok", false), true);
    // The count is read somewhere between the request and its answer, so
    // each reading carries both times: the reads lie at least `shortest` and
    // at most `longest` apart, whatever either round trip took.
    struct Reading {
        std::chrono::steady_clock::time_point sent, answered;
        double count;
    };
    auto fires = [&] {
        const auto sent = std::chrono::steady_clock::now();
        ws.send_json({{"action", "GET_PLUGIN_PARAMS"}, {"track_id", "ed"}, {"instance_id", "timer"}});
        const Json params = answer(ws, "PLUGIN_PARAMS", "timer");
        return Reading{sent, std::chrono::steady_clock::now(), params["params"].at(0).value("value", -1.0)};
    };
    const Reading r0 = fires();
    std::this_thread::sleep_for(1s);
    const Reading r1 = fires();
    const double n1 = r1.count;
    const double n0 = r0.count;
    const double shortest = std::chrono::duration<double, std::milli>(r1.sent - r0.answered).count() / 10.0;
    const double longest = std::chrono::duration<double, std::milli>(r1.answered - r0.sent).count() / 10.0;
    // Each late tick is rescheduled from when it fired, so a loaded machine
    // loses a few (about 100 on a quiet one, 88 to 95 seen under a load of
    // 25 on 8 cores); a loop that woke on a coarse 4 ms tick would fire
    // every 12 ms, one that fired missed periods would gain.
    EXPECT_GE(n1 - n0, 0.85 * shortest);
    EXPECT_LE(n1 - n0, longest + 1.0);
    close("timer");

    ASSERT_EQ(load(ws, "kv.test.pattern", "pattern").value("ok", false), true);
    ASSERT_EQ(open(ws, "pattern").value("ok", false), true);
    const auto p0 = decode(capture(ws, "pattern").value("data", ""));
    // The pattern moves on the plug-in's timer; a loaded machine delays its
    // ticks, so frames are taken until one differs, for at most 10 s.
    std::vector<std::uint8_t> p1;
    const auto moved_by = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(20ms);
        p1 = decode(capture(ws, "pattern").value("data", ""));
    } while (p1 == p0 && std::chrono::steady_clock::now() < moved_by);
    ASSERT_EQ(p0.size(), 320u * 200u * 4u);
    EXPECT_LT(pixels_off(p0, 0x33, 0x66, 0xCC), p0.size() / 4) << "the editor's colour is missing";
    EXPECT_NE(p0, p1) << "the timer did not move the pattern";
    close("pattern");

    ASSERT_EQ(load(ws, "kv.test.fdeditor", "fd").value("ok", false), true);
    ASSERT_EQ(open(ws, "fd").value("ok", false), true);
    const auto f0 = decode(capture(ws, "fd").value("data", ""));
    EXPECT_EQ(pixels_off(f0, 0x33, 0x66, 0xCC), 0u);
    // The plug-in's audio code writes its pipe when the parameter arrives;
    // the host thread, asleep in poll(), wakes and hands it `on_fd`.
    ws.send_json({{"action", "SET_PLUGIN_PARAM"}, {"track_id", "ed"}, {"instance_id", "fd"}, {"param_id", 2}, {"value", 1.0}});
    std::vector<std::uint8_t> f1;
    // The host thread's wake-up waits for the scheduler on a loaded machine.
    const auto until = std::chrono::steady_clock::now() + 10s;
    do {
        f1 = decode(capture(ws, "fd").value("data", ""));
    } while (pixels_off(f1, 0x22, 0xAA, 0x44) != 0 && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(pixels_off(f1, 0x22, 0xAA, 0x44), 0u) << "on_fd did not repaint";
    close("fd");

    ASSERT_EQ(load(ws, "kv.test.xembed", "xembed").value("ok", false), true);
    ASSERT_EQ(open(ws, "xembed").value("ok", false), true);
    const auto x0 = decode(capture(ws, "xembed").value("data", ""));
    ASSERT_EQ(x0.size(), 320u * 200u * 4u);
    EXPECT_EQ(pixels_off(x0, 0x33, 0x66, 0xCC), 0u);
}

// A VST3 editor: a view attached to the frame as an X11 embed window, kept
// alive by the run loop the frame object offers (its X connection through
// an event handler, its pattern through a timer). One editor at a time, as
// above.
TEST_F(PluginEditorE2E, AVst3EditorOpensInItsFrameAndItsRunLoopTimerMovesThePattern) {
    Client ws;
    auto load_vst3 = [&](const char* class_name, const std::string& instance) {
        ws.send_json({{"action", "LOAD_PLUGIN"},
                      {"path", std::string(KV_TEST_VST3_DIR) + "/KvEditor.vst3"},
                      {"format", "VST3"},
                      {"plugin_id", class_name},
                      {"track_id", "ed"},
                      {"instance_id", instance}});
        return answer(ws, "PLUGIN_LOADED", instance);
    };
    ASSERT_EQ(load_vst3("KV Editor", "v1").value("ok", false), true);
    const Json opened = open(ws, "v1");
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
    EXPECT_EQ(opened.value("pinned", true), false);
    auto shown = frames(x_.dpy());
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0].mapped);
    EXPECT_EQ(title_of(x_.dpy(), shown[0].id), "Plugin Editor");
    EXPECT_EQ(shown[0].width, 320);
    EXPECT_EQ(shown[0].height, 200 + 26);
    EXPECT_EQ(shown[0].x, (kScreenW - 320) / 2);
    EXPECT_EQ(shown[0].y, (kScreenH - 226) / 2);

    const Json shot = capture(ws, "v1");
    ASSERT_EQ(shot.value("ok", false), true) << shot.dump().substr(0, 300);
    EXPECT_EQ(shot.value("width", 0), 320);
    EXPECT_EQ(shot.value("height", 0), 200);
    const auto bytes = decode(shot.value("data", ""));
    ASSERT_EQ(bytes.size(), 320u * 200u * 4u);
    EXPECT_EQ(pixels_off(bytes, 0x33, 0x66, 0xCC), 0u);

    // Unloading closes the editor first: the view is taken off its frame
    // before the plug-in goes, and its run loop with it.
    ws.send_json({{"action", "UNLOAD_PLUGIN"}, {"track_id", "ed"}, {"instance_id", "v1"}});
    EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", "v1").is_object());
    EXPECT_TRUE(answer(ws, "PLUGIN_UNLOADED", "v1").is_object());
    EXPECT_TRUE(frames(x_.dpy()).empty());

    ASSERT_EQ(load_vst3("KV Pattern", "v2").value("ok", false), true);
    ASSERT_EQ(open(ws, "v2").value("ok", false), true);
    const auto p0 = decode(capture(ws, "v2").value("data", ""));
    std::this_thread::sleep_for(120ms);
    const auto p1 = decode(capture(ws, "v2").value("data", ""));
    ASSERT_EQ(p0.size(), 320u * 200u * 4u);
    EXPECT_LT(pixels_off(p0, 0x33, 0x66, 0xCC), p0.size() / 4) << "the editor's colour is missing";
    EXPECT_NE(p0, p1) << "the run-loop timer did not move the pattern";
    ws.send_json({{"action", "CLOSE_PLUGIN_EDITOR"}, {"track_id", "ed"}, {"instance_id", "v2"}});
    EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", "v2").is_object());
    EXPECT_TRUE(frames(x_.dpy()).empty());
    // The plug-in outlives its editor, and a second editor opens on it.
    ASSERT_EQ(open(ws, "v2").value("ok", false), true);
    EXPECT_EQ(frames(x_.dpy()).size(), 1u);
}

TEST_F(PluginEditorE2E, LosingTheXServerClosesTheEditorsAndTheEngineRunsOn) {
    Client ws;
    ASSERT_EQ(load(ws, "kv.test.editor", "a").value("ok", false), true);
    ASSERT_EQ(load(ws, "kv.test.editor", "b").value("ok", false), true);
    ASSERT_EQ(open(ws, "a").value("ok", false), true);
    ASSERT_EQ(open(ws, "b").value("ok", false), true);
    x_.kill();
    EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", "a").is_object());
    EXPECT_TRUE(answer(ws, "PLUGIN_EDITOR_CLOSED", "b").is_object());
    const Json again = open(ws, "a");
    EXPECT_EQ(again.value("ok", true), false);
    EXPECT_EQ(again.value("error", ""), "could not create the editor window");
    EXPECT_EQ(test::request(kPort, test::HttpMethod::Get, "/health").status, 200u);
}

// Editors that talk to the server on their own connections: one reads it
// through a descriptor the host watches, one paints on a timer. When the
// server goes, every editor counts as closed, none of the plug-ins is
// called on the dead display again (each counts such calls in parameter 3),
// the next open is refused, and the host thread answers every command.
TEST_F(PluginEditorE2E, LosingTheXServerUnderThePluginsOwnConnectionsParksNothing) {
    Client ws;
    claim_output(ws);
    add_track(ws, "ed");
    const char* ids[] = {"x", "p", "e"};
    ASSERT_EQ(load(ws, "kv.test.xembed", "x").value("ok", false), true);
    ASSERT_EQ(load(ws, "kv.test.pattern", "p").value("ok", false), true);
    ASSERT_EQ(load(ws, "kv.test.editor", "e").value("ok", false), true);
    for (const char* id : ids) ASSERT_EQ(open(ws, id).value("ok", false), true) << id;
    x_.kill();
    std::set<std::string> closed;
    const Json last = ws.wait(
        [&](const Json& e) {
            if (e.value("event", "") == "PLUGIN_EDITOR_CLOSED") closed.insert(e.value("instance_id", ""));
            return closed.size() == 3;
        },
        60s);
    ASSERT_TRUE(last.is_object()) << closed.size() << " of 3 editors reported closed";
    const Json again = open(ws, "x");
    EXPECT_EQ(again.value("ok", true), false);
    EXPECT_EQ(again.value("error", ""), "could not create the editor window");
    for (const char* id : ids) {
        ws.send_json({{"action", "GET_PLUGIN_PARAMS"}, {"track_id", "ed"}, {"instance_id", id}});
        const Json params = ws.wait(
            [&](const Json& e) { return e.value("event", "") == "PLUGIN_PARAMS" && e.value("instance_id", "") == id; },
            60s);
        ASSERT_TRUE(params.is_object()) << id << ": the host thread did not answer";
        ASSERT_GE(params["params"].size(), 3u) << id;
        EXPECT_EQ(params["params"][2].value("value", -1.0), 0.0) << id << ": called on the dead display";
    }
    EXPECT_EQ(test::request(kPort, test::HttpMethod::Get, "/health").status, 200u);
}

// An editor that holds the host thread is named by the stall watchdog, once,
// and the thread is reported back when it returns.
TEST_F(PluginEditorE2E, AnEditorBlockingTheHostThreadIsNamedOnceThenRecovers) {
    Client ws;
    ASSERT_EQ(load(ws, "kv.test.blocking", "blk").value("ok", false), true);
    ASSERT_EQ(open(ws, "blk").value("ok", false), true);
    std::vector<Json> seen;
    const Json stalled = ws.wait(
        [](const Json& e) { return e.value("event", "") == "ENGINE_DIAGNOSTIC" && e.value("kind", "") == "plugin_host_stalled"; },
        60s);
    ASSERT_TRUE(stalled.is_object());
    EXPECT_EQ(stalled.value("plugins", ""), "Test Blocking");
    const Json recovered = ws.wait(
        [&](const Json& e) {
            if (e.value("event", "") == "ENGINE_DIAGNOSTIC" && e.value("kind", "") == "plugin_host_stalled") {
                seen.push_back(e);
            }
            return e.value("event", "") == "ENGINE_DIAGNOSTIC" && e.value("kind", "") == "plugin_host_recovered";
        },
        60s);
    EXPECT_TRUE(recovered.is_object());
    EXPECT_TRUE(seen.empty()) << "reported stalled more than once";
}

class PluginEditorWithoutDisplayE2E : public PluginEditorE2E {
  protected:
    void SetUp() override {}
};

TEST_F(PluginEditorWithoutDisplayE2E, OpenAnswersThatNoWindowCouldBeMadeAndTheLogNamesTheDisplay) {
    struct Case {
        std::optional<std::string> display;
        const char* logged;
    };
    for (const Case& c : {Case{std::nullopt, "DISPLAY is not set"}, Case{":0.bogus", "cannot open display \":0.bogus\""}}) {
        start_with(EngineEnv{{"DISPLAY", c.display}});
        {
            Client ws;
            ASSERT_EQ(load(ws, "kv.test.editor", "nd").value("ok", false), true);
            const Json opened = open(ws, "nd");
            EXPECT_EQ(opened.value("ok", true), false);
            EXPECT_EQ(opened.value("error", ""), "could not create the editor window");
        }
        EXPECT_TRUE(engine_->wait_for_line(c.logged, 60s)) << c.logged;
        stop_engine();
    }
}

}  // namespace
}  // namespace kv::e2e
