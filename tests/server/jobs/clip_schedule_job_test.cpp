/*
 * Checks how clips in the engine state become the note and controller schedules sent to the audio
 * side. A test writes tracks and clips under the state lock, lets the rebuild run and reads the
 * commands back from the rig's queue. Note events are reached in two ways: through the full job,
 * which sorts them and adds mixer strips from the shared view, or by calling the builder directly,
 * which keeps the order they were made in. Routing and modifier tests rely on that unsorted order.
 * The last two tests go through the schedule pass and its dirty bits instead.
 */
#include "server/jobs/clip_schedule_job.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "audio/mixer/mixer_topology.hpp"
#include "jobs_rig.hpp"
#include "server/context/client_id.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/schedule_builder.hpp"

namespace kv::server {
namespace {

// The start is in project beats, not relative to the clip: further down, a note at 2 in a clip
// that starts at 2 plays at beat 2.
core::MidiNote note(double start, double length, std::uint8_t pitch, std::uint8_t velocity = 100) {
    core::MidiNote n;
    n.start_beats = start;
    n.length_beats = length;
    n.note = pitch;
    n.velocity = velocity;
    return n;
}

// The default length of 4 beats matters to the notes passed in, since a clip's end cuts a longer
// note and drops one that would start there.
core::Clip midi_clip(std::string id, std::string track_id, std::vector<core::MidiNote> notes,
                     double start = 0.0, double length = 4.0) {
    core::Clip c;
    c.id = std::move(id);
    c.track_id = std::move(track_id);
    c.kind = "midi";
    c.start_beats = start;
    c.length_beats = length;
    c.midi_notes = std::move(notes);
    return c;
}

// A velocity scale of 1.0 lets velocities through as written, so a note of 90 is expected as 90.
core::Track track(std::string id, std::string kind = "instrument") {
    core::Track t;
    t.id = std::move(id);
    t.kind = std::move(kind);
    t.midi_velocity_scale = 1.0;
    return t;
}

// What one call of the job sent, in order.
struct Sent {
    // Lists other command kinds too, so comparing the whole vector also shows that nothing else
    // was sent.
    std::vector<std::size_t> order;  // command variant indexes
    std::vector<audio::NoteEvent> notes;
    std::vector<audio::ControllerEvent> controllers;
};

struct ClipJobRig : test::JobsRig {
    using JobsRig::JobsRig;

