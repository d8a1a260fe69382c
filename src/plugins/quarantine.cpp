/*
 * Keeps a list of plug-in files in memory and mirrors it to a JSON file. Construction reads the
 * file through parse_quarantine_file, which hands its elements to read_quarantine_entry and keeps
 * those that parse; later changes edit entries_ under mutex_ and rewrite the whole file through
 * save_locked. Adding, finding and clearing share quarantine_paths_match, so they agree on what
 * counts as the same plug-in. The free functions at the end forward to one process-wide list.
 * read_load_marker stands apart: it parses a path and format pair with the same strict JSON
 * reader.
 */
#include "plugins/quarantine.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.hpp"
#include "core/util/atomic_file.hpp"
#include "core/util/json_writer.hpp"
#include "core/util/utf8.hpp"
#include "core/util/version.hpp"
#include "platform/paths.hpp"
#include "plugins/plugin_text.hpp"
#include "plugins/strict_json.hpp"

namespace kv::plugins {
namespace {

using json = nlohmann::json;

using core::kEngineVersion;
// The order is a contract: it gives the positions in the array form of an entry, and both the
// reader and the writer pair the first five names with their own list of string members by index.
// "at_ms", the one number, must stay last at index 5.
constexpr std::array<std::string_view, 6> kFields = {"path",   "format",         "reason",
                                                     "detail", "engine_version", "at_ms"};

std::uint64_t now_unix_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives a negative count, which the cast alone would wrap to a huge
    // number.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// Reads a whole file; nullopt when it cannot be opened or read.
std::optional<std::string> read_file(const std::filesystem::path& file) {
    // Binary mode keeps the platform from translating line ends, so the bytes are checked and
    // parsed as stored.
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

// The JSON library can hold a non-negative integer as signed or unsigned, so both are taken. A
// value of -1 passes the integer test but fails the sign test, and 5.0 is a float and fails both.
kv::core::Result<std::uint64_t> read_at_ms(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return kv::core::fail("\"at_ms\" is not a non-negative integer");
}

kv::core::Result<QuarantineEntry> read_quarantine_entry(const json& element) {
    // These point into `element` and copy nothing, so they are valid only while it lives.
    std::array<const json*, 6> values{};
    if (element.is_object()) {
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto it = element.find(std::string(kFields[i]));
            if (it == element.end()) return kv::core::fail(fmt::format("missing \"{}\"", kFields[i]));
            values[i] = &*it;
        }
    } else if (element.is_array()) {
        // The array form goes by position, value 0 being the path and value 5 the time, so its
        // length must match exactly. The object form goes by name and lets extra members pass.
        if (element.size() != kFields.size()) return kv::core::fail("an entry array must hold exactly six values");
        for (std::size_t i = 0; i < kFields.size(); ++i) values[i] = &element[i];
    } else {
        return kv::core::fail("an entry must be an object");
    }
    QuarantineEntry e;
    std::array<std::string*, 5> texts = {&e.path, &e.format, &e.reason, &e.detail, &e.engine_version};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (!values[i]->is_string()) return kv::core::fail(fmt::format("\"{}\" is not a string", kFields[i]));
        *texts[i] = values[i]->get<std::string>();
    }
    auto at = read_at_ms(*values[5]);
    if (!at) return std::unexpected(at.error());
    e.at_ms = *at;
    // Lists written in lower case are read as the events report them.
    e.format = quarantine_format(e.format);
    return e;
}

}  // namespace

kv::core::Result<LoadMarkerFile> read_load_marker(std::string_view text) {
    auto doc = parse_strict_json(text);
    if (!doc) return std::unexpected(doc.error());
    // Repeated members do not fail the parse itself; they are only reported beside the value, so
    // they have to be refused here.
    if (doc->duplicate_at_top || !doc->elements_with_duplicates.empty()) {
        return kv::core::fail("a member is given twice");
    }
    const json& v = doc->value;
    const json* path = nullptr;
    const json* format = nullptr;
    if (v.is_object()) {
        auto p = v.find("path");
        auto f = v.find("format");
        if (p == v.end()) return kv::core::fail("missing \"path\"");
        if (f == v.end()) return kv::core::fail("missing \"format\"");
        path = &*p;
        format = &*f;
    } else if (v.is_array() && v.size() == 2) {
        path = &v[0];
        format = &v[1];
    } else {
        return kv::core::fail("a marker must be an object with \"path\" and \"format\"");
    }
    if (!path->is_string() || !format->is_string()) return kv::core::fail("\"path\" and \"format\" must be strings");
    return LoadMarkerFile{path->get<std::string>(), format->get<std::string>()};
}

