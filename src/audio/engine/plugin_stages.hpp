// The plug-in host's stages of the output block: replies from the plug-in
// host thread (loaded inserts and instruments) installed on their strips,
// and the hand-over of plug-in instruments to the lookahead worker.
#pragma once

namespace kv::audio {

struct RenderContext;
struct PluginReplySink;

// Insert replies, then instrument replies.
void drain_plugin_host_replies(RenderContext& ctx) noexcept;
// After a topology install: pending replies whose track now has a strip.
void reoffer_plugin_host_replies(RenderContext& ctx) noexcept;
// The context's collector, latency flag, refusal count and guard release.
[[nodiscard]] PluginReplySink plugin_reply_sink_rt(RenderContext& ctx) noexcept;
// Lookahead link drained, then the strips walked; `now_ms` is the block's
// heartbeat time.
void hand_over_instruments(RenderContext& ctx, double now_ms) noexcept;

}  // namespace kv::audio
