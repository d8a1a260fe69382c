// docs/protocol.md is the front end's reference. These checks keep it
// level with the code: every command kind and every field its reader reads
// (taken from the reader tables), and every event name the sources write,
// must have their place in it, and a command's table names no field its
// reader does not read.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/wire/action_reader_table.hpp"
#include "server/wire/engine_action.hpp"
#include "test_plugin_dirs.hpp"

// A named namespace: the unity build compiles this file with others.
namespace kv::server::protocol_reference_check {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool is_name_char(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0 || std::isdigit(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The text of a literal "NAME" starting at `at` (the opening quote) when it is
// an upper-case name; empty otherwise.
std::string upper_literal_at(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"' || at + 1 >= text.size()) return {};
    if (std::isupper(static_cast<unsigned char>(text[at + 1])) == 0) return {};
    std::size_t end = at + 1;
    while (end < text.size() && is_name_char(text[end])) ++end;
    if (end >= text.size() || text[end] != '"') return {};
    return std::string(text.substr(at + 1, end - at - 1));
}

std::vector<std::string> upper_literals_in(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at + 1)) {
        if (auto name = upper_literal_at(text, at); !name.empty()) {
            out.push_back(name);
            at += name.size() + 1;
        }
    }
    return out;
}

std::string identifier_before(std::string_view text, std::size_t end) {
    std::size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(text[begin - 1])) != 0 || text[begin - 1] == '_')) --begin;
    return std::string(text.substr(begin, end - begin));
}

// Every event name the engine's sources write: the value beside an "event"
// key (as a JSON initialiser, an assignment, raw JSON text or a writer's
// key/string pair), the names given to the functions that take an event's
// name as a parameter, and the names kept in string_view constants.
std::set<std::string> event_names_in_sources(const fs::path& src) {
    std::vector<std::string> texts;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        const auto ext = entry.path().extension();
        if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) texts.push_back(read_text(entry.path()));
    }
    std::set<std::string> names;
    std::set<std::string> helpers;
    for (const std::string& text : texts) {
        const std::string_view t = text;
        for (std::size_t at = t.find("\"event\""); at != std::string_view::npos; at = t.find("\"event\"", at + 1)) {
            // Between the key and its value: ", ", "] = ", ":" or "); s.string(".
            std::size_t v = at + 7;
            if (t.substr(v, 1) == "]") ++v;
            while (v < t.size() && (t[v] == ' ' || t[v] == ',' || t[v] == ':' || t[v] == '=')) ++v;
            if (t.substr(v, 2) == ");") {
                const auto open = t.find('(', v + 2);
                if (open != std::string_view::npos && open < v + 40 && identifier_before(t, open) == "string") v = open + 1;
            }
            if (auto name = upper_literal_at(t, v); !name.empty()) names.insert(name);
        }
        for (std::string_view param : {"std::string_view event,", "std::string_view event_name,", "std::string_view event)"}) {
            for (std::size_t at = t.find(param); at != std::string_view::npos; at = t.find(param, at + 1)) {
                const auto open = t.rfind('(', at);
                if (open != std::string_view::npos) helpers.insert(identifier_before(t, open));
            }
        }
        constexpr std::string_view kConst = "constexpr std::string_view ";
        for (std::size_t at = t.find(kConst); at != std::string_view::npos; at = t.find(kConst, at + 1)) {
            const auto eq = t.find("= ", at);
            const auto semi = t.find(';', at);
            if (eq != std::string_view::npos && eq < semi) {
                if (auto name = upper_literal_at(t, eq + 2); !name.empty() && t.substr(eq + 4 + name.size(), 1) == ";") {
                    names.insert(name);
                }
            }
        }
    }
    helpers.erase("");
    for (const std::string& text : texts) {
        const std::string_view t = text;
        for (const std::string& helper : helpers) {
            const std::string call = helper + "(";
            for (std::size_t at = t.find(call); at != std::string_view::npos; at = t.find(call, at + 1)) {
                if (at > 0 && (std::isalnum(static_cast<unsigned char>(t[at - 1])) != 0 || t[at - 1] == '_')) continue;
                const auto end = t.find(';', at);
                for (auto& name : upper_literals_in(t.substr(at, end - at))) names.insert(name);
            }
        }
    }
    return names;
}

