/*
 * Ties the plug-in scan, inspection and classification records to their command kinds as
 * compile-time schemas, gathered into one reader group that a single function hands out.
 */
#include "server/wire/host_scan_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// The presence differs from that of the same-typed extra_dirs in classify_plugins, so the two
// field entries are not interchangeable.
constexpr auto scan_plugins =
    action_schema<K::ScanPlugins>(field<&ScanPlugins::extra_dirs>(OptionalNoPositionalDefault));
constexpr auto inspect_plugin =
    action_schema<K::InspectPlugin>(field<&InspectPlugin::path>(), field<&InspectPlugin::format>());
// A frame without force reads as false.
constexpr auto classify_plugins =
    action_schema<K::ClassifyPlugins>(field<&ClassifyPlugins::paths>(), field<&ClassifyPlugins::extra_dirs>(),
                                      field<&ClassifyPlugins::force>(Defaulted));

constexpr auto host_scan_commands_readers =
    action_reader_group<ActionReaderGroup::HostScan>(scan_plugins, inspect_plugin, classify_plugins);

}  // namespace

std::span<const ActionReaderEntry> host_scan_action_readers() noexcept { return host_scan_commands_readers; }

}  // namespace kv::server
