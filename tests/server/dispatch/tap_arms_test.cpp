// The analysis-tap commands, the harmony map and the warp bypass: what
// reaches the audio thread, what the registry keeps, and the last client's
// clean-up.
#include <cmath>
#include <string>
#include <vector>

#include "audio/taps/tap_registry.hpp"
#include "dispatch_fixture.hpp"
#include "dsp/harm/harmony_map.hpp"
#include "server/dispatch/tap_arms.hpp"
#include "../support/log_capture.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using TapArms = DispatchTest;
using Cmd = audio::AudioCommand;

// Follows one tap through on, a repeated on, off and a repeated off. Reading the commands takes
// them out of the queue, so each check sees only what the latest message caused.
TEST_F(TapArms, BassTapOnTwiceBuildsOneTapAndOffDetachesIt) {
    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":true})");
    const auto mount = only_command<Cmd::TapMountBass>();
    ASSERT_NE(mount.tap, nullptr);
    EXPECT_EQ(mount.track_id, "trk-a");
    EXPECT_EQ(mount.tap->kind, audio::AnalysisTapKind::Bass);
    // The audio thread would hold it now; the registry only knows it weakly.
    const std::shared_ptr<audio::AnalysisTap> held = mount.tap;
    // The tap is still owned here, so the registry's weak reference can be locked and the message
    // finds a live tap. Were the last owner gone, the same message would mount a new one, as the
    // next test shows.
    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":true})");
    EXPECT_TRUE(commands().empty()) << "a second on builds no second tap";
    EXPECT_EQ(held->enabled.load(), 1U);

    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":false})");
    // Detaching has no command of its own: it is the mount command with a null tap. The flag on
    // the tap itself also drops to 0, so whoever still holds the tap can see that it is off.
    const auto detach = only_command<Cmd::TapMountBass>();
    EXPECT_EQ(detach.tap, nullptr);
    EXPECT_EQ(held->enabled.load(), 0U);
    EXPECT_TRUE(app().taps->bass.empty());
    EXPECT_TRUE(events().empty()) << "tap commands send no event";

    send(R"({"action":"SET_BASS_TAP","track_id":"trk-a","on":false})");
    EXPECT_TRUE(commands().empty()) << "off without a tap sends nothing";
}

// The inner block is what this test rests on. The local command is the tap's last owner, so the
// closing brace frees the tap and the registry's weak reference expires. Without the braces the
// second "on" would find a live tap and send nothing.
TEST_F(TapArms, ATapTheAudioSideDroppedIsMountedAfresh) {
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true})");
    {
        const auto first = only_command<Cmd::TapMountHarm>();
        ASSERT_NE(first.tap, nullptr);
        EXPECT_EQ(first.tap->kind, audio::AnalysisTapKind::Harmonizer);
    }  // nobody holds it any more
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true})");
    // Only non-null is checked. Comparing with the first tap's address would prove nothing, since
    // a new allocation may reuse freed memory.
    EXPECT_NE(only_command<Cmd::TapMountHarm>().tap, nullptr);
}

// No board has been sent for the track, so there is no pedal to resolve. The request must not fall
// back to the track's own harm tap either, which is why the plain harm map is checked too.
TEST_F(TapArms, APedalHarmTapFindsNoPedalAndMountsNothing) {
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"p1"})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":false,"pedal":"p1"})");
    EXPECT_TRUE(commands().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(app().taps->harm.empty());
}

// The refusal's text keeps its runs of spaces; "off" for an unknown pedal
// says nothing.
TEST_F(TapArms, APedalHarmTapForAnUnknownUidIsRefusedWithTheExactText) {
    // The capture has to exist before the messages are sent, or the refusal would be logged
    // unseen.
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    // Here a board is present but holds only h1, so asking for h2 fails on the uid and not for
    // want of a board.
    send(R"({"action":"SET_GUITAR_BOARD","track_id":"trk-a","board":{"post":[{"type":"harmonizer","uid":"h1"}]}})");
    (void)commands();
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h2"})");
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":false,"pedal":"h2"})");
    EXPECT_TRUE(commands().empty());
    // The adjacent literals join into one string, so the spaces that open the second and third are
    // part of the expected text.
    EXPECT_EQ(logs.count_starting_with(
                  "SET_HARM_TAP refused — harmoniser pedal h2 on track trk-a: no pedal with that uid is on the board"
                  "              the engine holds. Either the amp has sent no board yet, or the board changed and"
                  "              this surface is addressing a pedal that is gone."),
              1U);
    // The short prefix would also match a refusal with another wording, so a count of 1 shows that
    // the "off" logged none at all.
    EXPECT_EQ(logs.count_starting_with("SET_HARM_TAP refused"), 1U);
}

