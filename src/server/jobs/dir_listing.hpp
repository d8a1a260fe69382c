// LIST_DIR: lists the subfolders of one folder (never files, links or
// hidden folders), or, without a folder, the starting roots: "/" and the
// default plug-in folders that exist. The answer is one "DIR_LIST" event.
#pragma once

#include <dirent.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/plugin_catalog.hpp"
#include "server/context/app_state.hpp"

namespace kv::server {

// The most entries one DIR_LIST carries; a folder with more is cut (in the
// order the system lists them) and the reply says so.
inline constexpr std::size_t kMaxDirEntries = 65536;
inline constexpr const char* kTooManyFoldersError = "too many folders: only the first 65536 are listed";

// {"name", "path", "is_dir": true}, both texts made valid UTF-8.
[[nodiscard]] nlohmann::json dir_entry_json(std::string_view name, std::string_view path);

// An open folder listing. Closes itself.
class SubfolderListing {
public:
    explicit SubfolderListing(std::string folder);
    ~SubfolderListing();
    SubfolderListing(const SubfolderListing&) = delete;
    SubfolderListing& operator=(const SubfolderListing&) = delete;

    // The system's error number when the folder could not be opened, else 0.
    [[nodiscard]] int open_error() const noexcept { return error_; }

private:
    friend std::optional<nlohmann::json> next_subfolder_entry(SubfolderListing& listing);
    std::string folder_;
    DIR* dir_ = nullptr;
    int error_ = 0;
};

// The next real folder whose name does not begin with "." or "$"; none at
// the end (the listing is then closed). Unreadable entries are skipped.
[[nodiscard]] std::optional<nlohmann::json> next_subfolder_entry(SubfolderListing& listing);

// The Unicode lower-case form of a name (root locale, invalid bytes made
// valid first): the sort key of listings.
[[nodiscard]] std::string unicode_lower_key(std::string_view name);

// Stable sort by the Unicode lower-case form of "name", compared byte by
// byte; an entry without a text name sorts as the empty name.
void sort_dir_entries_by_name(std::vector<nlohmann::json>& entries);

// Whether `path` is absent or only Unicode white space.
[[nodiscard]] bool is_blank_path(const std::optional<std::string>& path);

// The roots list's entries: "/", then each of `folders` in their order that
// is a folder and not a symbolic link, named by its path. A folder whose own
// name begins with "." (~/.vst3, ~/.clap) is left out, as listings leave out
// hidden folders, and a path given twice (the data folder serves both
// formats) is listed once. Not sorted.
[[nodiscard]] std::vector<nlohmann::json> dir_list_roots(std::span<const plugins::PluginFolder> folders);
// The same over this process's default plug-in folders.
[[nodiscard]] std::vector<nlohmann::json> dir_list_roots();

// The whole "DIR_LIST" event for one request. Any non-real-time thread;
// reads the folder.
[[nodiscard]] nlohmann::json build_dir_list(const std::optional<std::string>& path,
                                            const std::optional<std::string>& request_id,
                                            std::size_t max_entries = kMaxDirEntries);

// Builds the event and broadcasts it (dropped when no client listens).
void list_dir_job(const AppState& app, const std::optional<std::string>& path,
                  const std::optional<std::string>& request_id);

}  // namespace kv::server
