// One front-end command read from the text of a /ws frame: the command kind
// (its position in the declaration order) plus the kind's own record.
//
// The 272 kinds are a plain enum; each kind with fields has a plain struct in
// namespace kv::server::action (see the *_commands.hpp headers beside this
// one), held behind a small type-erased owner so that including this header
// stays cheap. Dispatch with `switch (action.kind)` and `action.get<R>()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/util/result.hpp"

namespace kv::server {

enum class EngineActionKind : std::uint16_t {
#define KV_ENGINE_ACTION_KIND(name, tag, group) name,
#include "server/wire/engine_action_kinds.inc"
#undef KV_ENGINE_ACTION_KIND
    Unknown,
};

inline constexpr std::size_t engine_action_kind_count =
    static_cast<std::size_t>(EngineActionKind::Unknown) + 1;
static_assert(engine_action_kind_count == 272);

// The wire tag ("ADD_CLIP"); Unknown has no tag and gives "".
[[nodiscard]] std::string_view engine_action_tag(EngineActionKind kind) noexcept;
// The variant name ("AddClip", "Unknown"), as error messages quote it.
[[nodiscard]] std::string_view engine_action_name(EngineActionKind kind) noexcept;
// False for the 14 kinds that carry nothing (Play, Stop, ..., Unknown).
[[nodiscard]] bool engine_action_has_fields(EngineActionKind kind) noexcept;
// Exact, case-sensitive match of a resolved tag text; anything else is Unknown.
[[nodiscard]] EngineActionKind engine_action_kind_from_tag(std::string_view tag) noexcept;

namespace detail {
template <class R>
inline constexpr char action_record_type_id = 0;

struct ActionRecordDeleter {
    void (*destroy)(void*) noexcept = nullptr;
    void operator()(void* p) const noexcept {
        if (p != nullptr && destroy != nullptr) destroy(p);
    }
};
}  // namespace detail

struct EngineAction {
    EngineActionKind kind = EngineActionKind::Unknown;
    // For Unknown: the tag text as the frame gave it (escapes resolved), so
    // a log line can name what was not recognised.
    std::string unknown_tag;

    // The record of the kind, or nullptr when R is not the record type held.
    template <class R>
    [[nodiscard]] const R* get() const noexcept {
        return record_type_ == &detail::action_record_type_id<R> ? static_cast<const R*>(record_.get())
                                                                 : nullptr;
    }
    template <class R>
    [[nodiscard]] R* get() noexcept {
        return record_type_ == &detail::action_record_type_id<R> ? static_cast<R*>(record_.get()) : nullptr;
    }
    [[nodiscard]] bool has_record() const noexcept { return record_ != nullptr; }
    // The record without its type, for code that walks it through the kind's
    // field schema (diagnostics).
    [[nodiscard]] const void* record_address() const noexcept { return record_.get(); }

    // A kind without fields (or Unknown).
    [[nodiscard]] static EngineAction bare(EngineActionKind kind) {
        EngineAction a;
        a.kind = kind;
        return a;
    }
    // A kind with its record; `kind` is the kind the record was read for.
    template <class R>
    [[nodiscard]] static EngineAction with_record(EngineActionKind kind, R record) {
        EngineAction a;
        a.kind = kind;
        a.record_ = std::unique_ptr<void, detail::ActionRecordDeleter>(
            new R(std::move(record)),
            detail::ActionRecordDeleter{[](void* p) noexcept { delete static_cast<R*>(p); }});
        a.record_type_ = &detail::action_record_type_id<R>;
        return a;
    }

private:
    std::unique_ptr<void, detail::ActionRecordDeleter> record_;
    const void* record_type_ = nullptr;
};

// Reads the complete text of one frame. The error message is the full text,
// with " at line L column C" when the scan found the fault. Pure: any thread,
// any number of frames at once; allocates.
[[nodiscard]] core::Result<EngineAction> parse_engine_action(std::string_view text);

// The tag text of a frame, escapes resolved: the string value of the object
// form's "action" member or the array form's first element. Read without
// buffering the rest of the frame, and the text after the tag is not looked
// at, so a frame that parse_engine_action refuses may still have a tag here.
// For routing decisions on the network threads (fast commands, the session's
// own messages) before or instead of the full read. nullopt when there is no
// string tag. Any thread; allocates only the returned text.
[[nodiscard]] std::optional<std::string> peek_action_tag(std::string_view text);

}  // namespace kv::server
