#include "server/wire/engine_action.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "core/reader/buffered_value.hpp"
#include "core/reader/json_scanner.hpp"
#include "core/reader/read_error.hpp"
#include "server/wire/action_reader_table.hpp"
#include "server/wire/pending_payload.hpp"

namespace kv::server {
namespace {

using core::BufferedValue;
using core::CommandPayload;
using core::JsonScanner;
using core::ReadError;
using core::ReadResult;
using core::ReadStatus;

constexpr std::string_view kind_tags[] = {
#define KV_ENGINE_ACTION_KIND(name, tag, has_fields) tag,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    "",
};

constexpr std::string_view kind_names[] = {
#define KV_ENGINE_ACTION_KIND(name, tag, has_fields) #name,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    "Unknown",
};

constexpr bool kind_has_fields[] = {
#define KV_ENGINE_ACTION_KIND(name, tag, has_fields) has_fields,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    false,
};

static_assert(std::size(kind_tags) == engine_action_kind_count);
static_assert(std::size(kind_names) == engine_action_kind_count);
static_assert(std::ranges::count(kind_has_fields, true) == 258, "258 kinds carry fields");

struct TagEntry {
    std::string_view tag;
    EngineActionKind kind;
};

// The 271 tags sorted by bytes, for a binary search.
constexpr auto sorted_tags = [] {
    std::array<TagEntry, engine_action_kind_count - 1> t{};
    for (std::size_t i = 0; i + 1 < engine_action_kind_count; ++i) {
        t[i] = TagEntry{kind_tags[i], static_cast<EngineActionKind>(i)};
    }
    std::ranges::sort(t, {}, &TagEntry::tag);
    return t;
}();

constexpr std::string_view tag_expectation = "variant identifier";
constexpr std::string_view frame_expectation = "internally tagged enum EngineAction";

// What the envelope gathered from the frame.
struct Envelope {
    EngineActionKind kind = EngineActionKind::Unknown;
    std::string unknown_tag;
    CommandPayload payload;
};

ReadError invalid_type_after(const JsonScanner& s, const BufferedValue& found, std::string_view expected) {
    std::string m = "invalid type: ";
    core::append_value_description(m, found);
    m.append(", expected ");
    m.append(expected);
    return s.error_after(std::move(m));
}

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
        env.kind = engine_action_kind_from_tag(tag->view());
        env.unknown_tag.clear();
        if (env.kind == EngineActionKind::Unknown) env.unknown_tag.assign(tag->view());
        return {};
    }
    if (c == '[' || c == '{') {
        std::string m = "invalid type: ";
        m.append(c == '[' ? "sequence" : "map");
        m.append(", expected ");
        m.append(tag_expectation);
        return std::unexpected(s.error_here(std::move(m)));
    }
    if (!starts_scalar(c)) return std::unexpected(s.error_here("expected value"));
    auto v = s.scan_value();
    if (!v) return std::unexpected(std::move(v.error()));
    return std::unexpected(invalid_type_after(s, *v, tag_expectation));
}

ReadStatus scan_object_form(JsonScanner& s, Envelope& env) {
    if (auto st = s.enter_level(); !st) return st;
    s.advance();  // '{'
    env.payload.form = CommandPayload::Form::Pairs;
    bool tag_seen = false;
    int c = s.peek_after_whitespace();
    if (c == '}') {
        s.advance();
        return std::unexpected(s.error_after("missing field `action`"));
    }
    for (;;) {
        if (c == -1) return std::unexpected(s.error_here("EOF while parsing an object"));
        if (c != '"') return std::unexpected(s.error_here("key must be a string"));
        auto key = s.scan_string();
        if (!key) return std::unexpected(std::move(key.error()));
        // Compared after escapes are resolved: "\u0061ction" is the tag key.
        const bool is_tag = key->view() == "action";
        if (is_tag && tag_seen) return std::unexpected(s.error_after("duplicate field `action`"));
        c = s.peek_after_whitespace();
        if (c == -1) return std::unexpected(s.error_here("EOF while parsing an object"));
        if (c != ':') return std::unexpected(s.error_here("expected `:`"));
        s.advance();
        if (is_tag) {
            if (auto st = read_tag(s, env); !st) return st;
            tag_seen = true;
        } else {
            (void)s.peek_after_whitespace();
            auto v = s.scan_value();
            if (!v) return std::unexpected(std::move(v.error()));
            env.payload.pairs.push_back(core::BufferedMember{std::move(*key), std::move(*v)});
        }
        c = s.peek_after_whitespace();
        if (c == ',') {
            s.advance();
            c = s.peek_after_whitespace();
            if (c == '}') return std::unexpected(s.error_here("trailing comma"));
            if (c == -1) return std::unexpected(s.error_here("EOF while parsing a value"));
            continue;
        }
        if (c == '}') {
            s.advance();
            break;
        }
        if (c == -1) return std::unexpected(s.error_here("EOF while parsing an object"));
        return std::unexpected(s.error_here("expected `,` or `}`"));
    }
    s.leave_level();
    if (!tag_seen) return std::unexpected(s.error_after("missing field `action`"));
    return {};
}

