// Automation lanes against whatever else sets their targets, heard in
// exports: a lane that goes (removed, switched off, emptied, replaced by
// another kind) gives its target back within the export's look-ahead; a
// mixer or effect command on a lane's target is overruled by the lane again
// within it; lanes that hold from an export's start are heard from its first
// frames; a command on a lane's target, or a mixer install, never moves
// what the lane plays. Gain, pan, mute, track-effect and master-effect lanes
// alike.
// Exports are 32-bit float at 48 kHz and 120 bpm; the source is a constant,
// so every sample shows the gains it went through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

using namespace std::chrono_literals;

constexpr double kLaneSource = 0.5;
constexpr double kLanesExportBeats = 8.0;  // 4 s
// The look-ahead a render's automation runs at (half a second), the task's
// tick and a block of margin on both sides of where a change was handled.
constexpr double kLandsWithin = 1.2;

double gain_of_db(double db) { return std::pow(10.0, db / 20.0); }

Json at_beat(double beat, double value) { return {{"beat", beat}, {"value", value}}; }
Json track_target_lane(const char* kind, Json points) {
    return {{"target", {{"kind", kind}, {"trackId", "t"}}}, {"points", std::move(points)}};
}
Json gain_db_lane(const char* kind, Json points) {
    Json target = {{"kind", kind}, {"param", "gainDb"}};
    if (std::string(kind) == "trackFx") target["trackId"] = "t";
    return {{"target", std::move(target)}, {"points", std::move(points)}};
}

// The settings a sample of the track goes through.
struct LaneMix {
    double fader = 1.0;
    double pan = 0.0;
    bool muted = false;
    double track_fx_db = -10.0;
    double master_fx_db = -6.0;
    [[nodiscard]] double left() const {
        return muted ? 0.0 : kLaneSource * fader * (pan > 0.0 ? 1.0 - pan : 1.0) * gain_of_db(track_fx_db + master_fx_db);
    }
    [[nodiscard]] double right() const {
        return muted ? 0.0 : kLaneSource * fader * (pan < 0.0 ? 1.0 + pan : 1.0) * gain_of_db(track_fx_db + master_fx_db);
    }
};

// Every sample of both sides in [from, to) seconds is the mix's level.
void expect_mix_level(const Wav& w, double from, double to, const LaneMix& want, const std::string& what) {
    SCOPED_TRACE(what);
    ASSERT_LT(from, to);
    const std::size_t end = std::min(frame_at(to), w.frames());
    for (int ch = 0; ch < 2; ++ch) {
        const double level = ch == 0 ? want.left() : want.right();
        const double tolerance = std::max(1e-5, level * 0.002);
        double lo = std::numeric_limits<double>::infinity();
        double hi = -lo;
        for (std::size_t k = frame_at(from); k < end; ++k) {
            lo = std::min<double>(lo, w.samples[2 * k + ch]);
            hi = std::max<double>(hi, w.samples[2 * k + ch]);
        }
        EXPECT_NEAR(lo, level, tolerance) << (ch == 0 ? "left" : "right") << " in [" << from << ", " << to << ")";
        EXPECT_NEAR(hi, level, tolerance) << (ch == 0 ? "left" : "right") << " in [" << from << ", " << to << ")";
    }
}

// Every 5 ms window of both sides in [from, to) plays the mix's level within
// 1 dB (by its RMS); a side the mix silences stays 40 dB below the source.
void expect_held_throughout(const Wav& w, double from, double to, const LaneMix& want, const std::string& what) {
    SCOPED_TRACE(what);
    constexpr std::size_t kWindow = 240;  // 5 ms at 48 kHz
    const std::size_t end = std::min(frame_at(to), w.frames());
    ASSERT_LT(frame_at(from) + kWindow, end);
    for (int ch = 0; ch < 2; ++ch) {
        const double level = ch == 0 ? want.left() : want.right();
        int off = 0;
        double first_at = 0.0;
        double first_db = 0.0;
        for (std::size_t k = frame_at(from); k + kWindow <= end; k += kWindow) {
            double sum = 0.0;
            for (std::size_t i = k; i < k + kWindow; ++i) sum += static_cast<double>(w.samples[2 * i + ch]) * w.samples[2 * i + ch];
            const double rms = std::sqrt(sum / kWindow);
            const bool held = level > 0.0 ? std::abs(db_of(rms / level)) <= 1.0 : rms <= kLaneSource * 0.01;
            if (held) continue;
            if (off++ == 0) {
                first_at = static_cast<double>(k) / 48000.0;
                first_db = db_of(rms / kLaneSource);
            }
        }
        EXPECT_EQ(off, 0) << (ch == 0 ? "left" : "right") << ": windows off the mix's "
                          << db_of(level / kLaneSource) << " dB, the first at " << first_at << " s playing "
                          << first_db << " dB (of the source)";
    }
}

