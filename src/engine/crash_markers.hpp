// Start-up recovery of the crash markers a previous run left behind: each
// marker names the plug-in the engine was inside when it died; that plug-in
// goes into quarantine so it cannot take down every following start.
#pragma once

#include <filesystem>

namespace kv::plugins {
class QuarantineList;
}

namespace kv::engine {

inline constexpr const char* kLoadingMarkerName = "plugin-loading.json";
inline constexpr const char* kRenderingMarkerName = "plugin-rendering.json";

// For "plugin-loading.json", then "plugin-rendering.json" in `folder`: a
// marker that can be read as UTF-8 text is deleted; when it parses, its
// plug-in is quarantined with the reason "crash" and an ERROR line is
// logged. Unreadable markers are left alone; unparsable ones stay deleted.
// Start-up thread only.
void recover_crash_markers(const std::filesystem::path& folder, kv::plugins::QuarantineList& quarantine);

}  // namespace kv::engine
