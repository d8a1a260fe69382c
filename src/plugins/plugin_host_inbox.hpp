// The host thread's end of its command channel as a descriptor. While
// editors are open the host loop sleeps in ppoll() on the X connection and
// the plug-ins' descriptors, and the channel can only wake a thread blocked
// on the channel itself; so a forwarding thread ("kv-plugin-inbox") blocks
// there and hands the commands over one at a time. The descriptor is
// readable while a handed-over command or the channel's end waits. Taking
// one command at a time keeps the channel's bound: senders still find it
// full at its capacity (plus the one command in hand).
#pragma once

#include <chrono>
#include <expected>
#include <memory>

#include "plugins/plugin_host.hpp"

namespace kv::plugins {

class PluginHostInbox {
  public:
    explicit PluginHostInbox(kv::core::BoundedReceiver<PluginHostCommand> commands);
    PluginHostInbox(const PluginHostInbox&) = delete;
    PluginHostInbox& operator=(const PluginHostInbox&) = delete;
    // Joins the forwarder once the channel has ended; a forwarder still
    // waiting on a live channel is left to end with it (it touches nothing
    // of this object).
    ~PluginHostInbox();

    // Readable while a command or the channel's end waits; -1 when the
    // system gave no descriptor (then commands come straight from the
    // channel and a polling loop must bound its sleep itself).
    [[nodiscard]] int descriptor() const noexcept;
    // The next command, Empty, or Disconnected once every sender is gone and
    // every command was taken. Host thread only.
    std::expected<PluginHostCommand, kv::core::TryRecvError> try_take();
    // The same, waiting up to `timeout` for one.
    std::expected<PluginHostCommand, kv::core::TryRecvError> take_timeout(std::chrono::milliseconds timeout);

    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
    kv::core::BoundedReceiver<PluginHostCommand> direct_;  // only without a descriptor
};

}  // namespace kv::plugins
