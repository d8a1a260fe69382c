// The lane evaluator on the curve and clamp rules, and the playback tick
// over a fake command sink: what it sends while playing, what it puts back
// after the transport stops or its lanes go, and what it does when the sink
// refuses. While
// a render is armed its values go out stamped with their beats, from the
// render's start to half a second past its playhead, one evaluation per
// audio block, nothing on the live channel; a full channel resumes where it
// stopped; the render's end restores the stored strip as a stop does.
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/test_app.hpp"
#include "audio/engine/loop_wrap_values.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/observer/observer_state.hpp"
#include "core/reader/json_tree_helpers.hpp"
#include "core/util/convert.hpp"
#include "server/dispatch/mixer_arms.hpp"
#include "server/automation/automation_playback.hpp"
#include "server/automation/lane_values.hpp"

namespace kv::server {
namespace {

using nlohmann::json;
using audio::AutomationLane;
using audio::AutomationMode;
using audio::AutomationPoint;
using audio::AutomationTargetKind;
using Cmd = audio::AudioCommand;

// Builds a lane without going through the JSON parser, which lets the evaluator tests use values
// such as NaN and infinity. The trim offset and the read flag keep the type's defaults here, and a
// test that needs others sets them on the returned lane. With no id given the target is track "t",
// so two lanes of one kind share a target unless they are told apart.
AutomationLane lane(AutomationTargetKind kind, std::vector<AutomationPoint> points,
                    AutomationMode mode = AutomationMode::Linear, std::string id = "t", std::string param = {}) {
    AutomationLane l;
    l.target.kind = kind;
    l.target.track_id = std::move(id);
    l.target.param = std::move(param);
    l.mode = mode;
    l.points = std::move(points);
    return l;
}

// The expected share of the way across a segment, for a position s in 0..1 and a steepness k. It
// gives 0 at s = 0 and 1 at s = 1 for any non-zero k; a positive k starts slowly and a negative
// one quickly. At s = 0.25, k = 8 gives about 0.002 and k = -8 about 0.865. At k = 0 it would be
// 0/0, so the straight cases state 0.25 outright.
double curve(double k, double s) { return (std::exp(k * s) - 1.0) / (std::exp(k) - 1.0); }

TEST(LaneValues, PointsCurvesAndSteps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using K = AutomationTargetKind;
    // A rise from 0 to 1 over four beats, so at beat 1 the position within the segment and the
    // straight-line value are both 0.25. The bend sits on the left point because that is the one
    // that shapes the segment to its right.
    const auto two = [](std::optional<double> bend) {
        return std::vector<AutomationPoint>{{0.0, 0.0, bend}, {4.0, 1.0, std::nullopt}};
    };
    struct Case {
        const char* what;
        AutomationLane lane;
        double t;
        double want;
    };
    // Most rows probe an edge: outside the points the nearest end value holds, a step changes
    // exactly on its point, and a bend outside its range acts as the limit. In the last row the
    // inner points are 0.0000005 beats apart; a straight line at 1.0000002 would give 0.1 + 0.4 *
    // 0.8 = 0.42, but so short a segment holds its left value, 0.1.
    const std::vector<Case> cases = {
        {"one point before", lane(K::TrackPan, {{2.0, 0.25, std::nullopt}}), 0.0, 0.25},
        {"one point after", lane(K::TrackPan, {{2.0, 0.25, std::nullopt}}), 9.0, 0.25},
        {"before the first", lane(K::TrackPan, {{1.0, 0.2, {}}, {2.0, 0.8, {}}}), -5.0, 0.2},
        {"after the last", lane(K::TrackPan, {{1.0, 0.2, {}}, {2.0, 0.8, {}}}), 50.0, 0.8},
        {"linear", lane(K::TrackPan, two(std::nullopt)), 1.0, 0.25},
        {"bend 1", lane(K::TrackPan, two(1.0)), 1.0, curve(8.0, 0.25)},
        {"bend -1", lane(K::TrackPan, two(-1.0)), 1.0, curve(-8.0, 0.25)},
        {"bend 3 acts as 1", lane(K::TrackPan, two(3.0)), 1.0, curve(8.0, 0.25)},
        {"bend NaN is straight", lane(K::TrackPan, two(nan)), 1.0, 0.25},
        {"step holds", lane(K::TrackPan, two(std::nullopt), AutomationMode::Step), 3.9, 0.0},
        {"step at the next point", lane(K::TrackPan, two(std::nullopt), AutomationMode::Step), 4.0, 1.0},
        {"inner point", lane(K::TrackPan, {{0.0, 0.0, {}}, {2.0, 0.6, {}}, {4.0, 0.0, {}}}), 2.0, 0.6},
        {"close points hold the left", lane(K::TrackPan, {{0.0, 0.0, {}}, {1.0, 0.1, {}}, {1.0000005, 0.9, {}},
                                                          {2.0, 0.9, {}}}),
         1.0000002, 0.1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto v = lane_value_at(c.lane, c.t);
        // A failed ASSERT leaves the whole test, so the rows after it do not run; it has to come
        // before the dereference below.
        ASSERT_TRUE(v.has_value());
        EXPECT_NEAR(*v, c.want, 1e-12);
    }
}

// One call evaluates lanes of different kinds together, because the results are sorted into a
// separate map for each kind. Comparing whole maps also proves what is absent: the unread pan
// lane, the infinite gain and the lane without points leave no entry.
TEST(LaneValues, TrimClampsAndKinds) {
    using K = AutomationTargetKind;
    // The trim is added before the limit applies: 5 + 3 = 8 dB comes out as 6.
    auto trimmed = lane(K::TrackGain, {{0.0, 5.0, {}}});
    trimmed.trim_offset = 3.0;
    // Without a trim the same kind of lane keeps its 20 dB, so the 6 dB limit belongs to the
    // trimmed case and not to gain lanes in general.
    auto loud = lane(K::TrackGain, {{0.0, 20.0, {}}});
    auto fx_trim = lane(K::MasterFx, {{0.0, 100.0, {}}}, AutomationMode::Linear, "", "compThreshold");
    fx_trim.trim_offset = 50.0;
    auto unread = lane(K::TrackPan, {{0.0, 0.5, {}}});
    unread.read = false;
    const std::vector<AutomationLane> lanes = {
        trimmed,
        lane(K::TrackPan, {{0.0, 1.5, {}}}, AutomationMode::Linear, "p"),
        lane(K::TrackMute, {{0.0, 0.5, {}}}, AutomationMode::Linear, "m1"),
        lane(K::TrackMute, {{0.0, 0.49, {}}}, AutomationMode::Linear, "m2"),
        lane(K::TrackSend, {{0.0, 2.0, {}}}),
        fx_trim,
        lane(K::MasterFx, {{0.0, -3.0, {}}}, AutomationMode::Linear, "", "comp.threshold"),
        lane(K::TrackFx, {{0.0, 0.7, {}}}, AutomationMode::Linear, "t", "compRatio"),
        lane(K::TrackInstrument, {{0.0, 0.3, {}}}, AutomationMode::Linear, "t", "cutoff"),
        unread,
        lane(K::TrackGain, {{0.0, std::numeric_limits<double>::infinity(), {}}}, AutomationMode::Linear, "inf"),
        lane(K::TrackGain, {}, AutomationMode::Linear, "empty"),
    };
    const LaneValues v = evaluate_lanes(lanes, 1.0);
    EXPECT_EQ(v.gain_db, (std::map<std::string, double>{{"t", 6.0}}));
    EXPECT_EQ(v.pan, (std::map<std::string, double>{{"p", 1.0}}));
    EXPECT_EQ(v.mute, (std::map<std::string, bool>{{"m1", true}, {"m2", false}}));
    EXPECT_EQ(v.send.at({"t", ""}), 1.0);
    // The lane's "compThreshold" is filed under "comp.threshold", with 100 + 50 = 150 left
    // unlimited. The lane that already spells its parameter "comp.threshold" comes later in the
    // list yet neither replaces this value nor adds an entry: that spelling is not accepted in a
    // lane.
    EXPECT_EQ(v.master, (std::map<std::string, double>{{"comp.threshold", 150.0}}));
    EXPECT_EQ(v.track.at("t"), (std::map<std::string, double>{{"comp.ratio", 0.7}}));
    // Instrument parameters keep the name the lane gives them, unlike the effect parameters above.
    EXPECT_EQ(v.instrument.at("t").at("cutoff"), 0.3);
    EXPECT_EQ(evaluate_lanes(std::vector{loud}, 0.0).gain_db.at("t"), 20.0);
    // A later lane with the same target wins.
    EXPECT_EQ(evaluate_lanes(std::vector{loud, trimmed}, 0.0).gain_db.at("t"), 6.0);
}

// ---- the tick ----

struct FakeSink {
    // Stands in for the command channel. Accepted commands pile up in order, while refused ones
    // are counted and not stored, so a test can tell a command that was never offered from one
    // that was turned away.
    std::vector<Cmd> queued;
    bool refuse = false;
    int refusals = 0;
};

// Drives the tick by hand against a test app. A test sets the lanes, the playhead and the stored
// state, calls tick(), and looks at the commands that one tick sent. What automation remembers
// between ticks lives in pb, so the order of ticks and changes within a test matters.
class AutomationTick : public ::testing::Test {
protected:
    std::unique_ptr<test::TestApp> t = test::make_test_app();
    FakeSink sink;
    std::set<std::string> mounted;
    // The first callback is the live channel and the second answers whether a track's effect chain
    // is mounted. Both read members of the fixture at call time, so a test can flip sink.refuse or
    // fill mounted between two ticks.
    AutomationEnv env{
        [this](Cmd& cmd) {
            if (sink.refuse) {
                ++sink.refusals;
                return false;
            }
            // The command is moved from on acceptance alone; after a refusal the caller still
            // holds it whole.
            sink.queued.push_back(std::move(cmd));
            return true;
        },
        [this](const core::EngineState&, std::string_view id) { return mounted.contains(std::string(id)); }};
    AutomationPlayback pb = start_automation_playback(t->app());

    core::EngineState& state() { return t->app().engine_state->state; }

    void add_track(const std::string& id, double fader = 1.0, double pan = 0.0, bool muted = false) {
        core::Track tr;
        tr.id = id;
        tr.kind = "audio";
        tr.fader = fader;
        tr.pan = pan;
        tr.muted = muted;
        state().tracks.push_back(tr);
    }
    // Goes through the real lane parser, then swaps in a new shared list instead of editing the
    // old one. Calling it while playing is how the tests take lanes away in mid-playback.
    void set_lanes(const json& lanes) {
        auto parsed = audio::parse_automation_lanes(core::buffered_view(lanes));
        t->app().automation_lanes->value = std::make_shared<const std::vector<AutomationLane>>(std::move(parsed));
    }
    // Publishes the position before raising the playing flag, so a tick that sees the flag also
    // finds the new beat. Calling it again while playing just moves the playhead: neither the
    // transport generation nor the timeline pass count changes, so the tick is told of no jump.
    void play_at(double beat) {
        core::TransportBlock b{};
        b.position_beats = beat;
        b.playing = 1;
        t->app().observer->transport.write(b);
        t->app().observer->playing_flag.store(1);
    }
    void stop() { t->app().observer->playing_flag.store(0); }
    // Hands back what this tick sent and leaves the queue empty for the next one. It expects
    // Continue, so a test of the stop request has to call automation_tick itself.
    std::vector<Cmd> tick() {
        EXPECT_EQ(automation_tick(pb, t->app(), env), TickResult::Continue);
        return std::exchange(sink.queued, {});
    }
};

json point(double beat, double value) { return {{"beat", beat}, {"value", value}}; }
json track_lane(const char* kind, const char* id, json points, const char* mode = "linear") {
    return {{"target", {{"kind", kind}, {"trackId", id}}}, {"points", std::move(points)}, {"mode", mode}};
}
json master_lane(const char* param, json points) {
    return {{"target", {{"kind", "masterFx"}, {"param", param}}}, {"points", std::move(points)}};
}

// Picks out one kind of command, in the order sent. The pointers lead into the given vector, so it
// must outlive them: callers keep a tick's result in a variable before they read through them.
template <class V>
std::vector<const V*> of_kind(const std::vector<Cmd>& cmds) {
    std::vector<const V*> out;
    for (const auto& c : cmds) {
        if (const V* v = std::get_if<V>(&c.payload)) out.push_back(v);
    }
    return out;
}

// The lanes differ from the stored strip in gain, pan and mute, so both the first tick and the
// restore must send all three commands.
TEST_F(AutomationTick, SendsOnlyWhatMovedAndRestoresTheStoredStrip) {
    add_track("t", 0.5, -0.25, true);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, 0), point(8, -12)}),
                           track_lane("trackPan", "t", {point(0, 1.5)}),
                           track_lane("trackMute", "t", {point(0, 0.2)})}));
    play_at(0.0);
    auto cmds = tick();
    ASSERT_EQ(cmds.size(), 3U);
    EXPECT_EQ(of_kind<Cmd::SetFader>(cmds).at(0)->gain, 1.0F);
    EXPECT_EQ(of_kind<Cmd::SetPan>(cmds).at(0)->pan, 1.0F);
    EXPECT_FALSE(of_kind<Cmd::SetMute>(cmds).at(0)->on);
    EXPECT_TRUE(tick().empty());  // nothing moved
    // The gain falls 1.5 dB a beat, so this is a move of 0.000075 dB, or about 0.000009 in linear
    // gain.
    play_at(0.00005);             // moves the gain by well under 0.0001
    EXPECT_TRUE(tick().empty());
    // Beat 4 is halfway to -12 dB, so the fader goes out at -6 dB, about 0.501. Pan and mute have
    // one point each and stay where they were, which is why one command is expected.
    play_at(4.0);
    cmds = tick();
    ASSERT_EQ(cmds.size(), 1U);
    EXPECT_NEAR(of_kind<Cmd::SetFader>(cmds).at(0)->gain, std::pow(10.0, -6.0 / 20.0), 1e-6);

    stop();
    cmds = tick();
    ASSERT_EQ(cmds.size(), 3U);
    EXPECT_EQ(of_kind<Cmd::SetFader>(cmds).at(0)->gain, 0.5F);
    EXPECT_EQ(of_kind<Cmd::SetPan>(cmds).at(0)->pan, -0.25F);
    EXPECT_TRUE(of_kind<Cmd::SetMute>(cmds).at(0)->on);
    EXPECT_FALSE(pb.active);
    EXPECT_TRUE(tick().empty());
}

