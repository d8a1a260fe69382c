// The editor frames on the engine's X connection: creating and placing
// them, the toolbar above the plug-in's own window, the capture and the
// pump of their input.
#include "platform/editor_window.hpp"
#include "platform/editor_display_x11.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kv::platform {

namespace {

// Builds a pixel value for the default visual by fitting each 8-bit channel into its mask. With a
// red mask of 0xF800, shift is 11 and bits is 5, so red 214 becomes 214 >> 3 = 26 and lands as
// 0xD000. Channels wider than 8 bits are shifted up instead.
unsigned long rgb(const EditorDisplay& d, int r, int g, int b) {
    Visual* v = DefaultVisual(d.dpy, d.screen);
    auto place = [](unsigned long mask, int value) -> unsigned long {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1UL) == 0) ++shift;
        int bits = 0;
        while (((mask >> (shift + bits)) & 1UL) != 0) ++bits;
        const unsigned long scaled = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8)
                                               : static_cast<unsigned long>(value) >> (8 - bits);
        return (scaled << shift) & mask;
    };
    return place(v->red_mask, r) | place(v->green_mask, g) | place(v->blue_mask, b);
}

struct Rgb {
    int r, g, b;
};
constexpr Rgb kBackground{20, 24, 30};
constexpr Rgb kLine{42, 49, 58};
constexpr Rgb kTitle{214, 221, 230};
constexpr Rgb kAccent{62, 200, 192};
constexpr Rgb kMuted{138, 149, 163};
constexpr Rgb kHoverFill{34, 42, 51};

// The one graphics context serves every frame, and a colour set here lasts until the next call, so
// each drawing step sets its own first.
void set_colour(EditorDisplay& d, Rgb c) { XSetForeground(d.dpy, d.gc, rgb(d, c.r, c.g, c.b)); }

// Asks the server, which costs a round trip. The result is 0 when the window cannot be queried, so
// callers must cope with a zero width.
int client_width(EditorDisplay& d, EditorWindow frame) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d.dpy, static_cast<Window>(frame), &a) == 0) return 0;
    return a.width;
}

// The text cut with "..." so it fits `width` pixels.
std::string fit_text(EditorDisplay& d, const std::string& text, int width) {
    if (d.font == nullptr || width <= 0) return {};
    auto w = [&](const std::string& s) { return XTextWidth(d.font, s.data(), static_cast<int>(s.size())); };
    if (w(text) <= width) return text;
    std::string cut = text;
    // Drops one byte at a time from the end and measures again with the dots added, so the longest
    // fitting start wins. The dots may end up alone; the result is empty when even they are too
    // wide.
    while (!cut.empty()) {
        cut.pop_back();
        if (w(cut + "...") <= width) return cut + "...";
    }
    return {};
}

void draw_text(EditorDisplay& d, EditorWindow frame, const std::string& text, int left, int right, bool centred,
               Rgb colour) {
    if (d.font == nullptr || text.empty() || right <= left) return;
    const std::string shown = fit_text(d, text, right - left);
    if (shown.empty()) return;
    const int tw = XTextWidth(d.font, shown.data(), static_cast<int>(shown.size()));
    const int x = centred ? left + (right - left - tw) / 2 : left;
    // XDrawString takes the baseline, not the top. With ascent 11 and descent 3 this gives (25 +
    // 11 - 3) / 2 = 16, so the text spans 5 to 19 within the 25 rows above the separator line.
    const int y = (25 + d.font->ascent - d.font->descent) / 2;
    set_colour(d, colour);
    XDrawString(d.dpy, static_cast<Window>(frame), d.gc, x, y, shown.data(), static_cast<int>(shown.size()));
}

