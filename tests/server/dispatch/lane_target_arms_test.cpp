// Mixer and effect commands on a target an automation lane reads: while the
// transport plays or a render is armed, the command's value is stored as
// the track's (or chain's) own and the audio side keeps the lane's value;
// stopped, or with the lane on another target, the command goes through.
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "audio/mixer/automation/automation_lanes.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "core/observer/observer_state.hpp"
#include "core/reader/json_tree_helpers.hpp"
#include "dispatch_fixture.hpp"
#include "server/automation/automation_playback.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using nlohmann::json;

// Builds a lane with a single point at beat 0. The target fields come in by value, so shared
// objects such as on_t stay unchanged when the kind is written in, and json::array keeps the lone
// point a list.
json lane_of(const char* kind, json target_fields, double value) {
    json target = std::move(target_fields);
    target["kind"] = kind;
    return {{"target", std::move(target)}, {"points", json::array({{{"beat", 0}, {"value", value}}})}};
}

// The value the commands sent give the target; none when none names it.
using SentValue = std::function<std::optional<double>(const std::vector<AudioCommand>&)>;
// The target's stored value in the session.
using StoredValue = std::function<double(core::EngineState&)>;

// The caller names V and the compiler deduces Read. The last command of type V decides alone: its
// result replaces earlier ones even when it is none, so a SetFader for "t" followed by one for "u"
// reads as nothing sent.
template <class V, class Read>
SentValue last_sent(Read read) {
    return [read](const std::vector<AudioCommand>& all) {
        std::optional<double> v;
        for (const auto& c : all) {
            if (const auto* p = std::get_if<V>(&c.payload)) v = read(*p);
        }
        return v;
    };
}

// A command without a parameter block reads as none, the same as no command at all, so it cannot
// pass for a sent value.
std::optional<double> gain_param(const core::FxParams* params) {
    if (params == nullptr) return std::nullopt;
    return fx_param_value(*params, "gain.gain");
}

enum class Transport { Stopped, Playing, Rendering };

// Track "t" is added first because the stored fader, pan and mute are read from tracks[0]. Its
// chain is marked as mounted, so an effect edit sends parameters to an existing chain instead of
// being the first edit, which mounts one.
class LaneTargetArms : public test_support::DispatchTest {
protected:
    LaneTargetArms() {
        add_track("t");
        add_track("u");
        state().mounted_fx_tracks.insert("t");
        core::FxParams own = core::fx_params_all_off();
        // -10 is neither the 0 of the effect lanes nor the -20 of the effect commands, so the
        // checks can tell an untouched setting from a stored command and from the lane's value.
        core::set_fx_param(own, "gain.gain", -10.0);
        state().track_fx_params["t"] = own;
        core::set_fx_param(state().master_fx_params, "gain.gain", -10.0);
    }

    // Puts the lanes straight where playback reads them, without a SET_AUTOMATION command, so the
    // session's own automation document is left alone. The vector is const: a new set of lanes
    // replaces the pointer and never edits the old list.
    void set_lanes(const json& lanes) {
        app().automation_lanes->value = std::make_shared<const std::vector<audio::AutomationLane>>(
            audio::parse_automation_lanes(core::buffered_view(lanes)));
    }

    // Writes all its fields on every call, so nothing of the previous round's state remains.
    // Rendering leaves both playing flags at 0, so that round shows the armed render holding the
    // lane without a playing transport. Beat 1 lies past the lanes' only point.
    void set_transport(Transport how) {
        auto& flags = *app().engine_flags;
        core::TransportBlock b{};
        b.position_beats = 1.0;
        b.playing = how == Transport::Playing ? 1 : 0;
        app().observer->transport.write(b);
        app().observer->playing_flag.store(how == Transport::Playing ? 1 : 0);
        flags.render_armed.store(how == Transport::Rendering ? 1 : 0);
        flags.capture_generation.store(how == Transport::Rendering ? 7 : 0);
        flags.render_start_beats.store(0.0);
        // NaN compares false with any beat, whereas 0.0 would be a real position.
        flags.gate_open_beats.store(std::numeric_limits<double>::quiet_NaN());
    }
};

