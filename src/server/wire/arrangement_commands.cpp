/*
 * Describes how the payload of each arrangement action becomes its typed record, through
 * compile-time schemas rather than parsing code of its own. A schema ties one EngineActionKind to
 * members of its record, and the order of those members is also the order of the elements in the
 * array form of a message. The schemas are gathered into one table, from which find_action_reader
 * picks the entry for a kind.
 */
#include "server/wire/arrangement_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_chord_events = action_schema<K::SetChordEvents>(field<&SetChordEvents::chord_events>());
constexpr auto set_link_groups = action_schema<K::SetLinkGroups>(field<&SetLinkGroups::link_groups>());
constexpr auto set_mixer_snapshots = action_schema<K::SetMixerSnapshots>(field<&SetMixerSnapshots::mixer_snapshots>());
// Defaulted allows the document to be left out, and lanes is then JSON null. The list fields above
// have no such allowance and must be sent.
constexpr auto set_automation = action_schema<K::SetAutomation>(field<&SetAutomation::lanes>(Defaulted));
constexpr auto set_score_layout = action_schema<K::SetScoreLayout>(field<&SetScoreLayout::layout>(Defaulted));
constexpr auto set_arranger = action_schema<K::SetArranger>(field<&SetArranger::arranger>(Defaulted));
constexpr auto set_signature_map = action_schema<K::SetSignatureMap>(field<&SetSignatureMap::points>(Defaulted));
constexpr auto set_transpose_map = action_schema<K::SetTransposeMap>(field<&SetTransposeMap::points>(Defaulted));
constexpr auto set_global_mod = action_schema<K::SetGlobalMod>(
    field<&SetGlobalMod::sources>(Defaulted), field<&SetGlobalMod::routes>(Defaulted));
constexpr auto set_harmonic_doc = action_schema<K::SetHarmonicDoc>(
    field<&SetHarmonicDoc::harmonic_doc>(Defaulted), field<&SetHarmonicDoc::coalesce>());
constexpr auto solve_counterpoint = action_schema<K::SolveCounterpoint>(
    field<&SolveCounterpoint::token>(), field<&SolveCounterpoint::request>());

// A new schema has to be listed here too, or the lookup finds no entry for its kind.
constexpr auto readers = action_reader_group<ActionReaderGroup::Arrangement>(
    solve_counterpoint, set_chord_events, set_link_groups, set_mixer_snapshots, set_automation, set_score_layout,
    set_global_mod, set_arranger, set_signature_map, set_transpose_map, set_harmonic_doc);

}  // namespace

std::span<const ActionReaderEntry> arrangement_action_readers() noexcept { return readers; }

}  // namespace kv::server
