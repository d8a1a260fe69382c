/*
 * Opens, closes, pins and captures plug-in editors in frame windows, and serves them between
 * commands. An editor is keyed by track and instance id; the open map holds its frame and, for
 * VST3, its view, while CLAP editors are found again through the registries. Commands enter
 * through handle_editor_command, and run_editor_upkeep turns window events and CLAP requests into
 * similar closing and pinning steps, answered as JSON events. An entry leaves the map through
 * close_editor, or in bulk when the display is lost. close_editors_before has to run ahead of a
 * load or unload, while the instance behind the editor still exists.
 */
#include "plugins/plugin_editors.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include <nlohmann/json.hpp>

#include "core/log/log.hpp"
#include "core/util/base64.hpp"
#include "core/util/engine_clock.hpp"
#include "core/util/json_writer.hpp"
#include "plugins/plugin_host_status.hpp"

namespace kv::plugins {

namespace {

using Json = nlohmann::json;
namespace xp = kv::platform;
using Key = std::pair<std::string, std::string>;

// An unset send_event drops the event silently, so callers need no check of their own.
void send(PluginHostOutputs& out, const Json& event) {
  if (out.send_event) out.send_event(kv::core::write_json(event));
}

// Null means there is no plug-in, no get_extension or no gui extension; both callers test for it
// before touching the table.
const clapabi::clap_plugin_gui* clap_gui(const ClapInstance& instance) {
  const clapabi::clap_plugin* p = instance.plugin;
  if (p == nullptr || p->get_extension == nullptr) return nullptr;
  return static_cast<const clapabi::clap_plugin_gui*>(p->get_extension(p, clapabi::CLAP_EXT_GUI));
}

// The CLAP instance an editor belongs to.
ClapInstance* clap_of(PluginHostRegistries& r, const Key& key, bool is_instrument) {
  if (is_instrument) {
    auto it = r.clap_instruments.find(key.first);
    return it != r.clap_instruments.end() ? it->second.instance.get() : nullptr;
  }
  auto it = r.clap_inserts.find(key);
  return it != r.clap_inserts.end() ? it->second.instance.get() : nullptr;
}

// Detaches the plug-in's editor (hide, then destroy).
void detach_clap_editor(PluginHostRegistries& r, const Key& key, bool is_instrument) {
  ClapInstance* instance = clap_of(r, key, is_instrument);
  // Nothing is called when the instance has left the registries, has no editor, or lost its
  // display: hide and destroy would then run against a dead connection.
  if (instance == nullptr || !instance->gui_created || instance->main.gui_lost) return;
  if (const auto* gui = clap_gui(*instance)) {
    const PluginGuiCallScope marked(&instance->gui_calls);
    if (gui->hide != nullptr) gui->hide(instance->plugin);
    if (gui->destroy != nullptr) gui->destroy(instance->plugin);
  }
  // Cleared even when the gui table is missing, since open_editor refuses an instance that still
  // carries this mark.
  instance->gui_created = false;
}

// An instrument is found by track id alone, so the second half of the key does not matter for it.
// The pointer leads into the registry's map and holds only until that entry is erased; callers
// read it at once.
const PluginInstanceInfo* info_of(const PluginHostRegistries& r, const Key& key, bool is_instrument) {
  if (is_instrument) {
    auto it = r.instrument_info.find(key.first);
    return it != r.instrument_info.end() ? &it->second : nullptr;
  }
  auto it = r.insert_info.find(key);
  return it != r.insert_info.end() ? &it->second : nullptr;
}

// The part common to both answers: callers add "pinned" on success and "error" on refusal.
Json opened(const Key& key, bool ok) {
  return Json{{"event", "PLUGIN_EDITOR_OPENED"}, {"ok", ok}, {"track_id", key.first}, {"instance_id", key.second}};
}

// Makes sure the display is there and alive; logs why not.
bool ensure_display(PluginEditors& e) {
  if (e.display && !xp::editor_display_dead(*e.display)) return true;
  // The dead display goes first, so a failed reopening leaves no display at all rather than a dead
  // one that later code would take for usable.
  e.display.reset();
  auto opened_display = xp::open_editor_display();
  if (!opened_display) {
    kv::core::logger(kv::core::LogTarget::Audio)
        .warn("plugin editors need an X display: {}", opened_display.error());
    return false;
  }
  e.display = std::move(*opened_display);
  return true;
}

// Each path answers with one PLUGIN_EDITOR_OPENED event. An editor already open under the key is
// raised and reported with its present pin state, so a repeated command makes no second frame.
// Otherwise the frame comes first, because the plug-in needs a parent window to embed in, and the
// candidates are then tried on it in turn.
void open_editor(PluginEditors& e, PluginHostRegistries& r, const PluginHostCommand& c, PluginHostOutputs& out) {
  const Key key{c.track, c.instance_id};
  if (auto it = e.open.find(key); it != e.open.end()) {
    if (e.display) xp::bring_editor_to_front(*e.display, it->second.frame);
    Json ev = opened(key, true);
    ev["pinned"] = it->second.pinned;
    send(out, ev);
    return;
  }
  auto refuse = [&](const std::string& error) {
    Json ev = opened(key, false);
    ev["error"] = error;
    send(out, ev);
  };
  if (!ensure_display(e)) return refuse(kEditorWindowError);
  xp::EditorDisplay& d = *e.display;
  const xp::EditorWindow frame = xp::create_editor_frame(d, c.owner_window);
  if (frame == 0) return refuse(kEditorWindowError);

  // Lookup order: CLAP insert, VST3 insert, CLAP instrument, VST3
  // instrument; the first that embeds wins, the first error is kept.
  struct Attempt {
    ClapInstance* clap = nullptr;
    Vst3Instance* vst3 = nullptr;
    bool instrument = false;
  };
  std::vector<Attempt> attempts;
  // Inserts need the full key, instruments just the track: a command whose instance id matches no
  // insert can still open the track's instrument.
  if (auto it = r.clap_inserts.find(key); it != r.clap_inserts.end()) attempts.push_back({it->second.instance.get()});
  if (auto it = r.vst3_inserts.find(key); it != r.vst3_inserts.end()) {
    attempts.push_back({nullptr, it->second.instance.get(), false});
  }
  if (auto it = r.clap_instruments.find(c.track); it != r.clap_instruments.end()) {
    attempts.push_back({it->second.instance.get(), nullptr, true});
  }
  if (auto it = r.vst3_instruments.find(c.track); it != r.vst3_instruments.end()) {
    attempts.push_back({nullptr, it->second.instance.get(), true});
  }

  std::optional<std::string> first_error;
  // Three states: empty while no attempt has succeeded, holding an empty optional for a floating
  // editor, or holding the width and height of an embedded one.
  std::optional<std::optional<std::pair<int, int>>> size;
  std::optional<Vst3EditorView> vst3_view;
  bool is_instrument = false;
  for (const Attempt& a : attempts) {
    std::expected<std::optional<std::pair<int, int>>, std::string> result;
    if (a.clap != nullptr) {
      // The open map cannot catch this case, as an instrument is reachable under several keys:
      // with ("t1", "a") open, a command for ("t1", "b") finds no entry but meets the same
      // instance. A second create on it is avoided here.
      if (a.clap->gui_created) {
        result = std::unexpected(std::string("this plugin's editor is already open"));
      } else {
        result = open_clap_editor(*a.clap, d, frame);
        if (result) a.clap->gui_created = true;
      }
    } else if (a.vst3 != nullptr) {
      // The frame object lives no longer than the display: it is detached
      // when the editor closes or the display goes.
      xp::EditorDisplay* display = &d;
      // A failed attempt leaves vst3_view empty, so a CLAP instrument that wins after a failed
      // VST3 insert is recorded without a view. close_editor relies on that to choose the right
      // way of taking the editor down.
      vst3_view = open_vst3_editor(
          *a.vst3, frame, [display, frame](int w, int h) { resize_vst3_editor_frame(*display, frame, w, h); },
          [] { return kv::core::engine_clock_ms(); });
      if (vst3_view) {
        result = std::optional<std::pair<int, int>>{std::pair{vst3_view->width, vst3_view->height}};
      } else {
        result = std::unexpected(std::string("this plugin has no editor, or refused to embed it"));
      }
    }
    if (result) {
      size = *result;
      is_instrument = a.instrument;
      break;
    }
    if (!first_error) first_error = result.error();
  }
  if (!size) {
    // No entry owns the frame yet, so it has to be destroyed here. When there was no candidate at
    // all, first_error is empty and the fallback text is used.
    xp::destroy_editor_frame(d, frame);
    const std::string error = first_error.value_or("no plugin is loaded on this slot");
    kv::core::logger(kv::core::LogTarget::Audio).warn("open editor {}/{}: {}", c.track, c.instance_id, error);
    return refuse(error);
  }
  // A floating editor has its own window, so our frame is not shown. It is still stored in the
  // entry and destroyed with it like the others.
  if (*size) {
    const PluginInstanceInfo* info = info_of(r, key, is_instrument);
    xp::embed_editor_child(d, frame);
    xp::show_editor_frame(d, frame, (*size)->first, (*size)->second, info != nullptr ? info->name : "Plugin",
                          info != nullptr ? info->format : "");
  }
  e.open[key] = PluginEditorEntry{frame, vst3_view, is_instrument, false};
  Json ev = opened(key, true);
  ev["pinned"] = false;
  send(out, ev);
}

// Sets the given state rather than toggling it, so a repeated command is harmless. Without an open
// editor the answer is ok false and pinned false, whatever was asked for. Only pinning raises the
// window; unpinning leaves the stacking alone.
void pin_editor(PluginEditors& e, const PluginHostCommand& c, PluginHostOutputs& out) {
  const Key key{c.track, c.instance_id};
  auto it = e.open.find(key);
  const bool ok = it != e.open.end();
  if (ok) {
    if (e.display) {
      xp::set_editor_pinned(*e.display, it->second.frame, c.pinned);
      if (c.pinned) xp::bring_editor_to_front(*e.display, it->second.frame);
    }
    it->second.pinned = c.pinned;
  }
  send(out, Json{{"event", "PLUGIN_EDITOR_PINNED"}, {"ok", ok}, {"track_id", c.track}, {"instance_id", c.instance_id},
                 {"pinned", ok && c.pinned}});
}

std::optional<xp::EditorPicture> capture(PluginEditors& e, const Key& key) {
  auto it = e.open.find(key);
  if (it == e.open.end() || !e.display) return std::nullopt;
  auto picture = xp::capture_editor(*e.display, it->second.frame);
  // The pending protocol errors are drained right after the capture, so they are logged under this
  // editor's key and do not turn up later in the general upkeep log. They do not change the
  // result.
  for (const std::string& error : xp::take_editor_protocol_errors(*e.display)) {
    kv::core::logger(kv::core::LogTarget::Audio).warn("editor capture {}/{}: {}", key.first, key.second, error);
  }
  return picture;
}

Json shot(const Key& key, const xp::EditorPicture& p) {
  return Json{{"event", "PLUGIN_EDITOR_SHOT"}, {"ok", true},        {"track_id", key.first},
              {"instance_id", key.second},     {"width", p.width}, {"height", p.height},
              {"format", "bgra8"},             {"data", core::encode_base64(p.bgra)}};
}

void capture_editor_command(PluginEditors& e, const PluginHostCommand& c, PluginHostOutputs& out) {
  const Key key{c.track, c.instance_id};
  if (auto picture = capture(e, key)) return send(out, shot(key, *picture));
  send(out, Json{{"event", "PLUGIN_EDITOR_SHOT"}, {"ok", false}, {"track_id", c.track}, {"instance_id", c.instance_id},
                 {"error", "the editor window is not open, or refused to render itself"}});
}

// Whether the server hung up on the display: the last sleep's look at its
// descriptor while that is fresh, else a look now.
bool display_hung_up(const PluginEditors& e) {
  // Needs e.display to be set, which the caller has checked. With a sleep that ended at 1000.0 ms,
  // a call at 1000.6 uses the stored events, while one at 1003.0 is too late and asks the
  // descriptor again.
  if (e.last_sleep && kv::core::engine_clock_ms() - e.last_sleep->woke_ms <= kFreshSleepViewMs) {
    return (e.last_sleep->revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return xp::editor_display_hung_up(*e.display);
}

// Null for a frame whose editor has closed earlier in the same pass. The pointer refers to the
// map's own key and dies with the entry, so callers copy it before closing anything.
const Key* key_of_frame(const PluginEditors& e, xp::EditorWindow frame) {
  for (const auto& [key, entry] : e.open) {
    if (entry.frame == frame) return &key;
  }
  return nullptr;
}

}  // namespace

void publish_open_editor_names(PluginEditors& e, const PluginHostRegistries& r, PluginHostStatus* status) {
  // Comparing the counts keeps an unchanged pass from building the string and writing the status
  // again.
  if (status == nullptr || e.open.size() == e.published_count) return;
  e.published_count = e.open.size();
  std::string names;
  for (const auto& [key, entry] : e.open) {
    const PluginInstanceInfo* info = info_of(r, key, entry.is_instrument);
    if (!names.empty()) names += ", ";
    names += info != nullptr ? info->name : "Plugin";
  }
  set_open_editors(*status, std::move(names));
}

void resize_vst3_editor_frame(xp::EditorDisplay& display, xp::EditorWindow frame, int w, int h) {
  // A reported size of 0 x 300 becomes 1 x 300, since X windows cannot have a zero side. The child
  // is placed after the frame has its new size.
  xp::resize_editor_frame(display, frame, std::max(w, 1), std::max(h, 1));
  xp::place_editor_child(display, frame);
}

std::expected<std::optional<std::pair<int, int>>, std::string> open_clap_editor(ClapInstance& instance,
                                                                               xp::EditorDisplay& display,
                                                                               xp::EditorWindow frame) {
  using clapabi::CLAP_WINDOW_API_X11;
  // Every call below runs inside the plug-in's editor code.
  const PluginGuiCallScope marked(&instance.gui_calls);
  const auto* gui = clap_gui(instance);
  if (gui == nullptr) {
    return std::unexpected(std::string("this plugin has no editor (it does not implement the CLAP gui extension)"));
  }
  const clapabi::clap_plugin* p = instance.plugin;
  // The last argument asks about floating windows: false for an embedded editor, true for a
  // floating one. A plug-in without is_api_supported counts as supporting neither and is refused
  // below.
  const bool embedded_ok = gui->is_api_supported != nullptr && gui->is_api_supported(p, CLAP_WINDOW_API_X11, false);
  const bool floating_ok = gui->is_api_supported != nullptr && gui->is_api_supported(p, CLAP_WINDOW_API_X11, true);
  bool embedded = embedded_ok;
  const char* preferred_api = nullptr;
  bool prefers_floating = false;
  if (gui->get_preferred_api != nullptr && gui->get_preferred_api(p, &preferred_api, &prefers_floating) &&
      preferred_api != nullptr) {
    // Embedding wins unless the plug-in both prefers floating and supports it. With both supported
    // and floating preferred, embedded turns false; with embedding alone supported, the preference
    // is overruled and it stays true.
    embedded = embedded_ok && !(prefers_floating && floating_ok);
  }
  if (!embedded && !floating_ok) {
    return std::unexpected(std::string("this plugin's editor does not support the X11 windowing API (embedded: ") +
                           (embedded_ok ? "true" : "false") + ", floating: " + (floating_ok ? "true" : "false") + ")");
  }
  if (gui->create == nullptr || !gui->create(p, CLAP_WINDOW_API_X11, !embedded)) {
    return std::unexpected(std::string("the plugin refused to create its editor (CreateError)"));
  }
  clapabi::clap_window window{};
  window.api = CLAP_WINDOW_API_X11;
  window.x11 = static_cast<unsigned long>(frame);
  // From here on the plug-in holds a created editor, so each failure path has to call this before
  // returning; otherwise the instance would keep an editor that gui_created does not record.
  auto destroy = [&] {
    if (gui->destroy != nullptr) gui->destroy(p);
  };
  if (!embedded) {
    if (gui->set_transient != nullptr) gui->set_transient(p, &window);
    if (gui->suggest_title != nullptr) gui->suggest_title(p, "Korvel");
    // The empty optional tells open_editor that the editor succeeded but has no size for our
    // frame.
    if (gui->show != nullptr && gui->show(p)) return std::optional<std::pair<int, int>>{};
    destroy();
    return std::unexpected(std::string("the plugin refused to show its (floating) editor (ShowError)"));
  }
  if (gui->set_scale != nullptr) (void)gui->set_scale(p, 1.0);
  std::uint32_t w = 0, h = 0;
  // Stands when the plug-in reports no size or a zero side. Reported sides are capped at 1048576
  // (1 << 20), so the conversion from unsigned to int cannot turn negative.
  std::pair<int, int> size{640, 480};
  if (gui->get_size != nullptr && gui->get_size(p, &w, &h) && w > 0 && h > 0) {
    size = {static_cast<int>(std::min<std::uint32_t>(w, 1u << 20)), static_cast<int>(std::min<std::uint32_t>(h, 1u << 20))};
  }
  if (gui->set_parent == nullptr || !gui->set_parent(p, &window)) {
    destroy();
    return std::unexpected(std::string("the plugin refused to embed its editor in our window (SetParentError)"));
  }
  if (gui->show != nullptr && gui->show(p)) return std::optional<std::pair<int, int>>{size};
  // A false or absent show is not final: if the plug-in has put a child window into the frame, the
  // editor is kept. The embedding step runs first, so the query that follows looks at a frame
  // already dealt with.
  xp::embed_editor_child(display, frame);
  if (xp::editor_frame_child(display, frame) == 0) {
    destroy();
    return std::unexpected(std::string("the plugin refused to show its editor (ShowError)"));
  }
  kv::core::logger(kv::core::LogTarget::Audio)
      .warn("CLAP editor: show() reported ShowError, but the plugin embedded a child window — keeping it");
  return std::optional<std::pair<int, int>>{size};
}

// The result says whether the kind belonged here, not whether the command succeeded; failures are
// reported through events. On false the caller passes the command on to the general handler.
bool handle_editor_command(PluginEditors& e, PluginHostRegistries& r, const PluginHostCommand& c,
                           PluginHostOutputs& out) {
  switch (c.kind) {
    case PluginHostKind::OpenEditor: open_editor(e, r, c, out); return true;
    case PluginHostKind::CloseEditor: close_editor(e, r, c.track, c.instance_id, out); return true;
    case PluginHostKind::PinEditor: pin_editor(e, c, out); return true;
    case PluginHostKind::CaptureEditor: capture_editor_command(e, c, out); return true;
    default: return false;
  }
}

// A load counts as a replacement, so it closes the slot's editor just as an unload does. Insert
// commands name one key, while instrument commands affect the track's instrument editors under
// whatever instance id they were opened.
void close_editors_before(PluginEditors& e, PluginHostRegistries& r, const PluginHostCommand& c,
                          PluginHostOutputs& out) {
  switch (c.kind) {
    case PluginHostKind::LoadClapInsert:
    case PluginHostKind::LoadVst3Insert:
    case PluginHostKind::UnloadInsert: close_editor(e, r, c.track, c.instance_id, out); return;
    case PluginHostKind::LoadClapInstrument:
    case PluginHostKind::LoadVst3Instrument:
    case PluginHostKind::UnloadInstrument: {
      // The keys are collected first because close_editor erases from the map this loop walks.
      std::vector<Key> keys;
      for (const auto& [key, entry] : e.open) {
        if (entry.is_instrument && key.first == c.track) keys.push_back(key);
      }
      for (const Key& key : keys) close_editor(e, r, key.first, key.second, out);
      return;
    }
    default: return;
  }
}

void close_editor(PluginEditors& e, PluginHostRegistries& r, const std::string& track, const std::string& instance_id,
                  PluginHostOutputs& out) {
  auto it = e.open.find(Key{track, instance_id});
  if (it == e.open.end()) return;
  // Key and entry are copied and the entry erased before the plug-in is called, so during the
  // teardown the editor no longer counts as open.
  const Key key = it->first;
  PluginEditorEntry entry = it->second;
  e.open.erase(it);
  if (entry.vst3) {
    close_vst3_editor(*entry.vst3);
  } else {
    detach_clap_editor(r, key, entry.is_instrument);
  }
  send(out, Json{{"event", "PLUGIN_EDITOR_CLOSED"}, {"track_id", key.first}, {"instance_id", key.second}});
  // Last, because the plug-in's window may be a child of this frame: destroying the parent earlier
  // would take the window away before the plug-in could release it.
  if (e.display) xp::destroy_editor_frame(*e.display, entry.frame);
}

void close_all_editors(PluginEditors& e, PluginHostRegistries& r, PluginHostOutputs& out) {
  // Starts from the beginning again after each round, since close_editor invalidates the iterator.
  // It removes the entry it is given, so the loop ends.
  while (!e.open.empty()) {
    const Key key = e.open.begin()->first;
    close_editor(e, r, key.first, key.second, out);
  }
}

bool close_editors_if_display_lost(PluginEditors& e, PluginHostRegistries& r, PluginHostOutputs& out,
                                   PluginHostStatus* status) {
  if (e.open.empty() || !e.display) return false;
  bool dead = xp::editor_display_dead(*e.display);
  const std::uint64_t lost = xp::editor_connections_lost();
  if (!dead && (lost != e.connections_lost_seen || display_hung_up(e))) {
    // A plug-in met a broken connection, or the server hung up on ours: a
    // round trip tells a gone server from a plug-in's own trouble.
    dead = !xp::probe_editor_display(*e.display);
  }
  // Stored even when the server proves alive, so one lost plug-in connection costs one round trip
  // and not one in each later pass.
  e.connections_lost_seen = lost;
  if (!dead) return false;
  // The X server is gone: every editor counts as closed. The plug-ins are
  // not asked to take their editors down, and their timers and descriptors
  // are served no more: their own connections to that server are dead too.
  // Their editors stay marked created, so none is created twice; they go
  // with their instances.
  kv::core::logger(kv::core::LogTarget::Audio)
      .error("the X display {} went away; closing {} plugin editor(s)", xp::editor_display_name(*e.display),
             e.open.size());
  // The map is emptied before the events go out, and the moved-from map is cleared explicitly
  // because its content is unspecified. The names published below are then those of zero editors.
  std::map<Key, PluginEditorEntry> gone = std::move(e.open);
  e.open.clear();
  for (const auto& [key, entry] : gone) {
    // A VST3 view is left as it is, for the same reason; its run loop
    // stops, so none of its handlers is called again.
    if (entry.vst3 && entry.vst3->frame != nullptr) entry.vst3->frame->detach(false);
    if (!entry.vst3) {
      if (ClapInstance* instance = clap_of(r, key, entry.is_instrument)) instance->main.gui_lost = true;
    }
    send(out, Json{{"event", "PLUGIN_EDITOR_CLOSED"}, {"track_id", key.first}, {"instance_id", key.second}});
  }
  publish_open_editor_names(e, r, status);
  e.display.reset();
  forget_editor_display_sleep(e);
  return true;
}

void run_editor_upkeep(PluginEditors& e, PluginHostRegistries& r, PluginHostOutputs& out, PluginHostStatus* status) {
  (void)close_editors_if_display_lost(e, r, out, status);
  // The loss check above may just have closed the lot; the display must not be used after that.
  // Publishing still runs, as the count may have changed since the last time.
  if (e.open.empty() || !e.display) {
    publish_open_editor_names(e, r, status);
    return;
  }
  xp::EditorDisplay& d = *e.display;
  xp::EditorInput input;
  // The last argument is true only if the sleep saw no event on the display's descriptor. Without
  // a recorded sleep it is false, and the connection is read.
  xp::pump_editor_display(d, input, e.last_sleep && e.last_sleep->revents == 0);
  run_editor_timers(e, kv::core::engine_clock_ms());
  for (const std::string& error : xp::take_editor_protocol_errors(d)) {
    kv::core::logger(kv::core::LogTarget::Audio).warn("plugin editor window: {}", error);
  }

  // The CLAP editors' own requests.
  std::vector<Key> closing;
  for (auto& [key, entry] : e.open) {
    if (entry.vst3) continue;
    ClapInstance* instance = clap_of(r, key, entry.is_instrument);
    if (instance == nullptr) continue;
    ClapHostShared& s = instance->shared;
    // Each exchange takes a request and clears it in one step, so it is served once and a request
    // arriving later waits for the next pass.
    const std::uint64_t resize = s.pending_resize.exchange(0);
    const bool show = s.show.exchange(false);
    const bool hide = s.hide.exchange(false);
    const bool closed = s.closed.exchange(false);
    (void)s.closed_destroyed.exchange(false);
    if (resize != 0) {
      // The width sits in the upper half, the height in the lower: (800 << 32) | 600 gives 800 x
      // 600. The mask drops the top bit so the width stays non-negative; a height above the int
      // range turns negative and fails the check below.
      const auto w = static_cast<int>((resize >> 32) & 0x7FFFFFFFu);
      const auto h = static_cast<int>(resize & 0xFFFFFFFFu);
      if (w > 0 && h > 0) resize_vst3_editor_frame(d, entry.frame, w, h);
    }
    // Hide comes before show, so when both were requested in one pass the frame ends up in front.
    if (hide) xp::hide_editor_frame(d, entry.frame);
    if (show) xp::bring_editor_to_front(d, entry.frame);
    if (closed) closing.push_back(key);
  }
  for (const Key& key : closing) close_editor(e, r, key.first, key.second, out);

  for (const xp::EditorAction& action : input.actions) {
    const Key* found = key_of_frame(e, action.frame);
    if (found == nullptr) continue;
    const Key key = *found;
    // The key was just found in the map, so this lookup inserts nothing. The reference stays valid
    // through the switch, as none of the cases erases an entry.
    PluginEditorEntry& entry = e.open[key];
    switch (action.button) {
      case xp::EditorButton::Params:
        send(out, Json{{"event", "PLUGIN_EDITOR_ACTION"}, {"action", "params"}, {"track_id", key.first},
                       {"instance_id", key.second}});
        break;
      case xp::EditorButton::Pin:
        // The toolbar button toggles, unlike the command, which carries the wanted state. The
        // event reports the new state so listeners can follow it.
        entry.pinned = !entry.pinned;
        xp::set_editor_pinned(d, entry.frame, entry.pinned);
        if (entry.pinned) xp::bring_editor_to_front(d, entry.frame);
        send(out, Json{{"event", "PLUGIN_EDITOR_PINNED"}, {"ok", true}, {"track_id", key.first},
                       {"instance_id", key.second}, {"pinned", entry.pinned}});
        break;
      case xp::EditorButton::Shot:
        if (auto picture = capture(e, key)) {
          Json ev = shot(key, *picture);
          // "save" marks a picture taken from the toolbar; the capture command's answers lack it.
          // The plug-in's path goes along, or an empty text when no info is registered.
          ev["save"] = true;
          const PluginInstanceInfo* info = info_of(r, key, entry.is_instrument);
          ev["path"] = info != nullptr ? info->path : "";
          send(out, ev);
        } else {
          send(out, Json{{"event", "PLUGIN_EDITOR_SHOT"}, {"ok", false}, {"save", true}, {"track_id", key.first},
                         {"instance_id", key.second}, {"error", "the editor refused to render itself"}});
        }
        break;
    }
  }
  // Frame closes come after the toolbar actions, so a click read in the same pump is still
  // answered. A frame already closed at its plug-in's request is no longer found and gets no
  // second event.
  for (const xp::EditorWindow frame : input.closes) {
    if (const Key* key = key_of_frame(e, frame)) {
      const Key copy = *key;
      close_editor(e, r, copy.first, copy.second, out);
    }
  }
  publish_open_editor_names(e, r, status);
}

}  // namespace kv::plugins