// The three glyphs as shapes: "≡" three bars, "◉" a ring round a dot, "▣" a
// square round a square.
void draw_glyph(EditorDisplay& d, EditorWindow frame, int index, int left, Rgb colour) {
    const Window w = static_cast<Window>(frame);
    // A button cell is 28 wide and covers 20 rows from y = 3, so its centre is left + 14 and 13.
    const int cx = left + 14;
    const int cy = 13;
    set_colour(d, colour);
    switch (index) {
        case 0:
            // The bars start at y = 8, 12 and 16, each two pixels high, which keeps them centred
            // on cy.
            for (int k = -1; k <= 1; ++k) XFillRectangle(d.dpy, w, d.gc, cx - 5, cy + k * 4 - 1, 10, 2);
            break;
        case 1:
            // Xlib counts angles in 64ths of a degree, so 360 * 64 is a full circle.
            XDrawArc(d.dpy, w, d.gc, cx - 6, cy - 6, 12, 12, 0, 360 * 64);
            XFillArc(d.dpy, w, d.gc, cx - 3, cy - 3, 7, 7, 0, 360 * 64);
            break;
        default:
            XDrawRectangle(d.dpy, w, d.gc, cx - 6, cy - 6, 12, 12);
            XFillRectangle(d.dpy, w, d.gc, cx - 3, cy - 3, 7, 7);
            break;
    }
}

// Indexed by hover_index, which the pump gets by casting an EditorButton to int. The labels, the
// glyph cases and the cell positions must therefore keep the same order as that enum.
constexpr const char* kButtonLabels[3] = {"PARAMS", "PIN", "SHOT"};

// Repaints the whole strip from the frame's FrameInfo, so callers change that state first and then
// call this. A frame that has not been shown yet gets the background, the line and the three
// glyphs, but no text.
void paint_toolbar(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return;
    const int w = client_width(d, frame);
    const Window win = static_cast<Window>(frame);
    set_colour(d, kBackground);
    XFillRectangle(d.dpy, win, d.gc, 0, 0, static_cast<unsigned>(std::max(w, 1)), 26);
    set_colour(d, kLine);
    XFillRectangle(d.dpy, win, d.gc, 0, 25, static_cast<unsigned>(std::max(w, 1)), 1);
    auto it = d.frames.find(frame);
    const FrameInfo* info = it != d.frames.end() && it->second.shown ? &it->second : nullptr;
    if (info != nullptr) {
        // At width 640 the title may use 8 to 480, the label is centred in 484 to 540 and the
        // buttons start at 548. In a narrow frame title_right falls back to 8, the same as the
        // left edge, and draw_text then draws nothing.
        const int title_right = w - 160 < 9 ? 8 : w - 160;
        draw_text(d, frame, info->title, 8, title_right, false, kTitle);
        const int c = std::max(w - 100, 8);
        if (info->hovering && info->hover_index < 3) {
            draw_text(d, frame, kButtonLabels[info->hover_index], c - 56, c, true, kAccent);
        } else {
            draw_text(d, frame, info->subtitle, c - 56, c, true, kMuted);
        }
    }
    for (int i = 0; i < 3; ++i) {
        // Cells are 28 wide at a pitch of 30: at width 640 they start at 548, 578 and 608.
        // editor_toolbar_button repeats these positions for hit testing, so both must change
        // together.
        const int left = w - 92 + i * 30;
        const bool hovered = info != nullptr && info->hovering && info->hover_index == i;
        if (hovered) {
            set_colour(d, kHoverFill);
            XFillRectangle(d.dpy, win, d.gc, left, 3, 28, 20);
        }
        Rgb colour = hovered ? kTitle : kMuted;
        // The pinned colour wins over the hover colour; the hover fill behind the glyph still
        // shows.
        if (i == 1 && info != nullptr && info->pinned) colour = kAccent;
        draw_glyph(d, frame, i, left, colour);
    }
    XFlush(d.dpy);
}

