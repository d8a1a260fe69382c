/*
 * Describes at compile time how the orchestra, insert tuning, MTS, sample rate and plug-in
 * quarantine commands are read into their records. Each schema ties one action kind to pointers to
 * the members it fills, and the group constant collects the schemas for the accessor at the end to
 * hand out as a span. The data is constant, so nothing has to be set up before the first call. A
 * new command needs its record, its schema and its place in the group.
 */
#include "server/wire/orchestra_device_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// Both counts are optionals without a Defaulted mark, so a missing count shows as none and is not
// mistaken for 0.
constexpr auto set_orch_doc = action_schema<K::SetOrchDoc>(
    field<&SetOrchDoc::track_id>(), field<&SetOrchDoc::sections>(), field<&SetOrchDoc::voices>());
// The length of `params` is not tied to anything here; whoever applies the record has to compare
// it with what the section expects.
constexpr auto set_orch_section = action_schema<K::SetOrchSection>(
    field<&SetOrchSection::track_id>(), field<&SetOrchSection::section>(),
    field<&SetOrchSection::params>());
constexpr auto set_orch_param = action_schema<K::SetOrchParam>(
    field<&SetOrchParam::track_id>(), field<&SetOrchParam::section>(), field<&SetOrchParam::id>(),
    field<&SetOrchParam::value>());
constexpr auto set_orch_seat = action_schema<K::SetOrchSeat>(
    field<&SetOrchSeat::track_id>(), field<&SetOrchSeat::section>(),
    field<&SetOrchSeat::azimuth>(Defaulted), field<&SetOrchSeat::distance>(Defaulted),
    field<&SetOrchSeat::gain>(Defaulted), field<&SetOrchSeat::standing>(Defaulted),
    field<&SetOrchSeat::poly>(Defaulted), field<&SetOrchSeat::lead_voices>(Defaulted),
    field<&SetOrchSeat::board>(Defaulted), field<&SetOrchSeat::instrument>(Defaulted));
// Sending only pressure 0.7 also yields slide 0 and bend 0, so the record has no way to say that
// the other two stay as they are.
constexpr auto set_orch_expression = action_schema<K::SetOrchExpression>(
    field<&SetOrchExpression::track_id>(), field<&SetOrchExpression::section>(),
    field<&SetOrchExpression::pressure>(Defaulted), field<&SetOrchExpression::slide>(Defaulted),
    field<&SetOrchExpression::bend>(Defaulted));
constexpr auto orch_note_on =
    action_schema<K::OrchNoteOn>(field<&OrchNoteOn::track_id>(), field<&OrchNoteOn::section>(),
                                 field<&OrchNoteOn::note>(), field<&OrchNoteOn::velocity>());
// Track, section and note are all that identify the note to end; two overlapping notes of the same
// pitch in one section cannot be told apart by this record.
constexpr auto orch_note_off = action_schema<K::OrchNoteOff>(
    field<&OrchNoteOff::track_id>(), field<&OrchNoteOff::section>(), field<&OrchNoteOff::note>());
// The Auto in the record is just its initial value; `mode` is not marked Defaulted here.
constexpr auto set_insert_tuning_mode = action_schema<K::SetInsertTuningMode>(
    field<&SetInsertTuningMode::track_id>(), field<&SetInsertTuningMode::mode>());
constexpr auto mts_set_enabled = action_schema<K::MtsSetEnabled>(field<&MtsSetEnabled::enabled>());
constexpr auto mts_publish =
    action_schema<K::MtsPublish>(field<&MtsPublish::cents>(), field<&MtsPublish::scale_name>());
constexpr auto set_sample_rate =
    action_schema<K::SetSampleRate>(field<&SetSampleRate::sample_rate>());
// A path of none is the widest form of this command, not an empty request.
constexpr auto orchestra_device_commands_clear_plugin_quarantine =
    action_schema<K::ClearPluginQuarantine>(field<&ClearPluginQuarantine::path>());

// A schema left out of this list is not reachable through the accessor below, even though it is
// defined above.
constexpr auto orchestra_device_commands_readers = action_reader_group<ActionReaderGroup::OrchestraDevice>(
    set_orch_doc, set_orch_section, set_orch_param, set_orch_seat, set_orch_expression,
    orch_note_on, orch_note_off, set_insert_tuning_mode, mts_set_enabled, mts_publish,
    set_sample_rate, orchestra_device_commands_clear_plugin_quarantine);

}  // namespace

// The span owns nothing; it stays valid for the whole run because the constant it views has static
// storage.
std::span<const ActionReaderEntry> orchestra_device_action_readers() noexcept { return orchestra_device_commands_readers; }

}  // namespace kv::server
