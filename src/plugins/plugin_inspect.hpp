// Plug-in module inspection: opens one plug-in file, asks its factory what
// it holds and describes the answer as one "PLUGIN_INSPECTED" report. It
// loads the plug-in's code but creates no instance. Normally run in the
// probe child, where a crash or hang inside the plug-in ends only the child.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kv::plugins {

// The result line's prefix (ten bytes, ending in a space).
inline constexpr std::string_view kProbeLinePrefix = "KV-PROBE1 ";

// The report for `path` as `format` ("CLAP" or "VST3" in any ASCII case).
// Never fails: unknown formats, modules that cannot be opened and CLAP
// modules without a plug-in factory give "ok" false with "error". A CLAP
// module is opened through the instance loader's module cache, a VST3
// module through resolve_vst3_binary and load_vst3_module (kept loaded).
[[nodiscard]] nlohmann::json inspect_plugin_module(const std::string& path, const std::string& format);

// "KV-PROBE1 " and the report's compact JSON, without a line feed.
[[nodiscard]] std::string write_probe_result(const nlohmann::json& report);

// Whether one of the "|"-separated pieces of a VST3 sub-category text,
// trimmed of white space, is "instrument" in any ASCII case.
[[nodiscard]] bool subcategories_name_instrument(std::string_view text);

}  // namespace kv::plugins