// Automated gain replaces the track's own fader but not the VCA over it: both the played and the
// restored value are multiplied by the VCA's gain, about 0.501 for -6 dB.
TEST_F(AutomationTick, GainClampAndVcaAndMissingTracks) {
    add_track("t");
    core::Track vca;
    vca.id = "v";
    vca.kind = "vca";
    vca.extra["vca_offset_db"] = -6.0;
    vca.extra["vca_targets"] = json::array({"t"});
    state().tracks.push_back(vca);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -120)}),
                           track_lane("trackGain", "ghost", {point(0, 0)})}));
    play_at(1.0);
    const auto cmds = tick();
    const auto faders = of_kind<Cmd::SetFader>(cmds);
    ASSERT_EQ(faders.size(), 2U);
    const auto fader_of = [&](const std::string& id) {
        for (const auto* f : faders) {
            if (f->track_id == id) return f->gain;
        }
        // No real gain is negative, so a track that got no fader command fails the comparisons
        // below.
        return -1.0F;
    };
    const float vca_gain = std::pow(10.0F, -6.0F / 20.0F);
    // -120 dB is sent as the -96 dB floor, times the VCA.
    EXPECT_EQ(fader_of("t"), core::to_f32(std::pow(10.0, -96.0 / 20.0)) * vca_gain);
    EXPECT_EQ(fader_of("ghost"), 1.0F);  // sent although no such track exists
    // The stored fader changes while automation has the strip. The restore reads it at the stop
    // and so sends 0.5 times the VCA, not the 1.0 that stood there when playback began.
    state().tracks[0].fader = 0.5;
    stop();
    const auto restore_cmds = tick();
    const auto restored = of_kind<Cmd::SetFader>(restore_cmds);
    ASSERT_EQ(restored.size(), 1U);  // the track that does not exist is skipped
    EXPECT_EQ(restored[0]->track_id, "t");
    EXPECT_EQ(restored[0]->gain, vca_gain * 0.5F);
}

