#include "server/wire/transport_commands.hpp"

#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::FieldSpec;
using core::RecordSchema;
using core::SchemaKind;
using enum core::Presence;

constexpr FieldSpec record_fields[] = {field<&Record::latency_offset_ms>("latency_offset_ms", Defaulted)};
constexpr RecordSchema record_schema{SchemaKind::Variant, "Record", record_fields};

constexpr FieldSpec export_mix_fields[] = {
    field<&ExportMix::request_id>("request_id", Required),
    field<&ExportMix::start_beats>("start_beats", Required),
    field<&ExportMix::end_beats>("end_beats", Required),
    field<&ExportMix::path>("path", Required),
    field<&ExportMix::bit_depth>("bit_depth", Optional),
    field<&ExportMix::normalize>("normalize", Defaulted),
    field<&ExportMix::dither>("dither", Defaulted),
    field<&ExportMix::tail_beats>("tail_beats", Defaulted),
};
constexpr RecordSchema export_mix_schema{SchemaKind::Variant, "ExportMix", export_mix_fields};

constexpr FieldSpec seek_fields[] = {field<&Seek::position_beats>("position_beats", Required)};
constexpr RecordSchema seek_schema{SchemaKind::Variant, "Seek", seek_fields};

constexpr FieldSpec set_punch_fields[] = {
    field<&SetPunch::enabled>("enabled", Required),
    field<&SetPunch::in>("in", Required),
    field<&SetPunch::out>("out", Required),
    field<&SetPunch::lock_to_locators>("lock_to_locators", Optional),
};
constexpr RecordSchema set_punch_schema{SchemaKind::Variant, "SetPunch", set_punch_fields};

constexpr FieldSpec set_locators_fields[] = {
    field<&SetLocators::left>("left", Required),
    field<&SetLocators::right>("right", Required),
};
constexpr RecordSchema set_locators_schema{SchemaKind::Variant, "SetLocators", set_locators_fields};

constexpr FieldSpec set_pre_roll_fields[] = {field<&SetPreRoll::beats>("beats", Required)};
constexpr RecordSchema set_pre_roll_schema{SchemaKind::Variant, "SetPreRoll", set_pre_roll_fields};
constexpr FieldSpec set_post_roll_fields[] = {field<&SetPostRoll::beats>("beats", Required)};
constexpr RecordSchema set_post_roll_schema{SchemaKind::Variant, "SetPostRoll", set_post_roll_fields};
constexpr FieldSpec set_count_in_fields[] = {field<&SetCountIn::beats>("beats", Required)};
constexpr RecordSchema set_count_in_schema{SchemaKind::Variant, "SetCountIn", set_count_in_fields};

constexpr FieldSpec set_record_modes_fields[] = {
    field<&SetRecordModes::common>("common", Optional),
    field<&SetRecordModes::audio>("audio", Optional),
    field<&SetRecordModes::midi>("midi", Optional),
    field<&SetRecordModes::auto_quantize>("auto_quantize", Optional),
};
constexpr RecordSchema set_record_modes_schema{SchemaKind::Variant, "SetRecordModes", set_record_modes_fields};

constexpr FieldSpec set_time_format_fields[] = {
    field<&SetTimeFormat::primary>("primary", Optional),
    field<&SetTimeFormat::secondary>("secondary", Optional),
};
constexpr RecordSchema set_time_format_schema{SchemaKind::Variant, "SetTimeFormat", set_time_format_fields};

constexpr ActionReaderEntry readers[] = {
    action_reader<Record>(EngineActionKind::Record, record_schema),
    action_reader<ExportMix>(EngineActionKind::ExportMix, export_mix_schema),
    action_reader<Seek>(EngineActionKind::Seek, seek_schema),
    action_reader<SetPunch>(EngineActionKind::SetPunch, set_punch_schema),
    action_reader<SetLocators>(EngineActionKind::SetLocators, set_locators_schema),
    action_reader<SetPreRoll>(EngineActionKind::SetPreRoll, set_pre_roll_schema),
    action_reader<SetPostRoll>(EngineActionKind::SetPostRoll, set_post_roll_schema),
    action_reader<SetCountIn>(EngineActionKind::SetCountIn, set_count_in_schema),
    action_reader<SetRecordModes>(EngineActionKind::SetRecordModes, set_record_modes_schema),
    action_reader<SetTimeFormat>(EngineActionKind::SetTimeFormat, set_time_format_schema),
};

}  // namespace

std::span<const ActionReaderEntry> transport_action_readers() noexcept { return readers; }

}  // namespace kv::server
