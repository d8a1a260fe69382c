/*
 * Reads up to two marker files at start-up and puts the plug-in each one names into quarantine.
 * Both go through the same steps: read the file whole, delete it, parse the text in memory, then
 * record and log the plug-in. A failure at the reading or parsing step skips that marker only, and
 * the other is still handled.
 */
#include "engine/crash_markers.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "core/log/log.hpp"
#include "core/util/utf8.hpp"
#include "plugins/quarantine.hpp"
#include "plugins/strict_json.hpp"

namespace kv::engine {
namespace {

enum class Marker { Loading, Rendering };

struct MarkerKind {
    Marker marker;
    const char* file_name;
    const char* detail;
};

// Walked in this order, so a plug-in named by both markers is recorded for loading first, then for
// rendering.
constexpr MarkerKind kMarkers[] = {
    {Marker::Loading, kLoadingMarkerName, "the previous session never came back out of this plugin's load"},
    {Marker::Rendering, kRenderingMarkerName, "the previous session did not return from processing this plugin"},
};

void log_quarantined(Marker marker, const std::string& path) {
    auto& log = kv::core::logger(kv::core::LogTarget::Engine);
    switch (marker) {
        case Marker::Loading:
            log.error("previous run died loading '{}' — quarantined; clear it in Settings → Plugins to try again",
                      path);
            return;
        case Marker::Rendering:
            log.error(
                "previous run did not return from processing '{}' — quarantined; clear it in Settings → Plugins to "
                "try again",
                path);
            return;
    }
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // The inner parentheses keep this from being read as a function declaration; stream buffer
    // iterators also keep white space, which formatted reading would drop.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !kv::core::is_valid_utf8(text)) return std::nullopt;
    return text;
}

}  // namespace

void recover_crash_markers(const std::filesystem::path& folder, kv::plugins::QuarantineList& quarantine) {
    for (const MarkerKind& kind : kMarkers) {
        const std::filesystem::path file = folder / kind.file_name;
        auto text = read_text_file(file);
        if (!text) continue;
        // Deleted before parsing: a marker is acted on at most once, even
        // when it turns out to be damaged.
        std::error_code ec;
        // With an error code a failed removal does not throw; the plug-in is still quarantined in
        // that case.
        std::filesystem::remove(file, ec);
        auto marker = kv::plugins::read_load_marker(*text);
        if (!marker) continue;
        quarantine.quarantine_plugin(marker->path, marker->format, "crash", kind.detail);
        log_quarantined(kind.marker, marker->path);
    }
}

}  // namespace kv::engine
