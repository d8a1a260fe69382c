// Editor frames on a real X server (an Xvfb of the test's own): a plug-in's
// resize request puts its window back below the toolbar wherever the
// plug-in left it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "audio/plugins/plugin_editors.hpp"
// Xlib's macros (Bool, Status, None) last, after every engine header.
#include "support/xvfb_server.hpp"

namespace kv::audio {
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

}  // namespace
}  // namespace kv::audio
