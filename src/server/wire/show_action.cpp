/*
 * Turns an action into a JSON object in steps: name and index for every kind, then the tag, then
 * the record's fields if the kind has a reader entry and the action holds a record.
 */
#include "server/wire/show_action.hpp"

#include "core/reader/record_schema.hpp"
#include "core/reader/value_readers.hpp"
#include "server/wire/action_reader_table.hpp"

namespace kv::server {

nlohmann::json show_engine_action(const EngineAction& action) {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = std::string(engine_action_name(action.kind));
    out["index"] = static_cast<int>(action.kind);
    if (action.kind == EngineActionKind::Unknown) {
        // For an unknown kind the tag comes from the action itself, and the early return leaves no
        // fields.
        out["tag"] = action.unknown_tag;
        return out;
    }
    out["tag"] = std::string(engine_action_tag(action.kind));
    const ActionReaderEntry* entry = find_action_reader(action.kind);
    // If either pointer is null, the "fields" key is absent rather than null.
    if (entry != nullptr && action.record_address() != nullptr) {
        // The record is the kind's own: EngineAction holds what the kind's
        // reader made.
        out["fields"] = core::detail::show_record(entry->schema, action.record_address());
    }
    return out;
}

}  // namespace kv::server