using PedalTap = Cmd::TapMountHarmonizerPedal;

// The argument is pasted in unquoted as the board's value, so it must be a complete JSON object
// with its own braces. The final brace closes the message around it.
std::string harm_board(const std::string& stages) {
    return R"({"action":"SET_GUITAR_BOARD","track_id":"trk-a","board":)" + stages + "}";
}

// A tap on a harmonizer pedal is mounted at the pedal's handle (stage,
// position); moving the pedal detaches it there and attaches it at the new
// handle; removing the pedal only detaches it, and the tap is forgotten.
TEST_F(TapArms, APedalHarmTapFollowsItsPedalAcrossBoards) {
    // h1 sits second in "post", which gives the handle (2, 1): 2 for the stage and 1 for the
    // zero-based position. The boost in "pre" does not count towards that position.
    send(harm_board(R"({"pre":[{"type":"boost"}],"post":[{"type":"eq"},{"type":"harmonizer","uid":"h1"}]})"));
    (void)commands();
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    const auto mount = only_command<PedalTap>();
    ASSERT_NE(mount.tap, nullptr);
    EXPECT_EQ(mount.tap->kind, audio::AnalysisTapKind::Harmonizer);
    EXPECT_EQ(mount.track_id, "trk-a");
    EXPECT_EQ(mount.key_hi, 2U);
    EXPECT_EQ(mount.key_lo, 1U);
    const std::shared_ptr<audio::AnalysisTap> held = mount.tap;  // as the audio thread would
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    EXPECT_TRUE(commands().empty()) << "a second on builds no second tap";

    // The same board again: the pedal keeps its handle and its tap.
    send(harm_board(R"({"pre":[{"type":"boost"}],"post":[{"type":"eq"},{"type":"harmonizer","uid":"h1"}]})"));
    // A resent board may well cause other commands, so the check rules out pedal tap commands only
    // and does not ask for an empty queue.
    for (const auto& c : commands()) EXPECT_FALSE(std::holds_alternative<PedalTap>(c.payload));

    // Moved to the front of the effects loop.
    send(harm_board(R"({"fxLoop":[{"type":"harmonizer","uid":"h1"}],"post":[{"type":"eq"}]})"));
    std::vector<PedalTap> taps;
    // Other board commands are filtered out while the sending order is kept, because the checks
    // below depend on which tap command comes first.
    for (auto& c : commands()) {
        if (auto* t = std::get_if<PedalTap>(&c.payload)) taps.push_back(std::move(*t));
    }
    ASSERT_EQ(taps.size(), 2U);
    EXPECT_EQ(taps[0].tap, nullptr) << "detached first";
    EXPECT_EQ(taps[0].key_hi, 2U);
    EXPECT_EQ(taps[0].key_lo, 1U);
    // Comparing pointers shows that the tap object itself moved to (1, 0), so a reader that holds
    // it need not look for a new one.
    EXPECT_EQ(taps[1].tap, held) << "then the same tap attached";
    EXPECT_EQ(taps[1].key_hi, 1U);
    EXPECT_EQ(taps[1].key_lo, 0U);
    {
        // The entry is a reference into the map, so the lock has to last for both reads. The block
        // ends before the next message, whose handler works on the same registry.
        std::lock_guard lock(app().taps->mutex);
        const auto& entry = app().taps->harm_pedal_taps.at({"trk-a", "h1"});
        EXPECT_EQ(entry.key_hi, 1U);
        EXPECT_EQ(entry.key_lo, 0U);
    }

    // Off detaches at the new handle.
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":false,"pedal":"h1"})");
    const auto off = only_command<PedalTap>();
    EXPECT_EQ(off.tap, nullptr);
    EXPECT_EQ(off.key_hi, 1U);
    EXPECT_EQ(held->enabled.load(), 0U);
    EXPECT_TRUE(app().taps->harm_pedal_taps.empty());

    // On again, then a board without the pedal: only the detach.
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    // This local keeps the tap alive while the board changes, as a mounted tap would be, so the
    // removal meets a tap that is still in use.
    const auto again = only_command<PedalTap>();
    ASSERT_NE(again.tap, nullptr);
    send(harm_board(R"({"post":[{"type":"eq"}]})"));
    std::vector<PedalTap> gone;
    for (auto& c : commands()) {
        if (auto* t = std::get_if<PedalTap>(&c.payload)) gone.push_back(std::move(*t));
    }
    ASSERT_EQ(gone.size(), 1U);
    EXPECT_EQ(gone[0].tap, nullptr);
    EXPECT_EQ(gone[0].key_hi, 1U);
    EXPECT_EQ(gone[0].key_lo, 0U);
    EXPECT_TRUE(app().taps->harm_pedal_taps.empty()) << "the tap is forgotten";
    EXPECT_TRUE(events().empty());
}

