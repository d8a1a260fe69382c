/*
 * Keeps a JSON list of inspected plug-ins in memory and on disk, and walks folders for plug-in
 * files that it names from that list. A scan passes each hit's path to the catalogue's lookup,
 * which compares a fresh file stamp with the stored one and withholds the entry when they differ.
 * An upsert stamps the file again, swaps the entry under the mutex, then writes the whole list
 * with the mutex released. Two flags under that mutex choose a single writer at a time. Reading is
 * all or nothing: one bad entry empties the loaded list.
 */
#include "plugins/plugin_catalog.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/utf8.hpp"
#include "core/util/version.hpp"
#include "platform/paths.hpp"
#include "plugins/quarantine.hpp"
#include "plugins/strict_json.hpp"

namespace kv::plugins {
namespace {

// unique_ptr skips its deleter when it holds null, so a failed opendir never reaches closedir.
struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

std::uint64_t mtime_ms_of(const struct stat& st) {
    // A time before 1970 becomes 0, since the unsigned cast would turn it into a huge number.
    if (st.st_mtim.tv_sec < 0) return 0;
    // Whole milliseconds, the rest cut off: 2 s and 345678901 ns give 2000 + 345 = 2345.
    return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000U +
           static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000U;
}

PluginStamp stamp_of(const struct stat& st) {
    return PluginStamp{static_cast<std::uint64_t>(std::max<off_t>(0, st.st_size)), mtime_ms_of(st)};
}

std::string join(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // Adds a slash only where the folder lacks one: "/a" and "/a/" both give "/a/x". An empty
    // folder gives "/x", a path from the root, so callers check for empty first where that
    // matters.
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(name);
    return out;
}

// The first regular file (not a link) inside a subfolder of Contents.
std::optional<std::string> bundle_stamp_file(const std::string& bundle) {
    const std::string contents = join(bundle, "Contents");
    DirHandle dir(::opendir(contents.c_str()));
    if (!dir) return std::nullopt;
    while (const dirent* e = ::readdir(dir.get())) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const std::string sub = join(contents, name);
        struct stat st{};
        // stat follows links, so a linked subfolder is searched too, while the lstat below refuses
        // linked files.
        if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        DirHandle inner(::opendir(sub.c_str()));
        // A subfolder that can't be opened ends the search instead of moving on to the next one;
        // plugin_file_stamp then uses the bundle folder's own stamp.
        if (!inner) return std::nullopt;
        while (const dirent* f = ::readdir(inner.get())) {
            const std::string_view fname(f->d_name);
            if (fname == "." || fname == "..") continue;
            const std::string file = join(sub, fname);
            struct stat fst{};
            if (::lstat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode)) return file;
        }
    }
    return std::nullopt;
}

bool paths_match(std::string_view a, std::string_view b) { return quarantine_paths_match(a, b); }

// Turns one array element into an entry and stops at the first bad key. Absent optional keys leave
// the defaults: empty text, size and time 0, instrument unknown.
kv::core::Result<CatalogEntry> read_entry(const nlohmann::json& v) {
    if (!v.is_object()) return kv::core::fail("an entry is not an object");
    CatalogEntry e;
    auto text = [&](const char* key, std::string& out, bool required) -> kv::core::Status {
        const auto it = v.find(key);
        if (it == v.end()) {
            if (required) return kv::core::fail(fmt::format("an entry has no \"{}\"", key));
            return {};
        }
        if (!it->is_string()) return kv::core::fail(fmt::format("\"{}\" is not a string", key));
        out = it->get<std::string>();
        return {};
    };
    auto number = [&](const char* key, std::uint64_t& out) -> kv::core::Status {
        const auto it = v.find(key);
        if (it == v.end()) return {};
        // Negative or fractional values such as -1 or 1.5 are errors; they are not converted.
        if (!it->is_number_unsigned()) return kv::core::fail(fmt::format("\"{}\" is not an unsigned integer", key));
        out = it->get<std::uint64_t>();
        return {};
    };
    if (auto s = text("path", e.path, true); !s) return std::unexpected(s.error());
    if (auto s = text("format", e.format, true); !s) return std::unexpected(s.error());
    // Null and an absent key both mean unknown. Null is also what catalog_file_text writes for an
    // unknown, so the state survives a save and reload.
    if (const auto it = v.find("is_instrument"); it != v.end() && !it->is_null()) {
        if (!it->is_boolean()) return kv::core::fail("\"is_instrument\" is not a boolean or null");
        e.is_instrument = it->get<bool>();
    }
    for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"vendor", &e.vendor},
                              std::pair{"plugin_id", &e.plugin_id}, std::pair{"engine_version", &e.engine_version}}) {
        if (auto s = text(key, *field, false); !s) return std::unexpected(s.error());
    }
    if (auto s = number("size", e.size); !s) return std::unexpected(s.error());
    if (auto s = number("mtime_ms", e.mtime_ms); !s) return std::unexpected(s.error());
    return e;
}