// Reads at most 64 items of a 32-bit property. A property that is absent, of another type or empty
// gives nullopt, so a caller holding a value may read its first item without checking the size.
std::optional<std::vector<long>> cardinal_property(EditorDisplay& d, Window w, Atom property, Atom type) {
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d.dpy, w, property, 0, 64, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        data == nullptr) {
        return std::nullopt;
    }
    std::vector<long> out;
    if (actual == type && format == 32) {
        // Xlib hands format 32 data over as an array of long, even where long has 64 bits, so the
        // items must not be read as 32-bit integers.
        const long* values = reinterpret_cast<const long*>(data);
        out.assign(values, values + count);
    }
    XFree(data);
    if (out.empty()) return std::nullopt;
    return out;
}

// Sends a request about window w to the root window, with the event masks a window manager listens
// on. This is how a client asks for a change to a window that the manager controls. The fifth data
// item stays 0.
void send_root_message(EditorDisplay& d, Window w, Atom type, long l0, long l1, long l2, long l3) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = type;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = l0;
    ev.xclient.data.l[1] = l1;
    ev.xclient.data.l[2] = l2;
    ev.xclient.data.l[3] = l3;
    XSendEvent(d.dpy, d.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

// Also fills the caller's attributes, which capture_editor then uses for the size. Viewable means
// that the window and all its ancestors are mapped, so a mapped child of a hidden frame does not
// count.
bool is_viewable(EditorDisplay& d, Window w, XWindowAttributes& a) {
    return XGetWindowAttributes(d.dpy, w, &a) != 0 && a.map_state == IsViewable;
}

// Copies an area of a window into tightly packed BGRA rows, four bytes a pixel. An empty area is
// refused before the server is asked, and a failed XGetImage also gives nullopt.
std::optional<EditorPicture> grab(EditorDisplay& d, Window w, int x, int y, int width, int height) {
    if (width < 1 || height < 1) return std::nullopt;
    XImage* img = XGetImage(d.dpy, w, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes,
                            ZPixmap);
    if (img == nullptr) return std::nullopt;
    EditorPicture pic{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1UL) == 0) ++shift;
        const unsigned long top = mask >> shift;
        // Stretches the channel to the full 0 to 255 range: with a 5-bit mask top is 31, so 26
        // becomes 26 * 255 / 31 = 213 and 31 becomes 255.
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
    };
    std::size_t k = 0;
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            const unsigned long p = XGetPixel(img, col, row);
            pic.bgra[k++] = channel(p, img->blue_mask);
            pic.bgra[k++] = channel(p, img->green_mask);
            pic.bgra[k++] = channel(p, img->red_mask);
            pic.bgra[k++] = 255;
        }
    }
    XDestroyImage(img);
    return pic;
}

// Uniform: blue, green and red of the first pixel match every sampled pixel
// (all of them below 2048 bytes, else every bytes / 2048 pixels).
bool uniform(const EditorPicture& p) {
    const std::size_t bytes = p.bgra.size();
    const std::size_t pixels = bytes / 4;
    // A 640 by 480 picture has 1,228,800 bytes, so the step is 600 pixels and about 512 of the
    // 307,200 pixels are looked at. A picture of one pixel or none skips the loop and counts as
    // uniform.
    const std::size_t step = bytes < 2048 ? 1 : std::max<std::size_t>(1, bytes / 2048);
    for (std::size_t i = step; i < pixels; i += step) {
        if (std::memcmp(&p.bgra[0], &p.bgra[i * 4], 3) != 0) return false;
    }
    return true;
}

}  // namespace