std::filesystem::path quarantine_file_path() { return kv::platform::data_dir() / "plugin-quarantine.json"; }

bool quarantine_paths_match(std::string_view a, std::string_view b) noexcept {
    // Equal lengths are what make indexing `b` by `a`'s positions valid below. "/P/Synth.clap"
    // matches "/p/synth.CLAP", while "/p//synth.clap" is one byte longer and does not.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

// Applied both when an entry is recorded and when one is read from disk, so "vst3" and "VST3" end
// up as one spelling.
std::string quarantine_format(std::string_view format) {
    std::string out(format);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return out;
}

nlohmann::json plugin_quarantine_event(const std::vector<QuarantineEntry>& entries) {
    nlohmann::json list = nlohmann::json::array();
    for (const QuarantineEntry& e : entries) {
        // The JSON library turns a braced list into an object only if each item is a pair that
        // starts with a string; one item of another shape would make the whole list an array.
        list.push_back(nlohmann::json{{"path", e.path},
                                      {"format", e.format},
                                      {"reason", e.reason},
                                      {"detail", e.detail},
                                      {"engine_version", e.engine_version},
                                      {"at_ms", e.at_ms}});
    }
    return nlohmann::json{{"event", "PLUGIN_QUARANTINE"}, {"entries", std::move(list)}};
}

std::string quarantine_file_text(const std::vector<QuarantineEntry>& entries) {
    if (entries.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const QuarantineEntry& e = entries[i];
        // Must follow the order of kFields, whose names the loop below takes by the same index.
        const std::array<const std::string*, 5> texts = {&e.path, &e.format, &e.reason, &e.detail,
                                                         &e.engine_version};
        out += "  {\n";
        for (std::size_t f = 0; f < texts.size(); ++f) {
            out += "    \"";
            out += kFields[f];
            out += "\": ";
            kv::core::append_json_string(out, *texts[f]);
            out += ",\n";
        }
        out += fmt::format("    \"at_ms\": {}\n", e.at_ms);
        // No comma may follow the last entry: with two entries, i = 0 gives 1 < 2 and a comma, i =
        // 1 gives 2 < 2 and none.
        out += (i + 1 < entries.size()) ? "  },\n" : "  }\n";
    }
    out += "]";
    return out;
}

kv::core::Result<QuarantineFileContent> parse_quarantine_file(std::string_view text) {
    auto doc = parse_strict_json(text);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->value.is_array()) return kv::core::fail("the list is not a JSON array");
    QuarantineFileContent out;
    const auto& dups = doc->elements_with_duplicates;
    for (std::size_t i = 0; i < doc->value.size(); ++i) {
        // Checked before reading the entry, because the parsed object holds one value per name and
        // no longer shows the repeat. With three elements of which the second repeats a member,
        // elements 0 and 2 can still be kept and "entry 1" is rejected.
        if (std::find(dups.begin(), dups.end(), i) != dups.end()) {
            out.rejected.push_back(fmt::format("entry {}: a member is given twice", i));
            continue;
        }
        auto entry = read_quarantine_entry(doc->value[i]);
        if (entry) {
            out.entries.push_back(std::move(*entry));
        } else {
            out.rejected.push_back(fmt::format("entry {}: {}", i, entry.error().message));
        }
    }
    return out;
}

