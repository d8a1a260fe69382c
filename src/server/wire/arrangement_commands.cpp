#include "server/wire/arrangement_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::FieldSpec;
using core::RecordSchema;
using core::SchemaKind;
using enum core::Presence;

constexpr FieldSpec set_chord_events_fields[] = {field<&SetChordEvents::chord_events>("chord_events", Required)};
constexpr RecordSchema set_chord_events_schema{SchemaKind::Variant, "SetChordEvents", set_chord_events_fields};
constexpr FieldSpec set_link_groups_fields[] = {field<&SetLinkGroups::link_groups>("link_groups", Required)};
constexpr RecordSchema set_link_groups_schema{SchemaKind::Variant, "SetLinkGroups", set_link_groups_fields};
constexpr FieldSpec set_mixer_snapshots_fields[] = {
    field<&SetMixerSnapshots::mixer_snapshots>("mixer_snapshots", Required)};
constexpr RecordSchema set_mixer_snapshots_schema{SchemaKind::Variant, "SetMixerSnapshots",
                                                  set_mixer_snapshots_fields};

constexpr FieldSpec set_automation_fields[] = {field<&SetAutomation::lanes>("lanes", Defaulted)};
constexpr RecordSchema set_automation_schema{SchemaKind::Variant, "SetAutomation", set_automation_fields};
constexpr FieldSpec set_score_layout_fields[] = {field<&SetScoreLayout::layout>("layout", Defaulted)};
constexpr RecordSchema set_score_layout_schema{SchemaKind::Variant, "SetScoreLayout", set_score_layout_fields};
constexpr FieldSpec set_arranger_fields[] = {field<&SetArranger::arranger>("arranger", Defaulted)};
constexpr RecordSchema set_arranger_schema{SchemaKind::Variant, "SetArranger", set_arranger_fields};
constexpr FieldSpec set_signature_map_fields[] = {field<&SetSignatureMap::points>("points", Defaulted)};
constexpr RecordSchema set_signature_map_schema{SchemaKind::Variant, "SetSignatureMap", set_signature_map_fields};
constexpr FieldSpec set_transpose_map_fields[] = {field<&SetTransposeMap::points>("points", Defaulted)};
constexpr RecordSchema set_transpose_map_schema{SchemaKind::Variant, "SetTransposeMap", set_transpose_map_fields};

constexpr FieldSpec set_global_mod_fields[] = {
    field<&SetGlobalMod::sources>("sources", Defaulted),
    field<&SetGlobalMod::routes>("routes", Defaulted),
};
constexpr RecordSchema set_global_mod_schema{SchemaKind::Variant, "SetGlobalMod", set_global_mod_fields};

constexpr FieldSpec set_harmonic_doc_fields[] = {
    field<&SetHarmonicDoc::harmonic_doc>("harmonic_doc", Defaulted),
    field<&SetHarmonicDoc::coalesce>("coalesce", Optional),
};
constexpr RecordSchema set_harmonic_doc_schema{SchemaKind::Variant, "SetHarmonicDoc", set_harmonic_doc_fields};

constexpr FieldSpec solve_counterpoint_fields[] = {
    field<&SolveCounterpoint::token>("token", Required),
    field<&SolveCounterpoint::request>("request", Required),
};
constexpr RecordSchema solve_counterpoint_schema{SchemaKind::Variant, "SolveCounterpoint",
                                                 solve_counterpoint_fields};

constexpr ActionReaderEntry readers[] = {
    action_reader<SolveCounterpoint>(EngineActionKind::SolveCounterpoint, solve_counterpoint_schema),
    action_reader<SetChordEvents>(EngineActionKind::SetChordEvents, set_chord_events_schema),
    action_reader<SetLinkGroups>(EngineActionKind::SetLinkGroups, set_link_groups_schema),
    action_reader<SetMixerSnapshots>(EngineActionKind::SetMixerSnapshots, set_mixer_snapshots_schema),
    action_reader<SetAutomation>(EngineActionKind::SetAutomation, set_automation_schema),
    action_reader<SetScoreLayout>(EngineActionKind::SetScoreLayout, set_score_layout_schema),
    action_reader<SetGlobalMod>(EngineActionKind::SetGlobalMod, set_global_mod_schema),
    action_reader<SetArranger>(EngineActionKind::SetArranger, set_arranger_schema),
    action_reader<SetSignatureMap>(EngineActionKind::SetSignatureMap, set_signature_map_schema),
    action_reader<SetTransposeMap>(EngineActionKind::SetTransposeMap, set_transpose_map_schema),
    action_reader<SetHarmonicDoc>(EngineActionKind::SetHarmonicDoc, set_harmonic_doc_schema),
};

}  // namespace

std::span<const ActionReaderEntry> arrangement_action_readers() noexcept { return readers; }

}  // namespace kv::server
