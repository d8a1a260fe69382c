/*
 * Declares how drum and synth-engine payloads are read into their records. Each schema lists
 * record members in array-form order, and that order is not uniform: some commands start with the
 * track, others end with it. Most of these records carry an optional track, where none has the
 * wider meaning given in the header. The schemas are joined in one constant table, through which
 * the engine action reader reaches them by kind.
 */
#include "server/wire/drum_synth_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_drum_choke_group = action_schema<K::SetDrumChokeGroup>(
    field<&SetDrumChokeGroup::slot>(), field<&SetDrumChokeGroup::group>());
constexpr auto set_drum_sample = action_schema<K::SetDrumSample>(field<&SetDrumSample::slot>(),
                                                                 field<&SetDrumSample::track_id>(),
                                                                 field<&SetDrumSample::sampler>());
constexpr auto set_drum_schedule = action_schema<K::SetDrumSchedule>(
    field<&SetDrumSchedule::events>(), field<&SetDrumSchedule::track_id>());
// The array order is note, velocity, channel, track. The note-off below has no velocity, so its
// channel is the second value, not the third; code that builds both messages must not share
// positions.
constexpr auto hyper_note_on =
    action_schema<K::HyperNoteOn>(field<&HyperNoteOn::note>(), field<&HyperNoteOn::velocity>(),
                                  field<&HyperNoteOn::channel>(), field<&HyperNoteOn::track_id>());
constexpr auto hyper_note_off =
    action_schema<K::HyperNoteOff>(field<&HyperNoteOff::note>(), field<&HyperNoteOff::channel>(),
                                   field<&HyperNoteOff::track_id>());
constexpr auto set_hyper_param = action_schema<K::SetHyperParam>(
    field<&SetHyperParam::id>(), field<&SetHyperParam::value>(), field<&SetHyperParam::track_id>());
// `hash` stands before the required `params`, so its element is always needed
// (null for none).
constexpr auto set_hyper_sample = action_schema<K::SetHyperSample>(
    field<&SetHyperSample::track_id>(), field<&SetHyperSample::slot>(),
    field<&SetHyperSample::hash>(OptionalNoPositionalDefault), field<&SetHyperSample::params>());
// params is an optional list, so a message without it is accepted and differs from one that sends
// an empty list.
constexpr auto set_hyper_doc =
    action_schema<K::SetHyperDoc>(field<&SetHyperDoc::track_id>(), field<&SetHyperDoc::params>());
// Every field may be absent, and an expression value that is not sent becomes 0 rather than
// keeping its last value. The track comes first, so an array that addresses all instruments starts
// with null.
constexpr auto set_hyper_expression = action_schema<K::SetHyperExpression>(
    field<&SetHyperExpression::track_id>(), field<&SetHyperExpression::pressure>(Defaulted),
    field<&SetHyperExpression::slide>(Defaulted), field<&SetHyperExpression::bend>(Defaulted));
constexpr auto set_hyper_wind_param = action_schema<K::SetHyperWindParam>(
    field<&SetHyperWindParam::id>(), field<&SetHyperWindParam::value>(),
    field<&SetHyperWindParam::track_id>());
constexpr auto hyper_wind_cc = action_schema<K::HyperWindCc>(
    field<&HyperWindCc::cc>(), field<&HyperWindCc::value>(), field<&HyperWindCc::track_id>());
// The high half comes first. With 7-bit halves the value is msb * 128 + lsb, so 64 and 0 give the
// centre, 64 * 128 = 8192; swapped halves would give 64.
constexpr auto hyper_wind_bend = action_schema<K::HyperWindBend>(
    field<&HyperWindBend::msb>(), field<&HyperWindBend::lsb>(), field<&HyperWindBend::track_id>());
constexpr auto hyper_wind_aftertouch = action_schema<K::HyperWindAftertouch>(
    field<&HyperWindAftertouch::value>(), field<&HyperWindAftertouch::track_id>());

// List order is free, but a schema missing from it has no reader entry.
constexpr auto drum_synth_readers = action_reader_group<ActionReaderGroup::DrumSynth>(
    set_drum_choke_group, set_drum_sample, set_drum_schedule, hyper_note_on, hyper_note_off,
    set_hyper_param, set_hyper_sample, set_hyper_doc, set_hyper_expression, set_hyper_wind_param,
    hyper_wind_cc, hyper_wind_bend, hyper_wind_aftertouch);

}  // namespace

// Entries are constant and live for the whole run, which the cached pointers in find_action_reader
// depend on.
std::span<const ActionReaderEntry> drum_synth_action_readers() noexcept { return drum_synth_readers; }

}  // namespace kv::server
