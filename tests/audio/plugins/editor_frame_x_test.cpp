// Editor frames on a real X server (an Xvfb of the test's own): a plug-in's
// resize request puts its window back below the toolbar wherever the
// plug-in left it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "plugins/plugin_editors.hpp"
#include "plugins/plugin_host_loop.hpp"
#include "plugins/plugin_host_status.hpp"
// Xlib's macros (Bool, Status, None) last, after every engine header.
#include "support/xvfb_server.hpp"

namespace kv::plugins {
namespace {

namespace xp = kv::platform;

struct Geometry {
  int x = -1, y = -1;
  unsigned w = 0, h = 0;
};

Geometry geometry(Display* dpy, Window win) {
  Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (XGetGeometry(dpy, win, &root, &x, &y, &w, &h, &border, &depth) == 0) return {};
  return Geometry{x, y, w, h};
}

TEST(EditorFrameResize, ThePluginsWindowSitsBelowTheToolbarAfterAResize) {
  kv::test::XvfbServer x(1280, 1024);
  ASSERT_NE(x.dpy(), nullptr) << "Xvfb did not start on " << x.name();
  const char* before = std::getenv("DISPLAY");
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DISPLAY", x.name().c_str(), 1);
  auto display = xp::open_editor_display();
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_TRUE(display) << display.error();

  struct Case {
    int child_x, child_y;  // where the plug-in left its window
    int w, h;              // the size it asks for
    unsigned frame_w, frame_h;
  };
  for (const Case c : {Case{7, 3, 400, 300, 400, 326}, Case{0, 0, 500, 200, 500, 226},
                       Case{-20, 90, 4000, 3000, 1280, 1024}}) {
    const xp::EditorWindow frame = xp::create_editor_frame(**display, std::nullopt);
    ASSERT_NE(frame, 0u);
    xp::show_editor_frame(**display, frame, 320, 200, "Plugin Editor", "test");
    // The plug-in's window, made on the plug-in's own connection.
    const Window child = XCreateSimpleWindow(x.dpy(), static_cast<Window>(frame), c.child_x, c.child_y, 320, 200,
                                             0, 0, 0);
    XMapWindow(x.dpy(), child);
    XSync(x.dpy(), False);

    resize_vst3_editor_frame(**display, frame, c.w, c.h);
    XSync(x.dpy(), False);
    const Geometry f = geometry(x.dpy(), static_cast<Window>(frame));
    EXPECT_EQ(f.w, c.frame_w) << c.w << "x" << c.h;
    EXPECT_EQ(f.h, c.frame_h) << c.w << "x" << c.h;
    const Geometry g = geometry(x.dpy(), child);
    EXPECT_EQ(g.x, 0) << "from " << c.child_x << "," << c.child_y;
    EXPECT_EQ(g.y, xp::kEditorToolbarHeight) << "from " << c.child_x << "," << c.child_y;
    xp::destroy_editor_frame(**display, frame);
  }
}

// A connection made anywhere in the process, as a plug-in makes its own
// for its editor, outlives its server: the calls that meet the closed
// socket return, the loss is counted, and the calling thread goes on (it
// used to be parked for good inside Xlib's I/O error path).
TEST(EditorConnections, APluginsOwnConnectionOutlivesItsServer) {
  kv::test::XvfbServer x(640, 480);
  ASSERT_NE(x.dpy(), nullptr) << "Xvfb did not start on " << x.name();
  Display* own = XOpenDisplay(x.name().c_str());
  ASSERT_NE(own, nullptr);
  const Window w = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 64, 64, 0, 0, 0);
  XMapWindow(own, w);
  XSync(own, False);
  const std::uint64_t before = xp::editor_connections_lost();
  x.kill();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  std::thread painter([own, w, returned] {
    XFillRectangle(own, w, DefaultGC(own, DefaultScreen(own)), 0, 0, 64, 64);
    XFlush(own);
    XSync(own, False);
    (void)XPending(own);
    returned->store(true);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!returned->load()) {
    painter.detach();  // parked for good: the process ends with it
    FAIL() << "the thread that met the lost server never came back";
  }
  painter.join();
  EXPECT_GE(xp::editor_connections_lost(), before + 1);
}

// The stall watchdog names what holds the host thread from the open
// editors' names. A new editor's first timer tick can be the call that
// hangs, and it may come due on the loop's very next pass, before any
// upkeep: the names must already be published when the open command
// returns, and gone when the close returns.
TEST(EditorNames, AreWrittenForTheWatchdogByTheCommandThatOpensOrClosesTheEditor) {
  kv::test::XvfbServer x(1280, 1024);
  ASSERT_NE(x.dpy(), nullptr) << "Xvfb did not start on " << x.name();
  const char* before = std::getenv("DISPLAY");
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DISPLAY", x.name().c_str(), 1);
  // Crash markers go to a data folder of this process alone.
  const auto data = std::filesystem::temp_directory_path() / ("kv-editor-names-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("LOCALAPPDATA", data.c_str(), 1);

  PluginHostStatus status;
  PluginHostRegistries registries;
  PluginEditors editors;
  PluginHostOutputs outputs;
  std::vector<InsertInstall> installs;
  std::vector<std::string> events;
  outputs.install_insert = [&](InsertInstall i) { installs.push_back(std::move(i)); };
  outputs.send_event = [&](std::string text) { events.push_back(std::move(text)); };
  auto command = [](PluginHostKind kind) {
    PluginHostCommand c;
    c.kind = kind;
    c.sample_rate = 48000.0;
    c.track = "t1";
    c.instance_id = "fx1";
    return c;
  };
  PluginHostCommand load = command(PluginHostKind::LoadClapInsert);
  load.path = std::string(KV_TEST_CLAP_DIR) + "/kv-test-editor.clap";
  load.plugin_id = "kv.test.editor";
  run_watched_plugin_command(registries, load, outputs, status, 0.0, &editors);
  ASSERT_EQ(registries.clap_inserts.size(), 1u) << (events.empty() ? "" : events.back());

  run_watched_plugin_command(registries, command(PluginHostKind::OpenEditor), outputs, status, 0.0, &editors);
  ASSERT_EQ(editors.open.size(), 1u) << (events.empty() ? "" : events.back());
  EXPECT_EQ(copy_open_editors(status), "Test Editor");
  run_watched_plugin_command(registries, command(PluginHostKind::CloseEditor), outputs, status, 0.0, &editors);
  EXPECT_TRUE(editors.open.empty());
  EXPECT_EQ(copy_open_editors(status), "");

  // Opened again, then closed by the unload that removes its plug-in.
  run_watched_plugin_command(registries, command(PluginHostKind::OpenEditor), outputs, status, 0.0, &editors);
  EXPECT_EQ(copy_open_editors(status), "Test Editor");
  run_watched_plugin_command(registries, command(PluginHostKind::UnloadInsert), outputs, status, 0.0, &editors);
  EXPECT_EQ(copy_open_editors(status), "");

  close_all_editors(editors, registries, outputs);
  editors.display.reset();
  release_all_plugins(registries, outputs);
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  std::filesystem::remove_all(data);
}

}  // namespace
}  // namespace kv::plugins
