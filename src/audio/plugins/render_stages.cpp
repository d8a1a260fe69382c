#include "audio/plugins/render_stages.hpp"

#include "audio/engine/render_context.hpp"

namespace kv::audio {

// The render context carries no reply channels or lookahead link until
// plug-in hosting joins the render state: there is nothing to drain.
void drain_plugin_host_replies(RenderContext& /*ctx*/) noexcept {}
void hand_over_instruments(RenderContext& /*ctx*/, double /*now_ms*/) noexcept {}

}  // namespace kv::audio
