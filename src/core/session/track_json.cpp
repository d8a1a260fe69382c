/*
 * Gives tracks, plug-ins, parameters and sends as standalone JSON values. Each call fills a
 * ValueSink of its own, so calls share no state.
 */
#include "core/session/track_json.hpp"

#include "core/session/json_forms.hpp"

namespace kv::core {

nlohmann::json track_to_json_value(const Track& track) {
    detail::ValueSink sink;
    detail::emit_track(sink, track);
    return sink.take();
}

nlohmann::json plugin_instance_to_json_value(const PluginInstance& plugin) {
    detail::ValueSink sink;
    detail::emit_plugin_instance(sink, plugin);
    return sink.take();
}

nlohmann::json plugin_param_to_json_value(const PluginParam& param) {
    detail::ValueSink sink;
    detail::emit_plugin_param(sink, param);
    return sink.take();
}

// An empty span is valid input, and the sends are only viewed during the call.
nlohmann::json native_sends_to_json_value(std::span<const NativeSend> sends) {
    detail::ValueSink sink;
    detail::emit_native_sends(sink, sends);
    return sink.take();
}

}  // namespace kv::core
