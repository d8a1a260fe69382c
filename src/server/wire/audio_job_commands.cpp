/*
 * Maps the payloads of the audio commands onto their records and holds the rule for stem model
 * names. Most fields use the standard readers; the model name goes through read_stem_model, which
 * applies is_stem_model_name before the record is filled, so a refused name never reaches a job.
 * The finished table is handed out as a span for the lookup by kind.
 */
#include "server/wire/audio_job_commands.hpp"

#include "core/session/record_readers.hpp"
#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using core::field_with;
using K = EngineActionKind;
using enum core::Presence;

// Checks the text only when the value is a string. Any other kind falls through to
// core::read_value, so a number sent as the model gets the ordinary type error instead of the
// message about names. The check has to come first because the value is moved from afterwards.
core::ReadStatus read_stem_model(core::BufferedValue&& value, std::string& out) {
    if (value.kind() == core::ValueKind::String && !is_stem_model_name(value.as_string())) {
        return core::invalid_value(value, "a stem model name (letters, digits, '_', '-' and '.', not a path)");
    }
    return core::read_value(std::move(value), out);
}

constexpr auto warp_clip = action_schema<K::WarpClip>(field<&WarpClip::clip_id>(), field<&WarpClip::warp>());
constexpr auto convert_clip_to_midi = action_schema<K::ConvertClipToMidi>(
    field<&ConvertClipToMidi::clip_id>(), field<&ConvertClipToMidi::target_track_id>());
constexpr auto detect_clip_bpm = action_schema<K::DetectClipBpm>(field<&DetectClipBpm::clip_id>());
// A message without a model keeps the record's initial name. The tuning options are optionals, so
// the job can tell an option that was not sent from one sent as 0 or false.
constexpr auto stem_separate = action_schema<K::StemSeparate>(
    field<&StemSeparate::request_id>(), field<&StemSeparate::source_hash>(),
    field_with<&StemSeparate::model, &read_stem_model>(Defaulted), field<&StemSeparate::shifts>(),
    field<&StemSeparate::overlap>(), field<&StemSeparate::ensemble>(), field<&StemSeparate::max_mdx>());
constexpr auto stem_cancel = action_schema<K::StemCancel>(field<&StemCancel::request_id>());
constexpr auto pitch_analyze = action_schema<K::PitchAnalyze>(
    field<&PitchAnalyze::request_id>(), field<&PitchAnalyze::spectro>(),
    field_with<&PitchAnalyze::frames, &core::read_usize_into>(), field_with<&PitchAnalyze::bins, &core::read_usize_into>(),
    field<&PitchAnalyze::bin_hz>(), field<&PitchAnalyze::notes>(),
    field_with<&PitchAnalyze::iters, &core::read_usize_into>(Defaulted));
constexpr auto pitch_bake =
    action_schema<K::PitchBake>(field<&PitchBake::request_id>(), field<&PitchBake::source_hash>(),
                                field<&PitchBake::notes>(), field<&PitchBake::preserve_formants>(Defaulted));

constexpr auto readers = action_reader_group<ActionReaderGroup::AudioJob>(
    warp_clip, convert_clip_to_midi, detect_clip_bpm, stem_separate, stem_cancel, pitch_analyze, pitch_bake);

// Explicit ASCII ranges keep the answer independent of the locale, and every byte of a multi-byte
// UTF-8 character fails.
bool model_char(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

}  // namespace

bool is_stem_model_name(std::string_view name) noexcept {
    for (const char c : name) {
        if (!model_char(c)) return false;
    }
    // Single dots are allowed, so the loop alone would accept a pair of them: "v1.2" passes,
    // "a..b" is refused here, and "../a" already failed at the slash.
    return name.find("..") == std::string_view::npos;
}

std::span<const ActionReaderEntry> audio_job_action_readers() noexcept { return readers; }

}  // namespace kv::server
