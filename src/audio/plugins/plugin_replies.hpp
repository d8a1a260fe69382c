// The audio side of the plug-in host's install replies: the two bounded
// rings the host thread fills, and the replies waiting for a strip that the
// mixer does not have yet. Lives as long as the audio thread (a stream
// rebuild hands it to the next render context).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "audio/plugins/plugin_install.hpp"

namespace kv::audio {

struct MixerTopology;
struct CollectorLink;
struct TrackStrip;

inline constexpr std::size_t kPendingPluginReplies = 32;

struct PluginReplyLink {
  kv::core::BoundedReceiver<InsertInstall> inserts;
  kv::core::BoundedReceiver<InstrumentInstall> instruments;
  // Replies for tracks without a strip, oldest first; reserved at build,
  // never grown on the audio thread.
  std::vector<InsertInstall> pending_inserts;
  std::vector<InstrumentInstall> pending_instruments;
};

// Off the audio thread; allocates the pending lists.
[[nodiscard]] std::shared_ptr<PluginReplyLink> new_plugin_reply_link(kv::core::BoundedReceiver<InsertInstall> inserts,
                                                                     kv::core::BoundedReceiver<InstrumentInstall> instruments);

// What a reply's handling touches besides the strips.
struct PluginReplySink {
  const CollectorLink* collector = nullptr;  // none: retired objects are dropped in place
  bool* latency_dirty = nullptr;
  std::uint64_t* refused = nullptr;  // inserts refused for a full insert list
  // Calls back an instrument the lookahead worker holds (none: no worker).
  void (*release_guard)(void* context, TrackStrip& strip) noexcept = nullptr;
  void* guard_context = nullptr;
};

// One reply against the mixer (null: no strip exists). Audio thread.
void handle_insert_reply_rt(MixerTopology* mixer, PluginReplyLink& link, InsertInstall&& reply,
                            const PluginReplySink& sink) noexcept;
void handle_instrument_reply_rt(MixerTopology* mixer, PluginReplyLink& link, InstrumentInstall&& reply,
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
