/*
 * Sends JSON frames through the dispatcher and checks where each mixer request ends up: the
 * session state, the events clients receive and the commands queued for the audio engine. Reading
 * events or commands also empties them, so a later check in the same test sees what came after the
 * previous read. Most tests run on one thread; the racing fixture adds two sender threads held in
 * step by barriers, so the shared session is inspected between rounds. A few checks call the VCA
 * gain and controller-value functions directly, without a frame.
 */
#include <barrier>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "dispatch_fixture.hpp"
#include "server/dispatch/mixer_arms.hpp"

namespace kv::server {
namespace {

using audio::AudioCommand;
using test_support::DispatchTest;
using MixerArms = DispatchTest;

// Appends a VCA track straight to the session, without a frame, so no event or command is left
// behind. The offset and targets are raw JSON, which lets a caller store values of any type. The
// returned reference points into the track list and may dangle once another track is added.
core::Track& make_vca(core::EngineState& st, std::string id, nlohmann::json offset, nlohmann::json targets) {
    core::Track t;
    t.id = std::move(id);
    t.kind = "vca";
    t.extra["vca_offset_db"] = std::move(offset);
    t.extra["vca_targets"] = std::move(targets);
    st.tracks.push_back(std::move(t));
    return st.tracks.back();
}

// Two clients send `frame_a` and `frame_b` at the same moment, round after
// round; after each round `agree` looks at the round's events and engine
// commands and at the session.
class RacingClients : public DispatchTest {
protected:
    using Agree = std::function<bool(const std::vector<nlohmann::json>&, const std::vector<AudioCommand>&)>;

    // The number of rounds `agree` refused.
    int disagreeing_rounds(std::string_view frame_a, std::string_view frame_b, const Agree& agree) {
        // The sender threads and the checking loop share this count. If they differed, one side
        // would wait at a barrier for a partner that had already finished.
        constexpr int kRounds = 1500;
        // Three parties meet at each barrier: the two senders and the test thread.
        std::barrier start(3);
        std::barrier finish(3);
        auto client = [&](const ClientId& id, std::string_view frame) {
            for (int r = 0; r < kRounds; ++r) {
                // Releases both sends together, and only after the test thread has finished
                // checking the previous round.
                start.arrive_and_wait();
                send(frame, id);
                finish.arrive_and_wait();
            }
        };
        std::thread a(client, test_support::kClientA, frame_a);
        std::thread b(client, test_support::kClientB, frame_b);
        int disagreements = 0;
        for (int r = 0; r < kRounds; ++r) {
            start.arrive_and_wait();
            // Once this returns, both sends are complete and the senders can get no further than
            // the next start barrier. The check below can therefore read the session without a
            // lock and count exactly one round's output.
            finish.arrive_and_wait();
            if (!agree(events(), commands())) ++disagreements;
        }
        // A std::thread destroyed while still joinable ends the process, and both threads hold
        // references to this function's locals.
        a.join();
        b.join();
        return disagreements;
    }
};

TEST_F(MixerArms, FaderCarriesTheVcaGain) {
    add_track("t1");
    make_vca(state(), "v1", -6.0, {"t1"});
    // The offsets add up in decibels: -6 + 6 = 0 dB, a factor of 1, so the fader value 0.5 reaches
    // the engine unchanged. Counting t1 twice would give +6 dB and a gain near 1.0. The unknown
    // target "x" has no effect.
    make_vca(state(), "v2", 6, {"x", "t1", "t1"});  // a repeated target counts once
    send(R"({"action":"SET_FADER","track_id":"t1","value":0.5})");
    auto cmd = only_command<AudioCommand::SetFader>();
    EXPECT_EQ(cmd.track_id, "t1");
    EXPECT_EQ(cmd.gain, 0.5F);
    // The session and the event keep the bare fader value; the VCA gain goes into the engine
    // command alone.
    EXPECT_EQ(state().tracks[0].fader, 0.5);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"TRACK_PATCHED","patch":{"fader":0.5},"track_id":"t1"})"});

