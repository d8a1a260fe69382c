/*
 * Connects the built-in instrument commands and the folder listing to their records, using
 * constexpr schemas gathered in one table and returned as a span. Ranges are not enforced by these
 * schemas; velocity limits and the length of the drum parameter list are handled by the engine.
 */
#include "server/wire/trigger_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_synth_wave =
    action_schema<K::SetSynthWave>(field<&SetSynthWave::osc>(), field<&SetSynthWave::wave>());
constexpr auto kick_trigger =
    action_schema<K::KickTrigger>(field<&KickTrigger::velocity>(), field<&KickTrigger::track_id>());
constexpr auto set_kick_param =
    action_schema<K::SetKickParam>(field<&SetKickParam::key>(), field<&SetKickParam::value>());
// Only note is Defaulted: a drum trigger sent without one gets 60, not 0.
constexpr auto drum_trigger =
    action_schema<K::DrumTrigger>(field<&DrumTrigger::slot>(), field<&DrumTrigger::velocity>(),
                                  field<&DrumTrigger::track_id>(), field<&DrumTrigger::note>(Defaulted));
// The list may have any length here. With 64 values sent, the engine adds six zeros; with 80, it
// drops the last ten.
constexpr auto set_drum_params =
    action_schema<K::SetDrumParams>(field<&SetDrumParams::slot>(), field<&SetDrumParams::params>());
constexpr auto list_dir = action_schema<K::ListDir>(field<&ListDir::path>(), field<&ListDir::request_id>());

constexpr auto trigger_commands_readers = action_reader_group<ActionReaderGroup::Trigger>(set_synth_wave, kick_trigger, set_kick_param,
                                                                         drum_trigger, set_drum_params, list_dir);

}  // namespace

std::span<const ActionReaderEntry> trigger_action_readers() noexcept { return trigger_commands_readers; }

}  // namespace kv::server
