/*
 * Sets out the fields of the transport, recording, export and time-setting commands in
 * compile-time schemas and returns them as one span. Positions and lengths are in beats, except
 * the recording latency offset, which is in milliseconds. Settings that can be changed in part use
 * optional members, so a value that was not given stays visible as such.
 */
#include "server/wire/transport_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// A Record command without an offset is valid and uses 0 ms.
constexpr auto record = action_schema<K::Record>(field<&Record::latency_offset_ms>(Defaulted));
// The Defaulted fields fall back to no normalizing, no dither and no tail. A bit_depth without a
// value stays empty here and is taken as 24 later.
constexpr auto export_mix = action_schema<K::ExportMix>(
    field<&ExportMix::request_id>(), field<&ExportMix::start_beats>(), field<&ExportMix::end_beats>(),
    field<&ExportMix::path>(), field<&ExportMix::bit_depth>(), field<&ExportMix::normalize>(Defaulted),
    field<&ExportMix::dither>(Defaulted), field<&ExportMix::tail_beats>(Defaulted));
constexpr auto seek = action_schema<K::Seek>(field<&Seek::position_beats>());
// lock_to_locators has three states: true, false, and no value, which leaves the lock unchanged.
constexpr auto set_punch = action_schema<K::SetPunch>(
    field<&SetPunch::enabled>(), field<&SetPunch::in>(), field<&SetPunch::out>(),
    field<&SetPunch::lock_to_locators>());
constexpr auto set_locators = action_schema<K::SetLocators>(field<&SetLocators::left>(), field<&SetLocators::right>());
constexpr auto set_pre_roll = action_schema<K::SetPreRoll>(field<&SetPreRoll::beats>());
constexpr auto set_post_roll = action_schema<K::SetPostRoll>(field<&SetPostRoll::beats>());
constexpr auto set_count_in = action_schema<K::SetCountIn>(field<&SetCountIn::beats>());
// auto_quantize is JSON inside an optional, so it can be without a value or hold a JSON null; a
// consumer has to check for both.
constexpr auto set_record_modes = action_schema<K::SetRecordModes>(
    field<&SetRecordModes::common>(), field<&SetRecordModes::audio>(), field<&SetRecordModes::midi>(),
    field<&SetRecordModes::auto_quantize>());
constexpr auto set_time_format = action_schema<K::SetTimeFormat>(
    field<&SetTimeFormat::primary>(), field<&SetTimeFormat::secondary>());

constexpr auto transport_commands_readers = action_reader_group<ActionReaderGroup::Transport>(
    record, export_mix, seek, set_punch, set_locators, set_pre_roll, set_post_roll, set_count_in, set_record_modes,
    set_time_format);

}  // namespace

std::span<const ActionReaderEntry> transport_action_readers() noexcept { return transport_commands_readers; }

}  // namespace kv::server