class LanesE2E : public EngineTest {
  protected:
    // A track playing the constant source, its chain and the master's
    // holding the gain kind alone.
    void session(Client& ws) {
        upload(ws, "ln-dc", stereo_samples(
                                6.0, [](std::size_t) { return static_cast<float>(kLaneSource); },
                                [](std::size_t) { return static_cast<float>(kLaneSource); }));
        add_track(ws, "t");
        add_clip(ws, "t", "ln-dc", 0.0, 12.0);
        claim_output(ws);
        const Json only_gain = {{"eqOn", false}, {"compOn", false}, {"delayOn", false}, {"gainOn", true}};
        Json track = only_gain;
        track["gainDb"] = own.track_fx_db;
        ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", "t"}, {"params", track}});
        ASSERT_TRUE(ws.wait_event("TRACK_FX_CHANGED").is_object());
        Json master = only_gain;
        master["gainDb"] = own.master_fx_db;
        ws.send_json({{"action", "SET_MASTER_FX"}, {"params", master}});
        ASSERT_TRUE(ws.wait_event("MASTER_FX_CHANGED").is_object());
        // The chains and the mixer the edits rebuild are in force before
        // the first export: a topology replaced while a render plays gives
        // its strips their stored settings until automation's look-ahead
        // brings the lanes' values again.
        await_rendered(ws, 0.5);
    }

    static void set_lanes(Client& ws, const Json& lanes) {
        ws.send_json({{"action", "SET_AUTOMATION"}, {"lanes", lanes}});
        ASSERT_TRUE(ws.wait_event("AUTOMATION_CHANGED").is_object());
    }

    // Exports [0, 8) beats; about a second in, sends `frames` and returns,
    // in `handled_at`, where the playhead was once the engine had handled
    // them (the first position it reports after answering a later request).
    std::optional<Wav> export_with(Client& ws, std::uint32_t request_id, const std::vector<Json>& frames,
                                   double& handled_at) {
        handled_at = std::numeric_limits<double>::infinity();
        return export_playing(ws, kLanesExportBeats, request_id, [&] {
            await_played(ws, 0.8);
            for (const Json& f : frames) ws.send_json(f);
            ws.send_json({{"action", "REQUEST_SNAPSHOT"}});
            if (!ws.wait_event("SNAPSHOT").is_object()) return;
            const Json at = ws.wait(
                [](const Json& e) { return e.value("event", "") == "PLAYHEAD" && e.value("playing", false); });
            if (at.is_object()) handled_at = at.value("position_secs", handled_at);
        });
    }

    // A lane and a command on its target: what the lane plays, and the
    // value the command stores as the target's own.
    struct CommandCase {
        const char* what;
        Json lane;
        Json command;
        std::function<void(LaneMix&)> lane_sets;
        std::function<void(LaneMix&)> command_stores;
    };

    // Case by case: the case's lane alone, an export with its command sent
    // (handled before `handled_by` s), and `judge` given the file, what the
    // lane plays and where the command was handled. The command's value is
    // the track's own from then on.
    void export_commands(Client& ws, const std::vector<CommandCase>& cases, std::uint32_t& request, double handled_by,
                         const std::function<void(const Wav&, const LaneMix&, double)>& judge) {
        for (const CommandCase& c : cases) {
            SCOPED_TRACE(c.what);
            set_lanes(ws, Json::array({c.lane}));
            LaneMix lane = own;
            c.lane_sets(lane);
            double handled_at = 0.0;
            const auto out = export_with(ws, request++, {c.command}, handled_at);
            ASSERT_TRUE(out.has_value());
            ASSERT_LT(handled_at, handled_by) << "the command came too late to be judged";
            judge(*out, lane, handled_at);
            c.command_stores(own);
        }
    }

    // Exports [0, 8) beats with no lanes.
    std::optional<Wav> export_without_lanes(Client& ws, std::uint32_t request_id) {
        set_lanes(ws, Json::array());
        return export_mix(ws, 0.0, kLanesExportBeats, request_id);
    }

    LaneMix own;  // the track's and master's own settings
};

