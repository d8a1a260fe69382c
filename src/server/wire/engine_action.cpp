/*
 * Turns the JSON text of one message into an EngineAction. The text is an object with an "action"
 * member or an array that starts with the tag. The envelope step resolves the tag and buffers the
 * other values, since in an object the tag may come last; read_payload then passes the buffer to
 * the reader of that kind or builds a bare action. Failures travel as ReadError and are converted
 * in parse_engine_action. The shared state is constant lookup tables, one of them built on first
 * use.
 */
#include "server/wire/engine_action.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/reader/buffered_value.hpp"
#include "core/reader/json_peek.hpp"
#include "core/reader/json_scanner.hpp"
#include "core/reader/read_error.hpp"
#include "server/wire/action_kind_table.hpp"
#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using core::BufferedValue;
using core::CommandPayload;
using core::JsonScanner;
using core::ReadError;
using core::ReadResult;
using core::ReadStatus;

using detail::action_kind_groups;
using detail::action_kind_tags;

// 272 kinds less these 14 gives the 258 in the message. Adding a kind without fields means raising
// the 14, and a new kind left at None by oversight stops the build.
static_assert(std::ranges::count(action_kind_groups, ActionReaderGroup::None) == 14, "258 kinds carry fields");

struct TagEntry {
    std::string_view tag;
    EngineActionKind kind;
};

// The 271 tags sorted by bytes, for a binary search.
constexpr auto sorted_tags = [] {
    std::array<TagEntry, engine_action_kind_count - 1> t{};
    // The last enumerator gets no entry, hence an array one shorter than the count. The cast
    // relies on action_kind_tags standing in enumerator order.
    for (std::size_t i = 0; i + 1 < engine_action_kind_count; ++i) {
        t[i] = TagEntry{action_kind_tags[i], static_cast<EngineActionKind>(i)};
    }
    // Sorts by tag and carries the kind along. The search in engine_action_kind_from_tag must use
    // the same ordering.
    std::ranges::sort(t, {}, &TagEntry::tag);
    return t;
}();

constexpr std::string_view tag_expectation = "variant identifier";
constexpr std::string_view frame_expectation = "internally tagged enum EngineAction";

// What the envelope gathered from the frame.
struct Envelope {
    EngineActionKind kind = EngineActionKind::Unknown;
    // Filled only when the tag matches no kind, so the action can still report the text that was
    // sent.
    std::string unknown_tag;
    CommandPayload payload;
};

// Takes the wording from core::invalid_type and raises it again through the scanner that read the
// value.
ReadError invalid_type_after(const JsonScanner& s, const BufferedValue& found, std::string_view expected) {
    return s.error_after(core::invalid_type(found, expected).error().message);
}

// Judges by the first character only, to choose between a type error and "expected value". Text
// such as "tru" passes here and fails later in scan_value. The parameter is an int because the
// peek gives -1 at the end of the text, which is no scalar.
bool starts_scalar(int c) noexcept {
    return c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n';
}

// The value of "action", or the first element of the array form.
ReadStatus read_tag(JsonScanner& s, Envelope& env) {
    const int c = s.peek_after_whitespace();
    if (c == -1) return std::unexpected(s.error_here("EOF while parsing a value"));
    if (c == '"') {
        auto tag = s.scan_string();
        if (!tag) return std::unexpected(std::move(tag.error()));
        // An unmatched tag is not an error at this point: the kind becomes Unknown and reading
        // goes on.
        env.kind = engine_action_kind_from_tag(tag->view());
        env.unknown_tag.clear();
        if (env.kind == EngineActionKind::Unknown) env.unknown_tag.assign(tag->view());
        return {};
    }
    // A list or object is refused at its opening character without scanning its contents. The
    // message is assembled by hand because there is no buffered value to describe.
    if (c == '[' || c == '{') {
        std::string m = "invalid type: ";
        m.append(c == '[' ? "sequence" : "map");
        m.append(", expected ");
        m.append(tag_expectation);
        return std::unexpected(s.error_here(std::move(m)));
    }
    if (!starts_scalar(c)) return std::unexpected(s.error_here("expected value"));
    // The scalar is scanned before it is refused, so a malformed one reports its syntax error and
    // a well-formed one, such as 12, the type error.
    auto v = s.scan_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::unexpected(invalid_type_after(s, *v, tag_expectation));
}

