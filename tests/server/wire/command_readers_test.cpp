/*
 * Pins down how JSON commands become typed action records: the shape of the readers' schemas, the
 * values read and the exact text of errors. A command comes in two forms, an object with an action
 * key or an array whose first element is the action name and whose other elements are the fields
 * in order. The schema test compares find_action_reader's entries with a hand-written table, in
 * both directions. The others send literal JSON through error_of or read_as and compare the
 * message or the record. The tests share no state, so each can run alone.
 */
#include <cmath>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/wire/action_reader_table.hpp"
#include "server/wire/arrangement_commands.hpp"
#include "server/wire/clip_commands.hpp"
#include "server/wire/engine_action.hpp"
#include "server/wire/marker_commands.hpp"
#include "server/wire/track_commands.hpp"
#include "server/wire/transport_commands.hpp"
#include "server/wire/warp_commands.hpp"

#include "read_helpers.hpp"

namespace kv::server {
namespace {

using K = EngineActionKind;

using test::error_of;
using test::read_as;

// Field count and the number of leading array elements that must be present,
// per kind, as the command tables give them.
TEST(CommandSchemas, FieldCountsAndArrayForms) {
    // One row per kind. The action name at the head of an array does not count as an element: with
    // {ExportMix, 8, 4}, three elements after the name are an error in ErrorTexts, while six are
    // accepted in TransportRecords and the last two fields take their defaults.
    struct Shape {
        K kind;
        std::size_t fields;
        // This can equal the field count even when a field is optional. MoveClip is 3 of 3
        // although its last element may be null, so the array form has to write that null out.
        // RelinkClipAsset is also 3 of 3, yet its object form may leave clip_id out.
        std::size_t required_elements;
    };
    // Rows are looked up by kind, so their order is free. A kind that gains a reader needs a row
    // here, or the second loop fails; a changed field count or default needs its row changed too.
    const Shape shapes[] = {
        {K::Record, 1, 0},                 {K::ExportMix, 8, 4},
        {K::Seek, 1, 1},                   {K::SetPunch, 4, 3},
        {K::SetLocators, 2, 2},            {K::SetPreRoll, 1, 1},
        {K::SetPostRoll, 1, 1},            {K::SetCountIn, 1, 1},
        {K::SetRecordModes, 4, 0},         {K::SetTimeFormat, 2, 0},
        {K::SetActiveTrackVersion, 2, 2},  {K::RenameTrackVersion, 3, 3},
        {K::CreateTrackVersion, 2, 2},     {K::DeleteTrackVersion, 2, 2},
        {K::SetTrackRole, 2, 1},           {K::SetTrackIcon, 2, 1},
        {K::SetTrackTimeBase, 2, 1},       {K::SetTrackDrumQ, 2, 1},
        {K::SetTrackTagGroup, 2, 1},       {K::SetFolderGroupEdit, 2, 1},
        {K::SetTrackAb, 2, 1},             {K::SetTrackInsertAb, 3, 2},
        {K::SetChordEvents, 1, 1},         {K::SetLinkGroups, 1, 1},
        {K::SetMixerSnapshots, 1, 1},      {K::SetAutomation, 1, 0},
        {K::SetScoreLayout, 1, 0},         {K::SetArranger, 1, 0},
        {K::SetSignatureMap, 1, 0},        {K::SetTransposeMap, 1, 0},
        {K::SetGlobalMod, 2, 0},           {K::SetHarmonicDoc, 2, 0},
        {K::SolveCounterpoint, 2, 2},      {K::AddClip, 20, 4},
        {K::RemoveClip, 1, 1},             {K::MoveClip, 3, 3},
        {K::ResizeClip, 2, 2},             {K::RenameClip, 2, 2},
        {K::SetClipMute, 2, 2},            {K::SetClipColor, 2, 2},
        {K::TrimClipLeft, 2, 2},           {K::SlipClip, 2, 2},
        {K::SetClipAsset, 4, 2},           {K::RelinkClipAsset, 3, 3},
        {K::GroupClipsAsTakes, 2, 2},      {K::SetActiveTake, 2, 2},
        {K::SetClipMidiNotes, 2, 2},       {K::SetClipMidiCc, 2, 2},
        {K::SetClipGain, 2, 2},            {K::SetClipFade, 5, 3},
        {K::SetCrossfade, 3, 2},           {K::SetClipGainEnvelope, 2, 1},
        {K::SetClipFx, 2, 1},              {K::SetPitchEdits, 2, 1},
        {K::SetClipNotation, 2, 1},        {K::SetSequencerConfig, 2, 1},
        {K::SetSequencerStep, 4, 3},       {K::SetSequencerRow, 3, 2},
        {K::AddMarker, 6, 1},              {K::RenameMarker, 2, 2},
        {K::DeleteMarker, 1, 1},           {K::MoveMarker, 3, 2},
        {K::AddAudioRegion, 6, 1},         {K::UpdateAudioRegion, 5, 1},
        {K::DeleteAudioRegion, 1, 1},      {K::SetWarpMarkers, 8, 1},
        {K::SetHitpoints, 2, 1},           {K::SetWarpEditMode, 2, 2},
        {K::SetMute, 2, 2},
        // Tempo, loop, bounce, track list, mixer, device and output commands.
        {K::SetBpm, 1, 1},                 {K::SetTempoMap, 1, 0},
        {K::SetTimeSignature, 2, 2},       {K::SetMetronome, 3, 1},
        {K::SetLooping, 3, 3},             {K::BounceTrack, 6, 4},
        {K::AddTrack, 7, 2},               {K::AddReturnTrack, 3, 1},
        {K::DuplicateTrack, 2, 1},         {K::RemoveTrack, 1, 1},
        {K::RenameTrack, 2, 2},            {K::ReorderTrack, 2, 2},
        {K::SetFader, 3, 2},               {K::SetMasterFader, 2, 1},
        {K::SetPan, 3, 2},                 {K::SetSolo, 2, 2},
        {K::SetSoloSafe, 2, 2},            {K::SetTrackPhaseInvert, 2, 2},
        {K::SetTrackChannelMode, 2, 2},    {K::ArmTrack, 2, 2},
        {K::SetTrackColor, 2, 2},          {K::SetTrackInput, 2, 2},
        {K::SetAudioDevice, 1, 1},         {K::SetAudioInputDevice, 1, 1},
        {K::SetAudioHost, 2, 1},           {K::SetBufferSize, 1, 1},
        {K::SetLookaheadGuard, 1, 1},      {K::SetMidiOutput, 2, 2},
        {K::SetNativeOutput, 1, 1},
        // Drum kit, synth engine, orchestra, tuning, sample rate, plug-ins.
        {K::SetDrumChokeGroup, 2, 2},      {K::SetDrumSample, 3, 1},
        {K::SetDrumSchedule, 2, 1},        {K::HyperNoteOn, 4, 3},
        {K::HyperNoteOff, 3, 2},           {K::SetHyperParam, 3, 2},
        {K::SetHyperSample, 4, 4},         {K::SetHyperDoc, 2, 1},
        {K::SetHyperExpression, 4, 0},     {K::SetHyperWindParam, 3, 2},
        {K::HyperWindCc, 3, 2},            {K::HyperWindBend, 3, 2},
        {K::HyperWindAftertouch, 2, 1},    {K::SetOrchDoc, 3, 1},
        {K::SetOrchSection, 3, 3},         {K::SetOrchParam, 4, 4},
        {K::SetOrchSeat, 10, 2},           {K::SetOrchExpression, 5, 2},
        {K::OrchNoteOn, 4, 4},             {K::OrchNoteOff, 3, 3},
        {K::SetInsertTuningMode, 2, 2},    {K::MtsSetEnabled, 1, 1},
        {K::MtsPublish, 2, 1},             {K::SetSampleRate, 1, 1},
        {K::ClearPluginQuarantine, 1, 0},  {K::LoadPlugin, 5, 4},
        {K::UnloadPlugin, 2, 1},           {K::SetPluginBypass, 3, 2},
        {K::ReorderPlugins, 2, 1},         {K::GetPluginParams, 2, 1},
        {K::SavePluginState, 2, 1},        {K::LoadPluginState, 3, 2},
        // Sends, track settings, VCA, inputs, documents, direct outputs.
        {K::SetTrackSend, 4, 3},           {K::SetSendLevel, 3, 3},
        {K::SetSendPreFader, 3, 3},        {K::SetSendBypassed, 3, 3},
        {K::SetSendPan, 3, 3},             {K::SetTrackScSource, 2, 1},
        {K::SetTrackNotes, 2, 2},          {K::SetTrackLocked, 2, 2},
        {K::SetTrackMonitorMode, 2, 2},    {K::SetTrackListen, 2, 2},
        {K::SetTrackTapPoint, 2, 2},       {K::SetTrackTimeOffset, 2, 2},
        {K::SetTrackGainTrim, 2, 2},       {K::SetVcaOffset, 2, 2},
        {K::AddVcaTarget, 2, 2},           {K::RemoveVcaTarget, 2, 2},
        {K::SetTrackMidiQuantize, 2, 2},   {K::SetTrackInputSources, 2, 1},
        {K::SetFollowMode, 2, 2},          {K::SetTrackMidiInserts, 2, 1},
        {K::SetTrackInstrumentRig, 2, 1},  {K::SetSampler, 2, 1},
        {K::SetModular, 2, 1},             {K::SetOrchestra, 2, 1},
        {K::AddDirectOutput, 2, 2},        {K::RemoveDirectOutput, 2, 2},
        // Track instrument, outputs and MIDI.
        {K::SetTrackInstrumentPreset, 4, 2},   {K::SetTrackInstrumentPlugin, 4, 4},
        {K::ClearTrackInstrumentPlugin, 1, 1}, {K::SetTrackOutput, 2, 1},
        {K::SetTrackMidiOutput, 2, 1},         {K::SetTrackMidiOutTracks, 2, 1},
        {K::SendMidiSysex, 2, 2},              {K::SetChordTargetTrack, 2, 1},
        {K::SetTrackMidiTranspose, 2, 2},      {K::SetTrackMidiVelocityScale, 2, 2},
        {K::SetTrackMidiVelocityOffset, 2, 2}, {K::SetTrackMidiChannel, 2, 2},
    };
    // Collects the kinds of the rows so that the second loop can look for readers that have no
    // row.
    std::set<K> listed;
    for (const auto& s : shapes) {
        const ActionReaderEntry* e = find_action_reader(s.kind);
        // This has to be an ASSERT: the next lines dereference the entry, and the last loop of the
        // test dereferences the same lookup without a check of its own. The EXPECTs that follow
        // let one wrong row be reported without hiding the rows after it.
        ASSERT_NE(e, nullptr) << engine_action_name(s.kind);
        EXPECT_EQ(e->schema.name, engine_action_name(s.kind));
        EXPECT_EQ(e->schema.kind, core::SchemaKind::Variant);
        EXPECT_EQ(e->schema.fields.size(), s.fields) << engine_action_name(s.kind);
        EXPECT_EQ(core::required_elements(e->schema), s.required_elements) << engine_action_name(s.kind);
        listed.insert(s.kind);
    }
    // Every described kind is listed above, and only kinds with fields have readers.
    for (std::size_t i = 0; i < engine_action_kind_count; ++i) {
        // Walking the indexes reaches every kind only while the enumerators run from 0 without
        // gaps up to engine_action_kind_count.
        const auto kind = static_cast<K>(i);
        // A kind without a reader is passed over, so this loop does not demand a reader for each
        // kind that has fields. It only demands that an existing reader has a row and belongs to a
        // kind with fields.
        if (find_action_reader(kind) != nullptr) {
            EXPECT_TRUE(listed.contains(kind)) << engine_action_name(kind);
            EXPECT_TRUE(engine_action_has_fields(kind));
        }
    }
    // Of the kinds whose array form may stop anywhere, these are described.
    const std::set<K> may_end_early = {K::Record,      K::SetTempoMap,    K::SetAutomation,     K::SetScoreLayout,
                                       K::SetGlobalMod, K::SetRecordModes, K::SetTimeFormat,     K::SetArranger,
                                       K::SetSignatureMap, K::SetTransposeMap, K::SetHarmonicDoc, K::SetGlobalScale,
                                       K::SetReferenceTrack, K::SetMidiOwnership, K::SetLiveInput, K::SetMasterFx,
                                       K::SetHyperExpression, K::ListDir, K::MeasureAbort, K::ClassifyPlugins,
                                       K::ClearPluginQuarantine};
    // A set drops repeated names, so the size check catches a kind written twice as well as one
    // added or removed without updating the number. It also covers the names that have no row
    // above, such as ListDir, which the loop below does not visit.
    EXPECT_EQ(may_end_early.size(), 21u);
    for (const auto& s : shapes) {
        // Checks both answers: Record must be allowed to end early and Seek must not. Among the
        // rows, the kinds in this set are exactly those with 0 required elements, so a row whose
        // second number becomes 0, or stops being 0, needs the set changed as well.
        EXPECT_EQ(core::array_form_may_end_early(find_action_reader(s.kind)->schema), may_end_early.contains(s.kind))
            << engine_action_name(s.kind);
    }
}

// The messages are compared in full, so wording, backquotes and the singular or plural of
// "element" all count. Many inputs are wrong in more than one way, which also fixes the order in
// which problems are found: a bad value or a repeated key is reported as it is met, a missing
// field only once the object has been read. EXPORT_MIX with just a bit_depth of 70000 therefore
// complains about the number and not about the absent request_id.
TEST(CommandReaders, ErrorTexts) {
    struct Case {
        // Raw strings keep the JSON quotes readable. The ADD_CLIP case that spans two lines has a
        // real line break in its text, which JSON treats as white space between tokens.
        const char* text;
        // When several fields are missing, the message names the first in field order: ADD_CLIP
        // alone lacks track_id, and once that is given it lacks start_beats. Keys match by exact
        // case, so Track_Id does not count as track_id.
        const char* error;
    };
    // Numbers fail in two ways. A wrong kind of number is an invalid type, so 24.0 is refused for
    // u16 although it is whole; an integer out of range is an invalid value, as with 70000 for u16
    // (at most 65535), 4294967296 for u32 (one above its maximum) and -1 for u64. Null is accepted
    // only where a field is optional or holds free JSON. It still counts as an occurrence, so gain
    // given as null and then as 1 is a duplicate field.
    const Case cases[] = {
        // Transport, recording and export.
        {R"({"action":"RECORD","latency_offset_ms":null})", "invalid type: null, expected f64"},
        {R"({"action":"SEEK","position_beats":1,"position_beats":2})", "duplicate field `position_beats`"},
        {R"({"action":"SET_TIME_FORMAT","primary":null,"primary":"bars"})", "duplicate field `primary`"},
        {R"({"action":"EXPORT_MIX","start_beats":0,"end_beats":4})", "missing field `request_id`"},
        {R"({"action":"EXPORT_MIX","request_id":1,"start_beats":0,"end_beats":4,"path":"p","bit_depth":24.0})",
         "invalid type: floating point `24.0`, expected u16"},
        {R"({"action":"EXPORT_MIX","bit_depth":70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"action":"EXPORT_MIX","request_id":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"action":"EXPORT_MIX","request_id":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"action":"EXPORT_MIX","normalize":null})", "invalid type: null, expected a boolean"},
        {R"({"action":"SET_PUNCH"})", "missing field `enabled`"},
        {R"({"action":"SET_PUNCH","enabled":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_LOCATORS"})", "missing field `left`"},
        {R"({"action":"SET_RECORD_MODES","common":3})", "invalid type: integer `3`, expected a string"},
        {R"(["EXPORT_MIX",1,0,4])", "invalid length 3, expected struct variant EngineAction::ExportMix with 8 elements"},
        {R"(["SET_PRE_ROLL"])", "invalid length 0, expected struct variant EngineAction::SetPreRoll with 1 element"},
        {R"(["SEEK",1,2])", "invalid length 2, expected 1 element in sequence"},
        // Track versions and organisation.
        {R"({"action":"RENAME_TRACK_VERSION","version_id":"v","name":"n"})", "missing field `track_id`"},
        {R"({"action":"SET_FOLDER_GROUP_EDIT","track_id":"t","group_edit":null})",
         "invalid type: null, expected a boolean"},
        {R"({"action":"SET_FOLDER_GROUP_EDIT","track_id":"t","group_edit":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","ab":1})", "missing field `fx_id`"},
        {R"({"action":"SET_TRACK_INSERT_AB","track_id":"t","fx_id":3})", "invalid type: integer `3`, expected a string"},
        {R"({"action":"SET_TRACK_DRUM_Q","track_id":"t","lanes":1,"lanes":2})", "duplicate field `lanes`"},
        {R"({"action":"SET_TRACK_ROLE","Track_Id":"t"})", "missing field `track_id`"},
        {R"(["SET_TRACK_AB"])", "invalid length 0, expected struct variant EngineAction::SetTrackAb with 2 elements"},
        {R"(["SET_TRACK_AB","t",1,2])", "invalid length 3, expected 2 elements in sequence"},
        // Arrangement documents.
        {R"({"action":"SET_CHORD_EVENTS"})", "missing field `chord_events`"},
        {R"({"action":"SET_CHORD_EVENTS","chord_events":null})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_HARMONIC_DOC","harmonic_doc":{},"coalesce":7})",
         "invalid type: integer `7`, expected a string"},
        {R"({"action":"SET_HARMONIC_DOC","coalesce":null,"coalesce":"x"})", "duplicate field `coalesce`"},
        {R"({"action":"SOLVE_COUNTERPOINT","request":"AAAA"})", "missing field `token`"},
        {R"(["SET_AUTOMATION",[],[]])", "invalid length 2, expected 1 element in sequence"},
        {R"(["SET_CHORD_EVENTS"])",
         "invalid length 0, expected struct variant EngineAction::SetChordEvents with 1 element"},
        // Clip placement and takes.
        {R"({"action":"ADD_CLIP"})", "missing field `track_id`"},
        {R"({"action":"ADD_CLIP","track_id":"t"})", "missing field `start_beats`"},
        {R"({"action":"ADD_CLIP","gain":null,"gain":1})", "duplicate field `gain`"},
        {R"({"action":"ADD_CLIP","track_id":"t","start_beats":"0"})", "invalid type: string \"0\", expected f64"},
        {R"({"action":"REMOVE_CLIP","clip_id":7})", "invalid type: integer `7`, expected a string"},
        {R"({"action":"SET_CLIP_MUTE","clip_id":"c","muted":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"GROUP_CLIPS_AS_TAKES","clip_ids":["a",1],"take_id":"t"})",
         "invalid type: integer `1`, expected a string"},
        {R"(["MOVE_CLIP","c1",2])", "invalid length 2, expected struct variant EngineAction::MoveClip with 3 elements"},
        {R"(["RELINK_CLIP_ASSET"])",
         "invalid length 1, expected struct variant EngineAction::RelinkClipAsset with 3 elements"},
        {R"(["ADD_CLIP","t",0,4])", "invalid length 3, expected struct variant EngineAction::AddClip with 20 elements"},
        // A bad note fails the whole clip.
        {R"({"action":"ADD_CLIP","track_id":"t","start_beats":0,"length_beats":4,"name":"n",
            "midi_notes":[{"id":"a","start_beats":0,"length_beats":1,"note":60,"channel":0}]})",
         "missing field `velocity`"},
        // Clip content.
        {R"({"action":"SET_CLIP_MIDI_CC","clip_id":"c"})", "missing field `cc_events`"},
        {R"({"action":"SET_CLIP_MIDI_NOTES","clip_id":"c","notes":null})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_CLIP_GAIN","clip_id":"c","gain":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"action":"SET_CLIP_FADE","clip_id":"c","fade_in":1})", "missing field `fade_out`"},
        {R"({"action":"SET_SEQUENCER_STEP","clip_id":"c","row_id":"r","step":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"action":"SET_SEQUENCER_STEP","clip_id":"c","row_id":"r","step":2.0})",
         "invalid type: floating point `2.0`, expected u64"},
        {R"(["SET_CLIP_FADE","c",0.5])", "invalid length 2, expected struct variant EngineAction::SetClipFade with 5 elements"},
        {R"(["SET_CLIP_FADE","c",1,2,3,4,5])", "invalid length 6, expected 5 elements in sequence"},
        // Markers and audio regions.
        {R"({"action":"ADD_MARKER","name":"x"})", "missing field `position`"},
        {R"({"action":"ADD_MARKER","position":"1"})", "invalid type: string \"1\", expected f64"},
        {R"({"action":"ADD_MARKER","position":1,"end":null,"end":3})", "duplicate field `end`"},
        {R"({"action":"MOVE_MARKER","position":1})", "missing field `marker_id`"},
        {R"({"action":"RENAME_MARKER","marker_id":"m","name":null})", "invalid type: null, expected a string"},
        {R"({"action":"ADD_AUDIO_REGION","region_id":"r","start_sec":null})", "invalid type: null, expected f64"},
        {R"({"action":"ADD_AUDIO_REGION","region_id":"r","color":7})", "invalid type: integer `7`, expected a string"},
        {R"(["MOVE_MARKER","m"])", "invalid length 1, expected struct variant EngineAction::MoveMarker with 3 elements"},
        {R"(["DELETE_MARKER"])", "invalid length 0, expected struct variant EngineAction::DeleteMarker with 1 element"},
        {R"(["DELETE_MARKER","a","b"])", "invalid length 2, expected 1 element in sequence"},
        // Warp.
        {R"({"action":"SET_WARP_MARKERS","clip_id":"c","warp_markers":[{"source_sec":0}]})",
         "missing field `target_beat`"},
        {R"({"action":"SET_WARP_MARKERS","clip_id":"c","warp_markers":[[1]]})",
         "invalid length 1, expected struct WarpMarker with 2 elements"},
        {R"({"action":"SET_WARP_MARKERS","clip_id":"c","warp_markers":{"source_sec":0,"target_beat":1}})",
         "invalid type: map, expected a sequence"},
        {R"({"action":"SET_WARP_MARKERS","clip_id":"c","warp_markers":[5]})",
         "invalid type: integer `5`, expected struct WarpMarker"},
        {R"({"action":"SET_WARP_MARKERS","clip_id":"c","warp_realtime":1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"({"action":"SET_WARP_MARKERS","warp_mode":null,"warp_mode":"x"})", "duplicate field `warp_mode`"},
        {R"({"action":"SET_HITPOINTS","clip_id":"c","hitpoint_beats":null})", "invalid type: null, expected a sequence"},
        {R"({"action":"SET_HITPOINTS","clip_id":"c","hitpoint_beats":["1"]})",
         "invalid type: string \"1\", expected f64"},
        {R"({"action":"SET_WARP_EDIT_MODE","clip_id":"c"})", "missing field `enabled`"},
        {R"(["SET_WARP_EDIT_MODE","c"])",
         "invalid length 1, expected struct variant EngineAction::SetWarpEditMode with 2 elements"},
        {R"(["SET_WARP_MARKERS"])",
         "invalid length 0, expected struct variant EngineAction::SetWarpMarkers with 8 elements"},
        {R"(["SET_HITPOINTS","c",[],1])", "invalid length 3, expected 2 elements in sequence"},
    };
    // Array lengths have two messages. Too few elements name the struct variant and its full field
    // count, and the length is the position of the first element that could not be filled:
    // RELINK_CLIP_ASSET with nothing after the name reports 1, as its first field may be absent.
    // Too many elements report how many were sent, so six values for SET_CLIP_FADE give length 6
    // against 5. The input is printed on failure because the table has no case names.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(CommandReaders, TransportRecords) {
    // A left-out latency gives 0.0 in both forms, whereas an explicit null is an error in
    // ErrorTexts: a default stands in for absence, not for null.
    EXPECT_EQ(read_as<action::Record>(R"({"action":"RECORD"})").latency_offset_ms, 0.0);
    EXPECT_EQ(read_as<action::Record>(R"(["RECORD"])").latency_offset_ms, 0.0);
    // A negative position is read as it stands; reading checks the type and not the musical range.
    EXPECT_EQ(read_as<action::Seek>(R"({"action":"SEEK","position_beats":-8})").position_beats, -8.0);

    // Here bit_depth is null and normalize and tail_beats are absent. The optional field ends up
    // empty, the plain ones take false and 0.0.
    auto ex = read_as<action::ExportMix>(
        R"({"action":"EXPORT_MIX","request_id":3,"start_beats":0,"end_beats":4,"path":"/tmp/a.wav","bit_depth":null})");
    EXPECT_EQ(ex.request_id, 3u);
    EXPECT_EQ(ex.path, "/tmp/a.wav");
    EXPECT_FALSE(ex.bit_depth.has_value());
    EXPECT_FALSE(ex.normalize);
    EXPECT_EQ(ex.tail_beats, 0.0);
    // Elements fill fields by position: 3 is request_id, 0 and 4 the range, then the path, 16 the
    // bit depth and true normalize. The two fields after that are left to their defaults.
    auto ex2 = read_as<action::ExportMix>(R"(["EXPORT_MIX",3,0,4,"p",16,true])");
    EXPECT_EQ(ex2.bit_depth, 16);
    EXPECT_TRUE(ex2.normalize);

    // Three of four elements are enough. The value 2 in third place lands in out, and
    // lock_to_locators stays empty, which differs from being false.
    auto punch = read_as<action::SetPunch>(R"(["SET_PUNCH",true,1,2])");
    EXPECT_TRUE(punch.enabled);
    EXPECT_EQ(punch.out, 2.0);
    EXPECT_FALSE(punch.lock_to_locators.has_value());

    // SetLocators has two fields, so the extra loop key shows that unknown keys in an object are
    // skipped. The array form is stricter, and one element too many is an error there.
    auto loc = read_as<action::SetLocators>(R"({"action":"SET_LOCATORS","left":4,"right":12,"loop":true})");
    EXPECT_EQ(loc.left, 4.0);
    EXPECT_EQ(loc.right, 12.0);

    // The free JSON value is kept whole, even with mixed types inside. Its keys go in as b, a and
    // come out as a, b, since dump writes object keys sorted.
    auto modes = read_as<action::SetRecordModes>(R"({"action":"SET_RECORD_MODES","auto_quantize":{"b":1,"a":false}})");
    EXPECT_FALSE(modes.common.has_value());
    ASSERT_TRUE(modes.auto_quantize.has_value());
    EXPECT_EQ(modes.auto_quantize->dump(), R"({"a":false,"b":1})");
    // For an optional JSON field, null means an empty optional and not a value holding JSON null.
    // Compare role in the next test, which is plain JSON and becomes null both when absent and
    // when given as null.
    EXPECT_FALSE(read_as<action::SetRecordModes>(R"({"action":"SET_RECORD_MODES","auto_quantize":null})")
                     .auto_quantize.has_value());
}