// Null means the file could not be read, which the constructor accepts silently. An empty file
// gives an empty text instead, which goes on to the parser.
std::optional<std::string> read_text_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The extension rule: the text after the last "."; a name whose only "."
// is its first character has none.
bool has_plugin_extension(std::string_view name, PluginFormat format, std::string_view& stem) {
    // With "Synth.1.VST3" the last dot is at 7, so the stem is "Synth.1" and the extension matches
    // after folding. The stem is set only on success and is a view into `name`, valid no longer
    // than it.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    const std::string_view want = format == PluginFormat::Vst3 ? "vst3" : "clap";
    if (ext.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = ext[i];
        const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != want[i]) return false;
    }
    stem = name.substr(0, dot);
    return true;
}

// An inode number is unique only within its device, so both are needed to recognise a folder.
struct FolderId {
    dev_t dev;
    ino_t ino;
};

// Depth-first, with `on_path` as the stack of folders now open. Each early return comes before the
// push, so push and pop stay paired. Each level keeps its directory open while its subfolders are
// walked, which the depth limit bounds at kMaxScanDepth + 1 handles.
void walk(const std::string& folder, PluginFormat format, int depth, std::vector<FolderId>& on_path,
          PluginCatalog& catalog, std::vector<PluginScanEntry>& out) {
    if (depth > kMaxScanDepth) return;
    DirHandle dir(::opendir(folder.c_str()));
    if (!dir) return;
    struct stat self{};
    // Taken from the open handle, so the identity is that of the folder being listed even if the
    // path is replaced meanwhile.
    if (::fstat(::dirfd(dir.get()), &self) != 0) return;
    // Compares with the current path only, not with all folders seen: a folder reached by two
    // separate routes is listed twice, but a loop ends.
    for (const FolderId& f : on_path) {
        if (f.dev == self.st_dev && f.ino == self.st_ino) return;  // a link back up the path
    }
    on_path.push_back(FolderId{self.st_dev, self.st_ino});
    while (const dirent* e = ::readdir(dir.get())) {
        // This view, and `stem` cut from it, point into the directory entry, which the next
        // readdir on this handle may overwrite. Anything kept must be copied first.
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        const std::string path = join(folder, name);
        std::string_view stem;
        // Tested before the entry's type, so a bundle folder, a plain file and a link all count as
        // hits by name alone.
        if (has_plugin_extension(name, format, stem)) {
            // The stem may become the hit's name below, so one that isn't valid UTF-8 drops the
            // entry.
            if (!kv::core::is_valid_utf8(stem)) continue;
            PluginScanEntry hit;
            hit.path = kv::core::to_valid_utf8(path);
            hit.format = format;
            // Reads the file's stamp and takes the catalogue's lock. A changed file counts as
            // unknown: the hit then gets its stem as name and no instrument flag.
            const auto known = catalog.lookup(hit.path);
            hit.name = known && !known->name.empty() ? known->name : std::string(stem);
            if (known) hit.is_instrument = known->is_instrument;
            out.push_back(std::move(hit));
            continue;
        }
        bool is_dir = e->d_type == DT_DIR;
        // Links need stat to see their target, and some file systems report no type at all. A
        // broken link fails stat and is passed over.
        if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
            struct stat st{};
            is_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) walk(path, format, depth + 1, on_path, catalog, out);
    }
    on_path.pop_back();
}

}  // namespace

// Follows links. A bundle without a usable inner file falls back to the folder's own stamp, but if
// the chosen file vanishes before the second stat the result is (0, 0), which lookup takes as no
// evidence of change.
PluginStamp plugin_file_stamp(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
        if (auto file = bundle_stamp_file(path)) {
            struct stat fst{};
            if (::stat(file->c_str(), &fst) == 0) return stamp_of(fst);
            return {};
        }
    }
    return stamp_of(st);
}