// A rebuild makes the tick forget what it has sent but not what it must put back. The difference
// matters for effects, because automation writes its values into the engine state itself: by the
// time of the rebuild the state holds -30, and reading the value to restore from there again would
// lose the original -10.
TEST_F(AutomationTick, AMixerRebuildResendsButKeepsWhatToRestore) {
    add_track("t", 0.8);
    state().master_fx_params.comp_threshold = -10.0F;
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -6)}),
                           master_lane("compThreshold", {point(0, -30)})}));
    play_at(1.0);
    EXPECT_EQ(tick().size(), 2U);
    EXPECT_TRUE(tick().empty());
    t->app().mixer_generation->fetch_add(1);
    EXPECT_EQ(tick().size(), 2U);  // everything again, for the new strips
    EXPECT_EQ(state().master_fx_params.comp_threshold, -30.0F);
    // A rebuild between the last playing tick and the stop.
    t->app().mixer_generation->fetch_add(1);
    // The tick after this sees the new generation and the stop together, and must still restore
    // from before the first automated value.
    stop();
    const auto cmds = tick();
    ASSERT_EQ(of_kind<Cmd::SetFader>(cmds).size(), 1U);
    EXPECT_EQ(of_kind<Cmd::SetFader>(cmds)[0]->gain, 0.8F);
    ASSERT_EQ(of_kind<Cmd::SetMasterFxParams>(cmds).size(), 1U);
    // The restore has to reach both the audio side and the engine state, or the two would disagree
    // about the threshold from here on.
    EXPECT_EQ(of_kind<Cmd::SetMasterFxParams>(cmds)[0]->params->comp_threshold, -10.0F);
    EXPECT_EQ(state().master_fx_params.comp_threshold, -10.0F);
}

