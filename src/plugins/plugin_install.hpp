// What leaves the plug-in host thread for the audio side: install messages
// over two bounded rings (the audio side receives without freeing; a message
// that does not fit stays with the host thread and is offered again), and
// the inputs the thread is started with.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/channel/bounded.hpp"
#include "core/channel/unbounded.hpp"
#include "core/util/owned.hpp"
#include "plugins/plugin_host.hpp"
#include "plugins/plugin_seams.hpp"

namespace kv::plugins {

inline constexpr std::size_t kPluginInstallCapacity = 64;

struct PluginHostStatus;

// With an object the audio side installs it as the track's insert
// `instance_id`; without one it removes that insert.
struct InsertInstall {
  std::string track_id;
  std::string instance_id;
  core::Owned<PluginInsert> insert;
};

// A track's plug-in instrument; without an object it is detached.
struct InstrumentInstall {
  std::string track_id;
  core::Owned<PluginInstrument> instrument;
};

struct PluginHostThreadInputs {
  kv::core::BoundedSender<InsertInstall> inserts;
  kv::core::BoundedSender<InstrumentInstall> instruments;
  kv::core::UnboundedSender<std::string> notifications;
  kv::core::BoundedReceiver<PluginHostCommand> commands;
  // Tells the audio side that an insert's latency changed, so it computes
  // the delay compensation again; false when the message could not be
  // queued.
  std::function<bool()> mark_latency_dirty;
  std::shared_ptr<PluginHostStatus> status;  // required
};

// Body of "kv-plugin-host": serves commands until the command channel
// disconnects (in the engine: for the rest of the process's life), then
// releases every instance. Own thread only; blocks.
void run_plugin_host_thread(PluginHostThreadInputs inputs);

// At a clean exit (the process does not wait for the host thread): removes
// the rendering marker and stops the host thread from writing it again, so
// the next start does not quarantine a plug-in that was only being
// processed. Any thread.
void close_plugin_rendering_marker();

}  // namespace kv::plugins