nlohmann::json catalog_entry_json(const CatalogEntry& entry) {
    nlohmann::json j = nlohmann::json::object();
    j["path"] = entry.path;
    j["format"] = entry.format;
    j["is_instrument"] = entry.is_instrument ? nlohmann::json(*entry.is_instrument) : nlohmann::json(nullptr);
    j["name"] = entry.name;
    j["vendor"] = entry.vendor;
    j["plugin_id"] = entry.plugin_id;
    j["size"] = entry.size;
    j["mtime_ms"] = entry.mtime_ms;
    j["engine_version"] = entry.engine_version;
    return j;
}

std::string catalog_file_text(const std::vector<CatalogEntry>& entries) {
    // ordered_json keeps the keys in insertion order; the plain json type would sort them.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const CatalogEntry& e : entries) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        // dump throws on invalid UTF-8 by default, so each text is made valid first; otherwise one
        // odd path would stop the whole save.
        j["path"] = kv::core::to_valid_utf8(e.path);
        j["format"] = kv::core::to_valid_utf8(e.format);
        j["is_instrument"] = e.is_instrument ? nlohmann::ordered_json(*e.is_instrument) : nlohmann::ordered_json();
        j["name"] = kv::core::to_valid_utf8(e.name);
        j["vendor"] = kv::core::to_valid_utf8(e.vendor);
        j["plugin_id"] = kv::core::to_valid_utf8(e.plugin_id);
        j["size"] = e.size;
        j["mtime_ms"] = e.mtime_ms;
        j["engine_version"] = kv::core::to_valid_utf8(e.engine_version);
        list.push_back(std::move(j));
    }
    return list.dump(2);
}