// A value counts as sent once the sink has taken it. If a refused one were recorded as sent, a
// steady lane would never offer it again and the strip would stay wrong.
TEST_F(AutomationTick, RefusedCommandsAreOfferedAgain) {
    add_track("t", 0.5);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -6)}),
                           master_lane("compThreshold", {point(0, -20)})}));
    play_at(1.0);
    sink.refuse = true;
    EXPECT_TRUE(tick().empty());
    // One refusal for the fader and one for the master effects: the first does not stop the tick
    // from offering the second.
    EXPECT_EQ(sink.refusals, 2);
    sink.refuse = false;
    auto cmds = tick();  // the lane held steady; the values still go out
    EXPECT_EQ(of_kind<Cmd::SetFader>(cmds).size(), 1U);
    EXPECT_EQ(of_kind<Cmd::SetMasterFxParams>(cmds).size(), 1U);

    stop();
    sink.refuse = true;
    // Playback is already over here, so the restore has to survive from tick to tick by itself
    // until the sink takes it.
    EXPECT_TRUE(tick().empty());  // the restore is refused
    EXPECT_TRUE(tick().empty());
    sink.refuse = false;
    cmds = tick();
    ASSERT_EQ(cmds.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<Cmd::SetFader>(cmds[0].payload));
    EXPECT_EQ(std::get<Cmd::SetFader>(cmds[0].payload).gain, 0.5F);
    EXPECT_TRUE(std::holds_alternative<Cmd::SetMasterFxParams>(cmds[1].payload));
    EXPECT_TRUE(tick().empty());
}

