// Who holds an automated target. A target whose lane goes (removed,
// replaced by another kind, switched off, emptied) gets its own value back
// at the next tick, live and in a render; a mixer or effect command on a
// target a lane reads is stored as the target's own, and the audio side
// keeps the lane's value until the transport stops; a
// transport start sends every lane's value, landing at once, ahead of its
// Play or Seek on the transport's channel, and the task puts those targets
// back when the transport stops; a render's first values land at once.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../dispatch/dispatch_fixture.hpp"
#include "../support/log_capture.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/observer/observer_state.hpp"
#include "core/reader/json_tree_helpers.hpp"
#include "core/util/convert.hpp"
#include "server/automation/automation_playback.hpp"

namespace kv::server {
namespace {

using nlohmann::json;
using Cmd = audio::AudioCommand;
using test_support::DispatchTest;

json lane_point(double beat, double value) { return {{"beat", beat}, {"value", value}}; }
json strip_lane(const char* kind, json points) {
    return {{"target", {{"kind", kind}, {"trackId", "t"}}}, {"points", std::move(points)}};
}
json fx_lane(const char* kind, const char* param, json points) {
    json target = {{"kind", kind}, {"param", param}};
    if (std::string(kind) == "trackFx") target["trackId"] = "t";
    return {{"target", std::move(target)}, {"points", std::move(points)}};
}

// Commands as a tick's sink saw them, in order.
struct Sink {
    std::vector<Cmd> queued;
    bool refuse = false;
};

class LaneTargets : public DispatchTest {
protected:
    LaneTargets() {
        core::Track& t = add_track("t");
        t.fader = 0.5;
        t.pan = 0.25;
        t.muted = false;
        state().master_fx_params.gain_gain = -10.0F;
        state().track_fx_params["t"] = core::fx_params_all_off();
        state().track_fx_params["t"].gain_gain = -10.0F;
        state().mounted_fx_tracks.insert("t");
    }
    Sink sink;
    AutomationEnv env{[this](Cmd& cmd) {
                          if (sink.refuse) return false;
                          sink.queued.push_back(std::move(cmd));
                          return true;
                      },
                      [](const core::EngineState& st, std::string_view id) {
                          return st.mounted_fx_tracks.contains(std::string(id));
                      }};
    AutomationPlayback pb = start_automation_playback(app());