TEST(CommandReaders, TrackAndDocumentRecords) {
    EXPECT_TRUE(read_as<action::SetTrackRole>(R"({"action":"SET_TRACK_ROLE","track_id":"t"})").role.is_null());
    EXPECT_TRUE(read_as<action::SetTrackRole>(R"({"action":"SET_TRACK_ROLE","track_id":"t","role":null})").role.is_null());
    auto icon = read_as<action::SetTrackIcon>(R"({"action":"SET_TRACK_ICON","track_id":"t","icon":{"z":1,"a":2}})");
    EXPECT_EQ(icon.icon.dump(), R"({"a":2,"z":1})");
    // Absent means false, but ErrorTexts refuses null for this same field.
    EXPECT_FALSE(read_as<action::SetFolderGroupEdit>(R"({"action":"SET_FOLDER_GROUP_EDIT","track_id":"t"})").group_edit);
    // The element left out at the end is ab, which reads as JSON null; track_id and fx_id have no
    // default and must be there.
    auto ab = read_as<action::SetTrackInsertAb>(R"(["SET_TRACK_INSERT_AB","t","fx"])");
    EXPECT_EQ(ab.fx_id, "fx");
    EXPECT_TRUE(ab.ab.is_null());
    EXPECT_EQ(read_as<action::SetTrackAb>(R"({"action":"SET_TRACK_AB","track\u005Fid":"t"})").track_id, "t");
    // An empty string is a present value, so it satisfies a required field.
    EXPECT_EQ(read_as<action::CreateTrackVersion>(R"({"action":"CREATE_TRACK_VERSION","track_id":"t","name":""})").name,
              "");

    // Only the outer array is checked. Its elements may be of different JSON types and are handed
    // on as they are, apart from the sorted keys in the dump.
    auto links = read_as<action::SetLinkGroups>(R"({"action":"SET_LINK_GROUPS","link_groups":[1,"x",{"b":0,"a":1}]})");
    ASSERT_EQ(links.link_groups.size(), 3u);
    EXPECT_EQ(links.link_groups[2].dump(), R"({"a":1,"b":0})");
    // The document field takes JSON of whatever type, here a bare number, so whoever uses the
    // record has to check its shape.
    EXPECT_EQ(read_as<action::SetSignatureMap>(R"({"action":"SET_SIGNATURE_MAP","points":42})").points, 42);
    // An absent document is null while an empty array stays an array, so the two can be told apart
    // afterwards.
    auto mod = read_as<action::SetGlobalMod>(R"({"action":"SET_GLOBAL_MOD","routes":[]})");
    EXPECT_TRUE(mod.sources.is_null());
    EXPECT_TRUE(mod.routes.is_array());
    EXPECT_TRUE(read_as<action::SetAutomation>(R"(["SET_AUTOMATION"])").lanes.is_null());
}

