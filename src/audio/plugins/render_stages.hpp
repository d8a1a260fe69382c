// The plug-in host's stages of the output block: replies from the plug-in
// host thread (loaded inserts and instruments) installed on their strips,
// and the hand-over of plug-in instruments to the lookahead worker.
#pragma once

namespace kv::audio {

struct RenderContext;

// Insert replies, then instrument replies.
void drain_plugin_host_replies(RenderContext& ctx) noexcept;
// Lookahead link drained, then the strips walked; `now_ms` is the block's
// heartbeat time.
void hand_over_instruments(RenderContext& ctx, double now_ms) noexcept;

}  // namespace kv::audio