    // Drops v2, leaving -6 dB: 10^(-6/20) is about 0.501, so the engine gain becomes about 0.251
    // for the same fader value.
    state().tracks.pop_back();
    send(R"({"action":"SET_FADER","track_id":"t1","value":0.5})");
    cmd = only_command<AudioCommand::SetFader>();
    EXPECT_EQ(cmd.gain, std::pow(10.0F, -6.0F / 20.0F) * 0.5F);
}

// Whatever order the session lock gives two clients moving one fader (or
// mute) at once, the stored value, the last TRACK_PATCHED every client saw
// and the last engine command are the same.
TEST_F(RacingClients, FaderAndMuteEndAgreeing) {
    add_track("t1");
    const int faders = disagreeing_rounds(
        R"({"action":"SET_FADER","track_id":"t1","value":0.25})", R"({"action":"SET_FADER","track_id":"t1","value":0.75})",
        [&](const std::vector<nlohmann::json>& ev, const std::vector<AudioCommand>& cmds) {
            // Each of the two frames must produce one event and one command. The size test also
            // guards the back() calls below, which are undefined on an empty vector.
            if (ev.size() != 2 || cmds.size() != 2) return false;
            // 0.25 and 0.75 are exact in both float and double, so the comparisons below need no
            // tolerance.
            const double stored = state().tracks[0].fader;
            return ev.back()["patch"]["fader"].get<double>() == stored &&
                   std::get<AudioCommand::SetFader>(cmds.back().payload).gain == static_cast<float>(stored);
        });
    EXPECT_EQ(faders, 0);
    const int mutes = disagreeing_rounds(
        R"({"action":"SET_MUTE","track_id":"t1","muted":true})", R"({"action":"SET_MUTE","track_id":"t1","muted":false})",
        [&](const std::vector<nlohmann::json>& ev, const std::vector<AudioCommand>& cmds) {
            if (ev.size() != 2 || cmds.size() != 2) return false;
            const bool stored = state().tracks[0].muted;
            return ev.back()["patch"]["muted"].get<bool>() == stored &&
                   std::get<AudioCommand::SetMute>(cmds.back().payload).on == stored;
        });
    EXPECT_EQ(mutes, 0);
}

// Each track here fails to contribute for a different reason: an offset held as a string, a kind
// in capitals, an offset of 0 dB, and targets given as a bare string instead of a list. The result
// stays at unity gain.
TEST_F(MixerArms, VcaGainSkipsWhatIsNotAnOffset) {
    std::vector<core::Track> tracks(4);
    tracks[0].kind = "vca";
    tracks[0].extra = {{"vca_offset_db", "6"}, {"vca_targets", {"t"}}};
    tracks[1].kind = "VCA";
    tracks[1].extra = {{"vca_offset_db", 6}, {"vca_targets", {"t"}}};
    tracks[2].kind = "vca";
    tracks[2].extra = {{"vca_offset_db", 0}, {"vca_targets", {"t"}}};
    tracks[3].kind = "vca";
    tracks[3].extra = {{"vca_offset_db", 20}, {"vca_targets", "t"}};
    EXPECT_EQ(vca_gain_for_track(tracks, "t"), 1.0F);
    // With the targets turned into a list, the last track counts: 10^(20/20) = 10.
    tracks[3].extra["vca_targets"] = {"t"};
    EXPECT_EQ(vca_gain_for_track(tracks, "t"), 10.0F);
}

// A live move updates the session and the engine like any other, but sends clients no event.
TEST_F(MixerArms, LiveFaderMovesWithoutAPatch) {
    add_track("t1");
    send(R"({"action":"SET_FADER","track_id":"t1","value":0.25,"live":true})");
    EXPECT_EQ(state().tracks[0].fader, 0.25);
    EXPECT_EQ(only_command<AudioCommand::SetFader>().gain, 0.25F);
    EXPECT_TRUE(events().empty());
}