// Two tapped pedals trading places: both detaches reach the audio thread
// before either attach, so neither attach lands on the other's slot.
TEST_F(TapArms, PedalsTradingPlacesKeepTheirTaps) {
    // h1 starts at (2, 0) and h2 at (2, 1). The second board swaps them, so each new handle is one
    // the other tap has just held.
    send(harm_board(R"({"post":[{"type":"harmonizer","uid":"h1"},{"type":"harmonizer","uid":"h2"}]})"));
    (void)commands();
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h1"})");
    const auto t1 = only_command<PedalTap>().tap;
    send(R"({"action":"SET_HARM_TAP","track_id":"trk-a","on":true,"pedal":"h2"})");
    const auto t2 = only_command<PedalTap>().tap;
    send(harm_board(R"({"post":[{"type":"harmonizer","uid":"h2"},{"type":"harmonizer","uid":"h1"}]})"));
    std::vector<PedalTap> taps;
    for (auto& c : commands()) {
        if (auto* t = std::get_if<PedalTap>(&c.payload)) taps.push_back(std::move(*t));
    }
    ASSERT_EQ(taps.size(), 4U);
    EXPECT_EQ(taps[0].tap, nullptr);
    EXPECT_EQ(taps[1].tap, nullptr);
    // The two detaches may come in either order, so the test asks only that they name different
    // positions.
    EXPECT_NE(taps[0].key_lo, taps[1].key_lo);
    for (std::size_t i = 2; i < 4; ++i) {
        ASSERT_NE(taps[i].tap, nullptr);
        // The attaches may also come in either order, so the expected position is chosen by which
        // tap the command carries: 1 for h1's tap, 0 otherwise.
        EXPECT_EQ(taps[i].key_lo, taps[i].tap == t1 ? 1U : 0U) << "h1 now second, h2 first";
    }
    // Rules out one tap being attached twice, which the position check alone would not notice if
    // both commands were alike.
    EXPECT_NE(taps[2].tap, taps[3].tap);
    EXPECT_TRUE(taps[2].tap == t2 || taps[3].tap == t2);
}

TEST_F(TapArms, VizTapPointsScopeAndSizeThenMidDetaches) {
    // The side masks have one bit per side: "post" is 2, and "pre+post" gives 1 + 2 = 3. The size
    // of 3000 is not a power of two and comes out as 2048.
    send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"pre+post","scope":"post","fft":3000})");
    const auto mount = only_command<Cmd::TapMountViz>();
    ASSERT_NE(mount.tap, nullptr);
    EXPECT_EQ(mount.tap->fft_side_mask.load(), 3U);
    EXPECT_EQ(mount.tap->scope_side_mask.load(), 2U);
    EXPECT_EQ(mount.tap->fft_size.load(), 2048U);
    const auto held = mount.tap;

    // The size is capped, so 100000 becomes 4096. The message names no scope, and the mask falls
    // from 2 to 0: a missing scope means none, not the earlier setting.
    send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"pre","fft":100000})");
    EXPECT_TRUE(commands().empty()) << "a live tap changes in place";
    EXPECT_EQ(held->fft_size.load(), 4096U);
    EXPECT_EQ(held->scope_side_mask.load(), 0U);

    // "mid" names neither side, so the message works as an "off": a null mount goes out and the
    // registry forgets the tap.
    send(R"({"action":"SET_VIZ_TAP","track_id":"trk-a","node":"mid"})");
    EXPECT_EQ(only_command<Cmd::TapMountViz>().tap, nullptr);
    EXPECT_TRUE(app().taps->viz.empty());
}