// Buffers the members in the order sent. In {"gain":1,"action":"x"} the gain is stored before the
// kind is known. Other repeated keys are not compared here; they go on to the kind's reader as
// separate pairs.
ReadStatus scan_object_form(JsonScanner& s, Envelope& env) {
    env.payload.form = CommandPayload::Form::Pairs;
    bool tag_seen = false;
    // Keys are compared after escapes are resolved: "\u0061ction" is the tag.
    const auto check_key = [&](const core::BufferedString& key) -> ReadStatus {
        // A second tag fails at once; the rest of the text is not scanned.
        if (tag_seen && key.view() == "action") return std::unexpected(s.error_after("duplicate field `action`"));
        return {};
    };
    auto st = s.scan_members(check_key, [&](core::BufferedString&& key) -> ReadStatus {
        if (key.view() == "action") {
            tag_seen = true;
            return read_tag(s, env);
        }
        auto v = s.scan_value();
        if (!v) return std::unexpected(std::move(v.error()));
        env.payload.pairs.push_back(core::BufferedMember{std::move(key), std::move(*v)});
        return {};
    });
    if (!st) return st;
    if (!tag_seen) return std::unexpected(s.error_after("missing field `action`"));
    return {};
}

// The tag must come first and is not stored, so elements[0] is the first field of the schema. An
// empty array never runs the callback and ends as a missing action field.
ReadStatus scan_array_form(JsonScanner& s, Envelope& env) {
    env.payload.form = CommandPayload::Form::Elements;
    bool tag_seen = false;
    auto st = s.scan_elements([&](std::size_t index) -> ReadStatus {
        if (index == 0) {
            tag_seen = true;
            return read_tag(s, env);
        }
        auto v = s.scan_value();
        if (!v) return std::unexpected(std::move(v.error()));
        env.payload.elements.push_back(std::move(*v));
        return {};
    });
    if (!st) return st;
    if (!tag_seen) return std::unexpected(s.error_after("missing field `action`"));
    return {};
}

ReadResult<EngineAction> read_payload(Envelope&& env) {
    if (action_reader_group(env.kind) == ActionReaderGroup::None) {
        // Members are dropped unread; the array form must end after the tag.
        if (env.payload.form == CommandPayload::Form::Elements && !env.payload.elements.empty()) {
            std::string m = "invalid length ";
            char buf[24];
            // A 64-bit count has at most 20 digits, so 24 bytes are enough and the error code can
            // be ignored. The tag is not counted: a bare kind followed by two values reports
            // length 2.
            auto [end, ec] = std::to_chars(buf, buf + sizeof buf, env.payload.elements.size());
            (void)ec;
            m.append(buf, end);
            m.append(", expected 0 elements in sequence");
            return core::read_fail(std::move(m));
        }
        EngineAction a = EngineAction::bare(env.kind);
        a.unknown_tag = std::move(env.unknown_tag);
        return a;
    }
    if (const ActionReaderEntry* entry = find_action_reader(env.kind)) {
        // The entry is passed to its own read function along with the payload, which is moved, so
        // env must not be used afterwards.
        return entry->read(*entry, std::move(env.payload));
    }
    // Every group's table reads all of its kinds (checked when the tables are
    // built), so only a kind without fields gets here.
    return EngineAction::bare(env.kind);
}

