// The effect commands: which record each one changes, when a track's chain
// is mounted whole and when only a record is sent, the documents the
// change events carry, and what happens when the audio thread's channel is
// full.
#include <algorithm>

#include "audio/fxchain/fx_chain.hpp"
#include "dispatch_fixture.hpp"
#include "server/dispatch/fx_chain_mount.hpp"
#include "../support/log_capture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using FxArms = DispatchTest;

// Counts the commands whose payload holds V, ignoring the others, for edits that may send several
// kinds at once or none of the wanted kind.
template <class V>
std::size_t count_of(const std::vector<audio::AudioCommand>& all) {
    // count_if returns a signed type; the cast lets the result be compared with unsigned literals
    // such as 1u.
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const audio::AudioCommand& c) { return std::holds_alternative<V>(c.payload); }));
}

// Every track arm mounts a whole chain on the track's first edit, marks the
// track, and sends records only from then on (the quantum-rhythm patch
// decides by the record instead, below).
TEST_F(FxArms, EveryTrackArmMountsOnceThenSendsRecords) {
    // One frame for each way to edit a track: a single dotted key, a merged document, a live edit
    // and a new effect order.
    const char* frames[] = {
        R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})",
        R"({"action":"SET_TRACK_FX","track_id":"t","params":{"gainOn":true}})",
        R"({"action":"SET_TRACK_FX_LIVE","track_id":"t","params":{"eq":{"on":true}}})",
        R"({"action":"SET_TRACK_FX_ORDER","track_id":"t","order":["gain","eq"]})",
    };
    for (const char* frame : frames) {
        // Both the record and the mounted mark are cleared, so every frame meets a track that has
        // never been edited. A mark left by the previous frame would turn the first send into a
        // record-only update.
        state().track_fx_params.clear();
        state().mounted_fx_tracks.clear();
        (void)commands();
        send(frame);
        auto first = commands();
        // The mounted chain already carries the record, so no separate record goes out with it.
        EXPECT_EQ(count_of<audio::AudioCommand::MountFxChain>(first), 1u) << frame;
        EXPECT_EQ(count_of<audio::AudioCommand::SetTrackFxParams>(first), 0u) << frame;
        EXPECT_TRUE(state().mounted_fx_tracks.contains("t")) << frame;
        // The same frame again changes no value, yet its record is still sent; there is no check
        // for an unchanged edit.
        send(frame);
        auto second = commands();
        EXPECT_EQ(count_of<audio::AudioCommand::MountFxChain>(second), 0u) << frame;
        EXPECT_EQ(count_of<audio::AudioCommand::SetTrackFxParams>(second), 1u) << frame;
    }
}

// A chain is built for one sample rate and leaves the dispatcher complete: ready is set, its
// parameters are in place and the resolved settings are valid.
TEST_F(FxArms, TrackParamBuildsTheChainAtTheStreamRateFromTheRecord) {
    state().sample_rate = 44100;
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"gain.gain","value":-50})");
    auto mount = only_command<audio::AudioCommand::MountFxChain>();
    ASSERT_TRUE(mount.chain);
    EXPECT_EQ(mount.chain->sample_rate, 44100.0F);
    EXPECT_TRUE(mount.chain->ready);
    EXPECT_EQ(mount.chain->params->gain_gain, -24.0F);  // clamped to the key's range
    EXPECT_TRUE(mount.chain->params->resolved.valid);
    EXPECT_EQ(mount.chain->params->comp_on, 0) << "a new record starts with every effect off";
    // With no stream rate known yet, the chain falls back to 48000. A second track is needed here,
    // because "t" is already mounted and would only get a record.
    state().sample_rate = 0;
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"u","key":"gain.on","value":1})");
    EXPECT_EQ(only_command<audio::AudioCommand::MountFxChain>().chain->sample_rate, 48000.0F);
}

