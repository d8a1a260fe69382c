/*
 * Binds the sound-parameter command kinds to their records through compile-time schemas and
 * gathers them into one table. Each schema names a kind and the record members to fill; the table
 * reaches other code only as the span returned at the end. A field marked Defaulted may be missing
 * and then keeps the member's initial value.
 */
#include "server/wire/sound_param_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

constexpr auto set_synth_param =
    action_schema<K::SetSynthParam>(field<&SetSynthParam::key>(), field<&SetSynthParam::value>());
constexpr auto set_fx_param = action_schema<K::SetFxParam>(field<&SetFxParam::key>(), field<&SetFxParam::value>());
constexpr auto set_track_fx_param = action_schema<K::SetTrackFxParam>(
    field<&SetTrackFxParam::track_id>(), field<&SetTrackFxParam::key>(), field<&SetTrackFxParam::value>());
// A one-channel response can leave out ir_pcm_r, which then stays empty, and a missing rig stays
// 0.
constexpr auto set_guitar_ir = action_schema<K::SetGuitarIr>(
    field<&SetGuitarIr::track_id>(), field<&SetGuitarIr::ir_pcm>(), field<&SetGuitarIr::ir_pcm_r>(Defaulted),
    field<&SetGuitarIr::sr>(), field<&SetGuitarIr::rig>(Defaulted));
// Only rig is Defaulted. The same mark on nam_json would turn a missing text into a blank one,
// which clears the model.
constexpr auto set_guitar_nam = action_schema<K::SetGuitarNam>(
    field<&SetGuitarNam::track_id>(), field<&SetGuitarNam::nam_json>(), field<&SetGuitarNam::rig>(Defaulted));
// The rows arrive as one flat list: two rows are 12 numbers, and the second row's beat is at index
// 6.
constexpr auto set_harmony_map = action_schema<K::SetHarmonyMap>(field<&SetHarmonyMap::rows>());
constexpr auto set_guitar_board =
    action_schema<K::SetGuitarBoard>(field<&SetGuitarBoard::track_id>(), field<&SetGuitarBoard::board>());
constexpr auto set_eq_state = action_schema<K::SetEqState>(field<&SetEqState::eq>());
constexpr auto set_track_qrhythm =
    action_schema<K::SetTrackQrhythm>(field<&SetTrackQrhythm::track_id>(), field<&SetTrackQrhythm::patch>());

// A new schema must be listed here as well as defined above, or the returned span will not contain
// it.
constexpr auto sound_param_commands_readers = action_reader_group<ActionReaderGroup::SoundParam>(
    set_synth_param, set_fx_param, set_track_fx_param, set_guitar_ir, set_guitar_nam, set_harmony_map,
    set_guitar_board, set_eq_state, set_track_qrhythm);

}  // namespace

std::span<const ActionReaderEntry> sound_param_action_readers() noexcept { return sound_param_commands_readers; }

}  // namespace kv::server