    // The callback runs with the state mutex held, so it must not call edit() or unsorted(), which
    // would lock the same mutex again.
    void edit(const std::function<void(core::EngineState&)>& f) {
        std::lock_guard lock(app().engine_state->mutex);
        f(app().engine_state->state);
    }
    // Empties the queue, so the next call sees later commands only. If several schedules of one
    // kind arrive, the last one is kept while order still lists them all. An empty list can mean
    // an empty schedule or no schedule, which order tells apart.
    Sent drain() {
        Sent s;
        while (auto c = test->next_general()) {
            s.order.push_back(c->payload.index());
            if (auto* n = std::get_if<audio::AudioCommand::InstallNoteSchedule>(&c->payload)) {
                // Copied, because the command and its hold on the schedule end with this loop
                // iteration.
                s.notes = n->schedule->events;
            } else if (auto* k = std::get_if<audio::AudioCommand::InstallControllerSchedule>(
                           &c->payload)) {
                s.controllers = k->schedule->events;
            }
        }
        return s;
    }
    // The queue is not cleared first: commands left over from earlier steps would appear at the
    // front of order.
    Sent run() {
        rebuild_clip_schedules(app());
        return drain();
    }
    // Events come clip by clip, note by note and target by target, with a note-on directly
    // followed by its note-off. The mixer view is an empty one, so strip fields are not worth
    // checking on this result.
    std::vector<audio::NoteEvent> unsorted() {
        std::lock_guard lock(app().engine_state->mutex);
        return build_note_schedule(app().engine_state->state, MixerView{});
    }
};

// Taken from a real payload instead of a written number, so reordering the variant's alternatives
// does not break the comparisons.
const std::size_t kInstallNotes =
    audio::AudioCommand::Payload(audio::AudioCommand::InstallNoteSchedule{}).index();
const std::size_t kInstallControllers =
    audio::AudioCommand::Payload(audio::AudioCommand::InstallControllerSchedule{}).index();

// Skipping the send for an empty project would leave a previously installed schedule without a
// replacement.
TEST(ClipScheduleJob, EmptyProjectStillSendsBothSchedules) {
    ClipJobRig rig("clipjob-empty");
    const Sent s = rig.run();
    EXPECT_EQ(s.order, (std::vector<std::size_t>{kInstallNotes, kInstallControllers}));
    EXPECT_TRUE(s.notes.empty());
    EXPECT_TRUE(s.controllers.empty());
}

TEST(ClipScheduleJob, RepairedClipIsAnnouncedAndScheduledInTheSameCall) {
    ClipJobRig rig("clipjob-repair");
    rig.edit([](core::EngineState& st) {
        st.tracks.push_back(track("t"));
        // Marked "audio" but holding notes and no asset hash: this is the combination that gets
        // turned into "midi".
        core::Clip repaired = midi_clip("c1", "t", {note(0, 1, 60)});
        repaired.kind = "audio";
        // The same mismatch with an asset hash is left alone. Its pitch 62 must not be scheduled,
        // so the two events expected below are the on and off of pitch 60.
        core::Clip with_asset = midi_clip("c2", "t", {note(0, 1, 62)});
        with_asset.kind = "audio";
        with_asset.asset_hash = "h";
        st.clips = {repaired, with_asset};
    });
    const Sent s = rig.run();
    const auto e = rig.event("CLIP_CHANGED");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)["clip"]["id"], "c1");
    EXPECT_EQ((*e)["clip"]["kind"], "midi");
    ASSERT_EQ(s.notes.size(), 2U);
    EXPECT_EQ(s.notes[0].note, 60);
    rig.edit([](core::EngineState& st) { EXPECT_EQ(st.clips[1].kind, "audio"); });
    // Announced once: the clip is "midi" now.
    (void)rig.run();
    EXPECT_FALSE(rig.event("CLIP_CHANGED", std::chrono::milliseconds(100)).has_value());
}

// Of the pitches 60 to 64, three fall away: 60 with its muted clip, 61 as a muted note, 64 with
// the bypassed instrument. 62 stays because a muted note does not silence its neighbours, and 63
// because take_active being false does not by itself keep a clip from playing.
TEST(ClipScheduleJob, SilencedClipsNotesAndInstruments) {
    ClipJobRig rig("clipjob-silenced");
    rig.edit([](core::EngineState& st) {
        st.tracks.push_back(track("t"));
        core::Track bypassed = track("b");
        bypassed.extra["instrument_rig"] = {{"instrumentBypassed", true}};
        st.tracks.push_back(bypassed);
        core::Clip muted = midi_clip("m", "t", {note(0, 1, 60)});
        muted.muted = true;
        core::Clip muted_note = midi_clip("n", "t", {note(0, 1, 61), note(1, 1, 62)});
        muted_note.midi_notes[0].muted = true;
        core::Clip inactive_take = midi_clip("k", "t", {note(2, 1, 63)});
        inactive_take.take_active = false;
        st.clips = {muted, muted_note, midi_clip("x", "b", {note(0, 1, 64)}), inactive_take};
    });
    const Sent s = rig.run();
    std::vector<std::uint8_t> pitches;
    for (const audio::NoteEvent& e : s.notes) {
        if (e.note_on == 1) pitches.push_back(e.note);
    }
    EXPECT_EQ(pitches, (std::vector<std::uint8_t>{62, 63}));
}

