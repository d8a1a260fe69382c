// How the envelope finds the reader of a command kind: each group of
// commands lists its kinds with their field schemas; one generic function
// reads any kind's record from its payload through the schema.
#pragma once

#include <span>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"
#include "core/reader/record_schema.hpp"
#include "server/wire/engine_action.hpp"

namespace kv::server {

struct ActionReaderEntry;
using ActionReaderFn = core::ReadResult<EngineAction> (*)(const ActionReaderEntry& entry,
                                                          core::CommandPayload&& payload);

struct ActionReaderEntry {
    EngineActionKind kind = EngineActionKind::Unknown;
    const core::RecordSchema* schema = nullptr;
    ActionReaderFn read = nullptr;
};

template <class R>
core::ReadResult<EngineAction> read_action_record(const ActionReaderEntry& entry, core::CommandPayload&& payload) {
    R record{};
    if (auto st = core::read_record_payload(*entry.schema, &record, std::move(payload)); !st) {
        return std::unexpected(std::move(st.error()));
    }
    return EngineAction::with_record(entry.kind, std::move(record));
}

template <class R>
[[nodiscard]] constexpr ActionReaderEntry action_reader(EngineActionKind kind, const core::RecordSchema& schema) {
    return ActionReaderEntry{kind, &schema, &read_action_record<R>};
}

// The groups, each defined beside its records.
std::span<const ActionReaderEntry> transport_action_readers() noexcept;
std::span<const ActionReaderEntry> track_action_readers() noexcept;
std::span<const ActionReaderEntry> arrangement_action_readers() noexcept;
std::span<const ActionReaderEntry> clip_action_readers() noexcept;
std::span<const ActionReaderEntry> marker_action_readers() noexcept;
std::span<const ActionReaderEntry> warp_action_readers() noexcept;
std::span<const ActionReaderEntry> main_road_action_readers() noexcept;

// The reader of a kind, or nullptr for a kind without fields and for the
// kinds whose schemas are not described yet (their payload is kept whole).
[[nodiscard]] const ActionReaderEntry* find_action_reader(EngineActionKind kind) noexcept;

}  // namespace kv::server
