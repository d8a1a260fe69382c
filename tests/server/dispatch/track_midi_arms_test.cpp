// Instrument preset, outputs, MIDI note settings and routing, and the
// instrument documents: what each stores on the track, what TRACK_CHANGED
// shows, and which rebuilds follow.
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer/insert_layout.hpp"
#include "dispatch_fixture.hpp"
#include "server/jobs/clip_schedule_job.hpp"
#include "track_events.hpp"

namespace kv::server {
namespace {

using test_support::changed_track;
using test_support::DispatchTest;
using TrackMidiArms = DispatchTest;

// Sends track commands as JSON frames and checks what each leaves behind: the track in
// TRACK_CHANGED, the session state, the rebuild bits from take_dirty and the commands queued for
// the audio thread. Reading events, commands or take_dirty also empties them, so a test reads them
// between frames; changed_track gives none when the events of two successful frames are read
// together. Two helpers build a clip note and pull the note events out of a sent schedule. Tables
// of cases run in order on one track, so a later row can build on an earlier one.
core::MidiNote midi_note(double start, double length, std::uint8_t pitch) {
    core::MidiNote n;
    n.start_beats = start;
    n.length_beats = length;
    n.note = pitch;
    n.velocity = 100;
    return n;
}

// The note events of the InstallNoteSchedule among `commands`.
std::vector<audio::NoteEvent> note_schedule(std::vector<audio::AudioCommand> commands) {
    for (auto& c : commands) {
        if (auto* n = std::get_if<audio::AudioCommand::InstallNoteSchedule>(&c.payload)) {
            // An install command that carries a null schedule is passed over and the search goes
            // on; the first one with a schedule wins.
            if (n->schedule) return n->schedule->events;
        }
    }
    // ADD_FAILURE records the failure without returning, which the ASSERT macros can't do in a
    // function that returns a value. The empty list then fails the caller's size check as well.
    ADD_FAILURE() << "no note schedule was sent";
    return {};
}

TEST_F(TrackMidiArms, PresetAndVoiceAreStoredAndAbsentVoiceIsDropped) {
    add_track("t", "Keys", "instrument");
    send(R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"synth-pad",
             "voice":{"cutoff":0.25},"params":{"ignored":1}})");
    auto track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ((*track)["instrument_preset"], "synth-pad");
    EXPECT_EQ((*track)["instrument_voice"], (nlohmann::json{{"cutoff", 0.25}}));
    EXPECT_EQ(take_dirty(), kDirtyClips);

    send(R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"t","preset":"synth-kick"})");
    track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ((*track)["instrument_preset"], "synth-kick");
    EXPECT_FALSE(track->contains("instrument_voice"))
        << "the voice settings went with the old preset";
    // The event alone could hide a stale value by leaving the key out, so the stored optional is
    // checked too.
    EXPECT_FALSE(state().tracks[0].instrument_voice.has_value());
    EXPECT_EQ(take_dirty(), kDirtyClips);

    // No such track: nothing changes or is announced, the rebuild is asked all the same.
    send(R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"nope","preset":"synth-bass"})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), kDirtyClips);
    // The frame for the unknown track must not have fallen through to the one track that exists.
    EXPECT_EQ(state().tracks[0].instrument_preset, "synth-kick");
}

// Through the real clip-schedule job: the preset chosen over the socket is the
// voice the track's notes are played with.
TEST_F(TrackMidiArms, KickPresetReachesTheScheduledNoteOns) {
    add_track("drums", "Drums", "instrument");
    // One note of half a beat at beat 1. The schedule is expected to hold two events for it, of
    // which exactly one is a note-on.
    add_clip("c", "drums").midi_notes = {midi_note(1.0, 0.5, 36)};
    send(R"({"action":"SET_TRACK_INSTRUMENT_PRESET","track_id":"drums","preset":"synth-kick"})");
    (void)commands();
    // The preset command only marks the clips for a rebuild, so the job is run by hand here. What
    // the command itself queued was thrown away just before, which leaves the job's schedule as
    // the only one note_schedule can find.
    rebuild_clip_schedules(app());
    const auto notes = note_schedule(commands());
    ASSERT_EQ(notes.size(), 2U);
    int note_ons = 0;
    for (const audio::NoteEvent& e : notes) {
        EXPECT_EQ(e.track_id, "drums");
        // Only note-ons are checked for beat and patch; the other event of the pair needs just the
        // right track. Counting them keeps the loop from passing when no note-on is present.
        if (e.note_on != 1) continue;
        ++note_ons;
        EXPECT_EQ(e.beat, 1.0);
        ASSERT_TRUE(e.patch.has_value());
        EXPECT_EQ(e.patch->timbre, 5) << "the kick voice";
    }
    EXPECT_EQ(note_ons, 1);
}

