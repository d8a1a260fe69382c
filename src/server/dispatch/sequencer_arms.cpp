// SET_SEQUENCER_CONFIG, SET_SEQUENCER_STEP and SET_SEQUENCER_ROW: edit the
// clip's step-sequencer document and show it to every client with
// "CLIP_CHANGED". They send no engine command and mark nothing dirty: what
// sounds is the clip's MIDI notes.
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "core/log/log.hpp"
#include "core/session/clip_json.hpp"
#include "server/dispatch/arms.hpp"
#include "server/dispatch/sequencer_doc.hpp"
#include "server/wire/clip_commands.hpp"

namespace kv::server {
namespace {

nlohmann::json off_step() { return {{"on", false}, {"v", 0}}; }

// Sets each key of the patch in the target and keeps the target's other keys. Nested values are
// replaced whole, and a null is stored as null instead of removing the key. Patching {"on": true,
// "v": 0} with {"v": 90} gives {"on": true, "v": 90}.
void shallow_merge(nlohmann::json& target, const nlohmann::json& patch) {
    if (!target.is_object() || !patch.is_object()) return;
    for (const auto& [key, value] : patch.items()) target[key] = value;
}

// The rows the edits reach: "variantB" when it is active and an array, else
// "rows" when that is an array.
nlohmann::json* active_rows(nlohmann::json& doc) {
    if (!doc.is_object()) return nullptr;
    const auto variant = doc.find("activeVariant");
    const auto b = doc.find("variantB");
    // get_ref throws when the value is no string, so the is_string test has to come before it.
    if (variant != doc.end() && variant->is_string() && variant->get_ref<const std::string&>() == "B" &&
        b != doc.end() && b->is_array()) {
        return &*b;
    }
    const auto rows = doc.find("rows");
    return rows != doc.end() && rows->is_array() ? &*rows : nullptr;
}

// Runs the edit on each object row whose "id" equals row_id, so rows that share an id are all
// edited. An unknown id changes nothing.
template <class Edit>
void for_rows(nlohmann::json& doc, std::string_view row_id, Edit edit) {
    nlohmann::json* rows = active_rows(doc);
    if (rows == nullptr) return;
    for (auto& row : *rows) {
        if (!row.is_object()) continue;
        const auto id = row.find("id");
        if (id == row.end() || !id->is_string() || id->get_ref<const std::string&>() != row_id) continue;
        edit(row);
    }
}

core::Clip* find_clip(core::EngineState& state, std::string_view id) {
    const auto it = std::ranges::find(state.clips, id, &core::Clip::id);
    return it == state.clips.end() ? nullptr : &*it;
}

// Finds, changes and broadcasts the clip in one locked section, so the event shows exactly the
// state this change produced. An unknown clip id ends without an event; for a known one the event
// goes out even when the change matched no row or step.
template <class Change>
void edit_sequencer_clip(const AppState& app, std::string_view clip_id, Change change) {
    std::lock_guard lock(app.engine_state->mutex);
    core::Clip* c = find_clip(app.engine_state->state, clip_id);
    if (c == nullptr) return;
    change(*c);
    broadcast_event_text(app, core::clip_event_text("CLIP_CHANGED", *c));
}

// A clip without a document gets the default one before the edit is tried, so it keeps that
// default even if the row id matches nothing. The reference points into the clip, so use it only
// under the session lock.
nlohmann::json& document_of(core::Clip& c) {
    if (!c.sequencer_config) c.sequencer_config = default_sequencer_config();
    return *c.sequencer_config;
}

}  // namespace

nlohmann::json default_sequencer_config() {
    struct Row {
        const char* id;
        const char* name;
        int note;
    };
    static constexpr Row kRows[] = {{"kick", "Kick", 36},     {"snare", "Snare", 38}, {"clap", "Clap", 39},
                                    {"closed", "Closed", 42}, {"open", "Open", 46},   {"pedal", "Pedal", 44}};
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : kRows) {
        nlohmann::json steps = nlohmann::json::array();
        // The count must equal the row's "length" below; at four steps per beat it spans four
        // beats.
        for (int i = 0; i < 16; ++i) steps.push_back(off_step());
        rows.push_back({{"id", r.id},
                        {"name", r.name},
                        {"note", r.note},
                        {"channel", 9},
                        {"length", 16},
                        {"steps", std::move(steps)}});
    }
    return {{"schema", 1},          {"stepsPerBeat", 4},        {"globalSwing", 0},
            {"patternGroupId", "pattern"}, {"patternLabel", "A"}, {"activeVariant", "A"},
            {"rows", std::move(rows)}};
}