    void set_lanes(const json& lanes) {
        app().automation_lanes->value = std::make_shared<const std::vector<audio::AutomationLane>>(
            audio::parse_automation_lanes(core::buffered_view(lanes)));
    }
    void play_at(double beat) {
        core::TransportBlock b{};
        b.position_beats = beat;
        b.playing = 1;
        app().observer->transport.write(b);
        app().observer->playing_flag.store(1);
    }
    std::vector<Cmd> tick() {
        EXPECT_EQ(automation_tick(pb, app(), env), TickResult::Continue);
        return std::exchange(sink.queued, {});
    }
};

template <class V>
std::vector<const V*> cmds_of(const std::vector<Cmd>& cmds) {
    std::vector<const V*> out;
    for (const auto& c : cmds) {
        if (const V* v = std::get_if<V>(&c.payload)) out.push_back(v);
    }
    return out;
}

// What the track's or master's own setting looks like once given back.
struct OwnValue {
    const char* kind;
    json lane;  // the lane that drives the target first
    // The value in the given-back command, from the target's own setting.
    std::function<void(const std::vector<Cmd>&)> expect_own;
    // The value the lane holds, in a send.
    std::function<void(const std::vector<Cmd>&)> expect_lane;
};

std::vector<OwnValue> kinds_that_play() {
    const auto fader = [](float want) {
        return [want](const std::vector<Cmd>& cmds) {
            const auto f = cmds_of<Cmd::SetFader>(cmds);
            ASSERT_EQ(f.size(), 1U);
            EXPECT_FLOAT_EQ(f[0]->gain, want);
        };
    };
    const auto pan = [](float want) {
        return [want](const std::vector<Cmd>& cmds) {
            const auto p = cmds_of<Cmd::SetPan>(cmds);
            ASSERT_EQ(p.size(), 1U);
            EXPECT_FLOAT_EQ(p[0]->pan, want);
        };
    };
    const auto mute = [](bool want) {
        return [want](const std::vector<Cmd>& cmds) {
            const auto m = cmds_of<Cmd::SetMute>(cmds);
            ASSERT_EQ(m.size(), 1U);
            EXPECT_EQ(m[0]->on, want);
        };
    };
    const auto master = [](float want) {
        return [want](const std::vector<Cmd>& cmds) {
            const auto m = cmds_of<Cmd::SetMasterFxParams>(cmds);
            ASSERT_EQ(m.size(), 1U);
            EXPECT_FLOAT_EQ(m[0]->params->gain_gain, want);
        };
    };
    const auto track_fx = [](float want) {
        return [want](const std::vector<Cmd>& cmds) {
            const auto m = cmds_of<Cmd::SetTrackFxParams>(cmds);
            ASSERT_EQ(m.size(), 1U);
            EXPECT_EQ(m[0]->track_id, "t");
            EXPECT_FLOAT_EQ(m[0]->params->gain_gain, want);
        };
    };
    return {
        {"trackGain", strip_lane("trackGain", {lane_point(0, -20)}), fader(0.5F), fader(core::to_f32(std::pow(10.0, -1.0)))},
        {"trackPan", strip_lane("trackPan", {lane_point(0, -1)}), pan(0.25F), pan(-1.0F)},
        {"trackMute", strip_lane("trackMute", {lane_point(0, 1)}), mute(false), mute(true)},
        {"masterFx", fx_lane("masterFx", "gainDb", {lane_point(0, 0)}), master(-10.0F), master(0.0F)},
        {"trackFx", fx_lane("trackFx", "gainDb", {lane_point(0, 0)}), track_fx(-10.0F), track_fx(0.0F)},
    };
}

// Every way a lane can go, for every kind that plays: the next tick gives
// the target's own value back, once, and forgets what it sent for it.
TEST_F(LaneTargets, ALaneThatGoesGivesItsTargetBackAtTheNextTick) {
    struct Change {
        const char* what;
        std::function<json(const json&)> after;  // the lane list after the change, from the lane
    };
    const std::vector<Change> changes = {
        {"removed", [](const json&) { return json::array(); }},
        {"switched off", [](const json& l) { json c = l; c["read"] = false; return json::array({c}); }},
        {"emptied", [](const json& l) { json c = l; c["points"] = json::array(); return json::array({c}); }},
        {"replaced by another kind",
         [](const json& l) {
             json c = l;
             c["target"] = {{"kind", "trackSend"}, {"trackId", "t"}, {"sendId", "s"}};
             return json::array({c});
         }},
    };
    for (const OwnValue& k : kinds_that_play()) {
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(k.kind) + " " + change.what);
            pb = start_automation_playback(app());
            set_lanes(json::array({k.lane}));
            play_at(1.0);
            k.expect_lane(tick());
            set_lanes(change.after(k.lane));
            play_at(1.1);
            k.expect_own(tick());
            EXPECT_TRUE(tick().empty()) << "given back once";
            // Nothing is left to put back at the stop.
            app().observer->playing_flag.store(0);
            EXPECT_TRUE(tick().empty());
            // The lane coming back is sent again, as new.
            set_lanes(json::array({k.lane}));
            play_at(1.2);
            k.expect_lane(tick());
            app().observer->playing_flag.store(0);
            (void)tick();
        }
    }
    EXPECT_EQ(state().master_fx_params.gain_gain, -10.0F);
    EXPECT_EQ(state().track_fx_params["t"].gain_gain, -10.0F);
}

