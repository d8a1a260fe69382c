/*
 * Connects the render context to the plug-in reply handling. Each stage builds a sink that points
 * into the context and passes it on with the context's mixer and reply link; without a link the
 * stage does nothing.
 */
#include "audio/engine/plugin_stages.hpp"

#include "audio/engine/plugin_replies.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/mixer/lookahead_guard.hpp"

namespace kv::audio {

namespace {

// The cast relies on guard_context being the RenderContext that plugin_reply_sink_rt stores.
void release_guard(void* context, TrackStrip& strip) noexcept {
  release_guard_link_rt(*static_cast<RenderContext*>(context), strip);
}

}  // namespace

// The sink borrows from ctx and must not outlive it.
PluginReplySink plugin_reply_sink_rt(RenderContext& ctx) noexcept {
  PluginReplySink sink;
  sink.collector = ctx.collector ? &*ctx.collector : nullptr;
  sink.latency_dirty = &ctx.latency_dirty;
  sink.refused = &ctx.pending.rt_refused;
  sink.release_guard = &release_guard;
  sink.guard_context = &ctx;
  return sink;
}

void drain_plugin_host_replies(RenderContext& ctx) noexcept {
  if (!ctx.plugin_replies) return;
  drain_plugin_replies_rt(ctx.mixer.get(), *ctx.plugin_replies, plugin_reply_sink_rt(ctx));
}

void reoffer_plugin_host_replies(RenderContext& ctx) noexcept {
  if (!ctx.plugin_replies) return;
  reoffer_pending_plugin_replies_rt(ctx.mixer.get(), *ctx.plugin_replies, plugin_reply_sink_rt(ctx));
}

// The lookahead worker's own steps run from the mixer's stage; nothing
// more is handed over here.
void hand_over_instruments(RenderContext& /*ctx*/, double /*now_ms*/) noexcept {}

}  // namespace kv::audio
