// The X connection behind an editor display, shared by the connection's
// own handling (editor_display.cpp) and the frames drawn on it
// (editor_window.cpp). Only those two files include Xlib.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <map>
#include <string>

#include "platform/editor_window.hpp"

namespace kv::platform {

struct FrameInfo {
    bool shown = false;  // has a title to draw (show_editor_frame ran)
    bool hovering = false;
    int hover_index = 0;  // 0..2 a button, 3 none
    bool pinned = false;
    std::string title;
    std::string subtitle;
};

struct EditorDisplay {
    Display* dpy = nullptr;
    std::string name;
    std::atomic<bool> dead{false};
    Window root = 0;
    int screen = 0;
    GC gc = nullptr;
    XFontStruct* font = nullptr;
    std::map<EditorWindow, FrameInfo> frames;
    // XNextRequest when a pump last found nothing more to read: until the
    // connection makes another request, every event for it is either in
    // Xlib's queue or still in the socket.
    unsigned long read_through = 0;
    Atom wm_protocols = 0, wm_delete = 0, net_wm_name = 0, utf8 = 0, net_wm_pid = 0, net_active = 0,
         net_state = 0, net_state_above = 0, net_workarea = 0, xembed = 0;
};

inline bool usable(const EditorDisplay& d) { return d.dpy != nullptr && !d.dead.load(std::memory_order_acquire); }

}  // namespace kv::platform