TEST_F(LaneTargetArms, ACommandOnALanesTargetIsStoredAndTheLaneKeepsPlaying) {
    struct Case {
        const char* what;
        json lane;
        const char* frame;
        double command_value;  // what the command stores, and sends when no lane reads
        std::optional<double> held;  // what the audio side is sent meanwhile (none: nothing)
        SentValue sent;
        StoredValue stored;
        bool lane_reads = true;  // false: the lane is on another target
    };
    // The return type has to be spelled out: one branch returns nullopt and the other a number,
    // which a lambda cannot deduce to one type. Commands for other tracks read as none.
    const SentValue fader = last_sent<AudioCommand::SetFader>([](const auto& c) -> std::optional<double> {
        if (c.track_id != "t") return std::nullopt;
        return c.gain;
    });
    const SentValue pan = last_sent<AudioCommand::SetPan>([](const auto& c) -> std::optional<double> {
        if (c.track_id != "t") return std::nullopt;
        return c.pan;
    });
    const SentValue mute = last_sent<AudioCommand::SetMute>([](const auto& c) -> std::optional<double> {
        if (c.track_id != "t") return std::nullopt;
        return c.on ? 1.0 : 0.0;
    });
    // Unlike the fader, pan and mute readers, this one does not look at the track id; any
    // SetTrackFxParams counts.
    const SentValue track_fx =
        last_sent<AudioCommand::SetTrackFxParams>([](const auto& c) { return gain_param(c.params.get()); });
    const SentValue master_fx =
        last_sent<AudioCommand::SetMasterFxParams>([](const auto& c) { return gain_param(c.params.get()); });
    const StoredValue stored_fader = [](core::EngineState& st) { return st.tracks[0].fader; };
    const StoredValue stored_pan = [](core::EngineState& st) { return st.tracks[0].pan; };
    const StoredValue stored_mute = [](core::EngineState& st) { return st.tracks[0].muted ? 1.0 : 0.0; };
    const StoredValue stored_track_fx = [](core::EngineState& st) {
        return *fx_param_value(st.track_fx_params.at("t"), "gain.gain");
    };
    const StoredValue stored_master_fx = [](core::EngineState& st) {
        return *fx_param_value(st.master_fx_params, "gain.gain");
    };
    const json on_t = {{"trackId", "t"}};
    const json on_u = {{"trackId", "u"}};
    // The lanes and the whole-block commands call the setting gainDb, the single-parameter
    // commands gain.gain. Both reach the same stored value, which the checks read as gain.gain.
    const json gain_db_on_t = {{"trackId", "t"}, {"param", "gainDb"}};
    const json gain_db = {{"param", "gainDb"}};
    // A held fader, pan or mute command sends nothing, so its held value is none. Effect settings
    // travel as a whole block, which still goes out with the lane's gain in it: a command of -20
    // under a lane at 0 stores -20 and sends 0. The last two rows put the lane on "u", so their
    // held value is not used.
    const std::vector<Case> cases = {
        {"SET_FADER", lane_of("trackGain", on_t, -20), R"({"action":"SET_FADER","track_id":"t","value":0.25})", 0.25,
         std::nullopt, fader, stored_fader},
        {"SET_PAN", lane_of("trackPan", on_t, -1), R"({"action":"SET_PAN","track_id":"t","value":1.0})", 1.0,
         std::nullopt, pan, stored_pan},
        {"SET_MUTE", lane_of("trackMute", on_t, 0), R"({"action":"SET_MUTE","track_id":"t","muted":true})", 1.0,
         std::nullopt, mute, stored_mute},
        {"SET_TRACK_FX_PARAM", lane_of("trackFx", gain_db_on_t, 0),
         R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"gain.gain","value":-20})", -20.0, 0.0, track_fx,
         stored_track_fx},
        {"SET_TRACK_FX", lane_of("trackFx", gain_db_on_t, 0),
         R"({"action":"SET_TRACK_FX","track_id":"t","params":{"gainOn":true,"gainDb":-20}})", -20.0, 0.0, track_fx,
         stored_track_fx},
        {"SET_FX_PARAM", lane_of("masterFx", gain_db, 0), R"({"action":"SET_FX_PARAM","key":"gain.gain","value":-20})",
         -20.0, 0.0, master_fx, stored_master_fx},
        {"SET_MASTER_FX", lane_of("masterFx", gain_db, 0),
         R"({"action":"SET_MASTER_FX","params":{"gainOn":true,"gainDb":-20}})", -20.0, 0.0, master_fx,
         stored_master_fx},
        {"SET_FADER, the lane on another track", lane_of("trackGain", on_u, -20),
         R"({"action":"SET_FADER","track_id":"t","value":0.25})", 0.25, std::nullopt, fader, stored_fader, false},
        {"SET_TRACK_FX_PARAM, the lane on another track", lane_of("trackFx", json{{"trackId", "u"}, {"param", "gainDb"}}, 0),
         R"({"action":"SET_TRACK_FX_PARAM","track_id":"t","key":"gain.gain","value":-20})", -20.0, 0.0, track_fx,
         stored_track_fx, false},
    };
    for (const Case& c : cases) {
        for (const Transport how : {Transport::Stopped, Transport::Playing, Transport::Rendering}) {
            SCOPED_TRACE(std::string(c.what) + (how == Transport::Stopped   ? ", stopped"
                                                : how == Transport::Playing ? ", playing"
                                                                            : ", rendering"));
            set_lanes(json::array({c.lane}));
            set_transport(how);
            (void)commands();
            // The queue was emptied just before, so what is read next comes from this frame and
            // not from an earlier round.
            send(c.frame);
            const auto sent = c.sent(commands());
            // Exact comparison holds because 0.25, 1 and -20 have exact binary forms, even if a
            // value passes through a float.
            EXPECT_EQ(c.stored(state()), c.command_value) << "the command's value is the target's own";
            if (how == Transport::Stopped || !c.lane_reads) {
                EXPECT_EQ(sent, std::optional<double>(c.command_value));
            } else {
                EXPECT_EQ(sent, c.held);
            }
            // Back to the own settings for the next round.
            state().tracks[0].fader = 1.0;
            state().tracks[0].pan = 0.0;
            state().tracks[0].muted = false;
            // Without this reset the next round would find the command's value already stored, and
            // the stored check would pass even if the command did nothing.
            core::set_fx_param(state().track_fx_params["t"], "gain.gain", -10.0);
            core::set_fx_param(state().master_fx_params, "gain.gain", -10.0);
        }
    }
}

}  // namespace
}  // namespace kv::server
