/*
 * Drives session edits through the dispatcher and the built-in schedule jobs, then checks the
 * topologies and clip player sets that come out on the command channel. An action changes the
 * session and marks dirty bits, pass() runs the jobs for those bits, and sent() drains the channel
 * while keeping one kind of command. Draining cannot be undone, so tests often empty the channel
 * just before the step they measure. Several tests write the state directly and call a job by
 * hand, which bypasses the dirty bits. The live warp pitch and segment calculations are also
 * tested on their own, without a session.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <string>
#include <vector>

#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/tempo/tempo_map.hpp"
#include "jobs_rig.hpp"
#include "../support/log_capture.hpp"
#include "server/assets/asset_table.hpp"
#include "server/context/client_id.hpp"
#include "server/dispatch/dispatcher.hpp"
#include "server/jobs/clip_players_job.hpp"
#include "server/jobs/mixer_job.hpp"
#include "server/jobs/schedule_builder.hpp"
#include "server/jobs/take_completion.hpp"

namespace kv::server {
namespace {

using test::JobsRig;

// Every frame sent through the rig's send() carries this one id as its sender.
const ClientId kClient{{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x4d, 0xef, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                        0x77}};

// The dispatcher marks the bits; one builder pass runs the built-in jobs.
struct ScheduleJobsRig : JobsRig {
    explicit ScheduleJobsRig(const std::string& name) : JobsRig(name) {
        std::lock_guard lock(app().engine_state->mutex);
        // A fixed rate lets tests turn seconds into frames with a factor of 48000, and it matches
        // the default rate of upload(), so assets differ from the session rate only where a test
        // asks for it.
        app().engine_state->state.sample_rate = 48000;
    }
    void send(const std::string& frame) { handle_action_text(frame, kClient, app()); }
    // Returns the bits that the pass handled, so a test can check that an action marked the job it
    // needs.
    std::uint8_t pass() { return run_schedule_pass(app(), schedule_jobs()); }

    // The general channel's commands of one kind, oldest first; the rest are
    // dropped.
    template <class T>
    std::vector<T> sent() {
        // Commands are moved out, so the caller owns their players or topology. Asking for a
        // second kind afterwards finds nothing, because the first call has already emptied the
        // channel.
        std::vector<T> out;
        while (auto c = test->next_general()) {
            if (auto* x = std::get_if<T>(&c->payload)) out.push_back(std::move(*x));
        }
        return out;
    }
    void upload(const std::string& hash, std::size_t frames, std::uint32_t rate = 48000) {
        // The buffer holds two samples per frame for the two channels, so 96000 frames at the
        // default rate are 2 s of audio. Uploading again under the same hash puts the new audio in
        // its place, which the sample-rate test relies on.
        insert_asset(*app().assets, hash, audio::make_decoded_audio(std::vector<float>(frames * 2, 0.25F), rate, 2));
    }
    // An unmuted "audio" clip "c1" on "t1" playing `asset`, live-warped from
    // the pristine source "pristine" by `warp` (its source and realtime flag
    // are set here).
    void add_live_warp_clip(const std::string& asset, double length_beats, core::WarpInfo warp) {
        // The parameter is a copy, so the caller's WarpInfo keeps its own source and flag.
        warp.source_asset_hash = "pristine";
        warp.warp_realtime = true;
        core::Clip c;
        c.id = "c1";
        c.track_id = "t1";
        c.kind = "audio";
        c.asset_hash = asset;
        c.length_beats = length_beats;
        c.gain = 1.0;
        c.warp = std::move(warp);
        std::lock_guard lock(app().engine_state->mutex);
        // The clip goes straight into the state without an action, so nothing is marked dirty
        // here. Callers must run the clip job themselves or send an action that marks it.
        app().engine_state->state.clips.push_back(std::move(c));
    }
    std::vector<std::string> meter_ids() {
        // Returns a copy made under the mutex, so the caller can compare the ids without holding
        // the lock.
        std::lock_guard lock(app().observer->meter_track_ids_mutex);
        return app().observer->meter_track_ids;
    }
};

using Players = audio::AudioCommand::InstallClipPlayers;
using Topology = audio::AudioCommand::InstallMixerTopology;

TEST(ScheduleJobs, ARebuiltTopologyStartsTheMasterAtTheSessionsMasterFader) {
    ScheduleJobsRig rig("jobs-master-fader");
    rig.send(R"({"action":"SET_MASTER_FADER","value":0.5})");
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"Drums","track_id":"t1"})");
    rig.pass();
    auto topologies = rig.sent<Topology>();
    // Both actions were sent before the pass, so they share one rebuild and only one topology
    // comes out.
    ASSERT_EQ(topologies.size(), 1U);
    const audio::MixerTopology& topo = *topologies[0].topology;
    const audio::TrackStrip& master = topo.rows[topo.master_row];
    EXPECT_EQ(master.fader, 0.5F);
    EXPECT_EQ(master.current.gain, 0.5F);  // no fade from unity when it is installed
}

TEST(ScheduleJobs, AddingATrackInstallsItsStripAndPublishesMeterIds) {
    ScheduleJobsRig rig("jobs-add-track");
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"Drums","track_id":"t1"})");
    // Dispatching only marks the bit; the topology is built when the pass runs.
    EXPECT_NE(rig.app().schedule_dirty->load() & kDirtyMixer, 0);
    EXPECT_NE(rig.pass() & kDirtyMixer, 0);
    auto topologies = rig.sent<Topology>();
    ASSERT_EQ(topologies.size(), 1U);
    const audio::MixerTopology& topo = *topologies[0].topology;
    // Track strips come first and the master strip follows them, so a session with one track has
    // its master at row 1. The meter ids are listed in the same order.
    EXPECT_EQ(audio::row_of(topo, "t1"), 0U);
    EXPECT_EQ(audio::row_of(topo, audio::kMasterRowId), 1U);
    EXPECT_EQ(rig.meter_ids(), (std::vector<std::string>{"t1", "__master__"}));
    std::lock_guard lock(rig.app().mixer_view->mutex);
    // The published view carries the generation of the topology it describes, which ties its row
    // numbers to that topology and no other.
    EXPECT_EQ(rig.app().mixer_view->value.generation, topo.generation);
    EXPECT_EQ(rig.app().mixer_view->value.strip_rows.at("t1"), 0U);
}

TEST(ScheduleJobs, RemovingATrackDropsItsStripAndMeterRow) {
    ScheduleJobsRig rig("jobs-remove-track");
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"a"})");
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"B","track_id":"b"})");
    (void)rig.pass();
    EXPECT_EQ(rig.meter_ids(), (std::vector<std::string>{"a", "b", "__master__"}));
    rig.send(R"({"action":"REMOVE_TRACK","track_id":"a"})");
    (void)rig.pass();
    auto topologies = rig.sent<Topology>();
    // The topology of the first pass was not drained before the removal, so only the last element
    // is certain to describe the session without track a.
    ASSERT_FALSE(topologies.empty());
    EXPECT_EQ(audio::row_of(*topologies.back().topology, "a"), audio::kNoRow);
    EXPECT_EQ(rig.meter_ids(), (std::vector<std::string>{"b", "__master__"}));
}

// A strip built anew (a new stream's first topology has no strip to take
// the live mode from) starts from its track's last insert tuning mode; a
// track removed and added again, or a mode for no track, leaves the default.
TEST(ScheduleJobs, StripsBuiltAnewStartFromTheTracksInsertTuningMode) {
    ScheduleJobsRig rig("jobs-tuning-mode");
    rig.send(R"({"action":"ADD_TRACK","kind":"midi","name":"A","track_id":"a"})");
    rig.send(R"({"action":"ADD_TRACK","kind":"midi","name":"B","track_id":"b"})");
    rig.send(R"({"action":"SET_INSERT_TUNING_MODE","track_id":"a","mode":"off"})");
    rig.send(R"({"action":"SET_INSERT_TUNING_MODE","track_id":"b","mode":"mpe"})");
    // No track c exists yet. The mode must not be kept for later, which the check after adding c
    // confirms.
    rig.send(R"({"action":"SET_INSERT_TUNING_MODE","track_id":"c","mode":"off"})");
    // Drains old topologies, builds a new one directly and reads the strip's mode from it. The
    // lambda returns a value, so it cannot use ASSERT macros, which return void; it falls back to
    // Auto after a recorded failure instead of reading a missing topology or row.
    const auto mode_of = [&](const char* id) {
        (void)rig.sent<Topology>();
        build_mixer_topology_job(rig.app());
        auto topologies = rig.sent<Topology>();
        EXPECT_EQ(topologies.size(), 1U);
        if (topologies.empty()) return plugins::InsertTuningMode::Auto;
        const audio::MixerTopology& topo = *topologies.back().topology;
        const std::size_t row = audio::row_of(topo, id);
        EXPECT_NE(row, audio::kNoRow) << id;
        return row == audio::kNoRow ? plugins::InsertTuningMode::Auto : topo.rows[row].midi.tuning_mode;
    };
    EXPECT_EQ(mode_of("a"), plugins::InsertTuningMode::Off);
    EXPECT_EQ(mode_of("b"), plugins::InsertTuningMode::Mpe);
    rig.send(R"({"action":"ADD_TRACK","kind":"midi","name":"C","track_id":"c"})");
    EXPECT_EQ(mode_of("c"), plugins::InsertTuningMode::Auto);
    // Removing and adding happen with no build in between, so the old mode has to be forgotten by
    // the edits themselves. A build that merely compared track ids would see no change.
    rig.send(R"({"action":"REMOVE_TRACK","track_id":"a"})");
    rig.send(R"({"action":"ADD_TRACK","kind":"midi","name":"A","track_id":"a"})");
    EXPECT_EQ(mode_of("a"), plugins::InsertTuningMode::Auto);
    EXPECT_EQ(mode_of("b"), plugins::InsertTuningMode::Mpe);
}

TEST(ScheduleJobs, ARefusedTopologyPublishesNothingAndIsRetried) {
    ScheduleJobsRig rig("jobs-mixer-full");
    rig.add_track("t1");
    // With the channel full, the build below has a finished topology that it cannot send.
    while (audio::try_send_general(*rig.app().commands, audio::AudioCommand::MarkLatencyDirty{})) {
    }
    (void)schedule_generations().retry_bits.exchange(0);
    build_mixer_topology_job(rig.app());
    // The meter ids stay empty because they are published only once the topology has been sent.
    // Otherwise readers would see rows that the audio thread does not have.
    EXPECT_TRUE(rig.meter_ids().empty());
    EXPECT_EQ(schedule_generations().retry_bits.exchange(0), kDirtyMixer);
    (void)rig.sent<Topology>();  // drains the channel
    // Calling the job again stands in for the retry that the bit asks for; with room in the
    // channel it now sends and publishes.
    build_mixer_topology_job(rig.app());
    EXPECT_EQ(rig.meter_ids(), (std::vector<std::string>{"t1", "__master__"}));
}

TEST(ScheduleJobs, AClipOfAnUploadedAssetPlaysAtItsTempoMapPosition) {
    ScheduleJobsRig rig("jobs-clip");
    // The asset lasts 2 s. At 120 bpm the clip below starts at beat 1, which is 0.5 s or 24000
    // frames, and its 2 beats last 1 s or 48000 frames, so with the 0.75 s offset it ends inside
    // the audio.
    rig.upload("h1", 96000);
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c1","track_id":"t1","name":"Hit","start_beats":1,"length_beats":2,)"
             R"("asset_hash":"h1","gain":0.5,"fade_in":0.1,"fade_out":0.25,"fade_in_bend":3,"fade_out_bend":-0.5,)"
             R"("source_offset_sec":0.75})");
    EXPECT_NE(rig.pass() & kDirtyWarp, 0);
    auto sets = rig.sent<Players>();
    ASSERT_EQ(sets.size(), 1U);
    ASSERT_EQ(sets[0].players->players.size(), 1U);
    ASSERT_TRUE(sets[0].player_indices);
    // One active-list entry and one strip-chain link per player.
    EXPECT_EQ(sets[0].player_indices->size(), 2U);
    const audio::AudioClipPlayer& p = sets[0].players->players[0];
    EXPECT_EQ(p.track_id, "t1");
    // Compares identity and not content: the player refers to the same audio object that the asset
    // table holds.
    EXPECT_EQ(p.source, find_asset(*rig.app().assets, "h1"));
    EXPECT_DOUBLE_EQ(p.start_beats, 1.0);
    EXPECT_DOUBLE_EQ(p.length_beats, 2.0);
    EXPECT_DOUBLE_EQ(p.start_secs * 48000.0, 24000.0);
    EXPECT_DOUBLE_EQ(p.length_secs * 48000.0, 48000.0);
    EXPECT_DOUBLE_EQ(p.source_offset_secs, 0.75);
    EXPECT_DOUBLE_EQ(p.rate, 1.0);
    EXPECT_DOUBLE_EQ(p.fade_in_secs, 0.1);
    EXPECT_DOUBLE_EQ(p.fade_out_secs, 0.25);
    EXPECT_FLOAT_EQ(p.gain, 0.5F);
    EXPECT_FLOAT_EQ(p.fade_in_bend, 1.0F);  // clamped
    EXPECT_FLOAT_EQ(p.fade_out_bend, -0.5F);

    // The audio thread derives the same frame from the session's tempo map.
    audio::ClipPlayback playback;
    playback.players = std::move(sets[0].players);
    // The start is zeroed first, so the 24000 frames expected below can come only from the
    // conversion and not from the value that the job computed.
    playback.players->players[0].start_secs = 0.0;
    core::TempoMap map = core::build_tempo_map({}, 120.0);
    audio::convert_clip_times_rt(playback, map);
    EXPECT_DOUBLE_EQ(playback.players->players[0].start_secs * 48000.0, 24000.0);
}

// The commands that edit clips reach the players: only the active take of a
// group plays, and a gain beyond the 32-bit range plays silent (with one
// WARN naming the clip) while the session keeps it as sent.
TEST(ScheduleJobs, TakesAndClipEditsReachThePlayers) {
    ScheduleJobsRig rig("jobs-takes");
    rig.upload("h1", 96000);
    rig.upload("h2", 96000);
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c1","track_id":"t1","name":"A","start_beats":0,"length_beats":2,"asset_hash":"h1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c2","track_id":"t1","name":"B","start_beats":0,"length_beats":2,"asset_hash":"h2"})");
    // The clip listed first becomes the active take, so c2 plays although c1 was added first. The
    // two clips have the same position and length, and only their assets tell the players apart.
    rig.send(R"({"action":"GROUP_CLIPS_AS_TAKES","clip_ids":["c2","c1"],"take_id":"g"})");
    (void)rig.pass();
    auto sets = rig.sent<Players>();
    ASSERT_FALSE(sets.empty());
    ASSERT_EQ(sets.back().players->players.size(), 1U);
    EXPECT_EQ(sets.back().players->players[0].source, find_asset(*rig.app().assets, "h2"));

    // Three edits go out before a single pass, and the resulting player must show all of them.
    rig.send(R"({"action":"SET_ACTIVE_TAKE","take_id":"g","clip_id":"c1"})");
    rig.send(R"({"action":"SET_CLIP_GAIN","clip_id":"c1","gain":0.5})");
    rig.send(R"({"action":"SET_CLIP_FADE","clip_id":"c1","fade_in":1.0,"fade_out":0.5,"fade_in_bend":1})");
    (void)rig.pass();
    sets = rig.sent<Players>();
    ASSERT_FALSE(sets.empty());
    ASSERT_EQ(sets.back().players->players.size(), 1U);
    const audio::AudioClipPlayer& p = sets.back().players->players[0];
    EXPECT_EQ(p.source, find_asset(*rig.app().assets, "h1"));
    EXPECT_FLOAT_EQ(p.gain, 0.5F);
    EXPECT_DOUBLE_EQ(p.fade_in_secs, 1.0);  // seconds, as sent
    EXPECT_DOUBLE_EQ(p.fade_out_secs, 0.5);
    EXPECT_FLOAT_EQ(p.fade_in_bend, 1.0F);

    // Capturing starts only here, so the count covers just the pass with the oversized gain.
    test::LogCapture logs(core::LogTarget::Server);
    // 1e39 is a valid double but lies above the largest float, about 3.4e38, so it would turn into
    // infinity in the player's 32-bit gain.
    rig.send(R"({"action":"SET_CLIP_GAIN","clip_id":"c1","gain":1e39})");
    (void)rig.pass();
    // This assignment destroys the previous sets, and p refers into one of them, so p must not be
    // used from here on.
    sets = rig.sent<Players>();
    ASSERT_FALSE(sets.empty());
    EXPECT_EQ(sets.back().players->players.at(0).gain, 0.0F);
    EXPECT_EQ(logs.count_starting_with("warning Clip c1 has a gain that is not finite"), 1U);
    std::lock_guard lock(rig.app().engine_state->mutex);
    // Only the player's copy is silenced; the session still holds the exact double that was sent.
    EXPECT_EQ(rig.app().engine_state->state.clips[0].gain, 1e39);
}

TEST(ScheduleJobs, MovingAClipUnderATempoChangeFollowsTheMap) {
    ScheduleJobsRig rig("jobs-tempo");
    rig.upload("h1", 48000);
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        core::TempoPoint p0;
        p0.beat = 0.0;
        p0.bpm = 120.0;
        core::TempoPoint p1;
        p1.beat = 4.0;
        p1.bpm = 60.0;
        // The points are written before any clip exists, so both the first placement and the later
        // move are computed with this map.
        rig.app().engine_state->state.tempo_points = {p0, p1};
    }
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c1","track_id":"t1","name":"A","start_beats":0,"length_beats":1,)"
             R"("asset_hash":"h1"})");
    (void)rig.pass();
    // The move crosses the tempo change at beat 4, so scaling beats by one tempo would give a
    // wrong start: 3 s with 120 bpm throughout, or 6 s with 60, instead of 4 s.
    rig.send(R"({"action":"MOVE_CLIP","clip_id":"c1","new_start_beats":6})");
    EXPECT_NE(rig.pass() & kDirtyWarp, 0);
    auto sets = rig.sent<Players>();
    ASSERT_FALSE(sets.empty());
    // 4 beats at 120 bpm (2 s), then 2 beats at 60 bpm (2 s).
    EXPECT_DOUBLE_EQ(sets.back().players->players.at(0).start_secs * 48000.0, 192000.0);
}

TEST(ScheduleJobs, ClipsWithoutPlayableAudioGetNoPlayer) {
    ScheduleJobsRig rig("jobs-skip");
    rig.upload("h1", 4800);
    rig.add_track("t1");
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        auto& clips = rig.app().engine_state->state.clips;
        // Each clip added below fails for a single reason and is otherwise playable, so a lost
        // check would show up as one extra player.
        const auto add = [&](std::string id, std::string kind, std::optional<std::string> hash, bool muted) {
            core::Clip c;
            c.id = std::move(id);
            c.track_id = "t1";
            c.kind = std::move(kind);
            c.asset_hash = std::move(hash);
            c.muted = muted;
            c.length_beats = 1.0;
            c.gain = 1.0;
            clips.push_back(std::move(c));
        };
        add("muted", "audio", "h1", true);
        add("nohash", "audio", std::nullopt, false);
        // This clip has a hash that is in the table, so only its kind can keep it from getting a
        // player.
        add("midi", "midi", "h1", false);
        add("missing", "audio", "not-uploaded", false);
    }
    rebuild_clip_players(rig.app());
    auto sets = rig.sent<Players>();
    ASSERT_EQ(sets.size(), 1U);  // an empty set still replaces the old one
    EXPECT_TRUE(sets[0].players->players.empty());
}

TEST(ScheduleJobs, ARecordedTakeIsPlayableByItsHash) {
    ScheduleJobsRig rig("jobs-take");
    rig.add_track("t1");
    audio::RecordedTake take;
    take.track_id = "t1";
    take.take_no = 1;
    take.sample_rate = 48000;
    // 9600 samples for 4800 frames make two channels, so the take is 0.1 s long at 48000 Hz.
    take.samples.assign(9600, 0.5F);
    take.frames = 4800;
    take.start_beats = 2.0;
    finish_take(rig.app(), std::move(take));
    const auto added = rig.event("CLIP_ADDED");
    ASSERT_TRUE(added);
    // The hash is assigned while the take is finished, so the test learns it from the event that
    // announces the clip.
    const std::string hash = (*added)["clip"]["asset_hash"];
    // No action was dispatched here; finishing the take must itself mark the clip job.
    EXPECT_NE(rig.pass() & kDirtyWarp, 0);
    auto sets = rig.sent<Players>();
    ASSERT_EQ(sets.size(), 1U);
    ASSERT_EQ(sets[0].players->players.size(), 1U);
    EXPECT_EQ(sets[0].players->players[0].source, find_asset(*rig.app().assets, hash));
    EXPECT_DOUBLE_EQ(sets[0].players->players[0].start_beats, 2.0);
}

TEST(ScheduleJobs, AReplacedAssetHoldsThePreviousAudioUntilItArrives) {
    ScheduleJobsRig rig("jobs-hold");
    rig.upload("old", 4800);
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c1","track_id":"t1","name":"A","start_beats":0,"length_beats":1,)"
             R"("asset_hash":"old"})");
    (void)rig.pass();
    // Nothing has been uploaded under "new" yet. The clip would fall silent if the job did not
    // fall back to the asset it last played.
    rig.send(R"({"action":"SET_CLIP_ASSET","clip_id":"c1","asset_hash":"new"})");
    EXPECT_NE(rig.pass() & kDirtyWarp, 0);
    auto held = rig.sent<Players>();
    ASSERT_FALSE(held.empty());
    ASSERT_EQ(held.back().players->players.size(), 1U);
    EXPECT_EQ(held.back().players->players[0].source, find_asset(*rig.app().assets, "old"));

    rig.upload("new", 9600);
    // The job is called directly, and with the new audio in the table it stops holding the old
    // one.
    rebuild_clip_players(rig.app());
    auto now = rig.sent<Players>();
    ASSERT_EQ(now.size(), 1U);
    EXPECT_EQ(now[0].players->players.at(0).source, find_asset(*rig.app().assets, "new"));
    std::lock_guard lock(rig.app().clip_player_memory->mutex);
    // The memory moves on together with the player, so a further replacement would hold "new" and
    // not "old".
    EXPECT_EQ(rig.app().clip_player_memory->value.last_asset.at("c1"), "new");
}

TEST(ScheduleJobs, AFrozenTrackPlaysItsRender) {
    ScheduleJobsRig rig("jobs-frozen");
    rig.upload("render1", 48000);
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        core::Track t;
        t.id = "synth";
        t.kind = "instrument";
        // The session has no clips at all. The player comes from the track's freeze data, whose
        // renderId is looked up as an asset hash.
        t.extra["instrument_rig"] = {{"freeze", {{"status", "frozen"}, {"renderId", "render1"}}}};
        rig.app().engine_state->state.tracks.push_back(t);
    }
    rebuild_clip_players(rig.app());
    auto sets = rig.sent<Players>();
    ASSERT_EQ(sets.size(), 1U);
    ASSERT_EQ(sets[0].players->players.size(), 1U);
    const audio::AudioClipPlayer& p = sets[0].players->players[0];
    EXPECT_EQ(p.track_id, "synth");
    EXPECT_DOUBLE_EQ(p.start_beats, 0.0);
    EXPECT_DOUBLE_EQ(p.length_beats, 2.0);  // 1 s at 120 bpm
    EXPECT_FLOAT_EQ(p.gain, 1.0F);

    // Under a faster tempo from beat 1 the render still plays its whole
    // second: half a second at 120 bpm, then two beats at 240.
    rig.send(R"({"action":"SET_TEMPO_MAP","points":[{"beat":1,"bpm":240}]})");
    (void)rig.sent<Players>();
    // The set is rebuilt by hand after the drain, so the single set read below was built with the
    // new tempo map.
    rebuild_clip_players(rig.app());
    auto faster = rig.sent<Players>();
    ASSERT_EQ(faster.size(), 1U);
    ASSERT_EQ(faster[0].players->players.size(), 1U);
    // The first half second covers 1 beat and the second half covers 2, so the length grows from 2
    // beats to 3 while the audio stays 1 s long.
    EXPECT_DOUBLE_EQ(faster[0].players->players[0].length_beats, 3.0);
}

TEST(ScheduleJobs, AStaleClipSetNeverReplacesANewerOne) {
    ScheduleJobsRig rig("jobs-stale");
    rig.upload("h1", 4800);
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c1","track_id":"t1","name":"A","start_beats":0,"length_beats":1,)"
             R"("asset_hash":"h1"})");
    // A build that read the session before the clip existed finishes last.
    const std::uint64_t older = begin_schedule_build(ScheduleSlot::ClipPlayers);
    rebuild_clip_players(rig.app());
    auto empty = audio::make_owned<audio::ClipPlayerList>();
    // The index storage is made from the list, so this has to come before the list is moved into
    // the command.
    auto indices = audio::make_active_clip_storage(*empty);
    EXPECT_EQ(install_schedule(rig.app(), ScheduleSlot::ClipPlayers, older, Players{std::move(empty), std::move(indices)}),
              InstallOutcome::Stale);
    auto sets = rig.sent<Players>();
    ASSERT_EQ(sets.size(), 1U);
    // The one set that arrived still has its player, so the empty set did not get through.
    EXPECT_EQ(sets[0].players->players.size(), 1U);
}

TEST(ScheduleJobs, LiveWarpFailuresAreReportedOncePerChange) {
    ScheduleJobsRig rig("jobs-live");
    rig.upload("warped", 4800);
    rig.add_track("t1");
    core::WarpInfo w;
    w.warp_mode = "musical";
    // The pristine source is not uploaded yet, so the first rebuild has to give up on the live
    // warp and say why.
    w.original_bpm = 100.0;
    rig.add_live_warp_clip("warped", 1.0, w);
    rebuild_clip_players(rig.app());
    auto first = rig.event("WARP_LIVE_UNAVAILABLE");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["reason"], "pristine source not uploaded");
    // The reason has not changed since the last rebuild, so no second event may appear. Absence
    // can only be observed by waiting, hence the short timeout.
    rebuild_clip_players(rig.app());
    EXPECT_FALSE(rig.event("WARP_LIVE_UNAVAILABLE", std::chrono::milliseconds(100)));

    // The source is now present but has 44100 Hz against the session's 48000. That is a different
    // reason, so it is reported although the clip was already failing.
    rig.upload("pristine", 4410, 44100);
    rebuild_clip_players(rig.app());
    auto second = rig.event("WARP_LIVE_UNAVAILABLE");
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["reason"], "sample-rate mismatch");

    rig.upload("pristine", 4800, 48000);
    (void)rig.sent<Players>();
    rebuild_clip_players(rig.app());
    EXPECT_FALSE(rig.event("WARP_LIVE_UNAVAILABLE", std::chrono::milliseconds(100)));
    auto sets = rig.sent<Players>();
    ASSERT_EQ(sets.size(), 1U);
    EXPECT_TRUE(sets[0].players->players.at(0).stretcher);  // the musical tempo map plays stretched
    std::lock_guard lock(rig.app().clip_player_memory->mutex);
    // Success erases the remembered reason, so a later failure would count as a change and be
    // reported again, even with the same text.
    EXPECT_FALSE(rig.app().clip_player_memory->value.live_reasons.contains("c1"));
}

// A live-warped clip whose pristine source is in memory plays through a
// stretcher carrying its map and transposition; a map one segment past the
// stretcher's store is refused instead.
TEST(ScheduleJobs, ALiveWarpedClipGetsAStretcherUnlessItsMapIsTooDense) {
    // The start and end pairs add two to the markers: 510 + 2 = 512 fills the stretcher's store
    // exactly, while 511 + 2 = 513 is one too many.
    for (const auto& [markers, dense] : {std::pair{510, false}, std::pair{511, true}}) {
        ScheduleJobsRig rig("jobs-live-stretch");
        rig.upload("warped", 4800);
        rig.upload("pristine", 480000);  // 10 s
        rig.add_track("t1");
        {
            std::lock_guard lock(rig.app().engine_state->mutex);
            rig.app().engine_state->state.transport.bpm = 120.0;
        }
        core::WarpInfo w;
        w.semitones = 12.0;
        std::vector<core::WarpMarker> list;
        // A marker pairs a source second with a beat. At 120 bpm, i * 0.002 beats last i * 0.001
        // s, and even the last marker, near 0.5 s, lies well inside the 10 s source, so none is
        // dropped and the count stays exact.
        for (int i = 1; i <= markers; ++i) list.push_back({i * 0.001, i * 0.002});
        w.warp_markers = list;
        rig.add_live_warp_clip("warped", 2000.0, w);
        (void)rig.sent<Players>();
        rebuild_clip_players(rig.app());
        auto sets = rig.sent<Players>();
        ASSERT_EQ(sets.size(), 1U);
        ASSERT_EQ(sets[0].players->players.size(), 1U);
        const audio::AudioClipPlayer& player = sets[0].players->players[0];
        if (dense) {
            EXPECT_FALSE(player.stretcher);
            auto reason = rig.event("WARP_LIVE_UNAVAILABLE");
            ASSERT_TRUE(reason);
            EXPECT_EQ((*reason)["reason"], "map too dense");
            // The refused clip keeps its player but has no stretcher, so the checks below would
            // dereference null.
            continue;
        }
        ASSERT_TRUE(player.stretcher);
        EXPECT_TRUE(player.stretcher->stereo);
        EXPECT_DOUBLE_EQ(player.stretcher->pitch_ratio, 2.0);
        // The player holds its engine behind an untyped state pointer; the cast is needed to look
        // at the segments and the pitch.
        const auto* engine = static_cast<const stretch::StreamingStretcher*>(player.stretcher->engine.state);
        ASSERT_NE(engine, nullptr);
        EXPECT_EQ(engine->segment_count, stretch::kMaxWarpSegments);
        EXPECT_DOUBLE_EQ(engine->pitch_current, 2.0);  // starts transposed, no slew from 1
        EXPECT_FALSE(rig.event("WARP_LIVE_UNAVAILABLE", std::chrono::milliseconds(100)));
    }
}

// Every tempo change rebuilds the live warps from the session's new tempo
// map: the source second a beat plays is the one the source tempo gives it.
TEST(ScheduleJobs, ATempoChangeRebuildsTheLiveWarpFromTheNewMap) {
    ScheduleJobsRig rig("jobs-live-tempo");
    rig.upload("warped", 4800);
    rig.upload("pristine", 480000);  // 10 s
    rig.add_track("t1");
    core::WarpInfo w;
    w.warp_mode = "musical";
    // This ties source to beats independently of the session tempo: beat 4 is source second 2 and
    // beat 12 is source second 6 in every step below.
    w.original_bpm = 120.0;  // beat b is source second b / 2
    rig.add_live_warp_clip("warped", 20.0, w);
    (void)rig.pass();
    struct Step {
        const char* frame;
        double beat;
        double secs;  // where the beat lies under the new map
    };
    // The steps build on each other in one session. At 90 bpm beat 4 lies at 2.667 s, and at 180
    // bpm at 1.333 s. With the two-point map beat 12 lies at 4 + 2.667 = 6.667 s, and the last
    // step keeps that value because SET_BPM does not override the map's points.
    const Step steps[] = {
        {R"({"action":"SET_BPM","bpm":90})", 4.0, 4.0 * 60.0 / 90.0},
        {R"({"action":"SET_BPM","bpm":180})", 4.0, 4.0 * 60.0 / 180.0},
        {R"({"action":"SET_TEMPO_MAP","points":[{"beat":0,"bpm":120},{"beat":8,"bpm":90}]})", 12.0,
         4.0 + 4.0 * 60.0 / 90.0},
        {R"({"action":"SET_BPM","bpm":60})", 12.0, 4.0 + 4.0 * 60.0 / 90.0},  // the map's point at beat 0 plays
    };
    for (const Step& step : steps) {
        (void)rig.sent<Players>();
        rig.send(step.frame);
        EXPECT_NE(rig.pass() & kDirtyWarp, 0) << step.frame;
        auto sets = rig.sent<Players>();
        ASSERT_EQ(sets.size(), 1U) << step.frame;
        const audio::AudioClipPlayer& player = sets[0].players->players.at(0);
        ASSERT_TRUE(player.stretcher) << step.frame;
        const auto* engine = static_cast<const stretch::StreamingStretcher*>(player.stretcher->engine.state);
        // Asks the engine which source frame it plays at the beat's output frame. For the first
        // step, output second 2.667 must give source second 2; a warp left over from the previous
        // tempo would give another value.
        EXPECT_NEAR(stretch::source_position_at(*engine, step.secs * 48000.0) / 48000.0, step.beat / 2.0, 1e-6)
            << step.frame;
    }
}

TEST(LiveWarpPitch, SemitonesBecomeAClampedRatio) {
    struct Case {
        double semitones;
        double ratio;
    };
    // The ratio is 2^(semitones / 12), limited to 0.25 through 4: 36 semitones would give 8 and
    // become 4, and -48 would give 0.0625 and become 0.25. Inputs that are not finite give 1. So
    // do 1e6 and -1e6, whose powers overflow to infinity and underflow to zero, so they end at 1
    // and not at the nearer limit.
    for (const Case c : {Case{0.0, 1.0}, Case{12.0, 2.0}, Case{-12.0, 0.5}, Case{7.0, std::exp2(7.0 / 12.0)},
                         Case{36.0, 4.0}, Case{-48.0, 0.25}, Case{NAN, 1.0}, Case{INFINITY, 1.0},
                         Case{-INFINITY, 1.0}, Case{1e6, 1.0}, Case{-1e6, 1.0}}) {
        EXPECT_DOUBLE_EQ(live_warp_pitch(c.semitones), c.ratio) << c.semitones;
    }
}

// Whether Play went out on either channel; the other commands are drained.
bool play_sent(ScheduleJobsRig& rig) {
    // The rig lists commands by their index in the payload variant, so the index of Play is taken
    // from a sample value and stays right if the variant is reordered.
    const std::size_t play = audio::AudioCommand::Payload(audio::AudioCommand::Play{}).index();
    for (const std::size_t i : rig.commands()) {
        if (i == play) return true;
    }
    return false;
}

TEST(ScheduleJobs, PlayWaitsForThePendingRebuild) {
    ScheduleJobsRig rig("jobs-play");
    rig.upload("h1", 4800);
    rig.send(R"({"action":"ADD_TRACK","kind":"audio","name":"A","track_id":"t1"})");
    rig.send(R"({"action":"ADD_CLIP","clip_id":"c1","track_id":"t1","name":"A","start_beats":0,"length_beats":1,)"
             R"("asset_hash":"h1"})");
    rig.send(R"({"action":"PLAY"})");
    // Gives a Play that wrongly ignored the pending rebuild time to show up before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(play_sent(rig));  // the clip set is not built yet
    (void)rig.pass();
    bool played = false;
    // Play may go out some time after the pass returns, so this polls for up to 150 times 2 ms,
    // about 300 ms, and stops as soon as Play is seen.
    for (int i = 0; i < 150 && !played; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        played = play_sent(rig);
    }
    EXPECT_TRUE(played);
}

TEST(ScheduleJobs, RemovingAnArmedTrackDropsItsMonitorRoute) {
    ScheduleJobsRig rig("jobs-armed-remove");
    {
        std::lock_guard lock(rig.app().engine_state->mutex);
        core::Track t;
        t.id = "mic";
        t.kind = "audio";
        t.armed = true;
        rig.app().engine_state->state.tracks.push_back(t);
    }
    // Establishes that the armed track alone makes capture wanted, so the 0 at the end is a real
    // change and not the starting value.
    push_armed_inputs(rig.app());
    EXPECT_EQ(rig.app().engine_flags->capture_wanted.load(), 1);
    rig.send(R"({"action":"REMOVE_TRACK","track_id":"mic"})");
    // Removing a track must mark the armed inputs as well as the mixer, or the input would stay
    // wanted for a track that is gone.
    EXPECT_NE(rig.pass() & kDirtyArmedInputs, 0);
    EXPECT_EQ(rig.app().engine_flags->capture_wanted.load(), 0);
}

TEST(LiveWarpSegments, MarkerMapsAndTheirLimits) {
    const core::TempoMap at_120 = core::build_tempo_map({}, 120.0);
    // The calls below pass the source length in seconds and a rate of 1000, so frame positions
    // read as milliseconds: a target start of 1000 is 1 s.
    WarpClipSource clip;
    clip.length_beats = 4.0;  // 2 s at 120 bpm
    clip.warp_markers = std::vector<core::WarpMarker>{{0.0, 0.0}, {0.5, 2.0}, {3.0, 1.0}};
    // (0,0), (0.5 s → 1 s); 3.0 is past the source; then the end pair (1 s → 2 s).
    auto segments = live_warp_segments(clip, 1.0, at_120, 1000.0);
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 3U);
    // The ratio is target time over source time: 0.5 s of source spread over 1 s gives 2, which
    // means playing at half speed.
    EXPECT_DOUBLE_EQ((*segments)[0].ratio, 2.0);
    EXPECT_DOUBLE_EQ((*segments)[1].target_start, 1000.0);
    EXPECT_DOUBLE_EQ((*segments)[1].source_start, 500.0);
    EXPECT_DOUBLE_EQ((*segments)[1].ratio, 2.0);
    EXPECT_DOUBLE_EQ((*segments)[2].ratio, 2.0);  // the last repeats the one before

    // The musical mode's tempo map: source at 60 bpm played at 120 bpm.
    WarpClipSource musical;
    musical.length_beats = 4.0;
    musical.warp_mode = "musical";
    musical.original_bpm = 60.0;
    auto tempo = live_warp_segments(musical, 2.0, at_120, 1000.0);
    ASSERT_TRUE(tempo);
    ASSERT_EQ(tempo->size(), 2U);
    // A source beat lasts 1 s at 60 bpm but only 0.5 s at 120, so the ratio is 0.5. Without
    // markers just the start and end pairs remain, which gives the two segments.
    EXPECT_DOUBLE_EQ((*tempo)[0].ratio, 0.5);

    // 511 accepted markers plus the start and end pairs are one too many.
    for (const auto& [count, dense] : {std::pair{510, false}, std::pair{511, true}}) {
        WarpClipSource many;
        many.length_beats = 2000.0;
        std::vector<core::WarpMarker> markers;
        for (int i = 1; i <= count; ++i) markers.push_back({i * 0.001, i * 0.002});
        many.warp_markers = markers;
        auto r = live_warp_segments(many, 10.0, at_120, 1000.0);
        EXPECT_EQ(!r.has_value(), dense) << count;
        if (dense) {
            // The error may be read only when the result holds no value, so this check stays
            // inside the dense case.
            EXPECT_EQ(r.error(), kWarpTooDense);
        }
    }
}

}  // namespace
}  // namespace kv::server
