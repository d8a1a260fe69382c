// What the plug-in host loop sleeps on and what wakes it: the poll set (the
// editors' X connection, the descriptors the plug-ins registered), handing
// ready descriptors to their plug-ins and editors, the display's sleep view,
// and the CLAP and VST3 editor timers. Apart from the editor commands and
// upkeep (plugin_editors.cpp): the loop asks this on every pass, editors or
// not.
#include "plugins/plugin_editors.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace kv::plugins {

namespace {

namespace xp = kv::platform;
using Key = std::pair<std::string, std::string>;

// Calls `serve` with the frame of each open VST3 editor. The keys are taken
// first and each looked up again before its call: a handler cannot close an
// editor, but the lookup stays honest if one ever could.
template <class Serve>
void serve_vst3_frames(PluginEditors& e, Serve&& serve) {
  std::vector<Key> keys;
  for (const auto& [key, entry] : e.open) {
    if (entry.vst3) keys.push_back(key);
  }
  for (const Key& key : keys) {
    auto it = e.open.find(key);
    if (it != e.open.end() && it->second.vst3 && it->second.vst3->frame != nullptr) serve(*it->second.vst3->frame);
  }
}

}  // namespace

PluginHostPollSet plugin_host_poll_set(const PluginEditors& e, const PluginHostRegistries& r) {
  PluginHostPollSet set;
  if (!e.open.empty() && e.display) {
    if (const int fd = xp::editor_display_fd(*e.display); fd >= 0) set.fds.push_back(pollfd{fd, POLLIN, 0});
  }
  auto add = [&](const LoadedClap& loaded) {
    if (loaded.instance->main.gui_lost) return;
    for (const ClapFdWatch& w : loaded.instance->main.fds) {
      short events = 0;
      if ((w.flags & clapabi::CLAP_POSIX_FD_READ) != 0) events |= POLLIN;
      if ((w.flags & clapabi::CLAP_POSIX_FD_WRITE) != 0) events |= POLLOUT;
      if ((w.flags & clapabi::CLAP_POSIX_FD_ERROR) != 0) events |= POLLPRI;
      set.fds.push_back(pollfd{w.fd, events, 0});
    }
  };
  for (const auto& [key, loaded] : r.clap_inserts) add(loaded);
  for (const auto& [track, loaded] : r.clap_instruments) add(loaded);
  for (const auto& [key, entry] : e.open) {
    if (entry.vst3 && entry.vst3->frame != nullptr) entry.vst3->frame->collect_fds(set.fds);
  }
  return set;
}

void dispatch_editor_fds(PluginEditors& e, const PluginHostPollSet& set) {
  serve_vst3_frames(e, [&](Vst3PlugFrame& frame) { frame.dispatch_fds(set.fds); });
}

void note_editor_display_sleep(PluginEditors& e, const PluginHostPollSet& set, int ready, double woke_ms) {
  e.last_sleep.reset();
  // An interrupted poll said nothing about the descriptor.
  if (ready < 0 || !e.display) return;
  const int fd = xp::editor_display_fd(*e.display);
  for (const pollfd& p : set.fds) {
    if (fd >= 0 && p.fd == fd) {
      e.last_sleep = PluginEditors::SleepView{woke_ms, p.revents};
      return;
    }
  }
}

void forget_editor_display_sleep(PluginEditors& e) { e.last_sleep.reset(); }

std::optional<double> next_editor_timer_in_ms(const PluginEditors& e, double now_ms) {
  std::optional<double> nearest;
  for (const auto& [key, entry] : e.open) {
    if (!entry.vst3 || entry.vst3->frame == nullptr) continue;
    if (auto in = entry.vst3->frame->next_timer_in_ms(now_ms); in && (!nearest || *in < *nearest)) nearest = in;
  }
  return nearest;
}

void run_editor_timers(PluginEditors& e, double now_ms) {
  serve_vst3_frames(e, [&](Vst3PlugFrame& frame) { frame.run_timers(now_ms); });
}

void dispatch_plugin_fds(PluginHostRegistries& r, const PluginHostPollSet& set) {
  auto serve = [&](LoadedClap& loaded) {
    ClapInstance& instance = *loaded.instance;
    if (instance.main.gui_lost) return;
    // A copy: on_fd may register or unregister descriptors.
    const std::vector<ClapFdWatch> watches = instance.main.fds;
    for (const ClapFdWatch& w : watches) {
      for (const pollfd& p : set.fds) {
        if (p.fd != w.fd || p.revents == 0) continue;
        std::uint32_t flags = 0;
        if ((p.revents & POLLIN) != 0) flags |= clapabi::CLAP_POSIX_FD_READ;
        if ((p.revents & POLLOUT) != 0) flags |= clapabi::CLAP_POSIX_FD_WRITE;
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL | POLLPRI)) != 0) flags |= clapabi::CLAP_POSIX_FD_ERROR;
        flags &= w.flags | clapabi::CLAP_POSIX_FD_ERROR;
        const auto still = std::find_if(instance.main.fds.begin(), instance.main.fds.end(),
                                        [&](const ClapFdWatch& now) { return now.fd == w.fd; });
        if (flags == 0 || still == instance.main.fds.end()) break;
        const auto* ext = instance.plugin != nullptr && instance.plugin->get_extension != nullptr
                              ? static_cast<const clapabi::clap_plugin_posix_fd_support*>(
                                    instance.plugin->get_extension(instance.plugin, clapabi::CLAP_EXT_POSIX_FD_SUPPORT))
                              : nullptr;
        if (ext != nullptr && ext->on_fd != nullptr) {
          const PluginGuiCallScope marked(&instance.gui_calls);
          ext->on_fd(instance.plugin, w.fd, flags);
        } else {
          // Nobody would ever serve it: stop watching rather than spin on it.
          std::erase_if(instance.main.fds, [&](const ClapFdWatch& now) { return now.fd == w.fd; });
        }
        break;
      }
    }
  };
  for (auto& [key, loaded] : r.clap_inserts) serve(loaded);
  for (auto& [track, loaded] : r.clap_instruments) serve(loaded);
}

std::optional<double> next_clap_timer_in_ms(const PluginHostRegistries& r, double now_ms) {
  std::optional<double> nearest;
  auto look = [&](const LoadedClap& loaded) {
    if (loaded.instance->main.gui_lost) return;
    for (const ClapTimer& t : loaded.instance->main.timers) {
      const double in = t.next_due_ms - now_ms;
      if (!nearest || in < *nearest) nearest = in;
    }
  };
  for (const auto& [key, loaded] : r.clap_inserts) look(loaded);
  for (const auto& [track, loaded] : r.clap_instruments) look(loaded);
  return nearest;
}

}  // namespace kv::plugins
