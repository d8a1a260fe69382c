// How command readers are declared and found. A kind's schema is bound at
// compile time to the kind and to its record, the struct named after the
// kind; each group of commands lists its schemas once; one generic function
// reads any kind's record from its payload through the schema.
//
//   constexpr auto set_clip_gain = action_schema<K::SetClipGain>(
//       field<&SetClipGain::clip_id>(), field<&SetClipGain::gain>());
//   constexpr auto readers = action_reader_group<ActionReaderGroup::Clip>(
//       add_clip, set_clip_gain, ...);
//
// The build fails when a schema's fields belong to another record than the
// one named after its kind, and when a group reads a kind that the kind
// table (engine_action_kinds.inc) does not give to that group, reads a kind
// twice or leaves one of its kinds without a reader.
//
// Adding a kind with fields: declare its record (the struct named after the
// kind, in namespace action) in the group's header, write its schema line,
// list it in the group's table and give the kind that group in
// engine_action_kinds.inc. A new group also needs its
// ActionReaderGroup value, its *_action_readers() function and its place in
// find_action_reader.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <tuple>

#include "core/reader/buffered_value.hpp"
#include "core/reader/read_error.hpp"
#include "core/reader/record_schema.hpp"
#include "server/wire/action_kind_table.hpp"
#include "server/wire/engine_action.hpp"

namespace kv::server {

struct ActionReaderEntry;
using ActionReaderFn = core::ReadResult<EngineAction> (*)(const ActionReaderEntry& entry,
                                                          core::CommandPayload&& payload);

struct ActionReaderEntry {
    EngineActionKind kind = EngineActionKind::Unknown;
    core::RecordSchema schema;  // the erased view of the kind's typed schema
    ActionReaderFn read = nullptr;
};

// A record schema bound to the command kind K.
template <EngineActionKind K, class R, std::size_t N>
struct ActionSchema {
    static constexpr EngineActionKind kind = K;
    core::Schema<R, N> schema;
};

// The schema of kind K: "struct variant EngineAction::<name>", its record the
// struct named after the kind (the fields' record type).
template <EngineActionKind K, class First, class... Rest>
[[nodiscard]] consteval auto action_schema(First first, Rest... rest) {
    using R = typename core::detail::part_record<First>::type;
    static_assert(core::type_name<R>() == action_kind_name(K),
                  "a command kind's fields must be members of the struct named after the kind");
    auto s = core::named_schema(core::SchemaKind::Variant, action_kind_name(K), first, rest...);
    return ActionSchema<K, R, std::tuple_size_v<decltype(s.fields)>>{s};
}

namespace detail {
template <class R>
core::ReadResult<EngineAction> read_action_record(const ActionReaderEntry& entry, core::CommandPayload&& payload) {
    R record{};
    // The entry's schema is the erased view of R's own schema (action_reader).
    if (auto st = core::detail::read_record_payload(entry.schema, &record, std::move(payload)); !st) {
        return std::unexpected(std::move(st.error()));
    }
    return EngineAction::with_record(entry.kind, std::move(record));
}

template <EngineActionKind K, class R, std::size_t N>
constexpr ActionReaderEntry action_reader(const ActionSchema<K, R, N>& s) {
    return ActionReaderEntry{K, s.schema.erased(), &read_action_record<R>};
}
}  // namespace detail

// The reader table of group G, one entry per schema, in the order given.
template <ActionReaderGroup G, class... Schemas>
[[nodiscard]] consteval std::array<ActionReaderEntry, sizeof...(Schemas)> action_reader_group(
    const Schemas&... schemas) {
    std::array<ActionReaderEntry, sizeof...(Schemas)> table{detail::action_reader(schemas)...};
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (action_reader_group(table[i].kind) != G) {
            core::detail::schema_error("a group reads a kind that the kind table gives to another group");
        }
        for (std::size_t j = i + 1; j < table.size(); ++j) {
            if (table[i].kind == table[j].kind) core::detail::schema_error("a group reads a kind twice");
        }
    }
    std::size_t owned = 0;
    for (const ActionReaderGroup g : detail::action_kind_groups) owned += g == G ? 1 : 0;
    if (owned != table.size()) core::detail::schema_error("a kind of this group has no reader");
    return table;
}

// The groups, each defined beside its records.
std::span<const ActionReaderEntry> transport_action_readers() noexcept;
std::span<const ActionReaderEntry> track_action_readers() noexcept;
std::span<const ActionReaderEntry> arrangement_action_readers() noexcept;
std::span<const ActionReaderEntry> clip_action_readers() noexcept;
std::span<const ActionReaderEntry> marker_action_readers() noexcept;
std::span<const ActionReaderEntry> warp_action_readers() noexcept;
std::span<const ActionReaderEntry> session_action_readers() noexcept;
std::span<const ActionReaderEntry> drum_synth_action_readers() noexcept;
std::span<const ActionReaderEntry> orchestra_device_action_readers() noexcept;
std::span<const ActionReaderEntry> plugin_host_action_readers() noexcept;
std::span<const ActionReaderEntry> send_action_readers() noexcept;
std::span<const ActionReaderEntry> track_routing_action_readers() noexcept;
std::span<const ActionReaderEntry> track_midi_action_readers() noexcept;
std::span<const ActionReaderEntry> monitoring_action_readers() noexcept;
std::span<const ActionReaderEntry> plugin_editor_action_readers() noexcept;
std::span<const ActionReaderEntry> live_note_action_readers() noexcept;
std::span<const ActionReaderEntry> sound_param_action_readers() noexcept;
std::span<const ActionReaderEntry> scene_action_readers() noexcept;
std::span<const ActionReaderEntry> switch_chain_action_readers() noexcept;
std::span<const ActionReaderEntry> trigger_action_readers() noexcept;
std::span<const ActionReaderEntry> device_tap_action_readers() noexcept;
std::span<const ActionReaderEntry> audio_job_action_readers() noexcept;
std::span<const ActionReaderEntry> host_scan_action_readers() noexcept;

// The reader of a kind, or nullptr for a kind without fields and for the
// kinds whose schemas are not described yet (their payload is kept whole).
[[nodiscard]] const ActionReaderEntry* find_action_reader(EngineActionKind kind) noexcept;

}  // namespace kv::server
