// The plug-in quarantine: the persistent list of plug-in files that crashed
// or hung the engine (or the probe child) and must not be loaded again until
// the user clears them, and the crash-marker record that start-up turns into
// quarantine entries.
//
// One list per process, loaded from "plugin-quarantine.json" on first use and
// written back (atomically) after every change. Every function here may be
// called from any non-real-time thread; they take the list's lock and may
// touch the file system, so never from the audio thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/result.hpp"

namespace kv::plugins {

struct QuarantineEntry {
    std::string path;            // as the caller gave it
    std::string format;          // "CLAP" or "VST3", see quarantine_format()
    std::string reason;          // "crash" or "timeout"
    std::string detail;          // human-readable cause
    std::string engine_version;  // "0.5.1"
    std::uint64_t at_ms = 0;     // Unix time in ms; 0 before 1970

    bool operator==(const QuarantineEntry&) const = default;
};

// A crash marker: the plug-in the previous run was inside when it died.
struct LoadMarkerFile {
    std::string path;
    std::string format;

    bool operator==(const LoadMarkerFile&) const = default;
};

// Parses a marker file's text: an object with the string members "path" and
// "format" (other members ignored, a repeated member is an error) or an array
// of exactly two strings (path, format). Fails with the reason otherwise.
[[nodiscard]] kv::core::Result<LoadMarkerFile> read_load_marker(std::string_view text);

// "plugin-quarantine.json" in the engine's data folder (created when
// missing). The crash markers lie beside it.
[[nodiscard]] std::filesystem::path quarantine_file_path();

// Path matching: equal byte length and equal after folding ASCII A-Z to
// a-z; nothing else is normalised.
[[nodiscard]] bool quarantine_paths_match(std::string_view a, std::string_view b) noexcept;

// The format text as the list stores and reports it (ASCII upper case:
// "CLAP", "VST3"); a list file in lower case is read the same.
[[nodiscard]] std::string quarantine_format(std::string_view format);

// The file's indented form: "[]" for no entries, else one object per entry
// with its members in field order, no line break at the end.
[[nodiscard]] std::string quarantine_file_text(const std::vector<QuarantineEntry>& entries);

// Reading the file: `entries` are the elements that parse, in file order;
// `rejected` describes each element that does not (its index and why).
struct QuarantineFileContent {
    std::vector<QuarantineEntry> entries;
    std::vector<std::string> rejected;
};

// Fails only when the text as a whole is not a JSON array.
[[nodiscard]] kv::core::Result<QuarantineFileContent> parse_quarantine_file(std::string_view text);

// One quarantine list bound to its file. The process uses one of these
// (process_quarantine()); tests make their own.
class QuarantineList {
 public:
    // Loads `file` at once: an absent or unreadable file gives an empty list
    // silently; a malformed one is logged and gives the entries that parse.
    explicit QuarantineList(std::filesystem::path file);

    // Records {path, format, reason, detail, "0.5.1", now}, replacing every
    // matching entry (the new one goes to the end), logs a warning and saves.
    void quarantine_plugin(std::string_view path, std::string_view format, std::string_view reason,
                           std::string detail);

    // Copy of the first entry whose path matches, if any.
    [[nodiscard]] std::optional<QuarantineEntry> find(std::string_view path) const;

    // Copy of the whole list in order.
    [[nodiscard]] std::vector<QuarantineEntry> list() const;

    // Removes every entry (no path) or every matching one; saves only when
    // something was removed. Returns the number removed.
    std::size_t clear(std::optional<std::string_view> path);

    [[nodiscard]] const std::filesystem::path& file() const noexcept { return file_; }

 private:
    void save_locked() const;

    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::vector<QuarantineEntry> entries_;  // guarded by mutex_
};

// The process-wide list, loaded from quarantine_file_path() on first use.
[[nodiscard]] QuarantineList& process_quarantine();

// The operations on the process-wide list.
void quarantine_plugin(std::string_view path, std::string_view format, std::string_view reason,
                       std::string detail);
[[nodiscard]] std::optional<QuarantineEntry> find_quarantine_entry(std::string_view path);
[[nodiscard]] std::vector<QuarantineEntry> list_quarantine();
std::size_t clear_quarantine(std::optional<std::string_view> path);

// {"event": "PLUGIN_QUARANTINE", "entries": [...]}: one object per entry in
// list order with "path", "format", "reason", "detail", "engine_version"
// and "at_ms".
[[nodiscard]] nlohmann::json plugin_quarantine_event(const std::vector<QuarantineEntry>& entries);
// The same for the process-wide list.
[[nodiscard]] nlohmann::json plugin_quarantine_event();

}  // namespace kv::plugins