// A gain lane replaced by a pan lane: the fader comes back while the pan
// lane takes the pan; a refused give-back is offered again next tick.
TEST_F(LaneTargets, AReplacedKindGivesTheOldTargetBackAndARefusalIsRetried) {
    set_lanes(json::array({strip_lane("trackGain", {lane_point(0, -20)})}));
    play_at(1.0);
    ASSERT_EQ(tick().size(), 1U);
    set_lanes(json::array({strip_lane("trackPan", {lane_point(0, -1)})}));
    sink.refuse = true;
    EXPECT_TRUE(tick().empty());
    sink.refuse = false;
    const auto cmds = tick();
    ASSERT_EQ(cmds_of<Cmd::SetFader>(cmds).size(), 1U);
    EXPECT_EQ(cmds_of<Cmd::SetFader>(cmds)[0]->gain, 0.5F);
    ASSERT_EQ(cmds_of<Cmd::SetPan>(cmds).size(), 1U);
    EXPECT_EQ(cmds_of<Cmd::SetPan>(cmds)[0]->pan, -1.0F);
    EXPECT_TRUE(tick().empty());
}

// A command on a lane's target, and what its stored value looks like once
// given back.
struct HeldCommand {
    const char* kind;
    json lane;
    const char* command;
    std::function<void(const std::vector<Cmd>&)> expect_lane;
    std::function<void(const std::vector<Cmd>&)> expect_stored;
};

std::vector<HeldCommand> held_commands() {
    const auto kinds = kinds_that_play();
    return {
        {"trackGain", kinds[0].lane, R"({"action":"SET_FADER","track_id":"t","value":0.25})", kinds[0].expect_lane,
         [](const std::vector<Cmd>& c) {
             ASSERT_EQ(cmds_of<Cmd::SetFader>(c).size(), 1U);
             EXPECT_EQ(cmds_of<Cmd::SetFader>(c)[0]->gain, 0.25F);
         }},
        {"trackPan", kinds[1].lane, R"({"action":"SET_PAN","track_id":"t","value":0.75})", kinds[1].expect_lane,
         [](const std::vector<Cmd>& c) {
             ASSERT_EQ(cmds_of<Cmd::SetPan>(c).size(), 1U);
             EXPECT_EQ(cmds_of<Cmd::SetPan>(c)[0]->pan, 0.75F);
         }},
        {"trackMute", kinds[2].lane, R"({"action":"SET_MUTE","track_id":"t","muted":false})", kinds[2].expect_lane,
         [](const std::vector<Cmd>& c) {
             ASSERT_EQ(cmds_of<Cmd::SetMute>(c).size(), 1U);
             EXPECT_FALSE(cmds_of<Cmd::SetMute>(c)[0]->on);
         }},
        {"masterFx", kinds[3].lane, R"({"action":"SET_FX_PARAM","key":"gain.gain","value":-6})", kinds[3].expect_lane,
         [](const std::vector<Cmd>& c) {
             ASSERT_EQ(cmds_of<Cmd::SetMasterFxParams>(c).size(), 1U);
             EXPECT_EQ(cmds_of<Cmd::SetMasterFxParams>(c)[0]->params->gain_gain, -6.0F);
         }},
        {"trackFx", kinds[4].lane, R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"gain.gain","value":-6})",
         kinds[4].expect_lane, [](const std::vector<Cmd>& c) {
             ASSERT_EQ(cmds_of<Cmd::SetTrackFxParams>(c).size(), 1U);
             EXPECT_EQ(cmds_of<Cmd::SetTrackFxParams>(c)[0]->params->gain_gain, -6.0F);
         }},
    };
}

// What a held command sends meanwhile: nothing for a strip, the chain's
// record with the lane's value for an effect.
void expect_held(const HeldCommand& c, const std::vector<Cmd>& sent) {
    const bool strip = !std::string_view(c.kind).ends_with("Fx");
    EXPECT_EQ(sent.empty(), strip) << "a strip command is only stored, an effect's record holds the lane";
    if (!sent.empty()) c.expect_lane(sent);
}