// The reference split at its "### `NAME`" headings: name → its section.
std::map<std::string, std::string> sections_of(const std::string& doc) {
    std::map<std::string, std::string> out;
    std::istringstream in(doc);
    std::string line;
    std::string* current = nullptr;
    while (std::getline(in, line)) {
        if (line.starts_with("#")) {
            current = nullptr;
            if (line.starts_with("### `") && line.find('`', 5) != std::string::npos) {
                const auto name = line.substr(5, line.find('`', 5) - 5);
                current = &out[name];
            }
            continue;
        }
        if (current != nullptr) *current += line + "\n";
    }
    return out;
}

// The field keys a section's tables name: the first cell of rows "| `key` |".
std::set<std::string> table_keys(const std::string& section) {
    std::set<std::string> keys;
    std::istringstream in(section);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("| `")) continue;
        const auto end = line.find('`', 3);
        if (end != std::string::npos) keys.insert(line.substr(3, end - 3));
    }
    return keys;
}

class ProtocolReference : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        doc_ = read_text(fs::path(KV_TEST_SOURCE_DIR) / "docs" / "protocol.md");
        sections_ = sections_of(doc_);
    }
    static inline std::string doc_;
    static inline std::map<std::string, std::string> sections_;
};

TEST_F(ProtocolReference, EveryCommandAndEveryFieldItsReaderReadsIsDocumented) {
    ASSERT_FALSE(doc_.empty()) << "docs/protocol.md is missing";
    for (std::size_t i = 0; i + 1 < engine_action_kind_count; ++i) {
        const auto kind = static_cast<EngineActionKind>(i);
        const std::string tag(engine_action_tag(kind));
        const auto section = sections_.find(tag);
        if (section == sections_.end()) {
            ADD_FAILURE() << "no \"### `" << tag << "`\" section";
            continue;
        }
        const std::set<std::string> documented = table_keys(section->second);
        std::set<std::string> read;
        const ActionReaderEntry* reader = find_action_reader(kind);
        if (reader != nullptr) {
            for (const core::FieldSpec& f : reader->schema.fields) read.emplace(f.key);
        }
        for (const std::string& key : read) {
            EXPECT_TRUE(documented.contains(key)) << tag << ": its reader reads `" << key << "`, its table lacks it";
        }
        for (const std::string& key : documented) {
            EXPECT_TRUE(read.contains(key)) << tag << ": its table names `" << key << "`, which its reader does not read";
        }
        if (reader == nullptr) {
            EXPECT_NE(section->second.find("No fields."), std::string::npos) << tag;
        }
    }
}

TEST_F(ProtocolReference, EveryEventTheSourcesWriteIsDocumented) {
    const auto names = event_names_in_sources(fs::path(KV_TEST_SOURCE_DIR) / "src");
    // The extraction itself: each way of writing an event's name is met.
    for (const char* known : {"CLIP_ADDED", "SNAPSHOT", "PLAYHEAD", "METERS", "ENGINE_UNSUPPORTED_ACTION",
                              "PITCH_ANALYZE_FAILED", "STEM_SEPARATE_FAILED", "ARRANGER_CHANGED"}) {
        EXPECT_TRUE(names.contains(known)) << known;
    }
    for (const std::string& name : names) {
        EXPECT_TRUE(sections_.contains(name)) << "no \"### `" << name << "`\" section for the event " << name;
    }
}

TEST_F(ProtocolReference, EverySectionNamesACommandOrAnEvent) {
    const auto names = event_names_in_sources(fs::path(KV_TEST_SOURCE_DIR) / "src");
    for (const auto& [name, text] : sections_) {
        const bool command = engine_action_kind_from_tag(name) != EngineActionKind::Unknown;
        EXPECT_TRUE(command || names.contains(name)) << "\"### `" << name << "`\" names no command and no event";
    }
}

}  // namespace kv::server::protocol_reference_check
