// Plug-in editor frames on X11: top-level windows of the class
// "KVPluginEditor" titled "Plugin Editor", with a 26-pixel toolbar the
// engine draws and the plug-in's own window as a child below it. Everything
// runs on the one thread that opened the display connection (the plug-in
// host thread); Xlib only, no toolkit.
//
// Losing the X server ends no engine and parks no thread: every connection
// of the process (the plug-ins' own too, opened through this layer's
// XOpenDisplay) is marked broken instead of Xlib's exit, and every call on a
// broken connection fails quietly.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kv::platform {

using EditorWindow = std::uint64_t;  // an X window id; 0 = none

inline constexpr int kEditorToolbarHeight = 26;

// Toolbar actions, in the codes the upkeep dispatches on.
enum class EditorButton : std::uint8_t { Params = 0, Pin = 1, Shot = 2 };

struct EditorAction {
    EditorWindow frame = 0;
    EditorButton button = EditorButton::Params;
};

// What one pump of the connection gathered, in arrival order.
struct EditorInput {
    std::vector<EditorAction> actions;
    std::vector<EditorWindow> closes;
};

// A picture of a window: rows top to bottom, 4 bytes a pixel (blue, green,
// red, alpha), no gaps between rows.
struct EditorPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bgra;
};

struct EditorDisplay;  // the host thread's connection and its frames' paint state
struct EditorDisplayDeleter {
    void operator()(EditorDisplay* d) const noexcept;
};
using EditorDisplayPtr = std::unique_ptr<EditorDisplay, EditorDisplayDeleter>;

// Opens the connection named by DISPLAY. The error names the display (or
// says it is unset).
[[nodiscard]] std::expected<EditorDisplayPtr, std::string> open_editor_display();

// The display's name as the connection was asked for it.
[[nodiscard]] std::string editor_display_name(const EditorDisplay& d);
// The connection's descriptor for poll(); -1 once the connection is dead.
[[nodiscard]] int editor_display_fd(const EditorDisplay& d);
// True once the X server went away (an I/O error); the connection is then
// unusable for good.
[[nodiscard]] bool editor_display_dead(const EditorDisplay& d);
// How many connections of the process other than the engine's own (the
// plug-ins' editor connections) have met an I/O error so far: a lost X
// server shows here as soon as a plug-in meets it. Any thread.
[[nodiscard]] std::uint64_t editor_connections_lost();
// True when the connection is dead or its descriptor reports a hang-up (the
// server closed it); never waits.
[[nodiscard]] bool editor_display_hung_up(const EditorDisplay& d);
// One round trip to the server: false when the connection is, or now turns
// out to be, dead.
[[nodiscard]] bool probe_editor_display(EditorDisplay& d);
// Protocol errors caught since the last call (a plug-in destroying a window
// the frame still uses, a capture of a vanished window); recorded, never
// fatal.
[[nodiscard]] std::vector<std::string> take_editor_protocol_errors(EditorDisplay& d);

// Creates a frame, unmapped, with a 640 x 480 client area. The owner, when
// given and still a window, becomes WM_TRANSIENT_FOR; without one the
// active window of another process is taken. 0 on failure.
[[nodiscard]] EditorWindow create_editor_frame(EditorDisplay& d, std::optional<std::uint64_t> owner);

// Forgets the frame's paint state and destroys it (with any child still in it).
void destroy_editor_frame(EditorDisplay& d, EditorWindow frame);

// The frame's first child window (the plug-in's view), 0 when none.
[[nodiscard]] EditorWindow editor_frame_child(EditorDisplay& d, EditorWindow frame);

// Tells the plug-in's child that it is embedded (XEMBED_EMBEDDED_NOTIFY)
// and maps it when the plug-in left it unmapped: common editor toolkits map
// their window only on that message.
void embed_editor_child(EditorDisplay& d, EditorWindow frame);

// Sizes the frame for a w x h editor below the toolbar (clamped to the work
// area, never below 320 x 240), centres it in the work area, moves the
// child to (0, 26), maps the frame and brings it to the front.
void show_editor_frame(EditorDisplay& d, EditorWindow frame, int w, int h, const std::string& title,
                       const std::string& subtitle);

// A new editor size from the plug-in: the client area becomes w x (h + 26).
void resize_editor_frame(EditorDisplay& d, EditorWindow frame, int w, int h);
// Puts the frame's child (the plug-in's view) at (0, 26), below the toolbar,
// where a plug-in that moved or re-created its window may have left it.
void place_editor_child(EditorDisplay& d, EditorWindow frame);
void hide_editor_frame(EditorDisplay& d, EditorWindow frame);
// Maps, raises and asks the window manager to activate the frame.
void bring_editor_to_front(EditorDisplay& d, EditorWindow frame);
// _NET_WM_STATE_ABOVE on (pinned) or off, and the PIN glyph's state.
void set_editor_pinned(EditorDisplay& d, EditorWindow frame, bool pinned);

// The largest mapped child as a picture, or, when that picture is uniform,
// the frame's client area below the toolbar. Nothing when neither can be
// read.
[[nodiscard]] std::optional<EditorPicture> capture_editor(EditorDisplay& d, EditorWindow frame);

// Takes every waiting event: repaints toolbars, tracks the hovered button,
// turns toolbar clicks into actions and the close box into a hidden frame
// and a close request. With `descriptor_quiet` (the caller's poll has just
// found nothing to read on the connection's descriptor), a connection that
// made no request and queued no event since its last pump is not read:
// nothing can be waiting, and looking would cost two system calls.
void pump_editor_display(EditorDisplay& d, EditorInput& out, bool descriptor_quiet = false);

// The work area (_NET_WORKAREA of the root window, else the screen).
struct EditorWorkArea {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
[[nodiscard]] EditorWorkArea editor_work_area(EditorDisplay& d);

// The button under a toolbar point (client coordinates of a frame of
// client width w), if any.
[[nodiscard]] std::optional<EditorButton> editor_toolbar_button(int x, int y, int w);

// The frame size for an editor: the client area w x (h + 26) limited to
// the work area, whose limits are never below 320 x 240.
struct EditorFrameSize {
    int width = 0;
    int height = 0;
};
[[nodiscard]] EditorFrameSize editor_frame_size(int w, int h, const EditorWorkArea& area);

}  // namespace kv::platform