// A command on a target that a lane reads stores the track's own value and
// leaves the lane's playing; the own value is the one a stop puts back.
TEST_F(LaneTargets, ACommandOnALanesTargetIsStoredUntilTheTransportStops) {
    for (const HeldCommand& c : held_commands()) {
        SCOPED_TRACE(c.kind);
        pb = start_automation_playback(app());
        set_lanes(json::array({c.lane}));
        play_at(1.0);
        c.expect_lane(tick());
        EXPECT_TRUE(tick().empty());
        send(c.command);
        expect_held(c, commands());
        // The task may send the lane's value again, never the command's.
        const auto next = tick();
        if (!next.empty()) c.expect_lane(next);
        EXPECT_TRUE(tick().empty()) << "the lane holds";
        app().observer->playing_flag.store(0);
        c.expect_stored(tick());
        (void)texts();
    }
}

// A command held before the task has played the lane at all (the lanes
// came just before it): the stop still gives the stored value back.
TEST_F(LaneTargets, ACommandHeldBeforeTheTasksFirstTickIsGivenBackAtTheStop) {
    for (const HeldCommand& c : held_commands()) {
        SCOPED_TRACE(c.kind);
        pb = start_automation_playback(app());
        set_lanes(json::array({c.lane}));
        play_at(1.0);
        send(c.command);
        expect_held(c, commands());
        app().observer->playing_flag.store(0);
        c.expect_stored(tick());
        EXPECT_TRUE(tick().empty());
        (void)texts();
    }
}

// PLAY sends the lanes' values at the stored position, each landing at
// once, on the transport's channel ahead of its Play; SEEK while playing
// does the same ahead of its Seek.
TEST_F(LaneTargets, PlayAndSeekSendTheLanesValuesAheadOfTheTransport) {
    state().transport.position_beats = 4.0;
    send(R"({"action":"SET_AUTOMATION","lanes":[)"
         R"({"target":{"kind":"trackGain","trackId":"t"},"points":[{"beat":0,"value":0},{"beat":8,"value":-40}]},)"
         R"({"target":{"kind":"trackPan","trackId":"t"},"points":[{"beat":0,"value":-1}]},)"
         R"({"target":{"kind":"trackMute","trackId":"t"},"points":[{"beat":0,"value":1}]},)"
         R"({"target":{"kind":"masterFx","param":"gainDb"},"points":[{"beat":0,"value":3}]},)"
         R"({"target":{"kind":"trackFx","trackId":"t","param":"gainDb"},"points":[{"beat":0,"value":-3}]},)"
         R"({"target":{"kind":"trackSend","trackId":"t","sendId":"s"},"points":[{"beat":0,"value":1}]})"
         R"(]})");
    (void)commands();
    (void)texts();
    (void)take_dirty();  // the Play goes at once, not after a schedule build
    const auto expect_values_then = [&](std::vector<Cmd> priority, double lane_gain_db, const char* what) {
        SCOPED_TRACE(what);
        ASSERT_EQ(priority.size(), 6U);
        const auto* fader = std::get_if<Cmd::SetFader>(&priority[0].payload);
        ASSERT_NE(fader, nullptr);
        EXPECT_TRUE(fader->snap);
        EXPECT_NEAR(fader->gain, std::pow(10.0, lane_gain_db / 20.0), 1e-6);
        const auto* pan = std::get_if<Cmd::SetPan>(&priority[1].payload);
        ASSERT_NE(pan, nullptr);
        EXPECT_TRUE(pan->snap);
        EXPECT_EQ(pan->pan, -1.0F);
        const auto* mute = std::get_if<Cmd::SetMute>(&priority[2].payload);
        ASSERT_NE(mute, nullptr);
        EXPECT_TRUE(mute->snap);
        EXPECT_TRUE(mute->on);
        const auto* master = std::get_if<Cmd::SetMasterFxParams>(&priority[3].payload);
        ASSERT_NE(master, nullptr);
        EXPECT_TRUE(master->snap);
        EXPECT_EQ(master->params->gain_gain, 3.0F);
        const auto* fx = std::get_if<Cmd::SetTrackFxParams>(&priority[4].payload);
        ASSERT_NE(fx, nullptr);
        EXPECT_TRUE(fx->snap);
        EXPECT_EQ(fx->params->gain_gain, -3.0F);
    };
    send(R"({"action":"PLAY"})");
    std::vector<Cmd> priority;
    while (auto c = t->command_rx.priority.try_recv()) priority.push_back(std::move(*c));
    ASSERT_FALSE(priority.empty());
    EXPECT_TRUE(std::holds_alternative<Cmd::Play>(priority.back().payload));
    expect_values_then(std::move(priority), -20.0, "PLAY");
    // The session keeps its own effect values until the task writes them.
    EXPECT_EQ(state().master_fx_params.gain_gain, -10.0F);
    EXPECT_EQ(state().track_fx_params["t"].gain_gain, -10.0F);
    (void)commands();

    send(R"({"action":"SEEK","position_beats":6})");
    priority.clear();
    while (auto c = t->command_rx.priority.try_recv()) priority.push_back(std::move(*c));
    ASSERT_FALSE(priority.empty());
    EXPECT_TRUE(std::holds_alternative<Cmd::Seek>(priority.back().payload));
    expect_values_then(std::move(priority), -30.0, "SEEK");
    (void)commands();

    // Stopped, a SEEK sends no lane value: the stop put the strips back.
    send(R"({"action":"STOP"})");
    (void)commands();
    send(R"({"action":"SEEK","position_beats":2})");
    const auto after_stop = commands();
    ASSERT_EQ(after_stop.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<Cmd::Seek>(after_stop[0].payload));
}

