/*
 * Describes how the commands that load, arrange, query and restore hosted plug-ins are read into
 * records. The compile-time schemas are collected in one group constant and handed out as a span.
 */
#include "server/wire/plugin_host_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;

// `instance_id` is supplied by the sender, not made here, and the later commands on this instance
// must repeat it. `plugin_id` is a separate field and does not name the instance.
constexpr auto load_plugin = action_schema<K::LoadPlugin>(
    field<&LoadPlugin::path>(), field<&LoadPlugin::plugin_id>(), field<&LoadPlugin::format>(),
    field<&LoadPlugin::instance_id>(), field<&LoadPlugin::track_id>());
constexpr auto unload_plugin = action_schema<K::UnloadPlugin>(field<&UnloadPlugin::instance_id>(),
                                                              field<&UnloadPlugin::track_id>());
constexpr auto set_plugin_bypass = action_schema<K::SetPluginBypass>(
    field<&SetPluginBypass::instance_id>(), field<&SetPluginBypass::bypassed>(),
    field<&SetPluginBypass::track_id>());
// Nothing here compares `order` with the instances on the track, so missing, repeated or unknown
// ids have to be handled where the record is applied.
constexpr auto reorder_plugins = action_schema<K::ReorderPlugins>(
    field<&ReorderPlugins::order>(), field<&ReorderPlugins::track_id>());
constexpr auto get_plugin_params = action_schema<K::GetPluginParams>(
    field<&GetPluginParams::instance_id>(), field<&GetPluginParams::track_id>());
constexpr auto save_plugin_state = action_schema<K::SavePluginState>(
    field<&SavePluginState::instance_id>(), field<&SavePluginState::track_id>());
// `state` is still base64 text at this point; a successful read does not show that it can be
// decoded.
constexpr auto load_plugin_state = action_schema<K::LoadPluginState>(
    field<&LoadPluginState::instance_id>(), field<&LoadPluginState::state>(),
    field<&LoadPluginState::track_id>());

constexpr auto plugin_host_commands_readers = action_reader_group<ActionReaderGroup::PluginHost>(
    load_plugin, unload_plugin, set_plugin_bypass, reorder_plugins, get_plugin_params,
    save_plugin_state, load_plugin_state);

}  // namespace

std::span<const ActionReaderEntry> plugin_host_action_readers() noexcept { return plugin_host_commands_readers; }

}  // namespace kv::server