// Creates the frame unmapped with a provisional size; show_editor_frame sets the real size and
// place and maps it. Returns 0 when the connection is unusable or is lost on the way.
EditorWindow create_editor_frame(EditorDisplay& d, std::optional<std::uint64_t> owner) {
    if (!usable(d)) return 0;
    XSetWindowAttributes attrs{};
    attrs.event_mask = ExposureMask | ButtonPressMask | PointerMotionMask | LeaveWindowMask | StructureNotifyMask;
    // With no background the server does not clear exposed areas itself, so the toolbar strip
    // shows what paint_toolbar draws.
    attrs.background_pixmap = None;
    const Window w = XCreateWindow(d.dpy, d.root, 0, 0, 640, 480, 0, CopyFromParent, InputOutput, CopyFromParent,
                                   CWEventMask | CWBackPixmap, &attrs);
    if (w == 0) return 0;
    char klass[] = "KVPluginEditor";
    XClassHint hint{klass, klass};
    XSetClassHint(d.dpy, w, &hint);
    XStoreName(d.dpy, w, "Plugin Editor");
    const char title[] = "Plugin Editor";
    XChangeProperty(d.dpy, w, d.net_wm_name, d.utf8, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(title),
                    static_cast<int>(sizeof title - 1));
    // A long and not a pid_t, because Xlib reads format 32 items as long.
    const long pid = ::getpid();
    XChangeProperty(d.dpy, w, d.net_wm_pid, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    Atom protocols[] = {d.wm_delete};
    // Announcing WM_DELETE_WINDOW makes the window manager send a message when the user closes the
    // frame, which pump_editor_display reports. Without it the manager may cut off the whole
    // connection.
    XSetWMProtocols(d.dpy, w, protocols, 1);

    // The owner: the front end's window when it is still one; else the
    // active window when another process shows it.
    Window transient = 0;
    XWindowAttributes probe{};
    // An owner that was given but no longer exists leaves the frame without one. The active window
    // is considered just when the owner is absent or zero.
    if (owner && *owner != 0 && XGetWindowAttributes(d.dpy, static_cast<Window>(*owner), &probe) != 0) {
        transient = static_cast<Window>(*owner);
    } else if (!owner || *owner == 0) {
        if (auto active = cardinal_property(d, d.root, d.net_active, XA_WINDOW); active && (*active)[0] != 0) {
            const auto active_window = static_cast<Window>((*active)[0]);
            // The process id keeps one of the engine's own windows from becoming the owner. An
            // active window that publishes no id is passed over too.
            if (auto other = cardinal_property(d, active_window, d.net_wm_pid, XA_CARDINAL);
                other && (*other)[0] != 0 && (*other)[0] != pid) {
                transient = active_window;
            }
        }
    }
    if (transient != 0) XSetTransientForHint(d.dpy, w, transient);
    // The pump ignores events for windows that are not in this map, so the entry is what makes the
    // frame respond to input.
    d.frames[w] = FrameInfo{};
    XSync(d.dpy, False);
    if (!usable(d)) return 0;
    return w;
}

void destroy_editor_frame(EditorDisplay& d, EditorWindow frame) {
    // The entry goes even when the connection is dead, and events still queued for the window are
    // then skipped by the pump.
    d.frames.erase(frame);
    if (!usable(d) || frame == 0) return;
    XDestroyWindow(d.dpy, static_cast<Window>(frame));
    XSync(d.dpy, False);
}

// Returns the bottom-most direct child, as XQueryTree lists children from bottom to top, or 0 when
// there is none or the query fails.
EditorWindow editor_frame_child(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return 0;
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d.dpy, static_cast<Window>(frame), &root_ret, &parent, &children, &count) == 0) return 0;
    const EditorWindow first = count > 0 ? children[0] : 0;
    if (children != nullptr) XFree(children);
    return first;
}

void embed_editor_child(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return;
    XSync(d.dpy, False);  // the plug-in made its window on its own connection
    const EditorWindow child = editor_frame_child(d, frame);
    if (child == 0) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = static_cast<Window>(child);
    ev.xclient.message_type = d.xembed;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
    ev.xclient.data.l[2] = 0;
    ev.xclient.data.l[3] = static_cast<long>(frame);
    ev.xclient.data.l[4] = 0;  // protocol version
    // With an empty event mask the server delivers the event to the client that created the
    // window, here the plug-in's own connection.
    XSendEvent(d.dpy, static_cast<Window>(child), False, NoEventMask, &ev);
    XWindowAttributes a{};
    // A child that is still unmapped after the notification is mapped here; one that is already
    // mapped is left alone.
    if (XGetWindowAttributes(d.dpy, static_cast<Window>(child), &a) != 0 && a.map_state == IsUnmapped) {
        XMapWindow(d.dpy, static_cast<Window>(child));
    }
    XSync(d.dpy, False);
}