TEST_F(MixerArms, MasterFaderBelowZeroBecomesZero) {
    send(R"({"action":"SET_MASTER_FADER","value":-3})");
    const auto cmd = only_command<AudioCommand::SetFader>();
    // The master shares the SetFader command with ordinary tracks and is told apart by this
    // reserved id.
    EXPECT_EQ(cmd.track_id, "__master__");
    EXPECT_EQ(cmd.gain, 0.0F);
    // The limit is applied before storing, so the session, the event and the engine all hold 0
    // instead of -3.
    EXPECT_EQ(state().master_fader, 0.0);
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"MASTER_FADER_CHANGED","value":0.0})"});
    send(R"({"action":"SET_MASTER_FADER","value":0.5,"live":true})");
    EXPECT_EQ(only_command<AudioCommand::SetFader>().gain, 0.5F);
    EXPECT_TRUE(events().empty());
}

TEST_F(MixerArms, ChannelModeIsMonoOnlyForTheExactWord) {
    add_track("t1");
    // The comparison is case-sensitive: "MONO" is not refused but falls back to stereo, engine
    // mode 0, and the patch reports the value stored, not the word sent.
    send(R"({"action":"SET_TRACK_CHANNEL_MODE","track_id":"t1","mode":"MONO"})");
    EXPECT_EQ(state().tracks[0].channel_mode, "stereo");
    EXPECT_EQ(only_command<AudioCommand::SetChannelMode>().mode, 0);
    EXPECT_EQ(events().at(0)["patch"], (nlohmann::json{{"channel_mode", "stereo"}}));
    send(R"({"action":"SET_TRACK_CHANNEL_MODE","track_id":"t1","mode":"mono"})");
    EXPECT_EQ(state().tracks[0].channel_mode, "mono");
    EXPECT_EQ(only_command<AudioCommand::SetChannelMode>().mode, 1);
}

TEST_F(MixerArms, SwitchesPatchAndReachTheStripEvenForAnUnknownTrack) {
    add_track("t1");
    struct Case {
        const char* frame;
        const char* patch;
        std::size_t variant;
    };
    // The last column is the number of the command's kind, so a row fails if the right patch is
    // paired with the wrong engine command. The "ghost" row names a track the session lacks and
    // still expects both outputs.
    const Case cases[] = {
        {R"({"action":"SET_MUTE","track_id":"ghost","muted":true})", R"({"muted":true})", 22},
        {R"({"action":"SET_MUTE","track_id":"t1","muted":true})", R"({"muted":true})", 22},
        {R"({"action":"SET_SOLO","track_id":"t1","soloed":true})", R"({"soloed":true})", 23},
        {R"({"action":"SET_SOLO_SAFE","track_id":"t1","safe":true})", R"({"solo_safe":true})", 24},
        {R"({"action":"SET_TRACK_PHASE_INVERT","track_id":"t1","inverted":true})", R"({"phase_invert":true})", 26},
        {R"({"action":"SET_PAN","track_id":"t1","value":-0.25})", R"({"pan":-0.25})", 21},
    };
    for (const auto& c : cases) {
        send(c.frame);
        const auto ev = events();
        // A fatal check, because the lines below index the first element.
        ASSERT_EQ(ev.size(), 1u) << c.frame;
        EXPECT_EQ(ev[0]["event"], "TRACK_PATCHED");
        EXPECT_EQ(ev[0]["patch"], nlohmann::json::parse(c.patch)) << c.frame;
        const auto sent = commands();
        ASSERT_EQ(sent.size(), 1u) << c.frame;
        EXPECT_EQ(sent[0].number(), c.variant) << c.frame;
    }
    const auto& t = state().tracks[0];
    EXPECT_TRUE(t.muted && t.soloed && t.solo_safe && t.phase_invert);
    EXPECT_EQ(t.pan, -0.25);
    // None of these switches marks anything dirty; the engine command is all the audio side
    // receives.
    EXPECT_EQ(take_dirty(), 0);
}

TEST_F(MixerArms, MuteOfAnUnknownIdStillAnswers) {
    send(R"({"action":"SET_MUTE","track_id":"nope","muted":true})");
    EXPECT_EQ(texts(), std::vector<std::string>{R"({"event":"TRACK_PATCHED","patch":{"muted":true},"track_id":"nope"})"});
    const auto cmd = only_command<AudioCommand::SetMute>();
    EXPECT_EQ(cmd.track_id, "nope");
    EXPECT_TRUE(cmd.on);
}