// Routed tracks that can play notes become the targets, in order of first mention. Two cases
// without a usable target differ: if no route names an instrument track, the notes play on the
// source track, but if the one named is bypassed, the clip is silent.
TEST(ClipScheduleJob, MidiRoutingToInstrumentTracks) {
    struct Case {
        const char* name;
        std::vector<std::string> routes;
        // Unset and "" leave the routes in force, while "port-1" sets them aside even though s1
        // could play.
        std::optional<std::string> output_id;
        std::vector<std::string> want;  // note-on targets of one note, in order
    };
    const Case cases[] = {
        {"self, unknown and midi tracks keep the notes home",
         {"src", "ghost", "m"},
         "__internal__",
         {"src"}},
        {"one sampler", {"src", "ghost", "m", "s1"}, std::nullopt, {"s1"}},
        {"two instruments once each", {"s1", "i1", "s1"}, "", {"s1", "i1"}},
        {"a bypassed target is dropped", {"s1", "off"}, std::nullopt, {"s1"}},
        {"every target bypassed silences the clip", {"off"}, std::nullopt, {}},
        {"an external MIDI output keeps the notes home", {"s1"}, "port-1", {"src"}},
        {"beats tracks take routed notes", {"d1"}, std::nullopt, {"d1"}},
    };
    for (const Case& c : cases) {
        ClipJobRig rig("clipjob-routing");
        rig.edit([&](core::EngineState& st) {
            core::Track src = track("src", "midi");
            src.midi_out_track_ids = c.routes;
            src.midi_output_id = c.output_id;
            core::Track off = track("off", "sampler");
            // A frozen rig with a render id counts as bypassed, without the instrumentBypassed
            // flag.
            off.extra["instrument_rig"] = {{"freeze", {{"status", "frozen"}, {"renderId", "r"}}}};
            st.tracks = {
                src, track("m", "midi"),  track("s1", "sampler"), track("i1", "instrument"),
                off, track("d1", "beats")};
            st.clips = {midi_clip("c", "src", {note(0, 1, 60)})};
        });
        // Sorted output would put the note-ons at beat 0 ahead of the note-offs at beat 1, and
        // stepping through in pairs would fail.
        const std::vector<audio::NoteEvent> events = rig.unsorted();
        std::vector<std::string> targets;
        // With an odd number of events the assertion stops the test before events[i + 1] is read
        // past the end.
        for (std::size_t i = 0; i < events.size(); i += 2) {
            // Each target's pair is complete before the next target's.
            ASSERT_LT(i + 1, events.size()) << c.name;
            EXPECT_EQ(events[i].note_on, 1) << c.name;
            EXPECT_EQ(events[i + 1].note_on, 0) << c.name;
            EXPECT_EQ(events[i + 1].track_id, events[i].track_id) << c.name;
            targets.push_back(events[i].track_id);
        }
        EXPECT_EQ(targets, c.want) << c.name;
    }
}

TEST(ClipScheduleJob, NoteRecordsCarryStripPatchChannelAndSection) {
    ClipJobRig rig("clipjob-records");
    {
        std::lock_guard lock(rig.app().mixer_view->mutex);
        // Generation 3 and row 2 are both nonzero, so a found strip cannot be confused with the
        // zeros given to tracks that have no row.
        rig.app().mixer_view->value.generation = 3;
        rig.app().mixer_view->value.strip_rows = {{"__master__", 0}, {"t", 2}};
    }
    rig.edit([](core::EngineState& st) {
        core::Track t = track("t");
        t.instrument_preset = "synth-fm:Bell";
        t.midi_channel = 3;
        // Track "u" has no strip row and "nowhere" is no track at all, yet their notes are still
        // scheduled: three notes make the six events asserted below.
        st.tracks = {t, track("u", "midi")};
        core::Clip c = midi_clip("c", "t", {note(1, 2, 60, 90)});
        c.orch_section = 5;
        c.midi_notes[0].pitch_offset = 0.25;
        st.clips = {c, midi_clip("d", "u", {note(0, 1, 40)}),
                    midi_clip("e", "nowhere", {note(0, 1, 41)})};
    });
    const Sent s = rig.run();
    ASSERT_EQ(s.notes.size(), 6U);
    const audio::NoteEvent* on = nullptr;
    const audio::NoteEvent* off = nullptr;
    for (const audio::NoteEvent& e : s.notes) {
        // The conditional selects which pointer is set. Both point into s.notes, which must not
        // change while they are in use.
        if (e.track_id == "t") (e.note_on == 1 ? on : off) = &e;
        if (e.track_id == "u" || e.track_id == "nowhere") {
            EXPECT_EQ(e.strip_generation, 0U) << e.track_id;  // not in the directory
            EXPECT_EQ(e.strip_index, 0U) << e.track_id;
            EXPECT_FALSE(e.patch.has_value())
                << e.track_id;  // a "midi" track or no track has no voice
            EXPECT_EQ(e.channel, 0) << e.track_id;
        }
    }
    ASSERT_TRUE(on != nullptr && off != nullptr);
    EXPECT_EQ(on->beat, 1.0);
    EXPECT_EQ(off->beat, 3.0);
    EXPECT_EQ(on->strip_generation, 3U);
    EXPECT_EQ(on->strip_index, 2U);
    EXPECT_EQ(off->strip_index, 2U);
    ASSERT_TRUE(on->patch.has_value());
    EXPECT_EQ(on->patch->timbre, 1);  // the FM voice, suffix ignored
    // A note-off repeats the strip, velocity and section of its note-on, but carries no patch and
    // no pitch offset.
    EXPECT_FALSE(off->patch.has_value());
    EXPECT_EQ(on->pitch_offset, 0.25);
    EXPECT_EQ(off->pitch_offset, 0.0);
    EXPECT_EQ(on->velocity, 90);
    EXPECT_EQ(off->velocity, 90);
    // The track counts channels from 1 and the event from 0, so 3 becomes 2.
    EXPECT_EQ(on->channel, 2);
    EXPECT_EQ(on->section, 5);
    EXPECT_EQ(off->section, 5);
}