// The three master commands edit one shared record and send it whole each time, so a later command
// still carries what an earlier one set. No track record may appear as a side effect.
TEST_F(FxArms, MasterCommandsChangeTheMasterRecordOnly) {
    send(R"({"action":"SET_EQ_STATE","eq":{"on":true,"bands":[{"freq":1000,"gain":6}]}})");
    auto eq = only_command<audio::AudioCommand::SetMasterFxParams>();
    // Both the record and its optional EQ state must be there before the band is read.
    ASSERT_TRUE(eq.params && eq.params->eq_state);
    EXPECT_EQ(eq.params->eq_state->bands.at(0).gain, 6.0F);
    EXPECT_TRUE(eq.params->resolved.valid);
    send(R"({"action":"SET_FX_PARAM","key":"eq.on","value":1})");
    auto on = only_command<audio::AudioCommand::SetMasterFxParams>();
    EXPECT_EQ(on.params->eq_on, 1);
    EXPECT_TRUE(on.params->eq_state.has_value()) << "the EQ state stays";
    send(R"({"action":"SET_FX_ORDER","order":["notch","eq"]})");
    auto order = only_command<audio::AudioCommand::SetMasterFxParams>();
    // The requested order is checked in its resolved form, where the names have become effect
    // kinds.
    EXPECT_EQ(order.params->resolved.order[0], core::FxKind::notch);
    EXPECT_TRUE(state().track_fx_params.empty());
    EXPECT_TRUE(events().empty()) << "these three announce nothing";
}

// Each edit is merged into the stored document, and the event carries the merged result. The
// second edit names only gainDb, but its event must still list compOn, so a listener can replace
// its copy instead of merging.
TEST_F(FxArms, MasterFxChangedCarriesTheWholeMergedDocument) {
    send(R"({"action":"SET_MASTER_FX","params":{"compOn":true}})");
    send(R"({"action":"SET_MASTER_FX","params":{"gainDb":-3}})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["event"], "MASTER_FX_CHANGED");
    EXPECT_EQ(ev[1]["params"], (nlohmann::json{{"compOn", true}, {"gainDb", -3}}));
    // The document keeps the interface's names and units as sent, while the record holds the same
    // settings under its own fields: compOn becomes comp_on and gainDb becomes gain_gain.
    EXPECT_EQ(state().master_fx_params.comp_on, 1);
    EXPECT_EQ(state().master_fx_params.gain_gain, -3.0F);
}

// Null params are not a reset: the stored document stays, is announced again in full, and the
// record keeps gain_on.
TEST_F(FxArms, TrackFxChangedCarriesTheDocumentAndNullReloadsIt) {
    send(R"({"action":"SET_TRACK_FX","track_id":"t","params":{"gainOn":true}})");
    send(R"({"action":"SET_TRACK_FX","track_id":"t","params":null})");
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["event"], "TRACK_FX_CHANGED");
    EXPECT_EQ(ev[1]["track_id"], "t");
    EXPECT_EQ(ev[1]["params"], (nlohmann::json{{"gainOn", true}}));
    EXPECT_EQ(state().track_fx_params.at("t").gain_on, 1);
}

// The dotted spelling belongs to the single-key command. In a live edit it is ignored, so the
// threshold stays at -24 instead of moving towards -40, while compRatio is taken as 8.
TEST_F(FxArms, LiveEditsTakeInterfaceNamesOnly) {
    send(R"({"action":"SET_TRACK_FX_LIVE","track_id":"t","params":{"comp.threshold":-40,"compRatio":8}})");
    const core::FxParams& p = state().track_fx_params.at("t");
    EXPECT_EQ(p.comp_threshold, -24.0F);
    EXPECT_EQ(p.comp_ratio, 8.0F);
    EXPECT_TRUE(state().track_fx.empty()) << "the stored document is not touched";
}

// The mounted mark must go when the track goes. If it stayed, a later track with the same id would
// be sent records only and never receive a chain to apply them to.
TEST_F(FxArms, RemovingATrackForgetsItsMount) {
    add_track("t");
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})");
    ASSERT_TRUE(state().mounted_fx_tracks.contains("t"));
    send(R"({"action":"REMOVE_TRACK","track_id":"t"})");
    EXPECT_FALSE(state().mounted_fx_tracks.contains("t"));
    (void)commands();
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})");
    EXPECT_EQ(count_of<audio::AudioCommand::MountFxChain>(commands()), 1u) << "a new track of that id gets a chain";
}