ReadStatus scan_array_form(JsonScanner& s, Envelope& env) {
    if (auto st = s.enter_level(); !st) return st;
    s.advance();  // '['
    env.payload.form = CommandPayload::Form::Elements;
    int c = s.peek_after_whitespace();
    if (c == ']') {
        s.advance();
        return std::unexpected(s.error_after("missing field `action`"));
    }
    if (c == -1) return std::unexpected(s.error_here("EOF while parsing a list"));
    if (auto st = read_tag(s, env); !st) return st;
    for (;;) {
        c = s.peek_after_whitespace();
        if (c == ',') {
            s.advance();
            c = s.peek_after_whitespace();
            if (c == ']') return std::unexpected(s.error_here("trailing comma"));
            auto v = s.scan_value();
            if (!v) return std::unexpected(std::move(v.error()));
            env.payload.elements.push_back(std::move(*v));
            continue;
        }
        if (c == ']') {
            s.advance();
            break;
        }
        if (c == -1) return std::unexpected(s.error_here("EOF while parsing a list"));
        return std::unexpected(s.error_here("expected `,` or `]`"));
    }
    s.leave_level();
    return {};
}

ReadResult<EngineAction> read_payload(Envelope&& env) {
    if (!kind_has_fields[static_cast<std::size_t>(env.kind)]) {
        // Members are dropped unread; the array form must end after the tag.
        if (env.payload.form == CommandPayload::Form::Elements && !env.payload.elements.empty()) {
            std::string m = "invalid length ";
            char buf[24];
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
        return entry->read(*entry, std::move(env.payload));
    }
    // Recognised, but its fields are not described yet: keep the payload.
    core::detach(env.payload);
    return EngineAction::with_record(env.kind, action::PendingPayload{std::move(env.payload)});
}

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
    if (s.peek_after_whitespace() != -1) return std::unexpected(s.error_here("trailing characters"));
    return action;
}

}  // namespace

std::string_view engine_action_tag(EngineActionKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? kind_tags[i] : std::string_view{};
}

std::string_view engine_action_name(EngineActionKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? kind_names[i] : std::string_view{};
}

bool engine_action_has_fields(EngineActionKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count && kind_has_fields[i];
}

EngineActionKind engine_action_kind_from_tag(std::string_view tag) noexcept {
    const auto it = std::ranges::lower_bound(sorted_tags, tag, {}, &TagEntry::tag);
    if (it != sorted_tags.end() && it->tag == tag) return it->kind;
    return EngineActionKind::Unknown;
}

const ActionReaderEntry* find_action_reader(EngineActionKind kind) noexcept {
    static const auto table = [] {
        std::array<const ActionReaderEntry*, engine_action_kind_count> t{};
        for (auto group : {transport_action_readers(), track_action_readers(), arrangement_action_readers(),
                           clip_action_readers(), marker_action_readers(), warp_action_readers(),
                           main_road_action_readers()}) {
            for (const ActionReaderEntry& e : group) t[static_cast<std::size_t>(e.kind)] = &e;
        }
        return t;
    }();
    const auto i = static_cast<std::size_t>(kind);
    return i < engine_action_kind_count ? table[i] : nullptr;
}

core::Result<EngineAction> parse_engine_action(std::string_view text) {
    auto r = read_engine_action(text);
    if (!r) return std::unexpected(r.error().to_error());
    return std::move(*r);
}

}  // namespace kv::server
