/*
 * Lists the fields of the VCA, input, follow-mode, track-document and direct-output commands as
 * constexpr schemas and joins them into one table. The document commands share one shape, a track
 * id and a Defaulted JSON value, so documents pass through unread and a broken one is only noticed
 * by whatever reads it later. The table leaves through the span function at the end.
 */
#include "server/wire/track_routing_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// The offset is in decibels, so 0 means no change and about -6 halves the amplitude.
constexpr auto set_vca_offset = action_schema<K::SetVcaOffset>(field<&SetVcaOffset::track_id>(),
                                                               field<&SetVcaOffset::value_db>());
// Both ids are plain strings, so the compiler will not notice if they are swapped: track_id comes
// first, target_id second.
constexpr auto add_vca_target = action_schema<K::AddVcaTarget>(field<&AddVcaTarget::track_id>(),
                                                               field<&AddVcaTarget::target_id>());
constexpr auto remove_vca_target = action_schema<K::RemoveVcaTarget>(
    field<&RemoveVcaTarget::track_id>(), field<&RemoveVcaTarget::target_id>());
// The value is text, not a number, so its meaning is settled by the consumer.
constexpr auto set_track_midi_quantize = action_schema<K::SetTrackMidiQuantize>(
    field<&SetTrackMidiQuantize::track_id>(), field<&SetTrackMidiQuantize::value>());
// Carries the whole list at once. Without sources the list is empty, the same as when an empty
// list is sent.
constexpr auto set_track_input_sources = action_schema<K::SetTrackInputSources>(
    field<&SetTrackInputSources::track_id>(), field<&SetTrackInputSources::sources>(Defaulted));
constexpr auto set_follow_mode = action_schema<K::SetFollowMode>(field<&SetFollowMode::track_id>(),
                                                                 field<&SetFollowMode::mode>());
// Without Defaulted on the document, leaving it out would no longer be the same as sending null.
// The four document schemas below rely on this too.
constexpr auto set_track_midi_inserts = action_schema<K::SetTrackMidiInserts>(
    field<&SetTrackMidiInserts::track_id>(), field<&SetTrackMidiInserts::inserts>(Defaulted));
constexpr auto set_track_instrument_rig = action_schema<K::SetTrackInstrumentRig>(
    field<&SetTrackInstrumentRig::track_id>(), field<&SetTrackInstrumentRig::rig>(Defaulted));
constexpr auto set_sampler = action_schema<K::SetSampler>(field<&SetSampler::track_id>(),
                                                          field<&SetSampler::sampler>(Defaulted));
constexpr auto set_modular = action_schema<K::SetModular>(field<&SetModular::track_id>(),
                                                          field<&SetModular::modular>(Defaulted));
constexpr auto set_orchestra = action_schema<K::SetOrchestra>(
    field<&SetOrchestra::track_id>(), field<&SetOrchestra::orchestra>(Defaulted));
// Names one output per command, so changing several takes several commands, unlike the source list
// above.
constexpr auto add_direct_output = action_schema<K::AddDirectOutput>(
    field<&AddDirectOutput::track_id>(), field<&AddDirectOutput::output_id>());
constexpr auto remove_direct_output = action_schema<K::RemoveDirectOutput>(
    field<&RemoveDirectOutput::track_id>(), field<&RemoveDirectOutput::output_id>());

// Schemas become reachable only through this list, so a definition above that is not named here
// has no effect on reading.
constexpr auto track_routing_commands_readers = action_reader_group<ActionReaderGroup::TrackRouting>(
    set_vca_offset, add_vca_target, remove_vca_target, set_track_midi_quantize,
    set_track_input_sources, set_follow_mode, set_track_midi_inserts, set_track_instrument_rig,
    set_sampler, set_modular, set_orchestra, add_direct_output, remove_direct_output);

}  // namespace

std::span<const ActionReaderEntry> track_routing_action_readers() noexcept { return track_routing_commands_readers; }

}  // namespace kv::server
