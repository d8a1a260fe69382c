// The plug-in catalogue: per plug-in file, what inspection and
// classification learned (name, vendor, id, instrument or not) with a stamp
// of the file (size, modification time), so later scans can skip files
// that have not changed. One list per process, loaded from
// "plugin-catalog.json" on first use and rewritten whole on every change.
// Also the folder walk that finds plug-in files without loading them.
//
// Everything here may block on the file system: any non-real-time thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.hpp"

namespace kv::plugins {

struct CatalogEntry {
    std::string path;
    std::string format;                  // "CLAP" or "VST3"
    std::optional<bool> is_instrument;   // none: unknown
    std::string name;
    std::string vendor;
    std::string plugin_id;
    std::uint64_t size = 0;              // stamp
    std::uint64_t mtime_ms = 0;          // stamp: Unix time in ms
    std::string engine_version;

    bool operator==(const CatalogEntry&) const = default;
};

// The stamp of a plug-in: for a bundle folder, the first regular file in a
// subfolder of its "Contents" (listing order); else the path itself.
// (0, 0) when nothing can be read.
struct PluginStamp {
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;

    bool operator==(const PluginStamp&) const = default;
};
[[nodiscard]] PluginStamp plugin_file_stamp(const std::string& path);

// The file's form: an indented array of entries with their keys in field
// order ("[]" when empty), no line break at the end.
[[nodiscard]] std::string catalog_file_text(const std::vector<CatalogEntry>& entries);
// Reading: an array of objects, each with string "path" and "format"; the
// other keys optional and typed; unknown keys ignored; a key given twice,
// a wrong type or anything after the array rejects the whole file.
[[nodiscard]] kv::core::Result<std::vector<CatalogEntry>> parse_catalog_file(std::string_view text);

// One entry as the classification events carry it (nine keys).
[[nodiscard]] nlohmann::json catalog_entry_json(const CatalogEntry& entry);

// One catalogue bound to its file. The process uses one (process_catalog());
// tests make their own.
class PluginCatalog {
public:
    // Loads `file`: absent or unreadable gives an empty catalogue silently;
    // unparsable gives an empty one with a warning.
    explicit PluginCatalog(std::filesystem::path file);

    // The first entry whose path matches (ASCII case folded) when the file's
    // stamp is still the entry's, or the stamp reads size 0.
    [[nodiscard]] std::optional<CatalogEntry> lookup(std::string_view path) const;

    // Stamps `path`, replaces every matching entry by the new one at the end,
    // and saves the file. When another thread is saving, the change is left
    // to it: that thread writes again before it returns, so the file holds
    // every change once the last upsert has returned.
    void upsert(std::string_view path, std::string_view format, std::optional<bool> is_instrument,
                std::string name, std::string vendor, std::string plugin_id);

    [[nodiscard]] std::vector<CatalogEntry> snapshot() const;
    [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

private:
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<CatalogEntry> entries_;  // guarded by mutex_
    bool saving_ = false;                 // guarded by mutex_: a thread is writing the file
    bool save_pending_ = false;           // guarded by mutex_: entries changed since its last text
};

// "plugin-catalog.json" in the engine's data folder, beside the quarantine.
[[nodiscard]] std::filesystem::path plugin_catalog_path();
[[nodiscard]] PluginCatalog& process_catalog();

enum class PluginFormat : std::uint8_t { Vst3, Clap };
[[nodiscard]] std::string_view plugin_format_text(PluginFormat format) noexcept;

struct PluginFolder {
    std::string path;
    PluginFormat format = PluginFormat::Vst3;

    bool operator==(const PluginFolder&) const = default;
};

// The default folders, in order: VST3 ~/.vst3, /usr/lib/vst3,
// /usr/local/lib/vst3; CLAP ~/.clap, /usr/lib/clap, each folder of
// `clap_path` (colon-separated, empty pieces skipped); then `data_plugins`
// for VST3 and for CLAP. An empty `home` leaves out the home folders.
[[nodiscard]] std::vector<PluginFolder> default_plugin_folders(std::string_view home, const char* clap_path,
                                                               const std::filesystem::path& data_plugins);
// The same from this process's HOME, CLAP_PATH and data folder.
[[nodiscard]] std::vector<PluginFolder> default_plugin_folders();

struct PluginScanEntry {
    std::string path;
    std::string name;
    PluginFormat format = PluginFormat::Vst3;
    std::optional<bool> is_instrument;

    bool operator==(const PluginScanEntry&) const = default;
};

// The deepest level walked: the root is level 0.
inline constexpr int kMaxScanDepth = 6;

// Walks `folder` for files or folders with the format's extension (ASCII
// case ignored); those are not walked into. Links to folders are followed,
// except into a folder already on the current path. Each hit is named from
// `catalog` when it knows the path, else by its file stem. Unreadable
// folders and entries are passed over.
void scan_plugin_dir(const std::string& folder, PluginFormat format, PluginCatalog& catalog,
                     std::vector<PluginScanEntry>& out);

}  // namespace kv::plugins
