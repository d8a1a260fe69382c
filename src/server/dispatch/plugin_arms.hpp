// The plug-in host arms of the dispatcher.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/session/records.hpp"

#include "server/dispatch/dispatcher.hpp"

namespace kv::plugins {
class MtsMaster;
struct PluginHostStatus;
class QuarantineList;
}

namespace kv::server {

bool run_plugin_arm(EngineAction& action, const ArmContext& ctx);  // hosted plug-in loads, parameters, state
bool run_plugin_scan_arm(EngineAction& action, const ArmContext& ctx);  // plug-in scan, inspection, classification
bool run_mts_arm(EngineAction& action, const ArmContext& ctx);          // the microtuning master

// "MTS_STATUS" from `master`'s state (loading its library on first use).
[[nodiscard]] nlohmann::json mts_status_event(plugins::MtsMaster& master);
// The 128 cents offsets MTS_PUBLISH sends: the given ones, then zeros.
[[nodiscard]] std::array<double, 128> mts_cents_block(const std::vector<double>& cents);

// CLEAR_PLUGIN_QUARANTINE on `list` (the process's own in the arm): removes
// the entries matching `path` (every entry without one), logs the count and
// returns the list's "PLUGIN_QUARANTINE" event.
[[nodiscard]] nlohmann::json clear_plugin_quarantine(plugins::QuarantineList& list,
                                                     const std::optional<std::string>& path);

// The "host_busy" error text when another plug-in has been loading for more
// than the 45 s grace; none otherwise (also for the same path, or without a
// host).
[[nodiscard]] std::optional<std::string> load_refusal_for_busy_host(plugins::PluginHostStatus* status,
                                                                    const std::string& path, double now_ms);

// REORDER_PLUGINS on the session: each named instance in turn (its first
// record not moved yet), then the unnamed in their old order.
[[nodiscard]] std::vector<core::PluginInstance> reorder_plugin_list(std::vector<core::PluginInstance> old,
                                                                    const std::vector<std::string>& order);
// The effect order names rewritten: each "plugin:" entry takes the next
// named id (dropped once they run out), unused ids are appended, and only
// the first of each "plugin:" entry is kept.
[[nodiscard]] std::vector<std::string> reorder_fx_order_names(const std::vector<std::string>& old,
                                                              const std::vector<std::string>& order);

}  // namespace kv::server