// Falls back in steps: a fixed 1920 by 1080 on an unusable connection, the full screen when the
// window manager publishes no valid work area, else the first four values of that property, which
// describe the first desktop.
EditorWorkArea editor_work_area(EditorDisplay& d) {
    EditorWorkArea area{0, 0, 1920, 1080};
    if (!usable(d)) return area;
    area.width = DisplayWidth(d.dpy, d.screen);
    area.height = DisplayHeight(d.dpy, d.screen);
    if (auto wa = cardinal_property(d, d.root, d.net_workarea, XA_CARDINAL); wa && wa->size() >= 4 && (*wa)[2] > 0 &&
                                                                           (*wa)[3] > 0) {
        area = EditorWorkArea{static_cast<int>((*wa)[0]), static_cast<int>((*wa)[1]), static_cast<int>((*wa)[2]),
                              static_cast<int>((*wa)[3])};
    }
    return area;
}

// Adds the toolbar to the view's height and then limits both sides to the work area, which itself
// counts as at least 320 by 240. A width of 3000 becomes 1920 in a 1920-wide area and 320 in a
// 200-wide one; a width of 0 becomes 1.
EditorFrameSize editor_frame_size(int w, int h, const EditorWorkArea& area) {
    const long width = std::max(w, 1);
    const long height = std::max(static_cast<long>(h) + kEditorToolbarHeight, 1L);
    return EditorFrameSize{static_cast<int>(std::min<long>(width, std::max(area.width, 320))),
                           static_cast<int>(std::min<long>(height, std::max(area.height, 240)))};
}

// Hit test for the cells drawn by paint_toolbar. At width 640 they cover x 548 to 575, 578 to 605
// and 608 to 635, on rows 3 to 22; the two-pixel gaps between them hit nothing.
std::optional<EditorButton> editor_toolbar_button(int x, int y, int w) {
    if (y > 25 || y < 3 || y > 22) return std::nullopt;
    if (x >= w - 92 && x < w - 64) return EditorButton::Params;
    if (x >= w - 62 && x < w - 34) return EditorButton::Pin;
    if (x >= w - 32 && x < w - 4) return EditorButton::Shot;
    return std::nullopt;
}