kv::core::Result<std::vector<CatalogEntry>> parse_catalog_file(std::string_view text) {
    auto doc = parse_strict_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->value.is_array()) return kv::core::fail("the catalogue is not a JSON array");
    // A parsed object holds one value per key, so repeats can be seen only through what the parser
    // reports beside the value.
    if (!doc->elements_with_duplicates.empty() || doc->duplicate_at_top) {
        return kv::core::fail("a key is given twice");
    }
    std::vector<CatalogEntry> out;
    out.reserve(doc->value.size());
    for (const auto& v : doc->value) {
        auto e = read_entry(v);
        if (!e) return std::unexpected(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Runs before any other thread can hold the object, hence no lock. A rejected file stays on disk
// until the first upsert replaces it.
PluginCatalog::PluginCatalog(std::filesystem::path file) : file_(std::move(file)) {
    auto text = read_text_file(file_);
    if (!text) return;
    auto parsed = parse_catalog_file(*text);
    if (!parsed) {
        kv::core::logger(kv::core::LogTarget::Audio)
            .warn("plugin catalog at {} is unreadable ({}) — reclassifying from scratch", file_.string(),
                  parsed.error().message);
        return;
    }
    entries_ = std::move(*parsed);
}

// The first matching path decides: if its stamp is stale, later matches are not tried. The stamp
// is read with the lock held, so a slow disk delays other users of the catalogue.
std::optional<CatalogEntry> PluginCatalog::lookup(std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (const CatalogEntry& e : entries_) {
        if (!paths_match(e.path, path)) continue;
        const PluginStamp stamp = plugin_file_stamp(std::string(path));
        if (stamp.size == 0 || (stamp.size == e.size && stamp.mtime_ms == e.mtime_ms)) return e;
        return std::nullopt;
    }
    return std::nullopt;
}

void PluginCatalog::upsert(std::string_view path, std::string_view format, std::optional<bool> is_instrument,
                           std::string name, std::string vendor, std::string plugin_id) {
    // Stamped before the lock is taken, so this disk access holds nobody up.
    const PluginStamp stamp = plugin_file_stamp(std::string(path));
    // Filled by position, so the order here must follow the fields of CatalogEntry.
    CatalogEntry entry{std::string(path), quarantine_format(format), is_instrument, std::move(name),
                       std::move(vendor),  std::move(plugin_id),     stamp.size,    stamp.mtime_ms,
                       std::string(kv::core::kEngineVersion)};
    {
        std::lock_guard lock(mutex_);
        // Erases all matches, since a loaded file may hold several entries whose paths differ only
        // in case.
        std::erase_if(entries_, [&](const CatalogEntry& e) { return paths_match(e.path, entry.path); });
        entries_.push_back(std::move(entry));
        save_pending_ = true;
        // The flag set just above is enough: the saving thread checks it under this same mutex
        // before it stops.
        if (saving_) return;
        saving_ = true;
    }
    // The file is written outside the lock, since each write waits for the
    // disk: classification workers would otherwise queue behind one another's
    // writes. Changes made meanwhile are written by the next pass of this loop.
    // The list in memory is authoritative for the rest of the run; a failed
    // save is retried with the next change.
    try {
        for (;;) {
            std::string text;
            {
                std::lock_guard lock(mutex_);
                // Checking for changes and giving up the writer's role happen under one lock. An
                // upsert therefore either is seen here or finds `saving_` false and saves by
                // itself; with two locks a change could fall between.
                if (!save_pending_) {
                    saving_ = false;
                    return;
                }
                // Cleared together with taking the text, so a later change sets it again. Ten
                // upserts during one write cost one more write, not ten.
                save_pending_ = false;
                text = catalog_file_text(entries_);
            }
            std::error_code ec;
            std::filesystem::create_directories(file_.parent_path(), ec);
            (void)kv::core::write_file_atomic(file_, text);
        }
    } catch (...) {
        // The next upsert saves again.
        std::lock_guard lock(mutex_);
        // Left true, this would make each later upsert return early and nothing would be saved
        // again. Unwinding has already released the loop's own lock, so the mutex can be taken
        // here.
        saving_ = false;
        save_pending_ = true;
        throw;
    }
}

std::vector<CatalogEntry> PluginCatalog::snapshot() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::filesystem::path plugin_catalog_path() { return kv::platform::data_dir() / "plugin-catalog.json"; }

// The first call loads the file; initialisation of a local static is thread-safe, so simultaneous
// first callers share one instance.
PluginCatalog& process_catalog() {
    // Never destroyed: detached threads may still use it at exit.
    static PluginCatalog* catalog = new PluginCatalog(plugin_catalog_path());
    return *catalog;
}

std::string_view plugin_format_text(PluginFormat format) noexcept {
    return format == PluginFormat::Vst3 ? "VST3" : "CLAP";
}

std::vector<PluginFolder> default_plugin_folders(std::string_view home, const char* clap_path,
                                                 const std::filesystem::path& data_plugins) {
    std::vector<PluginFolder> out;
    // Without this check an empty home would give "/.vst3".
    if (!home.empty()) out.push_back({join(home, ".vst3"), PluginFormat::Vst3});
    out.push_back({"/usr/lib/vst3", PluginFormat::Vst3});
    out.push_back({"/usr/local/lib/vst3", PluginFormat::Vst3});
    if (!home.empty()) out.push_back({join(home, ".clap"), PluginFormat::Clap});
    out.push_back({"/usr/lib/clap", PluginFormat::Clap});
    if (clap_path != nullptr) {
        std::string_view rest(clap_path);
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            // With no colon left, the count is npos and the piece is the whole rest. "/a::/b"
            // gives "/a", an empty piece that is skipped, then "/b"; a trailing colon leaves
            // `rest` empty and ends the loop.
            const std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) out.push_back({std::string(piece), PluginFormat::Clap});
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // Listed twice because a walk looks for one format's extension only.
    if (!data_plugins.empty()) {
        out.push_back({data_plugins.string(), PluginFormat::Vst3});
        out.push_back({data_plugins.string(), PluginFormat::Clap});
    }
    return out;
}

std::vector<PluginFolder> default_plugin_folders() {
    const char* home = std::getenv("HOME");
    // A null HOME must become "" because a string_view can't be built from a null pointer;
    // CLAP_PATH may stay null, as the callee tests for it.
    return default_plugin_folders(home != nullptr ? home : "", std::getenv("CLAP_PATH"),
                                  kv::platform::data_dir() / "plugins");
}

// Appends to `out` without clearing it, so one list can gather several folders. Hits come in
// directory listing order, unsorted, and overlapping folders can repeat a plug-in.
void scan_plugin_dir(const std::string& folder, PluginFormat format, PluginCatalog& catalog,
                     std::vector<PluginScanEntry>& out) {
    std::vector<FolderId> on_path;
    walk(folder, format, 0, on_path, catalog, out);
}

}  // namespace kv::plugins
