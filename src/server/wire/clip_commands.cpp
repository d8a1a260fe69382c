/*
 * Declares how the payloads of the clip commands are read into their records. Each schema names
 * the kind and then the record members, in the order the array form must follow; the object form
 * finds them by key instead. Whether a field may be missing follows from its type or from the
 * presence flag beside it. Nothing here checks that a clip, track or take exists or that a number
 * makes sense: the schemas only shape the data, and the table at the end makes them reachable by
 * kind.
 */
#include "server/wire/clip_commands.hpp"

#include "core/session/record_readers.hpp"
#include "server/wire/action_reader_table.hpp"

namespace kv::server {
namespace {

using namespace action;
using core::field;
using K = EngineActionKind;
using enum core::Presence;

// The first four fields are required and the rest are optionals, so a gain of 0 stays distinct
// from no gain sent. In the array form position decides: asset_hash is the seventh value after the
// tag, so a sender who wants it must fill the places of midi_notes and clip_id first, with null
// for none. Inserting a field in the middle would shift the meaning of every later element; new
// optional fields belong at the end.
constexpr auto add_clip = action_schema<K::AddClip>(
    field<&AddClip::track_id>(), field<&AddClip::start_beats>(), field<&AddClip::length_beats>(),
    field<&AddClip::name>(), field<&AddClip::midi_notes>(), field<&AddClip::clip_id>(), field<&AddClip::asset_hash>(),
    field<&AddClip::kind>(), field<&AddClip::color>(), field<&AddClip::gain>(), field<&AddClip::fade_in>(),
    field<&AddClip::fade_out>(), field<&AddClip::fade_in_bend>(), field<&AddClip::fade_out_bend>(),
    field<&AddClip::gain_envelope>(), field<&AddClip::sequencer_config>(), field<&AddClip::source_offset>(),
    field<&AddClip::source_offset_sec>(), field<&AddClip::clip_duration_sec>(), field<&AddClip::crossfade_beats>());
constexpr auto remove_clip = action_schema<K::RemoveClip>(field<&RemoveClip::clip_id>());
// new_track_id is optional, but the array form must still carry its element
// (null: none).
constexpr auto move_clip = action_schema<K::MoveClip>(
    field<&MoveClip::clip_id>(), field<&MoveClip::new_start_beats>(),
    field<&MoveClip::new_track_id>(OptionalNoPositionalDefault));
constexpr auto resize_clip = action_schema<K::ResizeClip>(
    field<&ResizeClip::clip_id>(), field<&ResizeClip::new_length_beats>());
constexpr auto rename_clip = action_schema<K::RenameClip>(field<&RenameClip::clip_id>(), field<&RenameClip::name>());
constexpr auto set_clip_mute = action_schema<K::SetClipMute>(
    field<&SetClipMute::clip_id>(), field<&SetClipMute::muted>());
constexpr auto set_clip_color = action_schema<K::SetClipColor>(
    field<&SetClipColor::clip_id>(), field<&SetClipColor::color>());
constexpr auto trim_clip_left = action_schema<K::TrimClipLeft>(
    field<&TrimClipLeft::clip_id>(), field<&TrimClipLeft::new_start_beats>());
constexpr auto slip_clip = action_schema<K::SlipClip>(field<&SlipClip::clip_id>(), field<&SlipClip::source_offset>());
// Both times are optional, which keeps "not sent" apart from an explicit 0 seconds.
constexpr auto set_clip_asset = action_schema<K::SetClipAsset>(
    field<&SetClipAsset::clip_id>(), field<&SetClipAsset::asset_hash>(), field<&SetClipAsset::length_secs>(),
    field<&SetClipAsset::source_offset_sec>());
// clip_id is optional yet comes first. The object form can simply omit it, while an array holds
// its place with null so that the two hashes keep theirs: null, "a", "b" relinks every clip from a
// to b.
constexpr auto relink_clip_asset = action_schema<K::RelinkClipAsset>(
    field<&RelinkClipAsset::clip_id>(), field<&RelinkClipAsset::from_hash>(), field<&RelinkClipAsset::to_hash>());
constexpr auto group_clips_as_takes = action_schema<K::GroupClipsAsTakes>(
    field<&GroupClipsAsTakes::clip_ids>(), field<&GroupClipsAsTakes::take_id>());
// The take comes before the clip here, unlike the schemas that begin with clip_id. Both are
// strings, so swapped array elements would still read without an error.
constexpr auto set_active_take = action_schema<K::SetActiveTake>(
    field<&SetActiveTake::take_id>(), field<&SetActiveTake::clip_id>());
constexpr auto set_clip_midi_notes = action_schema<K::SetClipMidiNotes>(
    field<&SetClipMidiNotes::clip_id>(), field<&SetClipMidiNotes::notes>());
constexpr auto set_clip_midi_cc = action_schema<K::SetClipMidiCc>(
    field<&SetClipMidiCc::clip_id>(), field<&SetClipMidiCc::cc_events>());
constexpr auto set_clip_gain = action_schema<K::SetClipGain>(
    field<&SetClipGain::clip_id>(), field<&SetClipGain::gain>());
// Both fade lengths must be sent together, even when only one changes. The bends may be left out
// and then arrive as none rather than as 0.
constexpr auto set_clip_fade = action_schema<K::SetClipFade>(
    field<&SetClipFade::clip_id>(), field<&SetClipFade::fade_in>(), field<&SetClipFade::fade_out>(),
    field<&SetClipFade::fade_in_bend>(), field<&SetClipFade::fade_out_bend>());
constexpr auto set_crossfade = action_schema<K::SetCrossfade>(
    field<&SetCrossfade::clip_id>(), field<&SetCrossfade::crossfade_beats>(), field<&SetCrossfade::crossfade_bend>());
// From here on the documents are raw JSON marked Defaulted: a message with only the clip_id is
// accepted and leaves the document as JSON null, which the receiver must be ready for.
constexpr auto set_clip_gain_envelope = action_schema<K::SetClipGainEnvelope>(
    field<&SetClipGainEnvelope::clip_id>(), field<&SetClipGainEnvelope::gain_envelope>(Defaulted));
constexpr auto set_clip_fx = action_schema<K::SetClipFx>(
    field<&SetClipFx::clip_id>(), field<&SetClipFx::clip_fx>(Defaulted));
constexpr auto set_pitch_edits = action_schema<K::SetPitchEdits>(
    field<&SetPitchEdits::clip_id>(), field<&SetPitchEdits::pitch_edits>(Defaulted));
constexpr auto set_clip_notation = action_schema<K::SetClipNotation>(
    field<&SetClipNotation::clip_id>(), field<&SetClipNotation::notation>(Defaulted));
constexpr auto set_sequencer_config = action_schema<K::SetSequencerConfig>(
    field<&SetSequencerConfig::clip_id>(), field<&SetSequencerConfig::config>(Defaulted));
// The row and the step address one cell, so both are required along with the clip; only the patch
// may be missing, and it is then JSON null.
constexpr auto set_sequencer_step = action_schema<K::SetSequencerStep>(
    field<&SetSequencerStep::clip_id>(), field<&SetSequencerStep::row_id>(), field<&SetSequencerStep::step>(),
    field<&SetSequencerStep::patch>(Defaulted));
constexpr auto set_sequencer_row = action_schema<K::SetSequencerRow>(
    field<&SetSequencerRow::clip_id>(), field<&SetSequencerRow::row_id>(), field<&SetSequencerRow::patch>(Defaulted));

// The order in this list has no effect on lookup, since find_action_reader files entries by their
// kind. What matters is that every clip schema is named here.
constexpr auto clip_commands_readers = action_reader_group<ActionReaderGroup::Clip>(
    add_clip, remove_clip, move_clip, resize_clip, rename_clip, set_clip_mute, set_clip_color, set_clip_midi_notes,
    set_clip_midi_cc, set_clip_gain, set_clip_fade, set_clip_asset, trim_clip_left, slip_clip, set_crossfade,
    set_clip_gain_envelope, set_clip_fx, set_pitch_edits, set_clip_notation, set_sequencer_config, set_sequencer_step,
    set_sequencer_row, group_clips_as_takes, set_active_take, relink_clip_asset);

}  // namespace

// The table has static storage, so pointers kept to its entries stay valid for the whole run.
std::span<const ActionReaderEntry> clip_action_readers() noexcept { return clip_commands_readers; }

}  // namespace kv::server