TEST(CommandReaders, ClipRecords) {
    // Puts the near-empty values side by side: gain is null and ends up empty, midi_notes is an
    // empty list and stays present, and gain_envelope is an empty object and stays an object. A
    // reader that folded empty into absent would fail here.
    auto add = read_as<action::AddClip>(R"({"action":"ADD_CLIP","track_id":"t","start_beats":0,"length_beats":4,"name":"n",
        "gain":null,"midi_notes":[],"gain_envelope":{},"client_id":"x"})");
    EXPECT_EQ(add.length_beats, 4.0);
    EXPECT_FALSE(add.gain.has_value());
    ASSERT_TRUE(add.midi_notes.has_value());
    EXPECT_TRUE(add.midi_notes->empty());
    ASSERT_TRUE(add.gain_envelope.has_value());
    EXPECT_TRUE(add.gain_envelope->is_object());
    EXPECT_FALSE(add.clip_id.has_value());
    // The shortest array form of AddClip, with its four required elements. The length of -1 is not
    // refused at this stage, and midi_notes is absent here where the object above had an empty
    // list.
    EXPECT_FALSE(read_as<action::AddClip>(R"(["ADD_CLIP","t",0,-1,"n"])").midi_notes.has_value());

    // The key x is not one of the note's own fields. It is kept in extra with its JSON value, so
    // unknown note data is carried along, while an unknown key of the command itself is not an
    // error either.
    auto notes = read_as<action::AddClip>(R"({"action":"ADD_CLIP","track_id":"t","start_beats":0,"length_beats":4,"name":"n",
        "midi_notes":[{"id":"a","start_beats":0,"length_beats":1,"note":60,"velocity":100,"channel":0,"x":[1]}]})");
    ASSERT_TRUE(notes.midi_notes.has_value());
    ASSERT_EQ(notes.midi_notes->size(), 1u);
    EXPECT_EQ((*notes.midi_notes)[0].velocity, 100);
    EXPECT_EQ((*notes.midi_notes)[0].extra.at("x").dump(), "[1]");

    // The null cannot be dropped: with only two elements ErrorTexts expects invalid length 2. Read
    // as null, it leaves new_track_id empty.
    auto move = read_as<action::MoveClip>(R"(["MOVE_CLIP","c",2,null])");
    EXPECT_EQ(move.new_start_beats, 2.0);
    EXPECT_FALSE(move.new_track_id.has_value());
    // The object form can leave out clip_id, and the record then holds an empty optional.
    auto relink = read_as<action::RelinkClipAsset>(R"({"action":"RELINK_CLIP_ASSET","from_hash":"a","to_hash":"b"})");
    EXPECT_FALSE(relink.clip_id.has_value());
    EXPECT_TRUE(read_as<action::GroupClipsAsTakes>(R"(["GROUP_CLIPS_AS_TAKES",[],"t"])").clip_ids.empty());
    // Both fields are strings, so swapping them in the reader would still compile and parse.
    // Different values in the two places are what would reveal it.
    auto take = read_as<action::SetActiveTake>(R"(["SET_ACTIVE_TAKE","take","clip"])");
    EXPECT_EQ(take.take_id, "take");
    EXPECT_EQ(take.clip_id, "clip");

    // Five fields, four given: 0.5 is fade_in, 0.25 fade_out and 0.3 fade_in_bend, leaving
    // fade_out_bend empty. Exact comparison works for 0.3 because the JSON text and the C++
    // literal round to the same double.
    auto fade = read_as<action::SetClipFade>(R"(["SET_CLIP_FADE","c",0.5,0.25,0.3])");
    EXPECT_EQ(fade.fade_in_bend, 0.3);
    EXPECT_FALSE(fade.fade_out_bend.has_value());
    EXPECT_TRUE(read_as<action::SetClipNotation>(R"({"action":"SET_CLIP_NOTATION","clip_id":"c"})").notation.is_null());
    EXPECT_TRUE(read_as<action::SetSequencerRow>(R"(["SET_SEQUENCER_ROW","c","r"])").patch.is_null());
    // The third element is the step index, read as unsigned; the fourth field is left to its
    // default. ErrorTexts has the refused forms, -1 and 2.0.
    EXPECT_EQ(read_as<action::SetSequencerStep>(R"(["SET_SEQUENCER_STEP","c","r",3])").step, 3u);
    // Nested records accept the array form too, even inside an object command. In this event the
    // second element, 7, is the cc number, and the optional curve is simply not given.
    auto cc = read_as<action::SetClipMidiCc>(R"({"action":"SET_CLIP_MIDI_CC","clip_id":"c","cc_events":[["i",7,1,64]]})");
    ASSERT_EQ(cc.cc_events.size(), 1u);
    EXPECT_EQ(cc.cc_events[0].cc, 7);
    EXPECT_FALSE(cc.cc_events[0].curve.has_value());
}