TEST_F(TapArms, TheLastClientsCleanUpDetachesEveryTap) {
    send(R"({"action":"SET_BASS_TAP","track_id":"a","on":true})");
    send(R"({"action":"SET_HARM_TAP","track_id":"b","on":true})");
    send(R"({"action":"SET_VIZ_TAP","track_id":"c","node":"post"})");
    const auto mounts = commands();  // kept alive, as the audio thread would
    ASSERT_EQ(mounts.size(), 3U);
    // Called directly, with no client connecting or leaving. The three taps are on different
    // tracks, so the clean-up cannot be tied to a single one.
    remove_client_taps(app());
    const auto detaches = commands();
    ASSERT_EQ(detaches.size(), 3U);
    // The detaches go out by kind, viz, then bass, then harm, although the taps were switched on
    // as bass, harm, viz.
    EXPECT_TRUE(std::holds_alternative<Cmd::TapMountViz>(detaches[0].payload));
    EXPECT_TRUE(std::holds_alternative<Cmd::TapMountBass>(detaches[1].payload));
    EXPECT_TRUE(std::holds_alternative<Cmd::TapMountHarm>(detaches[2].payload));
    EXPECT_TRUE(app().taps->viz.empty() && app().taps->bass.empty() && app().taps->harm.empty());
}

// Rows arrive as one flat array, six numbers to a row. Six numbers make one row, and eight make
// one with two left over. Three still make a map, though with no rows, while only the empty array
// gives the null map that clears it.
TEST_F(TapArms, HarmonyMapRowsBuildAMapAndNoRowsClearIt) {
    struct Case {
        const char* frame;
        bool map;
        std::size_t rows;
    };
    const Case cases[] = {
        {R"({"action":"SET_HARMONY_MAP","rows":[0,0,2741,0,2741,145]})", true, 1},
        {R"({"action":"SET_HARMONY_MAP","rows":[0,0,2741,0,2741,145,4,2]})", true, 1},  // a partial row is dropped
        {R"({"action":"SET_HARMONY_MAP","rows":[1,2,3]})", true, 0},
        {R"({"action":"SET_HARMONY_MAP","rows":[]})", false, 0},
    };
    for (const Case& c : cases) {
        send(c.frame);
        const auto set = only_command<Cmd::SetHarmonyMap>();
        ASSERT_EQ(set.map != nullptr, c.map) << c.frame;
        // The last case has no map to look into, so the row count is read only where there is one.
        if (set.map) {
            EXPECT_EQ(set.map->count, c.rows) << c.frame;
        }
    }
    EXPECT_TRUE(events().empty());
}

TEST_F(TapArms, HarmonyMapRowsWithNonFiniteValuesAreClamped) {
    // 1e39 is a valid double but lies above the largest float, about 3.4e38, so narrowing it to
    // float gives infinity. Clamping has to come before a conversion to an integer, because
    // converting an out-of-range value is undefined behaviour in C++.
    send(R"({"action":"SET_HARMONY_MAP","rows":[1e39,-1e39,1e39,-5,-1e39,1e39]})");
    const auto set = only_command<Cmd::SetHarmonyMap>();
    ASSERT_NE(set.map, nullptr);
    ASSERT_EQ(set.map->count, 1U);
    const dsp::HarmonyRow& row = set.map->rows[0];
    EXPECT_TRUE(std::isfinite(row.beat));
    // The upper limits are 11 for the root and 4095 for the masks, which is twelve bits all set.
    EXPECT_LE(row.root, 11);
    EXPECT_LE(row.scale_mask, 4095);
    EXPECT_LE(row.chord_mask, 4095);
}

// The flag lives in the shared state and is read back from there. Switching it sends the clients
// no event in either direction.
TEST_F(TapArms, BypassWarpSwitchesOnlyOnAChange) {
    send(R"({"action":"BYPASS_WARP","bypass":true})");
    EXPECT_TRUE(app().warp_bypass->load());
    (void)commands();  // the rebuilt clip players, if any
    send(R"({"action":"BYPASS_WARP","bypass":true})");
    EXPECT_EQ(commands().size(), 0U) << "an unchanged bypass rebuilds nothing";
    send(R"({"action":"BYPASS_WARP","bypass":false})");
    EXPECT_FALSE(app().warp_bypass->load());
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kv::server