TEST_F(TrackMidiArms, MidiNoteSettingsAreLimitedStoredAndRescheduled) {
    add_track("t", "Keys", "instrument");
    struct Case {
        const char* frame;
        const char* key;
        nlohmann::json shown;
    };
    // Transpose -30 and offset -40.5 pass unchanged, while a scale of -2 is raised to 0 and
    // channel 20 is lowered to 16. Channel 0 is a value of its own and is not raised to 1.
    const Case cases[] = {
        {R"({"action":"SET_TRACK_MIDI_TRANSPOSE","track_id":"t","semitones":-30})",
         "midi_transpose", -30},
        {R"({"action":"SET_TRACK_MIDI_VELOCITY_SCALE","track_id":"t","scale":1.75})",
         "midi_velocity_scale", 1.75},
        {R"({"action":"SET_TRACK_MIDI_VELOCITY_SCALE","track_id":"t","scale":-2})",
         "midi_velocity_scale", 0.0},
        {R"({"action":"SET_TRACK_MIDI_VELOCITY_OFFSET","track_id":"t","offset":-40.5})",
         "midi_velocity_offset", -40.5},
        {R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"t","channel":20})", "midi_channel", 16},
        {R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"t","channel":0})", "midi_channel", 0},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.frame;
        // The JSON library compares integers and floating-point numbers by value, so a row may
        // write 16 or 0.0 without matching the stored number type.
        EXPECT_EQ((*track)[c.key], c.shown) << c.frame;
        EXPECT_EQ(take_dirty(), kDirtyClips) << c.frame;
    }
    // After the loop the track holds the last value sent for each setting: the scale is 0.0 from
    // the -2 row, not the earlier 1.75, and the channel is 0, not 16.
    const core::Track& t = state().tracks[0];
    EXPECT_EQ(t.midi_transpose, -30);
    EXPECT_EQ(t.midi_velocity_scale, 0.0);
    EXPECT_EQ(t.midi_velocity_offset, -40.5);
    EXPECT_EQ(t.midi_channel, 0);

    send(R"({"action":"SET_TRACK_MIDI_CHANNEL","track_id":"other","channel":3})");
    EXPECT_TRUE(events().empty());
    // A frame for an unknown track changes nothing and announces nothing, yet still asks for the
    // clip rebuild.
    EXPECT_EQ(take_dirty(), kDirtyClips);
}