TEST_F(MixerArms, ArmAndColourGoNowhereNearTheAudioThread) {
    add_track("t1");
    send(R"({"action":"ARM_TRACK","track_id":"t1","armed":true})");
    EXPECT_TRUE(state().tracks[0].armed);
    // Arming marks the armed inputs for rebuilding instead of sending a command. Reading the flags
    // clears them, which is why the colour change below can be checked against 0.
    EXPECT_EQ(take_dirty(), kDirtyArmedInputs);
    send(R"({"action":"SET_TRACK_COLOR","track_id":"t1","color":"#fff"})");
    EXPECT_EQ(state().tracks[0].color, "#fff");
    EXPECT_EQ(take_dirty(), 0);
    EXPECT_TRUE(commands().empty());
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]["patch"], (nlohmann::json{{"armed", true}}));
    EXPECT_EQ(ev[1]["patch"], (nlohmann::json{{"color", "#fff"}}));
    // The builder was woken.
    EXPECT_TRUE(t->assembled.schedule_wake_rx.try_recv().has_value());
}

TEST_F(MixerArms, TrackInputEmptyRemovesIt) {
    add_track("t1").input_id = "in-1";
    send(R"({"action":"SET_TRACK_INPUT","track_id":"t1","input_id":""})");
    EXPECT_FALSE(state().tracks[0].input_id.has_value());
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["event"], "TRACK_CHANGED");
    // Accepts a missing input_id key as well as an explicit null, since the default given to
    // value() is itself null.
    EXPECT_TRUE(ev[0]["track"].value("input_id", nlohmann::json()).is_null());
    EXPECT_EQ(take_dirty(), kDirtyArmedInputs);
    send(R"({"action":"SET_TRACK_INPUT","track_id":"nope","input_id":"x"})");
    EXPECT_TRUE(events().empty());
    // For an unknown track no event goes out, yet the armed inputs are still marked dirty.
    EXPECT_EQ(take_dirty(), kDirtyArmedInputs);
}

TEST_F(MixerArms, AnOverflowingFaderIsStoredAsReceived) {
    add_track("t1");
    send(R"({"action":"SET_FADER","track_id":"t1","value":1e39})");
    EXPECT_EQ(state().tracks[0].fader, 1e39);  // the snapshot echoes it
    EXPECT_EQ(events().at(0)["patch"]["fader"], 1e39);
    // Its 32-bit form is not finite; the strip keeps its previous gain for
    // such a target (see mixer_arms.hpp).
    EXPECT_TRUE(std::isinf(only_command<AudioCommand::SetFader>().gain));
}

TEST(MixerCc, FaderAndPanControllerValues) {
    // Faders map 0..1 to 0..127 and are held at the ends: 1.5 gives 127 and -1.0 gives 0. Half way
    // is 63.5, which is expected to round up to 64.
    EXPECT_EQ(fader_cc_value(1.5), 127);
    EXPECT_EQ(fader_cc_value(0.5), 64);
    EXPECT_EQ(fader_cc_value(-1.0), 0);
    // NaN needs its own case because it compares false with both limits, and converting it to an
    // integer is undefined.
    EXPECT_EQ(fader_cc_value(std::numeric_limits<double>::quiet_NaN()), 0);
    // Pan maps -1..1 to 0..127: -0.5 lies a quarter of the way along, 31.75, which rounds to 32,
    // and the centre at 63.5 rounds to 64.
    EXPECT_EQ(pan_cc_value(-0.5), 32);
    EXPECT_EQ(pan_cc_value(-1.0), 0);
    EXPECT_EQ(pan_cc_value(0.0), 64);
    EXPECT_EQ(pan_cc_value(1.0), 127);
    EXPECT_EQ(pan_cc_value(7.0), 127);
}

}  // namespace
}  // namespace kv::server