// Every way a lane can go, for every kind that plays: the target's own
// value is back within the look-ahead and holds to the export's end.
TEST_F(LanesE2E, ALaneThatGoesGivesItsTargetBackWithinTheLookAhead) {
    Client ws;
    session(ws);
    struct Case {
        const char* what;
        Json lanes;
        Json after;
        LaneMix lane;  // what the lanes play
    };
    const Json gain = track_target_lane("trackGain", {at_beat(0, -20)});
    const auto with = [](Json lane, const char* key, Json value) {
        lane[key] = std::move(value);
        return Json::array({lane});
    };
    const auto mix = [&](const std::function<void(LaneMix&)>& change) {
        LaneMix m = own;
        change(m);
        return m;
    };
    const LaneMix quiet = mix([](LaneMix& m) { m.fader = 0.1; });
    const std::vector<Case> cases = {
        {"gain removed", Json::array({gain}), Json::array(), quiet},
        {"gain replaced by a pan lane", Json::array({gain}), Json::array({track_target_lane("trackPan", {at_beat(0, 0)})}), quiet},
        {"gain switched off", Json::array({gain}), with(gain, "read", false), quiet},
        {"gain emptied", Json::array({gain}), with(gain, "points", Json::array()), quiet},
        {"pan removed", Json::array({track_target_lane("trackPan", {at_beat(0, -1)})}), Json::array(),
         mix([](LaneMix& m) { m.pan = -1.0; })},
        {"mute removed", Json::array({track_target_lane("trackMute", {at_beat(0, 1)})}), Json::array(),
         mix([](LaneMix& m) { m.muted = true; })},
        {"track effect removed", Json::array({gain_db_lane("trackFx", {at_beat(0, 0)})}), Json::array(),
         mix([](LaneMix& m) { m.track_fx_db = 0.0; })},
        {"master effect removed", Json::array({gain_db_lane("masterFx", {at_beat(0, 0)})}), Json::array(),
         mix([](LaneMix& m) { m.master_fx_db = 0.0; })},
    };
    std::uint32_t request = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_lanes(ws, c.lanes);
        double handled_at = 0.0;
        const auto out =
            export_with(ws, request++, {{{"action", "SET_AUTOMATION"}, {"lanes", c.after}}}, handled_at);
        ASSERT_TRUE(out.has_value());
        ASSERT_LT(handled_at, 2.0) << "the change came too late to be judged";
        expect_mix_level(*out, 0.2, 0.95, c.lane, "the lane");
        expect_mix_level(*out, handled_at + kLandsWithin, 3.95, own, "the target's own value");
    }
}

// A command on a target a lane reads: the track keeps the command's value
// as its own, and the lane takes the target back within the look-ahead.
TEST_F(LanesE2E, ALaneKeepsItsTargetThroughACommand) {
    Client ws;
    session(ws);
    const std::vector<CommandCase> cases = {
        {"SET_FADER", track_target_lane("trackGain", {at_beat(0, -20)}),
         {{"action", "SET_FADER"}, {"track_id", "t"}, {"value", 0.25}}, [](LaneMix& m) { m.fader = 0.1; },
         [](LaneMix& m) { m.fader = 0.25; }},
        {"SET_PAN", track_target_lane("trackPan", {at_beat(0, -1)}), {{"action", "SET_PAN"}, {"track_id", "t"}, {"value", 1.0}},
         [](LaneMix& m) { m.pan = -1.0; }, [](LaneMix& m) { m.pan = 1.0; }},
        {"SET_MUTE", track_target_lane("trackMute", {at_beat(0, 1)}),
         {{"action", "SET_MUTE"}, {"track_id", "t"}, {"muted", false}}, [](LaneMix& m) { m.muted = true; },
         [](LaneMix& m) { m.muted = false; }},
        {"SET_TRACK_FX_PARAM", gain_db_lane("trackFx", {at_beat(0, 0)}),
         {{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "t"}, {"key", "gain.gain"}, {"value", -20}},
         [](LaneMix& m) { m.track_fx_db = 0.0; }, [](LaneMix& m) { m.track_fx_db = -20.0; }},
        {"SET_FX_PARAM", gain_db_lane("masterFx", {at_beat(0, 0)}), {{"action", "SET_FX_PARAM"}, {"key", "gain.gain"}, {"value", -20}},
         [](LaneMix& m) { m.master_fx_db = 0.0; }, [](LaneMix& m) { m.master_fx_db = -20.0; }},
    };
    std::uint32_t request = 1;
    ASSERT_NO_FATAL_FAILURE(export_commands(ws, cases, request, 2.0, [](const Wav& out, const LaneMix& lane, double handled_at) {
        expect_mix_level(out, 0.2, 0.95, lane, "the lane");
        expect_mix_level(out, handled_at + kLandsWithin, 3.95, lane, "the lane again");
    }));
    // With no lanes, the commands' values play.
    const auto plain = export_without_lanes(ws, request++);
    ASSERT_TRUE(plain.has_value());
    expect_mix_level(*plain, 0.2, 3.95, own, "the stored values");
}