// Each automated parameter is judged by itself at the stop. The threshold still holds what
// automation wrote, so it returns to -10. The ratio was 3, automation made it 8 and a command then
// made it 5; the command is the newer wish, so 5 stays.
TEST_F(AutomationTick, EffectRestorePutsBackTheValueBeforeAutomationOrACommandsValue) {
    state().master_fx_params.comp_threshold = -10.0F;
    state().master_fx_params.comp_ratio = 3.0F;
    // It disagrees with the live -10 on purpose: a restore that read the document would give -1.
    state().master_fx = json{{"compThreshold", -1}};  // a stored document is not reloaded
    set_lanes(json::array({master_lane("compThreshold", {point(0, -20), point(4, -40)}),
                           master_lane("compRatio", {point(0, 8)})}));
    play_at(1.0);
    (void)tick();
    // The lane falls 5 a beat from -20, so beat 1 gives -25.
    EXPECT_EQ(state().master_fx_params.comp_threshold, -25.0F);
    // A command sets the ratio while automation holds it steady.
    state().master_fx_params.comp_ratio = 5.0F;
    state().master_fx_params.comp_attack = 30.0F;  // never automated
    play_at(2.0);
    (void)tick();
    stop();
    const auto cmds = tick();
    // One command carries the whole parameter set, so the attack that no lane touches must ride
    // along at its present value, 30.
    ASSERT_EQ(of_kind<Cmd::SetMasterFxParams>(cmds).size(), 1U);
    EXPECT_EQ(state().master_fx_params.comp_threshold, -10.0F);
    EXPECT_EQ(state().master_fx_params.comp_ratio, 5.0F);
    EXPECT_EQ(state().master_fx_params.comp_attack, 30.0F);
    EXPECT_EQ(std::get<Cmd::SetMasterFxParams>(cmds[0].payload).params->comp_threshold, -10.0F);
}

// A lane for an unmounted chain sends nothing and must not create a parameter entry for the track
// either. Once the chain is there, the value goes out although neither the lane nor the playhead
// has moved.
TEST_F(AutomationTick, TrackEffectsOnlyOnMountedChains) {
    set_lanes(json::array(
        {json{{"target", {{"kind", "trackFx"}, {"trackId", "t"}, {"param", "compThreshold"}}},
              {"points", {point(0, -30)}}}}));
    play_at(1.0);
    EXPECT_TRUE(tick().empty());
    EXPECT_FALSE(state().track_fx_params.contains("t"));
    mounted.insert("t");
    auto cmds = tick();
    ASSERT_EQ(cmds.size(), 1U);
    const auto& sent = std::get<Cmd::SetTrackFxParams>(cmds[0].payload);
    EXPECT_EQ(sent.track_id, "t");
    EXPECT_EQ(sent.params->comp_threshold, -30.0F);
    // No effect parameters were ever stored for this track, so the value before automation is the
    // one from the all-off set.
    const float before = core::fx_params_all_off().comp_threshold;
    stop();
    cmds = tick();
    ASSERT_EQ(cmds.size(), 1U);
    EXPECT_EQ(std::get<Cmd::SetTrackFxParams>(cmds[0].payload).params->comp_threshold, before);
}

// Losing the lanes counts as an end of automation even while the transport plays on, so the later
// stop has nothing left to give back.
TEST_F(AutomationTick, EmptiedLanesGiveTheStripBackAtOnceAndSendOnlyLanesSendNothing) {
    add_track("t", 0.25);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -6)})}));
    play_at(1.0);
    EXPECT_EQ(tick().size(), 1U);
    set_lanes(json::array());
    const auto cmds = tick();
    ASSERT_EQ(cmds.size(), 1U);
    EXPECT_EQ(std::get<Cmd::SetFader>(cmds[0].payload).gain, 0.25F);
    EXPECT_FALSE(pb.active);
    stop();
    EXPECT_TRUE(tick().empty());

    set_lanes(json::array({json{{"target", {{"kind", "trackSend"}, {"trackId", "t"}, {"sendId", "s"}}},
                                {"points", {point(0, 0.5)}}}}));
    play_at(1.0);
    EXPECT_TRUE(tick().empty());
    // A send lane makes the playback active although it yields no command, so active does not mean
    // that something was sent.
    EXPECT_TRUE(pb.active);
    stop();
    EXPECT_TRUE(tick().empty());
    EXPECT_FALSE(pb.active);
}