QuarantineList::QuarantineList(std::filesystem::path file) : file_(std::move(file)) {
    auto text = read_file(file_);
    // Text that is not valid UTF-8 ends here like a missing file, with no log line.
    if (!text || !kv::core::is_valid_utf8(*text)) return;
    auto content = parse_quarantine_file(*text);
    auto& log = kv::core::logger(kv::core::LogTarget::Audio);
    if (!content) {
        log.warn("plugin quarantine list at {} is unreadable ({}) — starting empty", file_.string(),
                 content.error().message);
        return;
    }
    // Entries that parse stay quarantined even when a neighbour is damaged:
    // dropping the whole list would let crashing plug-ins load again.
    for (const std::string& why : content->rejected) {
        log.warn("plugin quarantine list at {}: dropping unreadable {}", file_.string(), why);
    }
    // No lock is needed, since no other thread can reach the object before its constructor
    // returns.
    entries_ = std::move(content->entries);
}

void QuarantineList::quarantine_plugin(std::string_view path, std::string_view format, std::string_view reason,
                                       std::string detail) {
    // Built and logged before the lock is taken, so the lock covers just the list change and the
    // save.
    QuarantineEntry entry{std::string(path), quarantine_format(format), std::string(reason), std::move(detail),
                          std::string(kEngineVersion), now_unix_ms()};
    kv::core::logger(kv::core::LogTarget::Audio)
        .warn("quarantining plugin '{}' ({}): {} — {}", entry.path, entry.format, entry.reason, entry.detail);
    std::lock_guard lock(mutex_);
    // Must come before the push, which would otherwise add an entry this same test removes. A
    // loaded file may hold several matches, and all of them go.
    std::erase_if(entries_, [&](const QuarantineEntry& e) { return quarantine_paths_match(e.path, entry.path); });
    entries_.push_back(std::move(entry));
    save_locked();
}

std::optional<QuarantineEntry> QuarantineList::find(std::string_view path) const {
    std::lock_guard lock(mutex_);
    for (const QuarantineEntry& e : entries_) {
        if (quarantine_paths_match(e.path, path)) return e;
    }
    return std::nullopt;
}

std::vector<QuarantineEntry> QuarantineList::list() const {
    std::lock_guard lock(mutex_);
    // The copy is made before the guard releases the lock, so the caller can walk it while other
    // threads change the list.
    return entries_;
}

std::size_t QuarantineList::clear(std::optional<std::string_view> path) {
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    // An absent path means the whole list. A path that matches nothing returns 0 and leaves the
    // file untouched.
    if (!path) {
        removed = entries_.size();
        entries_.clear();
    } else {
        removed = std::erase_if(entries_, [&](const QuarantineEntry& e) { return quarantine_paths_match(e.path, *path); });
    }
    if (removed > 0) save_locked();
    return removed;
}

// The caller must hold mutex_. It is not recursive, so calling list() or find() from here would
// deadlock.
void QuarantineList::save_locked() const {
    // The list in memory is authoritative for the rest of the run; a failed
    // write is retried with the next change.
    std::error_code ec;
    // The error_code form reports a failure without throwing, and the write is attempted either
    // way.
    std::filesystem::create_directories(file_.parent_path(), ec);
    (void)kv::core::write_file_atomic(file_, quarantine_file_text(entries_));
}

// The first call reads the file; the language makes other threads that arrive meanwhile wait until
// the list is built.
QuarantineList& process_quarantine() {
    // Never destroyed: plug-in threads may still use it while the process exits.
    static QuarantineList* list = new QuarantineList(quarantine_file_path());
    return *list;
}

void quarantine_plugin(std::string_view path, std::string_view format, std::string_view reason, std::string detail) {
    process_quarantine().quarantine_plugin(path, format, reason, std::move(detail));
}

std::optional<QuarantineEntry> find_quarantine_entry(std::string_view path) { return process_quarantine().find(path); }

std::vector<QuarantineEntry> list_quarantine() { return process_quarantine().list(); }

std::size_t clear_quarantine(std::optional<std::string_view> path) { return process_quarantine().clear(path); }

// Works on a copy of the list, so the JSON is built without holding the lock.
nlohmann::json plugin_quarantine_event() { return plugin_quarantine_event(list_quarantine()); }

}  // namespace kv::plugins