// Lanes that hold from the export's start are heard from its first frames
// (after the clip's 3 ms fade-in), not after a glide from the track's own
// levels.
TEST_F(LanesE2E, LanesThatHoldFromTheStartAreHeardFromTheFirstFrames) {
    Client ws;
    session(ws);
    set_lanes(ws, Json::array({track_target_lane("trackGain", {at_beat(0, -20)}), track_target_lane("trackPan", {at_beat(0, -0.5)}),
                               gain_db_lane("trackFx", {at_beat(0, 0)}), gain_db_lane("masterFx", {at_beat(0, 0)})}));
    LaneMix lanes = own;
    lanes.fader = 0.1;
    lanes.pan = -0.5;
    lanes.track_fx_db = 0.0;
    lanes.master_fx_db = 0.0;
    for (std::uint32_t request = 1; request <= 2; ++request) {
        SCOPED_TRACE("export " + std::to_string(request));
        const auto out = export_mix(ws, 0.0, 4.0, request);
        ASSERT_TRUE(out.has_value());
        expect_mix_level(*out, 0.004, 1.9, lanes, "from the first frames");
    }
}

// A command on a target a lane reads, during an export: the file holds the
// lane's value throughout, with no stretch of the command's value; the
// command's value is the target's own once the lanes go. Each case leaves
// the stored value its command gave for the next.
TEST_F(LanesE2E, ACommandOnALanesTargetNeverMovesItInAnExport) {
    Client ws;
    session(ws);
    const auto track_fx = [](double db) {
        return Json{{"action", "SET_TRACK_FX"}, {"track_id", "t"}, {"params", {{"gainDb", db}}}};
    };
    const auto master_fx = [](double db) { return Json{{"action", "SET_MASTER_FX"}, {"params", {{"gainDb", db}}}}; };
    const std::vector<CommandCase> cases = {
        {"gain lane, SET_FADER", track_target_lane("trackGain", {at_beat(0, -20)}),
         {{"action", "SET_FADER"}, {"track_id", "t"}, {"value", 0.25}}, [](LaneMix& m) { m.fader = 0.1; },
         [](LaneMix& m) { m.fader = 0.25; }},
        {"pan lane -1, SET_PAN 1", track_target_lane("trackPan", {at_beat(0, -1)}),
         {{"action", "SET_PAN"}, {"track_id", "t"}, {"value", 1.0}}, [](LaneMix& m) { m.pan = -1.0; },
         [](LaneMix& m) { m.pan = 1.0; }},
        {"pan lane 1, SET_PAN 0", track_target_lane("trackPan", {at_beat(0, 1)}),
         {{"action", "SET_PAN"}, {"track_id", "t"}, {"value", 0.0}}, [](LaneMix& m) { m.pan = 1.0; },
         [](LaneMix& m) { m.pan = 0.0; }},
        {"mute lane off, SET_MUTE true", track_target_lane("trackMute", {at_beat(0, 0)}),
         {{"action", "SET_MUTE"}, {"track_id", "t"}, {"muted", true}}, [](LaneMix& m) { m.muted = false; },
         [](LaneMix& m) { m.muted = true; }},
        {"mute lane on, SET_MUTE false", track_target_lane("trackMute", {at_beat(0, 1)}),
         {{"action", "SET_MUTE"}, {"track_id", "t"}, {"muted", false}}, [](LaneMix& m) { m.muted = true; },
         [](LaneMix& m) { m.muted = false; }},
        {"track effect lane, SET_TRACK_FX_PARAM", gain_db_lane("trackFx", {at_beat(0, 0)}),
         {{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "t"}, {"key", "gain.gain"}, {"value", -20}},
         [](LaneMix& m) { m.track_fx_db = 0.0; }, [](LaneMix& m) { m.track_fx_db = -20.0; }},
        {"track effect lane, SET_TRACK_FX", gain_db_lane("trackFx", {at_beat(0, 0)}), track_fx(-16),
         [](LaneMix& m) { m.track_fx_db = 0.0; }, [](LaneMix& m) { m.track_fx_db = -16.0; }},
        {"master effect lane, SET_FX_PARAM", gain_db_lane("masterFx", {at_beat(0, 0)}),
         {{"action", "SET_FX_PARAM"}, {"key", "gain.gain"}, {"value", -20}}, [](LaneMix& m) { m.master_fx_db = 0.0; },
         [](LaneMix& m) { m.master_fx_db = -20.0; }},
        {"master effect lane, SET_MASTER_FX", gain_db_lane("masterFx", {at_beat(0, 0)}), master_fx(-16),
         [](LaneMix& m) { m.master_fx_db = 0.0; }, [](LaneMix& m) { m.master_fx_db = -16.0; }},
    };
    std::uint32_t request = 1;
    ASSERT_NO_FATAL_FAILURE(export_commands(ws, cases, request, 3.0, [](const Wav& out, const LaneMix& lane, double) {
        expect_held_throughout(out, 0.005, 3.99, lane, "the lane, through the command");
    }));
    const auto plain = export_without_lanes(ws, request++);
    ASSERT_TRUE(plain.has_value());
    expect_held_throughout(*plain, 0.005, 3.99, own, "the values the commands stored");
}