// Pitch 60 ends at beat 1 and starts again at beat 1. Its note-off has to come first, or it would
// end the note that has just begun. The clip lists the later note first, so the expected order can
// come from sorting alone.
TEST(ClipScheduleJob, SortedByBeatWithNoteOffsFirst) {
    ClipJobRig rig("clipjob-sort");
    rig.edit([](core::EngineState& st) {
        st.tracks = {track("t")};
        st.clips = {midi_clip("c", "t", {note(1, 1, 60), note(0, 1, 60), note(0, 3, 64)})};
    });
    const Sent s = rig.run();
    std::vector<std::tuple<double, int, int>> got;
    for (const audio::NoteEvent& e : s.notes) got.emplace_back(e.beat, e.note_on, e.note);
    const std::vector<std::tuple<double, int, int>> want{{0.0, 1, 60}, {0.0, 1, 64}, {1.0, 0, 60},
                                                         {1.0, 1, 60}, {2.0, 0, 60}, {3.0, 0, 64}};
    EXPECT_EQ(got, want);
}

// The delay is one beat at 120 bpm. Note 60 moves from 0-1 to 1-2. Note 72 moves from 1-5 to 2-6,
// and its end is pulled back to 3. Note 62 would start at 3, which is the clip's end and already
// outside it.
TEST(ClipScheduleJob, ModifiersDelayTuningAndTheClipEnd) {
    ClipJobRig rig("clipjob-modifiers");
    rig.edit([](core::EngineState& st) {
        core::Track t = track("t");
        // The cents table is indexed by pitch modulo 12. Entry 0 serves both 60 and 72, and its 50
        // cents become an offset of 0.5 semitones.
        t.extra["instrument_rig"] = {
            {"modifiers", {{"midiDelayMs", 500}, {"velocityCompress", 0.5}}},
            {"tuningAppliesToTrack", true},
            {"tuning", {{"cents", {50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}}}},
        };
        st.tracks = {t};
        core::Clip c =
            midi_clip("c", "t", {note(0, 1, 60, 64), note(1, 4, 72, 64), note(2, 1, 62, 64)}, 0, 3);
        c.midi_notes[1].pitch_offset = -0.3;
        st.clips = {c};
    });
    const std::vector<audio::NoteEvent> events = rig.unsorted();
    ASSERT_EQ(events.size(), 4U);    // the note delayed to the clip end is dropped
    EXPECT_EQ(events[0].beat, 1.0);  // 500 ms at 120 bpm
    EXPECT_EQ(events[0].velocity, 72);
    EXPECT_EQ(events[0].pitch_offset, 0.5);
    EXPECT_EQ(events[1].beat, 2.0);
    EXPECT_EQ(events[2].beat, 2.0);
    EXPECT_EQ(events[3].beat, 3.0);           // cut at the clip's end
    EXPECT_EQ(events[2].pitch_offset, -0.3);  // its own offset wins over the tuning

    // The delay converts at the tempo that plays: 120 bpm for a stored 0,
    // 30 bpm as stored.
    rig.edit([](core::EngineState& st) { st.transport.bpm = 0.0; });
    EXPECT_DOUBLE_EQ(rig.unsorted()[0].beat, 1.0);
    // 500 ms at 30 bpm is 0.5 * 30 / 60 = 0.25 beats.
    rig.edit([](core::EngineState& st) { st.transport.bpm = 30.0; });
    EXPECT_DOUBLE_EQ(rig.unsorted()[0].beat, 0.25);
}