// The copy needs a chain of its own, built from the copied record, and is marked as mounted so
// that its next edit sends only a record.
TEST_F(FxArms, DuplicateTrackMountsTheCopysChain) {
    add_track("t");
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"gain.on","value":1})");
    (void)commands();
    send(R"({"action":"DUPLICATE_TRACK","track_id":"t","new_track_id":"c"})");
    std::size_t mounts = 0;
    // The whole batch is searched for mounts, so other commands sent by the duplication do not
    // disturb the count.
    for (auto& c : commands()) {
        if (auto* m = std::get_if<audio::AudioCommand::MountFxChain>(&c.payload)) {
            ++mounts;
            EXPECT_EQ(m->track_id, "c");
            EXPECT_EQ(m->chain->params->gain_on, 1);
        }
    }
    EXPECT_EQ(mounts, 1u);
    EXPECT_TRUE(state().mounted_fx_tracks.contains("c"));
}

// Existing chains were built for the old rate, so a rebuild makes each track a new one at 96000
// from its record. The master is not mounted here; its record is sent once.
TEST_F(FxArms, AStreamRebuildRemountsEveryChainAndSendsTheMaster) {
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"a","key":"comp.on","value":1})");
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"b","key":"gain.on","value":1})");
    send(R"({"action":"SET_FX_PARAM","key":"eq.on","value":1})");
    (void)commands();
    state().sample_rate = 96000;
    remount_fx_chains(*app().engine_state, *app().commands);
    const auto all = commands();
    EXPECT_EQ(count_of<audio::AudioCommand::SetMasterFxParams>(all), 1u);
    std::size_t mounts = 0;
    for (const auto& c : all) {
        if (const auto* m = std::get_if<audio::AudioCommand::MountFxChain>(&c.payload)) {
            ++mounts;
            EXPECT_EQ(m->chain->sample_rate, 96000.0F);
        }
    }
    EXPECT_EQ(mounts, 2u);
    // Both tracks stay marked, so their next edits send records and do not mount again.
    EXPECT_EQ(state().mounted_fx_tracks.size(), 2u);
}

// A chain mounted while keys are held (its first edit, a stream rebuild)
// hears them right after the mount; a chain that does not follow MIDI keys
// and a released key hear nothing.
TEST_F(FxArms, AChainMountedWhileKeysAreHeldHearsThem) {
    // Starts with no keys held, and the same call at the end leaves none held for whatever runs
    // next.
    release_harmonizer_keys();
    // Key 64 stays down while 67 is pressed and released, so only 64 may be replayed.
    hold_harmonizer_key(64, true);
    hold_harmonizer_key(67, true);
    hold_harmonizer_key(67, false);
    // Both tracks have the harmonizer on and differ only in key source. The expected result shows
    // that source 3 follows the held keys and source 2 does not.
    for (const char* edit : {R"("track_id":"vox","key":"harm.on","value":1)", R"("track_id":"vox","key":"harm.keySource","value":3)",
                             R"("track_id":"gtr","key":"harm.on","value":1)", R"("track_id":"gtr","key":"harm.keySource","value":2)"}) {
        send(std::string(R"({"action":"SET_TRACK_FX_PARAM",)") + edit + "}");
    }
    (void)commands();
    remount_fx_chains(*app().engine_state, *app().commands);
    // Each mount and note is written as a short string, so one comparison also catches a surplus
    // note, a wrong track or an "off" for the released key.
    std::vector<std::string> order;
    for (const auto& c : commands()) {
        if (const auto* m = std::get_if<audio::AudioCommand::MountFxChain>(&c.payload)) order.push_back("mount " + m->track_id);
        if (const auto* n = std::get_if<audio::AudioCommand::HarmonizerNote>(&c.payload)) {
            order.push_back("note " + std::string(n->track_id.view()) + " " + std::to_string(n->note) + (n->on ? " on" : " off"));
        }
    }
    // Sorting makes the result independent of the order in which the tracks are visited, so the
    // comparison is about which commands were sent.
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::string>{"mount gtr", "mount vox", "note vox 64 on"}));
    release_harmonizer_keys();
}