// The playing flag reads 1 throughout, and the generation is the one sign of the stop. Together
// with the emptied lanes it must lead to a single restore, not one for each cause.
TEST_F(AutomationTick, AStopAndPlayBetweenTwoTicksStillRestores) {
    add_track("t", 0.5);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -6)})}));
    play_at(1.0);
    EXPECT_EQ(tick().size(), 1U);
    set_lanes(json::array());
    t->app().transport_generation->fetch_add(1);  // a new PLAY; no tick saw the stop
    const auto cmds = tick();
    ASSERT_EQ(cmds.size(), 1U);
    EXPECT_EQ(std::get<Cmd::SetFader>(cmds[0].payload).gain, 0.5F);
    EXPECT_FALSE(pb.active);
}

// The task sleeps while a tick could only look; every state that still has
// something to send keeps it ticking.
TEST_F(AutomationTick, IdleOnlyWithNothingToPlayPutBackOrRetry) {
    EXPECT_TRUE(automation_idle(pb, t->app()));  // no lanes at all
    set_lanes(json::array());
    EXPECT_TRUE(automation_idle(pb, t->app()));
    // A pending safety lock keeps the task awake even with no lanes at all.
    t->app().pending_safety_lock->store(2);
    EXPECT_FALSE(automation_idle(pb, t->app()));
    t->app().pending_safety_lock->store(0);

    add_track("t", 0.5);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -6)})}));
    EXPECT_FALSE(automation_idle(pb, t->app()));  // stopped, but lanes to play
    play_at(1.0);
    EXPECT_EQ(tick().size(), 1U);
    set_lanes(json::array());
    EXPECT_FALSE(automation_idle(pb, t->app()));  // the strip still has to be put back
    stop();
    sink.refuse = true;
    EXPECT_TRUE(tick().empty());
    // The playback is no longer active although its restore is still owed, so the idle check
    // cannot go by active alone.
    EXPECT_FALSE(pb.active);
    EXPECT_FALSE(automation_idle(pb, t->app()));  // the refused restore is offered again
    sink.refuse = false;
    EXPECT_EQ(tick().size(), 1U);
    EXPECT_TRUE(automation_idle(pb, t->app()));
}