void show_editor_frame(EditorDisplay& d, EditorWindow frame, int w, int h, const std::string& title,
                       const std::string& subtitle) {
    if (!usable(d)) return;
    FrameInfo& info = d.frames[frame];
    // Showing a frame again clears its hover state and replaces the texts, but keeps the pin,
    // which is read from the old entry before the assignment.
    info = FrameInfo{true, false, 0, info.pinned, title, subtitle};
    const EditorWorkArea area = editor_work_area(d);
    const EditorFrameSize size = editor_frame_size(w, h, area);
    // Centres the frame within the work area: 800 pixels wide in an area of 1920 starting at 0
    // gives x = 560.
    const int x = area.x + (area.width - size.width) / 2;
    const int y = area.y + (area.height - size.height) / 2;
    const Window win = static_cast<Window>(frame);
    XSizeHints hints{};
    // Marks position and size as chosen by the user, so that a window manager is inclined to keep
    // them. The hints are set before mapping, since that is when it places the window.
    hints.flags = USPosition | USSize;
    hints.x = x;
    hints.y = y;
    hints.width = size.width;
    hints.height = size.height;
    XSetWMNormalHints(d.dpy, win, &hints);
    XMoveResizeWindow(d.dpy, win, x, y, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
    if (const EditorWindow child = editor_frame_child(d, frame); child != 0) {
        XMoveWindow(d.dpy, static_cast<Window>(child), 0, kEditorToolbarHeight);
    }
    XMapWindow(d.dpy, win);
    bring_editor_to_front(d, frame);
    XSync(d.dpy, False);
    paint_toolbar(d, frame);
}

// Keeps the frame's position. The ConfigureNotify that follows makes the pump put the child back
// below the toolbar and repaint.
void resize_editor_frame(EditorDisplay& d, EditorWindow frame, int w, int h) {
    if (!usable(d)) return;
    const EditorFrameSize size = editor_frame_size(w, h, editor_work_area(d));
    XResizeWindow(d.dpy, static_cast<Window>(frame), static_cast<unsigned>(size.width),
                  static_cast<unsigned>(size.height));
    XFlush(d.dpy);
}

void place_editor_child(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return;
    if (const EditorWindow child = editor_frame_child(d, frame); child != 0) {
        XMoveWindow(d.dpy, static_cast<Window>(child), 0, kEditorToolbarHeight);
        XFlush(d.dpy);
    }
}

// The window and its FrameInfo survive, so the frame can be shown again without being created
// anew.
void hide_editor_frame(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return;
    XUnmapWindow(d.dpy, static_cast<Window>(frame));
    XFlush(d.dpy);
}

void bring_editor_to_front(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return;
    const Window win = static_cast<Window>(frame);
    XMapRaised(d.dpy, win);
    // The leading 1 tells the window manager that the request comes from an ordinary application.
    send_root_message(d, win, d.net_active, 1, CurrentTime, 0, 0);
    XFlush(d.dpy);
}

void set_editor_pinned(EditorDisplay& d, EditorWindow frame, bool pinned) {
    if (!usable(d)) return;
    const Window win = static_cast<Window>(frame);
    // The property speaks for an unmanaged or unmapped window; the message
    // asks a running window manager to apply it.
    std::vector<long> states = cardinal_property(d, win, d.net_state, XA_ATOM).value_or(std::vector<long>{});
    // Removing the state before adding it keeps a second pin from listing it twice, and other
    // states on the window are preserved.
    std::erase(states, static_cast<long>(d.net_state_above));
    if (pinned) states.push_back(static_cast<long>(d.net_state_above));
    XChangeProperty(d.dpy, win, d.net_state, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    // In this message 1 adds the state and 0 removes it; the last 1 again names an ordinary
    // application as the source.
    send_root_message(d, win, d.net_state, pinned ? 1 : 0, static_cast<long>(d.net_state_above), 0, 1);
    if (auto it = d.frames.find(frame); it != d.frames.end()) it->second.pinned = pinned;
    XWindowAttributes a{};
    if (is_viewable(d, win, a)) paint_toolbar(d, frame);
    XFlush(d.dpy);
}

// Prefers the largest viewable child of the frame. When there is none, its capture fails or the
// picture is a single colour, the frame's own area below the toolbar is captured instead, and that
// result is returned even if it is uniform.
std::optional<EditorPicture> capture_editor(EditorDisplay& d, EditorWindow frame) {
    if (!usable(d)) return std::nullopt;
    const Window win = static_cast<Window>(frame);
    XSync(d.dpy, False);
    Window root_ret = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    Window best = 0;
    long best_area = 0;
    int best_w = 0, best_h = 0;
    if (XQueryTree(d.dpy, win, &root_ret, &parent, &children, &count) != 0) {
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes a{};
            if (!is_viewable(d, children[i], a) || a.width < 1 || a.height < 1) continue;
            const long area = static_cast<long>(a.width) * a.height;
            // The strict comparison keeps the lower child in the stacking order when two have
            // equal areas.
            if (area > best_area) {
                best = children[i];
                best_area = area;
                best_w = a.width;
                best_h = a.height;
            }
        }
        if (children != nullptr) XFree(children);
    }
    if (best != 0) {
        if (auto pic = grab(d, best, 0, 0, best_w, best_h); pic && pic->bgra.size() >= 8 && !uniform(*pic)) {
            return pic;
        }
    }
    XWindowAttributes a{};
    if (!is_viewable(d, win, a) || a.width < 1 || a.height < kEditorToolbarHeight + 1) return std::nullopt;
    return grab(d, win, 0, kEditorToolbarHeight, a.width, a.height - kEditorToolbarHeight);
}

void pump_editor_display(EditorDisplay& d, EditorInput& out, bool descriptor_quiet) {
    if (!usable(d)) return;
    // All three conditions are needed to skip the work: a quiet descriptor says nothing about
    // events already in Xlib's queue, and a request made since the last pump may have brought in
    // more.
    if (descriptor_quiet && XQLength(d.dpy) == 0 && XNextRequest(d.dpy) == d.read_through) return;
    // Usability is checked again on each turn, because handling an event talks to the server and
    // may discover that it is gone.
    while (usable(d) && XPending(d.dpy) > 0) {
        XEvent ev{};
        XNextEvent(d.dpy, &ev);
        const EditorWindow frame = ev.xany.window;
        auto it = d.frames.find(frame);
        if (it == d.frames.end()) continue;
        FrameInfo& info = it->second;
        switch (ev.type) {
            case Expose:
                // The server sends exposed areas in a run and counts down to 0, so one repaint at
                // the last serves them all.
                if (ev.xexpose.count == 0) paint_toolbar(d, frame);
                break;
            case ConfigureNotify:
                // The view stays below the toolbar whatever the frame's size.
                if (const EditorWindow child = editor_frame_child(d, frame); child != 0) {
                    XWindowAttributes a{};
                    if (XGetWindowAttributes(d.dpy, static_cast<Window>(child), &a) != 0 &&
                        (a.x != 0 || a.y != kEditorToolbarHeight)) {
                        XMoveWindow(d.dpy, static_cast<Window>(child), 0, kEditorToolbarHeight);
                    }
                }
                paint_toolbar(d, frame);
                break;
            case ClientMessage:
                if (ev.xclient.message_type == d.wm_protocols &&
                    static_cast<Atom>(ev.xclient.data.l[0]) == d.wm_delete) {
                    // The frame disappears at once, but it is not destroyed: the caller learns of
                    // the close through out.closes and decides what follows.
                    XUnmapWindow(d.dpy, static_cast<Window>(frame));
                    XFlush(d.dpy);
                    out.closes.push_back(frame);
                }
                break;
            case MotionNotify: {
                const int w = client_width(d, frame);
                bool hovering = false;
                int index = 0;
                if (ev.xmotion.y <= 25) {
                    const auto button = editor_toolbar_button(ev.xmotion.x, ev.xmotion.y, w);
                    hovering = button.has_value();
                    index = button ? static_cast<int>(*button) : 3;
                }
                // Motion events come in quick succession, so the toolbar is repainted just when
                // the hovered button changes: moving within PIN paints nothing, while moving from
                // PARAMS to PIN does.
                if (hovering != info.hovering || (hovering && index != info.hover_index)) {
                    info.hovering = hovering;
                    info.hover_index = index;
                    paint_toolbar(d, frame);
                }
                break;
            }
            case LeaveNotify:
                if (info.hovering) {
                    info.hovering = false;
                    paint_toolbar(d, frame);
                }
                break;
            case ButtonPress:
                // Other mouse buttons and clicks below the toolbar are ignored. A left click on
                // the toolbar outside the three buttons raises the frame instead of reporting an
                // action.
                if (ev.xbutton.button != Button1 || ev.xbutton.y > 25) break;
                if (const auto button = editor_toolbar_button(ev.xbutton.x, ev.xbutton.y, client_width(d, frame))) {
                    out.actions.push_back(EditorAction{frame, *button});
                } else {
                    XRaiseWindow(d.dpy, static_cast<Window>(frame));
                    XFlush(d.dpy);
                }
                break;
            default: break;
        }
    }
    // Taken after the loop, so that the requests made while handling events are included;
    // otherwise the next quiet pump could not return early.
    if (usable(d)) d.read_through = XNextRequest(d.dpy);
}

}  // namespace kv::platform