// Mixer installs during an export (a track added, another routed to a bus
// and back, the added one removed) leave every automated strip at its
// lane's value: the new strips do not start from the stored settings.
TEST_F(LanesE2E, MixerInstallsKeepAutomatedStripsAtTheirLanesValues) {
    Client ws;
    session(ws);
    add_track(ws, "o");
    add_track(ws, "b", "bus");
    struct Case {
        const char* what;
        Json lane;
        std::function<void(LaneMix&)> lane_sets;
    };
    const std::vector<Case> cases = {
        {"gain lane", track_target_lane("trackGain", {at_beat(0, -20)}), [](LaneMix& m) { m.fader = 0.1; }},
        {"pan lane", track_target_lane("trackPan", {at_beat(0, -1)}), [](LaneMix& m) { m.pan = -1.0; }},
        {"mute lane", track_target_lane("trackMute", {at_beat(0, 1)}), [](LaneMix& m) { m.muted = true; }},
    };
    constexpr double kExportBeats = 12.0;  // 6 s, the clip's length
    std::uint32_t request = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_lanes(ws, Json::array({c.lane}));
        LaneMix lane = own;
        c.lane_sets(lane);
        double handled_at = std::numeric_limits<double>::infinity();
        const auto out = export_playing(ws, kExportBeats, request++, [&] {
            await_played(ws, 0.5);
            add_track(ws, "u");
            await_played(ws, 0.9);
            command(ws, {{"action", "SET_TRACK_OUTPUT"}, {"track_id", "o"}, {"output_id", "b"}}, "TRACK_CHANGED");
            await_played(ws, 0.9);
            command(ws, {{"action", "SET_TRACK_OUTPUT"}, {"track_id", "o"}, {"output_id", ""}}, "TRACK_CHANGED");
            await_played(ws, 0.9);
            command(ws, {{"action", "REMOVE_TRACK"}, {"track_id", "u"}}, "TRACK_REMOVED");
            const Json at = ws.wait(
                [](const Json& e) { return e.value("event", "") == "PLAYHEAD" && e.value("playing", false); });
            if (at.is_object()) handled_at = at.value("position_secs", handled_at);
        });
        ASSERT_TRUE(out.has_value());
        ASSERT_LT(handled_at, 5.0) << "the last install came too late to be judged";
        expect_held_throughout(*out, 0.005, 5.99, lane, "the lane, through the installs");
    }
}

// An edit to a chain's parameter no lane reads, while a lane moves another
// parameter of that chain at every block: heard where it was handled, within
// a block or two, not once the records the lane sent ahead have played; on a
// track's chain and on the master's. The edit switches the chain's gain off,
// so the lane's moving value is no longer heard.
TEST_F(LanesE2E, AnEditNoLaneReadsIsHeardWhereItWasSentWhileALaneMovesItsChain) {
    Client ws;
    session(ws);
    constexpr double kEditLandsWithin = 0.1;
    const Json ramp = {at_beat(0, -20), at_beat(8, 0)};
    const std::vector<CommandCase> cases = {
        {"track chain", gain_db_lane("trackFx", ramp),
         {{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "t"}, {"key", "gain.on"}, {"value", 0}},
         [](LaneMix&) {}, [](LaneMix& m) { m.track_fx_db = 0.0; }},
        {"master chain", gain_db_lane("masterFx", ramp), {{"action", "SET_FX_PARAM"}, {"key", "gain.on"}, {"value", 0}},
         [](LaneMix&) {}, [](LaneMix& m) { m.master_fx_db = 0.0; }},
    };
    std::uint32_t request = 1;
    for (const CommandCase& c : cases) {
        SCOPED_TRACE(c.what);
        set_lanes(ws, Json::array({c.lane}));
        double handled_at = 0.0;
        const auto out = export_with(ws, request++, {c.command}, handled_at);
        ASSERT_TRUE(out.has_value());
        ASSERT_LT(handled_at, 2.5) << "the edit came too late to be judged";
        c.command_stores(own);
        expect_mix_level(*out, handled_at + kEditLandsWithin, 3.95, own, "the edit, from where it was handled");
    }
}