void patch_sequencer_step(nlohmann::json& doc, std::string_view row_id, std::uint64_t step,
                          const nlohmann::json& patch) {
    for_rows(doc, row_id, [&](nlohmann::json& row) {
        const auto steps = row.find("steps");
        // The size test also keeps the array from growing, since operator[] on a mutable nlohmann
        // array fills up to a missing index with nulls. In a 16-step row, step 15 is edited and
        // step 16 is ignored.
        if (steps != row.end() && steps->is_array() && steps->size() > step) shallow_merge((*steps)[step], patch);
    });
}

bool patch_sequencer_row(nlohmann::json& doc, std::string_view row_id, const nlohmann::json& patch) {
    bool fitted = true;
    for_rows(doc, row_id, [&](nlohmann::json& row) {
        // Merging comes first, so a patch with both "steps" and "length" has its new steps fitted
        // to its new length.
        shallow_merge(row, patch);
        if (!patch.is_object()) return;
        const auto length = patch.find("length");
        if (length == patch.end() || !length->is_number_integer()) return;
        // A negative length must leave before the unsigned read, where -1 would become
        // 18446744073709551615 and be reported as too large.
        if (length->is_number_unsigned() ? false : length->get<std::int64_t>() < 0) return;
        const std::uint64_t n = length->get<std::uint64_t>();
        if (n > kMaxSequencerSteps) {
            fitted = false;
            return;
        }
        // A length of 0 is fitted as 1, so the array keeps a step. From 16 steps, a length of 12
        // drops the last four and 20 appends four off steps; the remaining steps keep their
        // values.
        const std::size_t m = n == 0 ? 1 : static_cast<std::size_t>(n);
        const auto steps = row.find("steps");
        if (steps == row.end() || !steps->is_array() || steps->size() == m) return;
        while (steps->size() > m) steps->erase(steps->size() - 1);
        while (steps->size() < m) steps->push_back(off_step());
    });
    return fitted;
}

bool run_sequencer_arm(EngineAction& action, const ArmContext& ctx) {
    const AppState& app = ctx.app;
    switch (action.kind) {
        case EngineActionKind::SetSequencerConfig:
            return with_record<action::SetSequencerConfig>(action, [&](auto& cmd) {
                edit_sequencer_clip(app, cmd.clip_id, [&](core::Clip& c) {
                    // The new document replaces the old one whole and is stored as sent; later
                    // step and row edits check its shape level by level.
                    c.sequencer_config = std::move(cmd.config);
                });
            });
        case EngineActionKind::SetSequencerStep:
            return with_record<action::SetSequencerStep>(action, [&](auto& cmd) {
                edit_sequencer_clip(app, cmd.clip_id, [&](core::Clip& c) {
                    patch_sequencer_step(document_of(c), cmd.row_id, cmd.step, cmd.patch);
                });
            });
        case EngineActionKind::SetSequencerRow:
            return with_record<action::SetSequencerRow>(action, [&](auto& cmd) {
                edit_sequencer_clip(app, cmd.clip_id, [&](core::Clip& c) {
                    if (!patch_sequencer_row(document_of(c), cmd.row_id, cmd.patch)) {
                        core::logger(core::LogTarget::Server)
                            .warn("SET_SEQUENCER_ROW: length above {} steps, steps of row left as they are",
                                  kMaxSequencerSteps);
                    }
                });
            });
        default: return false;
    }
}

}  // namespace kv::server
