/*
 * Declares the payload layout of the device, analysis tap, measurement and asset commands. Each
 * schema binds one kind to its record and fixes which fields may be absent; absent ones take the
 * record's initial value or none. The schemas form a constant table that the engine action reader
 * consults by kind. Words and channel numbers are only read here, and their meaning is left to the
 * code that handles the action.
 */
#include "server/wire/device_tap_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_midi_input =
    action_schema<K::SetMidiInput>(field<&SetMidiInput::device_id>(), field<&SetMidiInput::enabled>());
// scope and fft are optionals at the end, so a message may name just the track and the node.
constexpr auto set_viz_tap = action_schema<K::SetVizTap>(field<&SetVizTap::track_id>(), field<&SetVizTap::node>(),
                                                         field<&SetVizTap::scope>(), field<&SetVizTap::fft>());
constexpr auto bypass_warp = action_schema<K::BypassWarp>(field<&BypassWarp::bypass>());
constexpr auto set_bass_tap = action_schema<K::SetBassTap>(field<&SetBassTap::track_id>(), field<&SetBassTap::on>());
constexpr auto set_harm_tap = action_schema<K::SetHarmTap>(field<&SetHarmTap::track_id>(), field<&SetHarmTap::on>(),
                                                           field<&SetHarmTap::pedal>());
constexpr auto subscribe_eq_analysis = action_schema<K::SubscribeEqAnalysis>(
    field<&SubscribeEqAnalysis::track_id>(), field<&SubscribeEqAnalysis::on>());
constexpr auto measure_claim = action_schema<K::MeasureClaim>(field<&MeasureClaim::on>());
// Only request_id is required. Missing output and microphone channels become 0, while a missing
// ref_ch stays none, so having no reference channel is not confused with channel 0.
constexpr auto measure_start = action_schema<K::MeasureStart>(
    field<&MeasureStart::request_id>(), field<&MeasureStart::sweep>(Defaulted), field<&MeasureStart::out_ch>(Defaulted),
    field<&MeasureStart::mic_ch>(Defaulted), field<&MeasureStart::ref_ch>());
// Leaving request_id out gives 0, which the record defines as whichever measurement runs.
constexpr auto measure_abort = action_schema<K::MeasureAbort>(field<&MeasureAbort::request_id>(Defaulted));
// The hash alone is enough: it gives gain 1, rate 1, no loop and a start at 0 seconds. These
// defaults live in the record, so changing an initial value there changes what short messages
// mean.
constexpr auto audition_asset = action_schema<K::AuditionAsset>(
    field<&AuditionAsset::asset_hash>(), field<&AuditionAsset::gain>(Defaulted), field<&AuditionAsset::rate>(Defaulted),
    field<&AuditionAsset::loop>(Defaulted), field<&AuditionAsset::loop_secs>(Defaulted),
    field<&AuditionAsset::start_secs>(Defaulted), field<&AuditionAsset::loop_start_secs>(Defaulted));
constexpr auto import_asset =
    action_schema<K::ImportAsset>(field<&ImportAsset::track_id>(), field<&ImportAsset::asset_hash>(),
                                  field<&ImportAsset::start_beats>(), field<&ImportAsset::name>());

// Each schema above must appear in this list to be found by its kind.
constexpr auto device_tap_commands_readers = action_reader_group<ActionReaderGroup::DeviceTap>(
    set_midi_input, set_viz_tap, bypass_warp, set_bass_tap, set_harm_tap, subscribe_eq_analysis, measure_claim,
    measure_start, measure_abort, audition_asset, import_asset);

}  // namespace

std::span<const ActionReaderEntry> device_tap_action_readers() noexcept { return device_tap_commands_readers; }

}  // namespace kv::server