// A fader command right behind a mixer install (another track routed to a
// bus or back, then at once SET_FADER on a track no lane reads) is never
// undone by the strips the install brings. Judged by the track's level
// alone, 5 ms window by window: it holds one of the two commanded levels or
// glides from one to the other, each glide ends at the other level, and it
// changes level once per burst.
TEST_F(LanesE2E, AFaderCommandBehindAMixerInstallIsNeverUndone) {
    Client ws;
    session(ws);
    add_track(ws, "o");
    add_track(ws, "b", "bus");
    const auto playhead = [&] {
        const Json at = ws.wait([](const Json& e) { return e.value("event", "") == "PLAYHEAD" && e.value("playing", false); });
        return at.is_object() ? at.value("position_secs", 0.0) : std::numeric_limits<double>::infinity();
    };
    int bursts = 0;
    const auto out = export_playing(ws, 12.0, 1, [&] {
        // Each burst is handled and heard for a quarter of a second before
        // the next, however slowly the machine renders.
        while (playhead() < 5.0) {
            const bool to_bus = bursts % 2 == 0;
            ws.send_json({{"action", "SET_TRACK_OUTPUT"}, {"track_id", "o"}, {"output_id", to_bus ? "b" : ""}});
            ws.send_json({{"action", "SET_FADER"}, {"track_id", "t"}, {"value", to_bus ? 0.5 : 1.0}});
            ++bursts;
            ASSERT_TRUE(ws.wait_event("TRACK_CHANGED").is_object());
            ASSERT_TRUE(ws.wait_event("TRACK_PATCHED").is_object());
            await_played(ws, 0.25);
        }
    });
    ASSERT_TRUE(out.has_value());
    ASSERT_GE(bursts, 8) << "bursts sent";
    LaneMix half = own;
    half.fader = 0.5;
    const double levels[2] = {own.left(), half.left()};
    constexpr std::size_t kWindow = 240;  // 5 ms at 48 kHz
    // Per window: 0 or 1 for the level it holds, -1 between them.
    std::vector<int> held;
    std::vector<double> db;
    for (std::size_t k = frame_at(0.005); k + kWindow <= std::min(frame_at(5.99), out->frames()); k += kWindow) {
        double sum = 0.0;
        for (std::size_t i = k; i < k + kWindow; ++i) sum += static_cast<double>(out->samples[2 * i]) * out->samples[2 * i];
        const double rms = std::sqrt(sum / kWindow);
        db.push_back(db_of(rms / kLaneSource));
        held.push_back(std::abs(db_of(rms / levels[0])) <= 1.0 ? 0 : std::abs(db_of(rms / levels[1])) <= 1.0 ? 1 : -1);
    }
    ASSERT_FALSE(held.empty());
    EXPECT_EQ(held.front(), 0) << "the track's own level first";
    int changes = 0;
    int last = held.front();
    std::size_t left_at = 0;
    for (std::size_t w = 1; w < held.size(); ++w) {
        if (held[w] < 0) continue;
        if (held[w - 1] < 0 && held[w] == last) {
            // Left its level and came back to it: a command undone.
            std::string trace;
            for (std::size_t v = left_at; v <= w && v < left_at + 12; ++v) trace += " " + std::to_string(db[v]);
            ADD_FAILURE() << "at " << static_cast<double>(w) * kWindow / 48000.0 << " s the level left "
                          << db_of(levels[last] / kLaneSource) << " dB and came back, 5 ms windows (dB):" << trace;
        }
        if (held[w] != last) ++changes;
        last = held[w];
        left_at = w;
    }
    EXPECT_EQ(changes, bursts) << "level changes";
}

}  // namespace
}  // namespace kv::e2e
