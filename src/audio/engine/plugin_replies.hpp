// The audio side of the plug-in host's install replies: the two bounded
// rings the host thread fills, and the replies waiting for a strip that the
// mixer does not have yet. Lives as long as the audio thread (a stream
// rebuild hands it to the next render context).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "plugins/plugin_install.hpp"

namespace kv::audio {

struct MixerTopology;
struct CollectorLink;
struct TrackStrip;
struct AudioCommandSenders;

inline constexpr std::size_t kPendingPluginReplies = 32;

struct PluginReplyLink {
  kv::core::BoundedReceiver<plugins::InsertInstall> inserts;
  kv::core::BoundedReceiver<plugins::InstrumentInstall> instruments;
  // Replies for tracks without a strip, oldest first; reserved at build,
  // never grown on the audio thread.
  std::vector<plugins::InsertInstall> pending_inserts;
  std::vector<plugins::InstrumentInstall> pending_instruments;
};

// Off the audio thread; allocates the pending lists.
[[nodiscard]] std::shared_ptr<PluginReplyLink> new_plugin_reply_link(kv::core::BoundedReceiver<plugins::InsertInstall> inserts,
                                                                     kv::core::BoundedReceiver<plugins::InstrumentInstall> instruments);

// What a reply's handling touches besides the strips.
struct PluginReplySink {
  const CollectorLink* collector = nullptr;  // none: retired objects are dropped in place
  bool* latency_dirty = nullptr;
  std::uint64_t* refused = nullptr;  // inserts refused for a full insert list
  // Calls back an instrument the lookahead worker holds (none: no worker).
  void (*release_guard)(void* context, TrackStrip& strip) noexcept = nullptr;
  void* guard_context = nullptr;
};

// The plug-in host's latency notice as an engine command over `senders`:
// true when the command was queued. Called on the plug-in host thread.
[[nodiscard]] std::function<bool()> plugin_latency_notifier(const AudioCommandSenders& senders);

// One reply against the mixer (null: no strip exists). Audio thread.
void handle_insert_reply_rt(MixerTopology* mixer, PluginReplyLink& link, plugins::InsertInstall&& reply,
                            const PluginReplySink& sink) noexcept;
void handle_instrument_reply_rt(MixerTopology* mixer, PluginReplyLink& link, plugins::InstrumentInstall&& reply,
                                const PluginReplySink& sink) noexcept;

// Drains both rings, inserts first. Audio thread.
void drain_plugin_replies_rt(MixerTopology* mixer, PluginReplyLink& link, const PluginReplySink& sink) noexcept;

// After a topology install: pending replies whose track now has a strip
// are handled (walked from the last to the first). Audio thread.
void reoffer_pending_plugin_replies_rt(MixerTopology* mixer, PluginReplyLink& link,
                                       const PluginReplySink& sink) noexcept;

// A stream is gone with its mixer: the plug-ins its strips held wait as
// pending replies for the next context's topology. Off the audio thread
// (the stream has stopped); may grow the pending lists.
void carry_plugins_over(MixerTopology& mixer, PluginReplyLink& link);

}  // namespace kv::audio
