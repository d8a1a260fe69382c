// Checks over sets of command kinds rather than single readers: that the
// kinds read in this tree have typed readers, and (once every group has
// landed) that the whole command set has the shape its clients rely on.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "server/wire/action_reader_table.hpp"
#include "server/wire/engine_action.hpp"

namespace kv::server {
namespace {

using K = EngineActionKind;

// A tag alone, in the object form, reads as its kind: either its record (no
// kept payload) or the reader's own error for the fields it lacks.
void expect_read_by_its_reader(K kind) {
    const std::string tag(engine_action_tag(kind));
    ASSERT_NE(find_action_reader(kind), nullptr) << tag;
    auto r = parse_engine_action(R"({"action":")" + tag + "\"}");
    if (r) {
        EXPECT_EQ(r->kind, kind) << tag;
        EXPECT_TRUE(r->has_record()) << tag;
    } else {
        EXPECT_EQ(r.error().message.rfind("missing field `", 0), 0u) << tag << ": " << r.error().message;
    }
}

// The drum-kit, synth-engine, orchestra, tuning, device, plug-in, time and
// loop, track creation, send, track setting, VCA, input, document, direct
// output, bounce, mixer strip, track instrument, output and MIDI commands.
TEST(CommandSet, TrackInstrumentAndPluginKindsHaveTypedReaders) {
    const K kinds[] = {
        K::BounceTrack, K::SetTimeSignature, K::SetMetronome, K::SetLooping, K::AddTrack, K::AddReturnTrack,
        K::DuplicateTrack, K::RemoveTrack, K::RenameTrack, K::SetFader, K::SetMasterFader, K::SetPan, K::SetMute,
        K::SetSolo, K::SetSoloSafe, K::SetTrackPhaseInvert, K::SetTrackChannelMode, K::ArmTrack, K::SetTrackInput,
        K::SetTrackColor, K::SetTrackInstrumentPreset, K::SetTrackInstrumentPlugin, K::ClearTrackInstrumentPlugin,
        K::ReorderTrack, K::SetTrackOutput, K::SetTrackMidiOutput, K::SetTrackMidiOutTracks, K::SendMidiSysex,
        K::SetChordTargetTrack, K::SetTrackMidiTranspose, K::SetTrackMidiVelocityScale, K::SetTrackMidiVelocityOffset,
        K::SetTrackMidiChannel, K::SetTrackSend, K::SetSendLevel, K::SetSendPreFader, K::SetSendBypassed,
        K::SetSendPan, K::SetTrackScSource, K::SetTrackNotes, K::SetTrackLocked, K::SetTrackMonitorMode,
        K::SetTrackListen, K::SetTrackTapPoint, K::SetTrackTimeOffset, K::SetTrackGainTrim, K::SetVcaOffset,
        K::AddVcaTarget, K::RemoveVcaTarget, K::SetTrackMidiQuantize, K::SetTrackInputSources, K::SetFollowMode,
        K::SetTrackMidiInserts, K::SetTrackInstrumentRig, K::SetSampler, K::SetModular, K::SetOrchestra,
        K::AddDirectOutput, K::RemoveDirectOutput, K::SetDrumChokeGroup, K::SetDrumSample, K::SetDrumSchedule,
        K::HyperNoteOn, K::HyperNoteOff, K::SetHyperParam, K::SetHyperSample, K::SetHyperDoc, K::SetHyperExpression,
        K::SetHyperWindParam, K::HyperWindCc, K::HyperWindBend, K::HyperWindAftertouch, K::SetOrchDoc,
        K::SetOrchSection, K::SetOrchParam, K::SetOrchSeat, K::SetOrchExpression, K::OrchNoteOn, K::OrchNoteOff,
        K::SetInsertTuningMode, K::MtsSetEnabled, K::MtsPublish, K::SetAudioDevice, K::SetAudioInputDevice,
        K::SetSampleRate, K::ClearPluginQuarantine, K::LoadPlugin, K::UnloadPlugin, K::SetPluginBypass,
        K::ReorderPlugins, K::GetPluginParams, K::SavePluginState, K::LoadPluginState,
    };
    EXPECT_EQ(std::set<K>(std::begin(kinds), std::end(kinds)).size(), 93u);
    std::size_t may_end_early = 0;
    for (const K kind : kinds) {
        expect_read_by_its_reader(kind);
        const ActionReaderEntry* e = find_action_reader(kind);
        if (e == nullptr) continue;
        EXPECT_FALSE(e->schema.object_only) << engine_action_name(kind);
        if (core::array_form_may_end_early(e->schema)) ++may_end_early;
    }
    // Only SET_HYPER_EXPRESSION and CLEAR_PLUGIN_QUARANTINE have no field
    // that must be given.
    EXPECT_EQ(may_end_early, 2u);
}

// The whole command set: every kind with fields has its typed reader, and
// the kinds split into 21 whose array form may stop anywhere, 9 read from the
// object form only and 228 whose array form can end too early.
//
// DISABLED until the readers of every group have been merged into one tree
// (the kinds of the other groups are still kept whole in this branch): drop
// the DISABLED_ prefix after the merge.
TEST(CommandSet, WholeSetIsReadWithTheAgreedShapes) {
    const std::set<K> may_end_early = {K::Record,         K::SetTempoMap,     K::SetAutomation,  K::SetScoreLayout,
                                       K::SetGlobalMod,   K::SetRecordModes,  K::SetTimeFormat,  K::SetArranger,
                                       K::SetSignatureMap, K::SetTransposeMap, K::SetHarmonicDoc, K::SetGlobalScale,
                                       K::SetReferenceTrack, K::SetMidiOwnership, K::SetLiveInput, K::SetMasterFx,
                                       K::SetHyperExpression, K::ListDir,   K::MeasureAbort,   K::ClassifyPlugins,
                                       K::ClearPluginQuarantine};
    const std::set<K> object_only = {K::AddScene,    K::AddSessionClip, K::SetSessionClipFollowSettings,
                                     K::LaunchClip,  K::StopClip,       K::TriggerScene,
                                     K::TriggerGroup, K::StopAllClips,  K::BackToArrangement};
    std::size_t with_fields = 0;
    std::size_t ends_too_early = 0;
    for (std::size_t i = 0; i + 1 < engine_action_kind_count; ++i) {
        const auto kind = static_cast<K>(i);
        EXPECT_NE(engine_action_kind_from_tag(engine_action_tag(kind)), K::Unknown);
        if (!engine_action_has_fields(kind)) {
            EXPECT_EQ(find_action_reader(kind), nullptr) << engine_action_name(kind);
            continue;
        }
        ++with_fields;
        const ActionReaderEntry* e = find_action_reader(kind);
        ASSERT_NE(e, nullptr) << engine_action_name(kind) << " is not read yet";
        EXPECT_EQ(e->schema.name, engine_action_name(kind));
        EXPECT_EQ(e->schema.object_only, object_only.contains(kind)) << engine_action_name(kind);
        const bool early = core::array_form_may_end_early(e->schema);
        EXPECT_EQ(early && !e->schema.object_only, may_end_early.contains(kind)) << engine_action_name(kind);
        if (!early && !e->schema.object_only) ++ends_too_early;
        expect_read_by_its_reader(kind);
    }
    EXPECT_EQ(with_fields, 258u);
    EXPECT_EQ(ends_too_early, 228u);
}

}  // namespace
}  // namespace kv::server
