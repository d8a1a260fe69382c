// SCAN_PLUGINS, INSPECT_PLUGIN and CLASSIFY_PLUGINS: the front end's view of
// the plug-ins on disk. The scan runs on the frame's own thread (the
// connection's later commands wait behind it); inspection and
// classification run as jobs that answer with their own events.
#include <exception>
#include <string>
#include <vector>

#include "server/dispatch/arms.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/dispatch/plugin_arms.hpp"
#include "server/jobs/plugin_scan_jobs.hpp"
#include "server/wire/host_scan_commands.hpp"

namespace kv::server {

bool run_plugin_scan_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::ScanPlugins:
            return with_record<action::ScanPlugins>(action, [&](auto& c) {
                const std::vector<std::string> extra = c.extra_dirs.value_or(std::vector<std::string>{});
                std::vector<plugins::PluginScanEntry> found;
                try {
                    found = scan_plugin_folders(extra);
                } catch (const std::exception&) {
                    found.clear();  // a failed scan still answers, with no plug-ins
                }
                broadcast_event(app, plugins_scanned_event(found, app.hosting, plugins::list_quarantine()));
            });
        case EngineActionKind::InspectPlugin:
            return with_record<action::InspectPlugin>(
                action, [&](auto& c) { start_plugin_inspection(app, c.path, c.format); });
        case EngineActionKind::ClassifyPlugins:
            return with_record<action::ClassifyPlugins>(action, [&](auto& c) {
                start_plugin_classification(app, ClassifyRequest{c.paths, c.extra_dirs, c.force});
            });
        default: return false;
    }
}

}  // namespace kv::server