// A mount the channel cannot take is logged, and the next edit builds again.
TEST_F(FxArms, ARefusedMountIsRetriedOnTheNextEdit) {
    // The capture has to exist before the edit that logs, or the message would be missed.
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    std::size_t filled = 0;
    // Fills the general channel with a filler command until one is refused, which leaves no room
    // for the mount. The count then confirms that the channel had accepted something before it was
    // full.
    while (audio::try_send_general(*app().commands, audio::AudioCommand{audio::AudioCommand::SetLookaheadGuard{}})) {
        ++filled;
    }
    ASSERT_GT(filled, 0u);
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})");
    // The mark means "delivered", not "attempted". Setting it on a refused mount would make later
    // edits send records to a chain that does not exist.
    EXPECT_FALSE(state().mounted_fx_tracks.contains("t"));
    EXPECT_EQ(logs.count_starting_with("track t: FX mount dropped (command queue full) — retrying on next edit"), 1u);
    (void)commands();
    // The drain above made room again. The same edit now mounts the chain because the track was
    // left unmarked.
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})");
    EXPECT_EQ(count_of<audio::AudioCommand::MountFxChain>(commands()), 1u);
    EXPECT_TRUE(state().mounted_fx_tracks.contains("t"));
}

// A patch for a track without a record mounts a whole chain (with its
// engine when switched on) but does not mark the track; once the record
// exists, the switch decides the engine commands and the record follows.
TEST_F(FxArms, QrhythmPatchesHandTheEngineOverByTheSwitch) {
    // The switch is passed as text because it is pasted into the JSON as a bare true or false.
    const auto patch = [](const char* on) {
        return std::string(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"seed":4,"on":)") + on + "}}";
    };
    state().sample_rate = 44100;
    send(patch("true"));
    auto mount = only_command<audio::AudioCommand::MountFxChain>();
    // A patch that switches the effect on puts the engine inside the chain, so mount and engine
    // arrive as one command, already at the stream rate and with the patch's seed.
    ASSERT_TRUE(mount.chain && mount.chain->qr_engine);
    EXPECT_EQ(mount.chain->qr_engine->sample_rate, 44100.0F);
    EXPECT_EQ(mount.chain->qr_engine->current_seed, 4U);
    EXPECT_FALSE(state().mounted_fx_tracks.contains("t"));

    // The steps continue from the switched-on state left by the first patch. Staying on or staying
    // off sends no engine command, going from on to off sends one removal, and going from off to
    // on sends one new engine.
    struct Step {
        const char* on;
        std::size_t engines;      // SetTrackQrhythm with an engine
        std::size_t removals;     // SetTrackQrhythm without one
    } const steps[] = {{"true", 0, 0}, {"false", 0, 1}, {"false", 0, 0}, {"true", 1, 0}};
    for (const Step& s : steps) {
        send(patch(s.on));
        const auto sent = commands();
        // first_record starts past the end, so any record found lowers it. The loop runs upwards,
        // so last_engine ends at the highest index; comparing the two proves that every engine
        // command precedes every record.
        std::size_t engines = 0, removals = 0, records = 0, first_record = sent.size(), last_engine = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (const auto* q = std::get_if<audio::AudioCommand::SetTrackQrhythm>(&sent[i].payload)) {
                (q->engine ? engines : removals) += 1;
                last_engine = i;
            }
            if (std::holds_alternative<audio::AudioCommand::SetTrackFxParams>(sent[i].payload)) {
                ++records;
                first_record = std::min(first_record, i);
            }
        }
        EXPECT_EQ(engines, s.engines) << s.on;
        EXPECT_EQ(removals, s.removals) << s.on;
        EXPECT_EQ(records, 1u) << s.on;
        // Without an engine command last_engine is still 0 and says nothing about order, so the
        // check is skipped.
        if (engines + removals > 0) {
            EXPECT_LT(last_engine, first_record) << "the engine command comes first";
        }
    }
}