// Pitch 60 with a transposition of 12 and a minor chord gives 72, 75 and 79. Tuning goes by the
// resulting pitch: 75 modulo 12 is 3, and entry 3 holds -14 cents, hence -0.14.
TEST(ClipScheduleJob, InsertsRewriteTheNotesBeforeTheModifiers) {
    ClipJobRig rig("clipjob-inserts");
    rig.edit([](core::EngineState& st) {
        core::Track t = track("t");
        t.midi_transpose = 12;
        // The null entry and the delay without further fields neither make the list unreadable nor
        // change the chord's result.
        t.extra["midi_inserts"] = nlohmann::json::parse(
            R"([null, {"type":"chord","enabled":true,"params":{"quality":"min"}}, {"type":"delay"}])");
        t.extra["instrument_rig"] = {
            {"tuningAppliesToTrack", true},
            {"tuning", {{"cents", {0, 0, 0, -14, 0, 0, 0, 0, 0, 0, 0, 0}}}},
        };
        st.tracks = {t};
        // The first note starts a beat before its clip and still has to play there. The second is
        // muted below and must not reach the chord, which would otherwise add more pitches.
        core::Clip c = midi_clip("c", "t", {note(1, 1, 60, 127), note(2, 1, 70)}, 2, 1.5);
        c.midi_notes[0].pitch_offset = 0.5;
        c.midi_notes[1].muted = true;
        st.clips = {c};
    });
    const std::vector<audio::NoteEvent> events = rig.unsorted();
    std::vector<std::uint8_t> on_pitches;
    for (const audio::NoteEvent& e : events) {
        if (e.note_on == 0) continue;
        on_pitches.push_back(e.note);
        EXPECT_EQ(e.beat, 1.0);  // relative start -1 placed back at the clip start
        EXPECT_EQ(e.velocity, 127);
    }
    EXPECT_EQ(on_pitches, (std::vector<std::uint8_t>{72, 75, 79}));
    // Insert notes take the tuning, never the clip note's own offset.
    EXPECT_EQ(events[0].pitch_offset, 0.0);
    // Index 2 is the note-on of 75, since the on and off of 72 come before it.
    EXPECT_DOUBLE_EQ(events[2].pitch_offset, -0.14);
    EXPECT_EQ(events[1].beat, 2.0);

    // A list that does not read plays the clip notes directly.
    rig.edit([](core::EngineState& st) {
        st.tracks[0].extra["midi_inserts"] = nlohmann::json::parse(R"([{"type":"Chord"}])");
    });
    const std::vector<audio::NoteEvent> direct = rig.unsorted();
    // One pair is left: no chord is built, and the muted note still stays out.
    ASSERT_EQ(direct.size(), 2U);
    EXPECT_EQ(direct[0].pitch_offset, 0.5);
}

// At 120 bpm a 20 ms step is 0.04 beats, exactly this clip's length. The lane therefore gives one
// sample, held until the clip ends at 1 + 0.04. The note schedule goes out first even though the
// clip has no notes.
TEST(ClipScheduleJob, ControllerScheduleFollowsTheNoteSchedule) {
    ClipJobRig rig("clipjob-controllers");
    rig.edit([](core::EngineState& st) {
        core::Track t = track("t");
        t.midi_channel = 10;
        st.tracks = {t};
        core::Clip c = midi_clip("c", "t", {}, 1, 0.04);
        core::MidiCcEvent cc;
        cc.cc = 7;
        cc.beat = 1;
        cc.value = 99;
        c.midi_cc = {cc};
        st.clips = {c};
    });
    const Sent s = rig.run();
    EXPECT_EQ(s.order, (std::vector<std::size_t>{kInstallNotes, kInstallControllers}));
    ASSERT_EQ(s.controllers.size(), 1U);
    EXPECT_EQ(s.controllers[0].track_id, "t");
    EXPECT_EQ(s.controllers[0].beat, 1.0);
    EXPECT_DOUBLE_EQ(s.controllers[0].hold_until, 1.04);
    EXPECT_EQ(s.controllers[0].value, 99);
    EXPECT_EQ(s.controllers[0].controller, 7);
    EXPECT_EQ(s.controllers[0].channel, 9);
}