TEST(CommandReaders, MarkerAndWarpRecords) {
    // Three optional fields are given as null and two, end and marker_type, are absent; the single
    // check below expects all five to be empty.
    auto m = read_as<action::AddMarker>(R"({"action":"ADD_MARKER","position":2,"name":null,"color":null,"marker_id":null})");
    EXPECT_EQ(m.position, 2.0);
    EXPECT_FALSE(m.name || m.color || m.marker_id || m.end || m.marker_type);
    EXPECT_EQ(read_as<action::AddMarker>(R"(["ADD_MARKER",4])").position, 4.0);
    EXPECT_FALSE(read_as<action::MoveMarker>(R"(["MOVE_MARKER","m",4])").end.has_value());

    // Only the id is given. Here asset_hash and end_sec are plain fields with defaults, "" and
    // 0.0, so the record cannot show whether they were sent; color is optional and can.
    auto region = read_as<action::AddAudioRegion>(R"(["ADD_AUDIO_REGION","r"])");
    EXPECT_EQ(region.asset_hash, "");
    EXPECT_EQ(region.end_sec, 0.0);
    EXPECT_FALSE(region.color.has_value());
    // In an update the fields are optional, so an unset one stays distinct from 0.0 or "". The
    // null holds the place of name so that 1.5 lands in start_sec.
    auto upd = read_as<action::UpdateAudioRegion>(R"(["UPDATE_AUDIO_REGION","r",null,1.5])");
    EXPECT_FALSE(upd.name.has_value());
    EXPECT_EQ(upd.start_sec, 1.5);
    EXPECT_FALSE(upd.end_sec.has_value());
    // An update takes color as free JSON, even an object, whereas ADD_AUDIO_REGION refuses a color
    // that is not a string.
    auto color = read_as<action::UpdateAudioRegion>(R"({"action":"UPDATE_AUDIO_REGION","region_id":"r","color":{"k":7}})");
    ASSERT_TRUE(color.color.has_value());
    EXPECT_EQ(color.color->dump(), R"({"k":7})");

    // The list mixes both forms of a marker: the first is an object, and [1.5,4] gives source_sec
    // 1.5 and target_beat 4. The integer -3 is accepted for a floating-point field, the reverse of
    // 24.0 for an integer one.
    auto warp = read_as<action::SetWarpMarkers>(R"({"action":"SET_WARP_MARKERS","clip_id":"c",
        "warp_markers":[{"source_sec":0,"target_beat":0},[1.5,4]],"semitones":-3,"preserve_formants":true})");
    ASSERT_TRUE(warp.warp_markers.has_value());
    ASSERT_EQ(warp.warp_markers->size(), 2u);
    EXPECT_EQ((*warp.warp_markers)[1].source_sec, 1.5);
    EXPECT_EQ((*warp.warp_markers)[1].target_beat, 4.0);
    EXPECT_EQ(warp.semitones, -3.0);
    // Sets a field in the middle of the array form: the nulls fill the second and third places,
    // 128 becomes source_bpm in the fourth, and the remaining four are left out. The null in the
    // place of warp_markers leaves it empty rather than making an empty list.
    auto only_bpm = read_as<action::SetWarpMarkers>(R"(["SET_WARP_MARKERS","c",null,null,128])");
    EXPECT_EQ(only_bpm.source_bpm, 128.0);
    EXPECT_FALSE(only_bpm.warp_markers.has_value());
    // Integers and fractions may be mixed in a list of numbers, and their order is kept.
    auto hits = read_as<action::SetHitpoints>(R"({"action":"SET_HITPOINTS","clip_id":"c","hitpoint_beats":[0,1,2.5]})");
    EXPECT_EQ(hits.hitpoint_beats, (std::vector<double>{0.0, 1.0, 2.5}));
    // A left-out list is an empty vector, as this field is not optional. The record cannot tell
    // that apart from an empty list that was sent, and null is an error in ErrorTexts.
    EXPECT_TRUE(read_as<action::SetHitpoints>(R"(["SET_HITPOINTS","c"])").hitpoint_beats.empty());
}

}  // namespace
}  // namespace kv::server