// A refused engine leaves the chain without one: the next patch that keeps
// the effect on sends a new engine instead of parameters only.
TEST_F(FxArms, ARefusedEngineIsSentAgainWithTheNextPatch) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    // An ordinary edit first gives the track its record and chain. Without it the patch below
    // would mount a whole chain and never reach the separate engine command.
    send(R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"comp.on","value":1})");
    (void)commands();
    std::size_t filled = 0;
    while (audio::try_send_general(*app().commands, audio::AudioCommand{audio::AudioCommand::SetLookaheadGuard{}})) {
        ++filled;
    }
    ASSERT_GT(filled, 0u);
    send(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":true}})");
    EXPECT_EQ(logs.count_starting_with(
                  "track t: quantum-rhythm engine dropped (command queue full) — retrying on next patch"),
              1u);
    // The record is switched on even though the engine was refused. Comparing old and new switch
    // alone would therefore see no change on the next patch, so the missing engine has to be
    // remembered some other way.
    EXPECT_EQ(state().track_fx_params.at("t").qr_on, 1);
    (void)commands();
    send(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":true}})");
    const auto sent = commands();
    // Only commands that carry an engine are counted, since the same command type without one is a
    // removal.
    std::size_t engines = 0;
    for (const auto& c : sent) {
        if (const auto* q = std::get_if<audio::AudioCommand::SetTrackQrhythm>(&c.payload)) engines += q->engine ? 1 : 0;
    }
    EXPECT_EQ(engines, 1u);
    EXPECT_EQ(count_of<audio::AudioCommand::SetTrackFxParams>(sent), 1u);
    // Delivered now: the next patch sends parameters only.
    send(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":true}})");
    // The retry ends with the delivery; sending another engine would replace a running one for no
    // reason.
    EXPECT_EQ(count_of<audio::AudioCommand::SetTrackQrhythm>(commands()), 0u);
}

// A track's first patch mounts its whole chain; when that mount is refused
// the audio thread has no chain at all, so the next patch mounts one again
// from the record (the seed of the refused patch included).
TEST_F(FxArms, ARefusedFirstChainIsMountedAgainWithTheNextPatch) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    std::size_t filled = 0;
    while (audio::try_send_general(*app().commands, audio::AudioCommand{audio::AudioCommand::SetLookaheadGuard{}})) {
        ++filled;
    }
    ASSERT_GT(filled, 0u);
    send(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"seed":9,"on":true}})");
    // The message names the whole chain, unlike the one for a refused engine, because this track
    // had no record before the patch.
    EXPECT_EQ(logs.count_starting_with("track t: effect chain dropped (command queue full) — retrying on next patch"),
              1u);
    (void)commands();
    // This patch names no seed. The 9 found in the new engine must come from the record, which
    // kept the refused patch's values although nothing reached the audio thread.
    send(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":true}})");
    auto mount = only_command<audio::AudioCommand::MountFxChain>();
    ASSERT_TRUE(mount.chain && mount.chain->qr_engine);
    EXPECT_EQ(mount.chain->qr_engine->current_seed, 9U);
    // Mounted now: the next patch keeps the engine and sends parameters only.
    send(R"({"action":"SET_TRACK_QRHYTHM","track_id":"t","patch":{"on":true}})");
    // All three counts matter: a repeated mount or engine would mean that the successful retry was
    // not noted, and a missing record would mean that the patch was lost.
    const auto sent = commands();
    EXPECT_EQ(count_of<audio::AudioCommand::MountFxChain>(sent), 0u);
    EXPECT_EQ(count_of<audio::AudioCommand::SetTrackQrhythm>(sent), 0u);
    EXPECT_EQ(count_of<audio::AudioCommand::SetTrackFxParams>(sent), 1u);
}

}  // namespace
}  // namespace kv::server