// Runs the registered jobs instead of calling the rebuild by name, so it fails if kDirtyClips is
// not bound to the clip job.
TEST(ClipScheduleJob, IsTheBuilderDefaultForDirtyBitOne) {
    ClipJobRig rig("clipjob-default");
    rig.edit([](core::EngineState& st) {
        st.tracks = {track("t")};
        st.clips = {midi_clip("c", "t", {note(0, 1, 60)})};
    });
    request_schedule_rebuild(rig.app(), kDirtyClips);
    EXPECT_EQ(run_schedule_pass(rig.app(), schedule_jobs()), kDirtyClips);
    EXPECT_EQ(rig.drain().notes.size(), 2U);

    // Nothing has been marked dirty again since the pass, so this route must rebuild without being
    // asked through a bit.
    EXPECT_TRUE(run_recording_schedule_jobs(rig.app()));
    const Sent batch = rig.drain();
    EXPECT_EQ(batch.notes.size(), 2U);
    // Searches the whole batch because other commands may be in it as well.
    EXPECT_NE(std::ranges::find(batch.order, kInstallControllers), batch.order.end());
}

// Within one pass the topology has to be built before the notes, which take their strip row and
// generation from it. In the reverse order the notes would carry the strip data of an earlier
// state.
TEST(ClipScheduleJob, ClipAddedByACommandPlaysOnTheStripOfTheTopologyBuiltInTheSamePass) {
    ClipJobRig rig("clipjob-dispatch");
    const ClientId client{{0x21, 0x43, 0x65, 0x87, 0xa9, 0xcb, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                           0x77}};
    handle_action_text(R"({"action":"ADD_TRACK","kind":"audio","name":"Other","track_id":"a"})", client, rig.app());
    handle_action_text(R"({"action":"ADD_TRACK","kind":"instrument","name":"Keys","track_id":"k"})", client,
                       rig.app());
    handle_action_text(
        R"({"action":"ADD_CLIP","track_id":"k","start_beats":2,"length_beats":4,"name":"Riff","clip_id":"c",)"
        R"("midi_notes":[{"id":"n1","start_beats":2,"length_beats":1,"note":64,"velocity":100,"channel":0}]})",
        client, rig.app());
    // No rebuild is requested here: the commands have to set the clip bit themselves.
    ASSERT_NE(rig.app().schedule_dirty->load() & kDirtyClips, 0);
    // Emptied so that the topology and notes found below can only come from the pass.
    while (rig.test->next_general()) {  // what the commands themselves queued
    }
    (void)run_schedule_pass(rig.app(), schedule_jobs());

    std::optional<audio::AudioCommand::InstallMixerTopology> topology;
    std::vector<audio::NoteEvent> notes;
    while (auto c = rig.test->next_general()) {
        if (auto* t = std::get_if<audio::AudioCommand::InstallMixerTopology>(&c->payload)) topology = std::move(*t);
        if (auto* n = std::get_if<audio::AudioCommand::InstallNoteSchedule>(&c->payload)) notes = n->schedule->events;
    }
    ASSERT_TRUE(topology.has_value());
    ASSERT_EQ(notes.size(), 2U);
    const auto row = topology->topology->id_map.find("k");
    ASSERT_NE(row, topology->topology->id_map.end());
    // Compared with the topology's own map and generation instead of fixed numbers, so a change in
    // how rows are assigned does not break the test.
    for (const audio::NoteEvent& e : notes) {
        EXPECT_EQ(e.track_id, "k");
        EXPECT_EQ(e.strip_generation, topology->topology->generation);
        EXPECT_EQ(e.strip_index, row->second);
        EXPECT_EQ(e.note, 64);
        EXPECT_EQ(e.velocity, 100);
    }
    EXPECT_EQ(notes[0].beat, 2.0);
    EXPECT_EQ(notes[1].beat, 3.0);
}

}  // namespace
}  // namespace kv::server
