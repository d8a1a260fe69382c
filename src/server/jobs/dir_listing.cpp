/*
 * Lists the subfolders of a folder for the front end, or the starting points when no folder is
 * given. build_dir_list chooses between the two, opens a SubfolderListing, pulls entries one at a
 * time through next_subfolder_entry up to a limit, and sorts what it collected by lower-cased
 * name. The listing owns the directory handle, which is closed at the end of the directory or by
 * the destructor, whichever comes first. list_dir_job broadcasts the reply.
 */
#include "server/jobs/dir_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>

#include <fmt/format.h>

#include "core/util/utf8.hpp"
#include "server/dispatch/dispatcher.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // Adds a slash unless the folder ends in one, so "/" and "usr" give "/usr", not "//usr".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

bool is_real_folder(int dir_fd, const char* name) {
    struct stat st{};
    // The link itself is examined, not its target, so a symbolic link to a folder does not count.
    // A failed call counts as no folder.
    return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// The last component of a path, trailing slashes ignored.
std::string_view own_name(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    // "/opt/.plugins/" gives ".plugins"; "/" gives an empty name.
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct CaseMapDeleter {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

std::string lower_key(const nlohmann::json& entry) {
    // An entry without a text name gets an empty key and so sorts first instead of raising an
    // error.
    if (!entry.is_object()) return {};
    const auto it = entry.find("name");
    if (it == entry.end() || !it->is_string()) return {};
    return unicode_lower_key(it->get_ref<const std::string&>());
}

}  // namespace

nlohmann::json dir_entry_json(std::string_view name, std::string_view path) {
    // Both texts are made valid UTF-8 because a file name may hold arbitrary bytes, and the JSON
    // library throws by default when it serializes invalid ones.
    return {{"name", core::to_valid_utf8(name)}, {"path", core::to_valid_utf8(path)}, {"is_dir", true}};
}

SubfolderListing::SubfolderListing(std::string folder) : folder_(std::move(folder)) {
    dir_ = ::opendir(folder_.c_str());
    // Guarantees a nonzero error after a failed open, since callers recognize failure by that
    // number.
    if (dir_ == nullptr) error_ = errno != 0 ? errno : EIO;
}

SubfolderListing::~SubfolderListing() {
    if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<nlohmann::json> next_subfolder_entry(SubfolderListing& listing) {
    while (listing.dir_ != nullptr) {
        errno = 0;
        const dirent* e = ::readdir(listing.dir_);
        if (e == nullptr) {
            ::closedir(listing.dir_);
            // Cleared so that the destructor does not close the handle a second time and later
            // calls return nothing at once.
            listing.dir_ = nullptr;
            break;
        }
        const char* name = e->d_name;
        // Also skips "." and "..".
        if (name[0] == '.' || name[0] == '$') continue;
        bool folder = e->d_type == DT_DIR;
        // Some file systems do not report a type with the entry, so it is looked up. Entries with
        // a known type skip that extra call.
        if (e->d_type == DT_UNKNOWN) folder = is_real_folder(::dirfd(listing.dir_), name);
        if (!folder) continue;
        return dir_entry_json(name, join(listing.folder_, name));
    }
    return std::nullopt;
}

// Full Unicode lower-case mapping, root locale; invalid bytes are made
// valid first so that every name has a key.
std::string unicode_lower_key(std::string_view name) {
    bool ascii = true;
    for (const char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    // Plain ASCII names take this shortcut and need neither the case map nor a UTF-8 check.
    if (ascii) {
        std::string out(name);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    // One map per thread, opened at the first non-ASCII name and closed when the thread ends, so
    // threads share no map and need no lock.
    thread_local std::unique_ptr<UCaseMap, CaseMapDeleter> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        return std::unique_ptr<UCaseMap, CaseMapDeleter>(ucasemap_open("", 0, &err));
    }();
    const std::string valid = core::to_valid_utf8(name);
    // If the map could not be opened or the conversion fails, the name in its own case serves as
    // key: the order may suffer, but the entry stays in the list.
    if (!map) return valid;
    // Lower-casing grows a text by at most three times.
    std::string out(valid.size() * 3 + 4, '\0');
    UErrorCode err = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &err);
    if (U_FAILURE(err) || n < 0) return valid;
    // Cuts the oversized buffer to the length written; leftover zero bytes would take part in the
    // comparison.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

void sort_dir_entries_by_name(std::vector<nlohmann::json>& entries) {
    if (entries.size() < 2) return;
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    // Keys are computed once per entry, not in every comparison. Positions are sorted by key and
    // the entries then moved into that order, so "Beta", "alpha" becomes "alpha", "Beta", and
    // names with equal keys keep their order.
    for (const auto& e : entries) keys.push_back(lower_key(e));
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // std::string compares bytes as unsigned char: UTF-8 byte order.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<nlohmann::json> sorted;
    sorted.reserve(entries.size());
    for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
    entries = std::move(sorted);
}

bool is_blank_path(const std::optional<std::string>& path) {
    if (!path) return true;
    const std::string& s = *path;
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    const auto length = static_cast<int32_t>(s.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // A malformed sequence yields a negative value and counts as content, so such a path is
        // not blank. An empty path never enters the loop and is blank.
        if (c < 0 || !u_isUWhiteSpace(c)) return false;
    }
    return true;
}

std::vector<nlohmann::json> dir_list_roots(std::span<const plugins::PluginFolder> folders) {
    std::vector<nlohmann::json> roots;
    roots.push_back(dir_entry_json("/", "/"));
    // These views point into the caller's folder records, which stay unchanged for the length of
    // the call.
    std::vector<std::string_view> listed;
    for (const plugins::PluginFolder& folder : folders) {
        const std::string& path = folder.path;
        // Repeats are recognized by exact spelling. Hidden folders, links and folders that do not
        // exist are left out as well.
        if (std::ranges::find(listed, std::string_view(path)) != listed.end()) continue;
        if (own_name(path).starts_with('.')) continue;
        if (!is_real_folder(AT_FDCWD, path.c_str())) continue;
        listed.push_back(path);
        roots.push_back(dir_entry_json(path, path));
    }
    return roots;
}

std::vector<nlohmann::json> dir_list_roots() { return dir_list_roots(plugins::default_plugin_folders()); }

nlohmann::json build_dir_list(const std::optional<std::string>& path, const std::optional<std::string>& request_id,
                              std::size_t max_entries) {
    nlohmann::json reply = {{"event", "DIR_LIST"},
                            {"request_id", request_id ? nlohmann::json(*request_id) : nlohmann::json(nullptr)},
                            {"path", nullptr},
                            {"parent", nullptr}};
    // A blank path leaves "path" and "parent" null.
    if (is_blank_path(path)) {
        reply["entries"] = dir_list_roots();
        return reply;
    }
    const std::string& folder = *path;
    reply["path"] = folder;
    const fs::path parent = fs::path(folder).parent_path();
    // The root's parent is itself: it has none.
    if (!parent.empty() && parent != fs::path(folder)) reply["parent"] = core::to_valid_utf8(parent.string());

    SubfolderListing listing(folder);
    if (listing.open_error() != 0) {
        const int err = listing.open_error();
        // The reply still has an entries list, empty, next to a message such as "No such file or
        // directory (os error 2)".
        reply["entries"] = nlohmann::json::array();
        reply["error"] = fmt::format("{} (os error {})", std::strerror(err), err);
        return reply;
    }
    std::vector<nlohmann::json> entries;
    bool cut = false;
    while (auto entry = next_subfolder_entry(listing)) {
        // Checked when a further entry has already been found: with a limit of 2, two subfolders
        // are a complete list and a third one sets the cut.
        if (entries.size() == max_entries) {
            cut = true;
            break;
        }
        entries.push_back(std::move(*entry));
    }
    // Sorting follows the cut, so a shortened list holds the first folders the directory yielded,
    // not the first by name.
    sort_dir_entries_by_name(entries);
    reply["entries"] = std::move(entries);
    if (cut) reply["error"] = max_entries == kMaxDirEntries
                                  ? std::string(kTooManyFoldersError)
                                  : fmt::format("too many folders: only the first {} are listed", max_entries);
    return reply;
}

void list_dir_job(const AppState& app, const std::optional<std::string>& path,
                  const std::optional<std::string>& request_id) {
    // The request id is echoed in the event, so the asker can match the reply to its request.
    broadcast_event(app, build_dir_list(path, request_id));
}

}  // namespace kv::server