// Picks the form by the first character after whitespace, then runs envelope, payload and trailing
// text in that order. The first failure is the one reported, so reordering these steps changes
// which error a faulty message gets.
ReadResult<EngineAction> read_engine_action(std::string_view text) {
    JsonScanner s(text);
    Envelope env;
    const int c = s.peek_after_whitespace();
    if (c == '{' || c == '[') {
        auto st = c == '{' ? scan_object_form(s, env) : scan_array_form(s, env);
        if (!st) return std::unexpected(std::move(st.error()));
    } else if (c == -1) {
        return std::unexpected(s.error_here("EOF while parsing a value"));
    } else if (starts_scalar(c)) {
        auto v = s.scan_value();
        if (!v) return std::unexpected(std::move(v.error()));
        return std::unexpected(invalid_type_after(s, *v, frame_expectation));
    } else {
        return std::unexpected(s.error_here("expected value"));
    }
    // The kind's reader judges the payload before any trailing text is.
    auto action = read_payload(std::move(env));
    if (!action) return action;
    // Only whitespace may follow the closing bracket; a second object in the same text makes the
    // whole message fail.
    if (s.peek_after_whitespace() != -1) return std::unexpected(s.error_here("trailing characters"));
    return action;
}

}  // namespace

std::string_view engine_action_tag(EngineActionKind kind) noexcept { return action_kind_tag(kind); }

std::string_view engine_action_name(EngineActionKind kind) noexcept { return action_kind_name(kind); }

// The same group test decides in read_payload whether members are read or dropped.
bool engine_action_has_fields(EngineActionKind kind) noexcept {
    return action_reader_group(kind) != ActionReaderGroup::None;
}

EngineActionKind engine_action_kind_from_tag(std::string_view tag) noexcept {
    // lower_bound gives the first tag not less than the one sought, which for an absent tag is a
    // neighbour or the end. Both checks below are therefore needed. The match is exact and
    // case-sensitive.
    const auto it = std::ranges::lower_bound(sorted_tags, tag, {}, &TagEntry::tag);
    if (it != sorted_tags.end() && it->tag == tag) return it->kind;
    return EngineActionKind::Unknown;
}

// Gives direct access by kind through a table of pointers filled on the first call; the language
// makes that initialisation run once even with several threads. A kind without a reader, or one
// out of range, yields null. A new group has to be added to the list here, or its kinds stay null.
const ActionReaderEntry* find_action_reader(EngineActionKind kind) noexcept {
    static const auto table = [] {
        std::array<const ActionReaderEntry*, engine_action_kind_count> t{};
        for (auto group : {transport_action_readers(), track_action_readers(), arrangement_action_readers(),
                           clip_action_readers(), marker_action_readers(), warp_action_readers(),
                           session_action_readers(), drum_synth_action_readers(),
                           orchestra_device_action_readers(), plugin_host_action_readers(), send_action_readers(),
                           track_routing_action_readers(), track_midi_action_readers(), monitoring_action_readers(),
                           plugin_editor_action_readers(), live_note_action_readers(), sound_param_action_readers(),
                           scene_action_readers(), switch_chain_action_readers(), trigger_action_readers(),
                           device_tap_action_readers(), audio_job_action_readers(), host_scan_action_readers()}) {
            // Entries are stored by address, not copied, so the groups must return spans over
            // static tables. Were two entries to share a kind, the later one would win.
            for (const ActionReaderEntry& e : group) t[static_cast<std::size_t>(e.kind)] = &e;
        }
        return t;
    }();
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? table[i] : nullptr;
}

// Converts the internal read error into the program's general error type; on success the action is
// moved out, not copied.
core::Result<EngineAction> parse_engine_action(std::string_view text) {
    auto r = read_engine_action(text);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

// Finds the tag without building an action and without looking it up, so unknown tags are returned
// as well. Empty text, a scalar, a missing tag or a tag that is not a string all give none. The
// result is an owned string and does not depend on the text afterwards.
std::optional<std::string> peek_action_tag(std::string_view text) {
    JsonScanner s(text);
    const int c = s.peek_after_whitespace();
    std::optional<BufferedValue> tag;
    if (c == '{') tag = core::peek_member(text, "action");
    if (c == '[') tag = core::peek_first_element(text);
    if (!tag || tag->kind() != core::ValueKind::String) return std::nullopt;
    return std::string(tag->as_string());
}

}  // namespace kv::server