// The effect records the lanes send, at a start and while playing, name
// the parameters the lanes drive, so that they set those alone on the audio
// side and leave the chain's others as commands set them; a record that
// gives a chain back sets it whole.
TEST_F(LaneTargets, TheLanesEffectRecordsNameTheParametersTheyDrive) {
    set_lanes(json::array({fx_lane("masterFx", "gainDb", {lane_point(0, 0), lane_point(8, -12)}),
                           fx_lane("trackFx", "gainDb", {lane_point(0, 0), lane_point(8, -12)}),
                           fx_lane("trackFx", "compThreshold", {lane_point(0, -20)})}));
    audio::LaneParamSet master_keys;
    master_keys.set(audio::lane_param_index("gain.gain").value());
    audio::LaneParamSet track_keys = master_keys;
    track_keys.set(audio::lane_param_index("comp.threshold").value());
    const auto expect_keys = [](const std::vector<Cmd>& cmds, const audio::LaneParamSet& master,
                                const audio::LaneParamSet& track) {
        ASSERT_EQ(cmds_of<Cmd::SetMasterFxParams>(cmds).size(), 1U);
        EXPECT_EQ(cmds_of<Cmd::SetMasterFxParams>(cmds)[0]->lane_params, master);
        ASSERT_EQ(cmds_of<Cmd::SetTrackFxParams>(cmds).size(), 1U);
        EXPECT_EQ(cmds_of<Cmd::SetTrackFxParams>(cmds)[0]->lane_params, track);
    };
    send_automation_start(app(), app().transport_generation->fetch_add(1) + 1);
    {
        SCOPED_TRACE("a start");
        expect_keys(commands(), master_keys, track_keys);
    }
    play_at(1.0);
    {
        SCOPED_TRACE("playing");
        expect_keys(tick(), master_keys, track_keys);
    }
    set_lanes(json::array());
    {
        SCOPED_TRACE("given back");
        expect_keys(tick(), {}, {});
    }
}

