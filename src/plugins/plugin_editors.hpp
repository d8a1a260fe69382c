// Plug-in editors on the host thread: the registry of open editor frames,
// the four editor commands (open, close, pin, capture), the upkeep the host
// loop runs on every pass while editors are open (window events, the
// plug-ins' own editor requests, toolbar actions, closed frames), and the
// descriptors and deadline the loop sleeps on.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>

#include "platform/editor_window.hpp"
#include "plugins/plugin_host_commands.hpp"
#include "plugins/vst3_editor.hpp"

namespace kv::plugins {

struct PluginHostStatus;

struct PluginEditorEntry {
  kv::platform::EditorWindow frame = 0;
  std::optional<Vst3EditorView> vst3;  // a VST3 editor's view and frame object; none for CLAP
  bool is_instrument = false;  // the track's instrument, found by track id
  bool pinned = false;
};

struct PluginEditors {
  kv::platform::EditorDisplayPtr display;  // opened at the first OpenEditor
  std::map<std::pair<std::string, std::string>, PluginEditorEntry> open;
  std::size_t published_count = 0;  // open.size() when open_editors was last written
  std::uint64_t connections_lost_seen = 0;  // kv::platform::editor_connections_lost() at the last look
  // What the host loop's last sleep saw on the display's descriptor: when
  // the sleep ended (engine clock) and the descriptor's poll events. None
  // before the first sleep, after a command and when the display was not
  // slept on.
  struct SleepView {
    double woke_ms = 0.0;
    short revents = 0;
  };
  std::optional<SleepView> last_sleep;
};

// The text every failure to make or keep a frame answers with.
inline constexpr const char* kEditorWindowError = "could not create the editor window";

// The CLAP editor's embedding in `frame`: the editor size, or none for a
// floating editor, or the refusal's text. Host thread.
[[nodiscard]] std::expected<std::optional<std::pair<int, int>>, std::string> open_clap_editor(
    ClapInstance& instance, kv::platform::EditorDisplay& display, kv::platform::EditorWindow frame);

// A new editor size from a plug-in, VST3 or CLAP: the frame's client area
// becomes w x (h + 26), within the work area, and the plug-in's child sits
// at (0, 26) below the toolbar.
void resize_vst3_editor_frame(kv::platform::EditorDisplay& display, kv::platform::EditorWindow frame, int w, int h);

// OpenEditor, CloseEditor, PinEditor and CaptureEditor; false for any other
// kind.
bool handle_editor_command(PluginEditors& editors, PluginHostRegistries& registries,
                           const PluginHostCommand& command, PluginHostOutputs& outputs);

// Loads and unloads close the editors of what they replace or remove first.
void close_editors_before(PluginEditors& editors, PluginHostRegistries& registries,
                          const PluginHostCommand& command, PluginHostOutputs& outputs);

// Closes the editor of the key, if one is open: detaches the plug-in's
// editor, sends "PLUGIN_EDITOR_CLOSED", destroys the frame.
void close_editor(PluginEditors& editors, PluginHostRegistries& registries, const std::string& track,
                  const std::string& instance_id, PluginHostOutputs& outputs);
void close_all_editors(PluginEditors& editors, PluginHostRegistries& registries, PluginHostOutputs& outputs);

// When the X server has gone (the engine's connection is dead, hung up, or
// a plug-in's connection met the loss and a round trip confirms it), every
// editor counts as closed: PLUGIN_EDITOR_CLOSED for each, and no plug-in is
// called on that display again. Runs before any plug-in callback of a
// pass. True when the editors were closed. Host thread.
bool close_editors_if_display_lost(PluginEditors& editors, PluginHostRegistries& registries,
                                   PluginHostOutputs& outputs, PluginHostStatus* status);

// Writes the open editors' names into the host status for the stall
// watchdog when their number changed. Runs after every command that can
// open or close an editor, before the host thread calls into any plug-in
// again: a new editor's first timer tick may be the call that hangs.
void publish_open_editor_names(PluginEditors& editors, const PluginHostRegistries& registries,
                               PluginHostStatus* status);

// One pass of editor upkeep; also republishes the open editors' names when
// their number changed.
void run_editor_upkeep(PluginEditors& editors, PluginHostRegistries& registries, PluginHostOutputs& outputs,
                       PluginHostStatus* status);

// What the host loop sleeps on (plugin_host_poll.cpp): the X connection
// while editors are open and every descriptor a plug-in registered (CLAP
// posix-fd, VST3 run loop).
struct PluginHostPollSet {
  std::vector<pollfd> fds;
  [[nodiscard]] bool empty() const noexcept { return fds.empty(); }
};
[[nodiscard]] PluginHostPollSet plugin_host_poll_set(const PluginEditors& editors,
                                                     const PluginHostRegistries& registries);
// Gives the plug-ins their ready descriptors (`on_fd`, `onFDIsSet`), looked
// up afresh so none reaches an instance or editor that has gone.
void dispatch_plugin_fds(PluginHostRegistries& registries, const PluginHostPollSet& set);
void dispatch_editor_fds(PluginEditors& editors, const PluginHostPollSet& set);
// Keeps what a sleep of the host loop on `set` (the poll set it slept on,
// `ready` its poll's result, `woke_ms` the engine clock after it) saw on
// the display's descriptor. A quiet descriptor lets the next pump skip
// reading the connection; a sleep that ended at most kFreshSleepViewMs
// before a loss check stands for a fresh look at the descriptor there. So a
// quiet wake makes no system call to learn that the server is still there
// and nothing waits on the connection.
void note_editor_display_sleep(PluginEditors& editors, const PluginHostPollSet& set, int ready, double woke_ms);
// Forgets it: a command ran since, or the display went.
void forget_editor_display_sleep(PluginEditors& editors);
inline constexpr double kFreshSleepViewMs = 1.0;
// Milliseconds until the nearest CLAP timer is due (a negative value: one
// is late); none without timers.
[[nodiscard]] std::optional<double> next_clap_timer_in_ms(const PluginHostRegistries& registries, double now_ms);
// The same for the run-loop timers of the open VST3 editors.
[[nodiscard]] std::optional<double> next_editor_timer_in_ms(const PluginEditors& editors, double now_ms);
// Fires the due run-loop timers of the open VST3 editors.
void run_editor_timers(PluginEditors& editors, double now_ms);

}  // namespace kv::plugins