TEST_F(TrackMidiArms, AudioOutputAndChordTargetTakeEmptyAsNone) {
    add_track("t");
    struct Case {
        const char* frame;
        const char* key;
        // No value means the track must end up without a target, whether the frame sent an empty
        // string or left the field out.
        std::optional<std::string> stored;
        std::uint8_t dirty;
    };
    // Each row that clears a target follows one that sets it, so there is something to remove. A
    // track may name itself as its output: "t" is stored like another id. Choosing an output asks
    // for a mixer rebuild; a chord target asks for none.
    const Case cases[] = {
        {R"({"action":"SET_TRACK_OUTPUT","track_id":"t","output_id":"bus"})", "output_id", "bus",
         kDirtyMixer},
        {R"({"action":"SET_TRACK_OUTPUT","track_id":"t","output_id":""})", "output_id",
         std::nullopt, kDirtyMixer},
        {R"({"action":"SET_TRACK_OUTPUT","track_id":"t","output_id":"t"})", "output_id", "t",
         kDirtyMixer},
        {R"({"action":"SET_TRACK_OUTPUT","track_id":"t"})", "output_id", std::nullopt, kDirtyMixer},
        {R"({"action":"SET_CHORD_TARGET_TRACK","track_id":"t","target_track_id":"pad"})",
         "chord_target_track_id", "pad", 0},
        {R"({"action":"SET_CHORD_TARGET_TRACK","track_id":"t","target_track_id":""})",
         "chord_target_track_id", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.frame;
        if (c.stored) {
            EXPECT_EQ((*track)[c.key], *c.stored) << c.frame;
        } else {
            // A missing key and a null both count as none. The contains test has to come first,
            // because reading a missing key through a const JSON object is not allowed.
            EXPECT_TRUE(!track->contains(c.key) || (*track)[c.key].is_null()) << c.frame;
        }
        EXPECT_EQ(take_dirty(), c.dirty) << c.frame;
    }
    EXPECT_FALSE(state().tracks[0].output_id.has_value());
    EXPECT_FALSE(state().tracks[0].chord_target_track_id.has_value());

    send(R"({"action":"SET_TRACK_OUTPUT","track_id":"ghost","output_id":"bus"})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), kDirtyMixer);
}

// The out-track list moves the clip's notes to the instrument tracks it
// names, and the schedule is rebuilt before the command finishes.
TEST_F(TrackMidiArms, MidiOutTracksRescheduleAtOnce) {
    add_track("seq", "Sequencer", "midi");
    add_track("synth", "Synth", "instrument");
    add_clip("c", "seq").midi_notes = {midi_note(0.0, 1.0, 60)};

    // The list is stored whole, including "nowhere", which names no track. Only "synth" gets
    // notes: one note gives two events, and an entry for the unknown id would make more than two
    // or carry another track id.
    send(
        R"({"action":"SET_TRACK_MIDI_OUT_TRACKS","track_id":"seq","target_track_ids":["synth","nowhere"]})");
    auto track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_EQ((*track)["midi_out_track_ids"], (nlohmann::json{"synth", "nowhere"}));
    // No rebuild job is called here as in the kick test, so a schedule found now was sent while
    // the command was being handled.
    auto notes = note_schedule(commands());
    ASSERT_EQ(notes.size(), 2U);
    for (const auto& e : notes) EXPECT_EQ(e.track_id, "synth");

    // Absent list: the routing is cleared and the notes return to their track.
    send(R"({"action":"SET_TRACK_MIDI_OUT_TRACKS","track_id":"seq"})");
    track = changed_track(events());
    ASSERT_TRUE(track.has_value());
    EXPECT_TRUE(state().tracks[0].midi_out_track_ids.empty());
    notes = note_schedule(commands());
    ASSERT_EQ(notes.size(), 2U);
    for (const auto& e : notes) EXPECT_EQ(e.track_id, "seq");
}

TEST_F(TrackMidiArms, RigMergesMembersAndAsksForTheRebuildsItNames) {
    add_track("t", "Keys", "instrument");
    struct Case {
        const char* rig;
        nlohmann::json merged;
        std::uint8_t dirty;
    };
    // Each row is merged into what the row before left. Members not sent stay, a sent null is
    // stored as null instead of removing the member, and "program" goes from 3 to 4. A rig that is
    // not an object replaces the whole value, and the object sent after the array replaces it in
    // turn. Every row asks for the clip rebuild; "freeze" adds the warp one, "cueSends" the mixer
    // one, and the last row's pair of members adds both.
    const Case cases[] = {
        {R"({"program":3})", {{"program", 3}}, kDirtyClips},
        {R"({"bankMsb":1,"freeze":null})",
         {{"program", 3}, {"bankMsb", 1}, {"freeze", nullptr}},
         kDirtyClips | kDirtyWarp},
        {R"({"cueSends":[1],"program":4})",
         {{"program", 4}, {"bankMsb", 1}, {"freeze", nullptr}, {"cueSends", {1}}},
         kDirtyClips | kDirtyMixer},
        {R"([1,2])", {1, 2}, kDirtyClips},
        {R"({"instrumentBypassed":true,"multiOut":false})",
         {{"instrumentBypassed", true}, {"multiOut", false}},
         kDirtyClips | kDirtyWarp | kDirtyMixer},
    };
    for (const Case& c : cases) {
        // The rig is JSON text and is spliced in without quotes, so the frame carries an object or
        // an array and not a string.
        send(std::string(R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"t","rig":)") + c.rig +
             "}");
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.rig;
        EXPECT_EQ((*track)["instrument_rig"], c.merged) << c.rig;
        EXPECT_EQ(take_dirty(), c.dirty) << c.rig;
        EXPECT_TRUE(commands().empty()) << c.rig << ": no insert layout without \"insertLayout\"";
    }
}

TEST_F(TrackMidiArms, RigInsertLayoutInstallsTheLayeredLayout) {
    add_track("t", "Keys", "instrument");
    send(R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"t",
             "rig":{"insertLayout":{"splitAt":2,"blend":0.25,"equalPower":false}}})");
    ASSERT_TRUE(changed_track(events()).has_value());
    // The layout travels as a command of its own, so no mixer rebuild is asked for beside the clip
    // one.
    EXPECT_EQ(take_dirty(), kDirtyClips);
    auto install = only_command<audio::AudioCommand::InstallInsertLayout>();
    EXPECT_EQ(install.track_id, "t");
    ASSERT_TRUE(install.layout);
    EXPECT_EQ(install.layout->mode, audio::InsertLayoutMode::ParallelAfterFader);
    // With equalPower off the blend is split linearly: 0.25 gives 1 - 0.25 = 0.75 for branch a and
    // 0.25 for branch b. Both are exact in binary floating point, so plain equality holds.
    EXPECT_EQ(install.layout->branch_a_gain, 0.75F);
    EXPECT_EQ(install.layout->branch_b_gain, 0.25F);

    // A layout that splits nothing leaves every insert before the fader; the
    // refresh runs also for a track that does not exist.
    send(R"({"action":"SET_TRACK_INSTRUMENT_RIG","track_id":"ghost","rig":{"insertLayout":{}}})");
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(take_dirty(), kDirtyClips);
    install = only_command<audio::AudioCommand::InstallInsertLayout>();
    EXPECT_EQ(install.track_id, "ghost");
    ASSERT_TRUE(install.layout);
    EXPECT_EQ(install.layout->mode, audio::InsertLayoutMode::AllBeforeFader);
}

TEST_F(TrackMidiArms, InstrumentDocumentsAreStoredAsSent) {
    add_track("t", "Keys", "instrument");
    struct Case {
        const char* action;
        const char* field;
        const char* value;
    };
    // The three documents differ in shape on purpose of coverage: nested objects, a mixed array
    // with a null, and an empty list all have to come back unchanged.
    const Case cases[] = {
        {"SET_MODULAR", "modular", R"({"nodes":[{"id":"osc"}]})"},
        {"SET_ORCHESTRA", "orchestra", R"([1,"two",null])"},
        {"SET_SAMPLER", "sampler", R"({"zones":[]})"},
    };
    for (const Case& c : cases) {
        // Action, field name and document are joined into one frame, such as
        // {"action":"SET_SAMPLER","track_id":"t","sampler":{"zones":[]}}.
        send(std::string(R"({"action":")") + c.action + R"(","track_id":"t",")" + c.field +
             "\":" + c.value + "}");
        const auto track = changed_track(events());
        ASSERT_TRUE(track.has_value()) << c.action;
        EXPECT_EQ((*track)[c.field], nlohmann::json::parse(c.value)) << c.action;
        // Storing a document asks for no rebuild, unlike the preset and rig commands, which mark
        // the clips.
        EXPECT_EQ(take_dirty(), 0) << c.action;
    }
}

}  // namespace
}  // namespace kv::server