// While the session loops, every tick sends the loop start's values (each
// snapping) for the audio side to hold for the wrap; the values it sends
// for the playhead carry the timeline pass they were evaluated in, and
// after a wrap (or a Seek or Play) all of them go again. A loop switched
// off, lanes gone or a stop take the held set back, once.
TEST_F(AutomationTick, WhileLoopingTheLoopStartsValuesGoAheadForTheWrap) {
    add_track("t", 0.5);
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, 0), point(4, -40)})}));
    state().transport.loop_enabled = true;
    state().transport.loop_start_beats = 1.0;
    state().transport.loop_end_beats = 4.0;
    // Returns the held fader gain if the tick sent exactly one loop-start set with exactly one
    // fader in it, and nothing otherwise. The fader's pass is 0 because the set belongs to a wrap
    // still to come, not to the pass being played.
    const auto held_gain = [](const std::vector<Cmd>& cmds) -> std::optional<float> {
        const auto held = of_kind<Cmd::SetLoopStartValues>(cmds);
        if (held.size() != 1 || !held[0]->values) return std::nullopt;
        const audio::LoopStartValues& v = *held[0]->values;
        EXPECT_EQ(v.start_beats, 1.0);
        EXPECT_EQ(v.end_beats, 4.0);
        if (v.commands.size() != 1) return std::nullopt;
        const auto* fader = std::get_if<Cmd::SetFader>(&v.commands[0].payload);
        if (fader == nullptr) return std::nullopt;
        EXPECT_TRUE(fader->snap);
        EXPECT_EQ(fader->timeline_pass, 0U);
        return fader->gain;
    };
    // The lane falls 10 dB a beat: -10 dB at the loop start, beat 1, and -30 dB at the playhead,
    // beat 3. The two gains, about 0.316 and 0.032, cannot be mistaken for each other.
    const float at_loop_start = std::pow(10.0F, -10.0F / 20.0F);
    play_at(3.0);
    auto cmds = tick();
    EXPECT_NEAR(held_gain(cmds).value_or(-1.0F), at_loop_start, 1e-6F);
    ASSERT_EQ(of_kind<Cmd::SetFader>(cmds).size(), 1U);
    EXPECT_NEAR(of_kind<Cmd::SetFader>(cmds)[0]->gain, std::pow(10.0F, -30.0F / 20.0F), 1e-6F);
    // Passes are stamped from 1 up, one more than the observer's count, which keeps them apart
    // from the 0 in the held set.
    EXPECT_EQ(of_kind<Cmd::SetFader>(cmds)[0]->timeline_pass, 1U);
    cmds = tick();
    EXPECT_TRUE(held_gain(cmds).has_value()) << "every tick: a wrap takes the set it holds";
    EXPECT_TRUE(of_kind<Cmd::SetFader>(cmds).empty());

    // A wrap (or a jump): the values sent before it are dropped on the
    // audio side, so the same value goes again, of the next pass.
    t->app().observer->timeline_passes.store(1);
    cmds = tick();
    ASSERT_EQ(of_kind<Cmd::SetFader>(cmds).size(), 1U);
    EXPECT_EQ(of_kind<Cmd::SetFader>(cmds)[0]->timeline_pass, 2U);

    // Each change ends the need for a held set in its own way. The undo puts things back for the
    // next row, so the rows share one fixture.
    struct Case {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const json lanes = json::array({track_lane("trackGain", "t", {point(0, 0), point(4, -40)})});
    const std::vector<Case> cases = {
        {"the loop switched off", [&] { state().transport.loop_enabled = false; },
         [&] { state().transport.loop_enabled = true; }},
        {"the lanes gone", [&] { set_lanes(json::array()); }, [&] { set_lanes(lanes); }},
        {"a stop", [&] { stop(); }, [&] { play_at(3.0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        play_at(3.0);
        EXPECT_TRUE(held_gain(tick()).has_value());
        c.change();
        cmds = tick();
        const auto held = of_kind<Cmd::SetLoopStartValues>(cmds);
        ASSERT_EQ(held.size(), 1U);
        // A command with no values is what tells the audio side to drop the set it holds; sending
        // nothing would leave the old set in place for a later wrap.
        EXPECT_EQ(held[0]->values, nullptr) << "the held set taken back";
        EXPECT_TRUE(of_kind<Cmd::SetLoopStartValues>(tick()).empty()) << "once";
        c.undo();
    }
}

// A stop request outranks the restore: the transport has stopped and the fader is still automated,
// yet the tick returns Stop and sends nothing.
TEST_F(AutomationTick, AStopRequestEndsWithoutARestore) {
    add_track("t");
    set_lanes(json::array({track_lane("trackGain", "t", {point(0, -6)})}));
    play_at(1.0);
    EXPECT_EQ(tick().size(), 1U);
    stop();
    t->app().observer->stop_requested.store(1);
    EXPECT_EQ(automation_tick(pb, t->app(), env), TickResult::Stop);
    EXPECT_TRUE(sink.queued.empty());
}

// ---- renders ----

constexpr std::uint32_t kStampedRenderId = 7;
// 256 / 48000 is about 5.33 ms, and at two beats a second that is about 0.0107 beats. It must
// agree with the block size, sample rate and tempo that SetUp stores.
constexpr double kStampStepBeats = 256.0 / 48000.0 * 2.0;  // one 256-frame block at 120 bpm

// Keeps the two ways out apart: live takes commands for the live channel, stamped takes those that
// carry a render's beats. SetUp leaves a render armed at beat 2 but not yet playing, so a test can
// tick straight away.
class RenderStamps : public ::testing::Test {
protected:
    std::unique_ptr<test::TestApp> t = test::make_test_app();
    std::vector<Cmd> live;
    std::vector<audio::StampedAutomation> stamped;
    // How many more stamped records the channel accepts; at 0 it refuses, and the record stays
    // whole with the caller.
    std::size_t room = std::numeric_limits<std::size_t>::max();
    AutomationEnv env{[this](Cmd& cmd) {
                          live.push_back(std::move(cmd));
                          return true;
                      },
                      [](const core::EngineState&, std::string_view) { return false; },
                      [this](audio::StampedAutomation& record) {
                          if (room == 0) return false;
                          --room;
                          stamped.push_back(std::move(record));
                          return true;
                      }};
    AutomationPlayback pb = start_automation_playback(t->app());

    void SetUp() override {
        core::Track tr;
        tr.id = "t";
        tr.kind = "audio";
        tr.fader = 0.5;
        t->app().engine_state->state.tracks.push_back(tr);
        t->app().engine_state->state.transport.bpm = 120.0;
        // A gain falling 1.5 dB a beat from beat 0.
        const json lanes = json::array({{{"target", {{"kind", "trackGain"}, {"trackId", "t"}}},
                                         {"points", json::array({{{"beat", 0}, {"value", 0}},
                                                                 {{"beat", 8}, {"value", -12}}})}}});
        t->app().automation_lanes->value = std::make_shared<const std::vector<audio::AutomationLane>>(
            audio::parse_automation_lanes(core::buffered_view(lanes)));
        t->app().observer->block_frames.store(256);
        auto& flags = *t->app().engine_flags;
        flags.output_sample_rate.store(48000);
        flags.render_start_beats.store(2.0);
        // NaN means the render has not begun to play; playhead_at replaces it with the start beat.
        flags.gate_open_beats.store(std::numeric_limits<double>::quiet_NaN());
        flags.capture_generation.store(kStampedRenderId);
        flags.render_armed.store(1);
    }
    void tick() { EXPECT_EQ(automation_tick(pb, t->app(), env), TickResult::Continue); }
    void playhead_at(double beat) {
        t->app().engine_flags->gate_open_beats.store(2.0);
        core::TransportBlock b{};
        b.position_beats = beat;
        b.position_secs = beat / 2.0;
        b.playing = 1;
        t->app().observer->transport.write(b);
        t->app().observer->playing_flag.store(1);
    }
    // Every stamped gain is the lane's value at its beat; the beats rise a
    // block apart from `from`; the last record is a horizon past `reach`.
    void expect_stamps(double from, double reach) {
        // A failed ASSERT here leaves this helper and not the calling test. Two records are the
        // least that can hold a value and the closing horizon.
        ASSERT_GE(stamped.size(), 2U);
        double beat = from;
        for (std::size_t i = 0; i + 1 < stamped.size(); ++i) {
            const audio::StampedAutomation& s = stamped[i];
            EXPECT_FALSE(s.horizon) << i;
            EXPECT_EQ(s.render_id, kStampedRenderId);
            EXPECT_NEAR(s.beat, beat, 1e-9) << i;
            const auto* fader = std::get_if<Cmd::SetFader>(&s.command.payload);
            ASSERT_NE(fader, nullptr) << i;
            EXPECT_NEAR(fader->gain, std::pow(10.0, -1.5 * s.beat / 20.0), 1e-5) << i;
            beat += kStampStepBeats;
        }
        // The horizon marks how far the values reach, and its own beat has no value yet. From 2 to
        // a reach of 3, 94 blocks are needed: the last value is at 2.992 and the horizon at about
        // 3.003, less than a block past the reach.
        EXPECT_TRUE(stamped.back().horizon);
        EXPECT_NEAR(stamped.back().beat, beat, 1e-9);
        EXPECT_GE(stamped.back().beat, reach);
        EXPECT_LT(stamped.back().beat, reach + kStampStepBeats + 1e-9);
    }
};

TEST_F(RenderStamps, ValuesGoStampedFromTheStartToHalfASecondPastThePlayhead) {
    tick();
    EXPECT_TRUE(live.empty()) << "a render's values never take the live channel";
    EXPECT_EQ(automation_primed_render(), kStampedRenderId);
    // Before the render plays its playhead is its start, wherever the
    // published position still is.
    expect_stamps(2.0, 3.0);
    // The next tick must go on from exactly this beat, since starting anywhere else would repeat
    // values or leave a gap.
    const double horizon = stamped.back().beat;

    stamped.clear();
    // At 120 bpm half a second is one beat, so a playhead at 2.6 asks for values up to 3.6.
    playhead_at(2.6);
    tick();
    expect_stamps(horizon, 3.6);
    EXPECT_TRUE(live.empty());

    // The render ends: the stored fader comes back through the live channel.
    t->app().engine_flags->render_armed.store(0);
    t->app().observer->playing_flag.store(0);
    stamped.clear();
    tick();
    EXPECT_TRUE(stamped.empty());
    ASSERT_EQ(live.size(), 1U);
    const auto* fader = std::get_if<Cmd::SetFader>(&live[0].payload);
    ASSERT_NE(fader, nullptr);
    EXPECT_FLOAT_EQ(fader->gain, 0.5F);
}

// Ten values fit, and the eleventh, at about beat 2.107, is refused. No horizon may follow a
// refusal, as it would claim beats whose values never went out. The records are not cleared
// between the ticks, so the check covers the join.
TEST_F(RenderStamps, AFullChannelResumesAtTheValueItRefused) {
    room = 10;
    tick();
    ASSERT_EQ(stamped.size(), 10U);
    for (const auto& s : stamped) EXPECT_FALSE(s.horizon);
    room = std::numeric_limits<std::size_t>::max();
    tick();
    // Ten values, then on without a gap or a repeat.
    expect_stamps(2.0, 3.0);
}

TEST_F(RenderStamps, ARenderWithoutLanesIsPreparedAndSendsNothing) {
    t->app().automation_lanes->value = std::make_shared<const std::vector<audio::AutomationLane>>();
    // A different id from the other tests' renders, so the primed id below must come from this
    // tick. A render without lanes still has to be reported as prepared, even though it has no
    // records to show for it.
    t->app().engine_flags->capture_generation.store(kStampedRenderId + 1);
    tick();
    EXPECT_TRUE(stamped.empty());
    EXPECT_TRUE(live.empty());
    EXPECT_EQ(automation_primed_render(), kStampedRenderId + 1);
    EXPECT_TRUE(automation_idle(pb, t->app()));
}

}  // namespace
}  // namespace kv::server
