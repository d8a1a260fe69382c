/*
 * Describes how the commands on one plug-in instance and its editor window are read into records.
 * The schemas are compile-time constants gathered into one group, which the accessor exposes as a
 * read-only span.
 */
#include "server/wire/plugin_editor_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;

// `track_id` comes first but is optional, so a consumer must be able to find the instance by
// `instance_id` alone.
constexpr auto set_plugin_param = action_schema<K::SetPluginParam>(
    field<&SetPluginParam::track_id>(), field<&SetPluginParam::instance_id>(), field<&SetPluginParam::param_id>(),
    field<&SetPluginParam::value>());
// `host_window` stays none when no owner is given, which keeps a missing window distinct from a
// handle of 0.
constexpr auto open_plugin_editor =
    action_schema<K::OpenPluginEditor>(field<&OpenPluginEditor::track_id>(), field<&OpenPluginEditor::instance_id>(),
                                       field<&OpenPluginEditor::host_window>());
constexpr auto close_plugin_editor = action_schema<K::ClosePluginEditor>(
    field<&ClosePluginEditor::track_id>(), field<&ClosePluginEditor::instance_id>());
constexpr auto set_plugin_editor_pinned = action_schema<K::SetPluginEditorPinned>(
    field<&SetPluginEditorPinned::track_id>(), field<&SetPluginEditorPinned::instance_id>(),
    field<&SetPluginEditorPinned::pinned>());
constexpr auto capture_plugin_editor = action_schema<K::CapturePluginEditor>(
    field<&CapturePluginEditor::track_id>(), field<&CapturePluginEditor::instance_id>());

// Add a new schema here as well as above, or the span will not contain it.
constexpr auto plugin_editor_commands_readers = action_reader_group<ActionReaderGroup::PluginEditor>(
    set_plugin_param, open_plugin_editor, close_plugin_editor, set_plugin_editor_pinned, capture_plugin_editor);

}  // namespace

std::span<const ActionReaderEntry> plugin_editor_action_readers() noexcept { return plugin_editor_commands_readers; }

}  // namespace kv::server