// A start's values that a full channel refuses are logged, on either
// route, and counted with the other dropped commands.
TEST_F(LaneTargets, AStartsRefusedValuesAreLogged) {
    set_lanes(json::array({strip_lane("trackGain", {lane_point(0, -20)}), strip_lane("trackPan", {lane_point(0, -1)})}));
    for (const StartValuesRoute route : {StartValuesRoute::AheadOfTransport, StartValuesRoute::AfterInstalls}) {
        SCOPED_TRACE(route == StartValuesRoute::AfterInstalls ? "after the installs" : "ahead of the transport");
        while (app().commands->priority.try_send(Cmd{Cmd::Pause{}})) {
        }
        while (app().commands->general.try_send(Cmd{Cmd::Pause{}})) {
        }
        const std::uint64_t dropped = app().commands->refused_commands->load();
        test::LogCapture log(core::LogTarget::Server);
        send_automation_start(app(), app().transport_generation->fetch_add(1) + 1, route);
        EXPECT_EQ(log.count_starting_with("2 of 2 automation values for the transport's start were refused"), 1U);
        EXPECT_EQ(app().commands->refused_commands->load(), dropped + 2);
        (void)commands();
    }
    // With room, nothing is logged.
    test::LogCapture log(core::LogTarget::Server);
    send_automation_start(app(), app().transport_generation->fetch_add(1) + 1, StartValuesRoute::AfterInstalls);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(commands().size(), 2U);
}

// A start's targets are the task's: a stop before the audio thread ever
// played puts them back, while a start on its way is left alone until its
// Play lands.
TEST_F(LaneTargets, AStartsTargetsArePutBackByTheTask) {
    set_lanes(json::array({strip_lane("trackGain", {lane_point(0, -20)}), fx_lane("trackFx", "gainDb", {lane_point(0, 0)})}));
    const std::uint32_t generation = app().transport_generation->fetch_add(1) + 1;
    send_automation_start(app(), generation);
    ASSERT_EQ(commands().size(), 2U);
    // The Play has not landed: nothing is put back meanwhile.
    EXPECT_TRUE(tick().empty());
    EXPECT_TRUE(pb.active);
    EXPECT_FALSE(automation_idle(pb, app()));
    // A STOP overtakes it: the task puts the strip and the chain back.
    app().transport_generation->fetch_add(1);
    const auto cmds = tick();
    ASSERT_EQ(cmds_of<Cmd::SetFader>(cmds).size(), 1U);
    EXPECT_EQ(cmds_of<Cmd::SetFader>(cmds)[0]->gain, 0.5F);
    ASSERT_EQ(cmds_of<Cmd::SetTrackFxParams>(cmds).size(), 1U);
    EXPECT_EQ(cmds_of<Cmd::SetTrackFxParams>(cmds)[0]->params->gain_gain, -10.0F);
    EXPECT_FALSE(pb.active);

    // A start that plays: the task takes over and puts back at the stop.
    const std::uint32_t next = app().transport_generation->fetch_add(1) + 1;
    send_automation_start(app(), next);
    (void)commands();
    play_at(0.0);
    (void)tick();
    app().observer->playing_flag.store(0);
    const auto stop = tick();
    ASSERT_EQ(cmds_of<Cmd::SetFader>(stop).size(), 1U);
    EXPECT_EQ(cmds_of<Cmd::SetFader>(stop)[0]->gain, 0.5F);
    ASSERT_EQ(cmds_of<Cmd::SetTrackFxParams>(stop).size(), 1U);
    EXPECT_EQ(cmds_of<Cmd::SetTrackFxParams>(stop)[0]->params->gain_gain, -10.0F);
}

// ---- renders ----

class RenderTargets : public LaneTargets {
protected:
    RenderTargets() {
        env.offer_stamped = [this](audio::StampedAutomation& record) {
            stamped.push_back(std::move(record));
            return true;
        };
        state().transport.bpm = 120.0;
        app().observer->block_frames.store(256);
        auto& flags = *app().engine_flags;
        flags.output_sample_rate.store(48000);
        flags.render_start_beats.store(0.0);
        flags.gate_open_beats.store(std::numeric_limits<double>::quiet_NaN());
        flags.capture_generation.store(3);
        flags.render_armed.store(1);
    }
    void playhead_at(double beat) {
        app().engine_flags->gate_open_beats.store(0.0);
        core::TransportBlock b{};
        b.position_beats = beat;
        b.position_secs = beat / 2.0;
        b.playing = 1;
        app().observer->transport.write(b);
        app().observer->playing_flag.store(1);
    }
    std::vector<audio::StampedAutomation> stamped;
};

bool snapped(const Cmd& c) {
    return std::visit(
        [](const auto& v) {
            if constexpr (requires { v.snap; }) {
                return v.snap;
            } else {
                return false;
            }
        },
        c.payload);
}

// The render's first frame's values land at once; later ones glide.
TEST_F(RenderTargets, TheFirstFramesValuesLandAtOnce) {
    set_lanes(json::array({strip_lane("trackGain", {lane_point(0, -20), lane_point(8, -40)}),
                           fx_lane("trackFx", "gainDb", {lane_point(0, 0)}), fx_lane("masterFx", "gainDb", {lane_point(0, 0)}),
                           strip_lane("trackPan", {lane_point(0, -1)}), strip_lane("trackMute", {lane_point(0, 1)})}));
    (void)tick();
    ASSERT_GT(stamped.size(), 6U);
    std::size_t first = 0;
    for (const auto& s : stamped) {
        if (s.horizon || s.beat != 0.0) continue;
        ++first;
        EXPECT_TRUE(snapped(s.command)) << s.command.number();
    }
    EXPECT_EQ(first, 5U);
    for (const auto& s : stamped) {
        if (!s.horizon && s.beat > 0.0) {
            EXPECT_FALSE(snapped(s.command)) << s.beat;
        }
    }
    // Every effect record stamped names the one parameter its lane drives.
    audio::LaneParamSet gain;
    gain.set(audio::lane_param_index("gain.gain").value());
    for (const auto& s : stamped) {
        if (const auto* fx = std::get_if<Cmd::SetTrackFxParams>(&s.command.payload)) EXPECT_EQ(fx->lane_params, gain);
        if (const auto* fx = std::get_if<Cmd::SetMasterFxParams>(&s.command.payload)) EXPECT_EQ(fx->lane_params, gain);
    }
}

// A lane that goes while a render plays: its target's own value is stamped
// after every value already sent ahead for the lane, where the look-ahead
// has reached, and the render's end puts back nothing more.
TEST_F(RenderTargets, ALaneThatGoesIsGivenBackAfterTheValuesSentAhead) {
    set_lanes(json::array({strip_lane("trackGain", {lane_point(0, 0), lane_point(16, -40)})}));
    (void)tick();
    ASSERT_GE(stamped.size(), 2U);
    const double horizon = stamped.back().beat;
    stamped.clear();
    set_lanes(json::array());
    playhead_at(0.5);
    (void)tick();
    ASSERT_GE(stamped.size(), 2U);
    const auto* own = std::get_if<Cmd::SetFader>(&stamped[0].command.payload);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->gain, 0.5F);
    EXPECT_NEAR(stamped[0].beat, horizon, 1e-9);
    for (std::size_t i = 1; i + 1 < stamped.size(); ++i) EXPECT_TRUE(stamped[i].horizon) << i;
    app().engine_flags->render_armed.store(0);
    app().observer->playing_flag.store(0);
    EXPECT_TRUE(tick().empty());
}

}  // namespace
}  // namespace kv::server
