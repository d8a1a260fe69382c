/*
 * Exercises the registry that decides, for a track and a wanted state, whether a tap is created,
 * updated, removed or left alone. A mount call makes the decision and hands back the tap, but a
 * created tap enters the registry through a separate register call, and a removed viz tap leaves
 * it through forget_tap. The registry does not own its taps: once the last outside owner lets go,
 * an entry counts as absent. The tests therefore hold taps in local pointers, or drop them on
 * purpose. Phase analysers also depend on the set of subscribed tracks, which has to be up to date
 * before the mount call.
 */
#include "audio/taps/tap_registry.hpp"

#include <gtest/gtest.h>

namespace kv::audio {
namespace {

// Follows one tap through its life: an off for an unknown track does nothing, the first on
// creates, later settings change the same tap, and a missing node removes it. Requested sizes are
// rounded down to a supported one, so 3000 becomes 2048 and 10000 becomes 4096.
TEST(TapRegistry, VizTapsAreCreatedUpdatedInPlaceAndRemovedByNodeOff) {
    TapRegistry reg;
    EXPECT_EQ(mount_viz_tap(reg, "t1", "off", std::nullopt, std::nullopt, 48000).kind, TapMountKind::Ignored);
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());

    const VizTapMount created = mount_viz_tap(reg, "t1", "pre", std::nullopt, 3000, 48000);
    ASSERT_EQ(created.kind, TapMountKind::Created);
    EXPECT_EQ(created.tap->fft_size.load(), 2048U);
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());  // registered only once its mount was queued
    register_viz_tap_entry(reg, "t1", created.tap);

    const VizTapMount updated = mount_viz_tap(reg, "t1", "both", "post", 10000, 48000);
    EXPECT_EQ(updated.kind, TapMountKind::Updated);
    // The pointer must stay the same, because whoever already holds the tap sees new settings only
    // through its atomics.
    EXPECT_EQ(updated.tap, created.tap);  // the same tap, changed in place
    EXPECT_EQ(created.tap->fft_side_mask.load(), 3U);
    EXPECT_EQ(created.tap->scope_side_mask.load(), 2U);
    EXPECT_EQ(created.tap->fft_size.load(), 4096U);
    ASSERT_EQ(viz_tap_snapshot(reg).size(), 1U);

    const VizTapMount removed = mount_viz_tap(reg, "t1", std::nullopt, std::nullopt, std::nullopt, 48000);
    EXPECT_EQ(removed.kind, TapMountKind::Removed);
    EXPECT_EQ(created.tap->fft_side_mask.load(), 0U);  // the worker clears both sides
    EXPECT_EQ(viz_tap_snapshot(reg).size(), 1U);        // until the detach was queued
    forget_tap(reg, TapRegistryKind::Viz, "t1");
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());
}

TEST(TapRegistry, AnalysisTapOnTwiceBuildsOneTapAndOffDisablesIt) {
    for (const AnalysisTapKind kind : {AnalysisTapKind::Bass, AnalysisTapKind::Harmonizer}) {
        TapRegistry reg;
        EXPECT_EQ(mount_analysis_tap(reg, kind, "t", false).kind, TapMountKind::Ignored);
        const AnalysisTapMount first = mount_analysis_tap(reg, kind, "t", true);
        ASSERT_EQ(first.kind, TapMountKind::Created);
        EXPECT_EQ(first.tap->kind, kind);
        // Without this call the next mount would find no entry and create a second tap.
        register_analysis_tap(reg, kind, "t", first.tap);

        const AnalysisTapMount again = mount_analysis_tap(reg, kind, "t", true);
        EXPECT_EQ(again.kind, TapMountKind::Updated);
        EXPECT_EQ(again.tap, first.tap);

        const AnalysisTapMount off = mount_analysis_tap(reg, kind, "t", false);
        EXPECT_EQ(off.kind, TapMountKind::Removed);
        // The mount call itself clears the flag, so the tap is off before anything is detached.
        EXPECT_EQ(first.tap->enabled.load(), 0U);
        // The other kind's map is untouched.
        const AnalysisTapKind other =
            kind == AnalysisTapKind::Bass ? AnalysisTapKind::Harmonizer : AnalysisTapKind::Bass;
        EXPECT_TRUE(analysis_map(reg, other).empty());
    }
}

TEST(TapRegistry, ATapNobodyHoldsCountsAsAbsentAndTheNextOnBuildsAnother) {
    TapRegistry reg;
    std::weak_ptr<AnalysisTap> dropped;
    {
        // The mount result and the registry entry both refer to the tap, but just the result owns
        // it. Leaving the block destroys the tap and leaves an expired entry under "t".
        const AnalysisTapMount m = mount_analysis_tap(reg, AnalysisTapKind::Bass, "t", true);
        register_analysis_tap(reg, AnalysisTapKind::Bass, "t", m.tap);
        dropped = m.tap;
    }  // the audio side let go of it (track removed, render state rebuilt)
    ASSERT_TRUE(dropped.expired());
    const AnalysisTapMount fresh = mount_analysis_tap(reg, AnalysisTapKind::Bass, "t", true);
    EXPECT_EQ(fresh.kind, TapMountKind::Created);

    auto viz = new_viz_tap("pre", std::nullopt, std::nullopt, 48000);
    register_viz_tap_entry(reg, "v", viz);
    viz.reset();
    // The snapshot passes over the expired entry; the mount call below is what erases it.
    EXPECT_TRUE(viz_tap_snapshot(reg).empty());
    EXPECT_EQ(mount_viz_tap(reg, "v", "off", std::nullopt, std::nullopt, 48000).kind, TapMountKind::Ignored);
    EXPECT_TRUE(reg.viz.empty());  // the dead entry went with the look-up
}

TEST(TapRegistry, TheLastClientTakesEveryTapOut) {
    TapRegistry reg;
    // These locals keep the three taps alive until the registry is emptied. The different ids show
    // which map an id was taken from.
    auto bass = new_analysis_tap(AnalysisTapKind::Bass);
    auto harm = new_analysis_tap(AnalysisTapKind::Harmonizer);
    auto viz = new_viz_tap("pre", std::nullopt, std::nullopt, 48000);
    register_analysis_tap(reg, AnalysisTapKind::Bass, "a", bass);
    register_analysis_tap(reg, AnalysisTapKind::Harmonizer, "b", harm);
    register_viz_tap_entry(reg, "c", viz);
    const TakenTaps taken = take_client_taps(reg);
    EXPECT_EQ(taken.viz, std::vector<std::string>{"c"});
    EXPECT_EQ(taken.bass, std::vector<std::string>{"a"});
    EXPECT_EQ(taken.harm, std::vector<std::string>{"b"});
    EXPECT_TRUE(reg.viz.empty() && reg.bass.empty() && reg.harm.empty());
}

TEST(TapRegistry, ASecondPhaseAnalyzerMountSetsTheView) {
    TapRegistry reg;
    // Subscribing before any tap exists is allowed: the id is remembered, and the mount call then
    // creates the tap with its view already set.
    subscribe_eq_analysis(reg, "t1", true);
    const PhaseTapMount first = mount_phase_analyzer(reg, "t1", false, 44100.0F);
    ASSERT_EQ(first.kind, TapMountKind::Created);
    EXPECT_EQ(first.tap->sample_rate.load(), 44100.0F);
    EXPECT_EQ(first.tap->coherence_threshold.load(), 0.5F);
    EXPECT_EQ(first.tap->level_floor_db.load(), -80.0F);
    EXPECT_EQ(first.tap->view.load(), 1U);  // subscribed: the worker sends frames from the start
    register_phase_tap(reg, "t1", first.tap);
    // A second subscription builds no second tap.
    subscribe_eq_analysis(reg, "t1", true);
    const PhaseTapMount again = mount_phase_analyzer(reg, "t1", false, 44100.0F);
    EXPECT_EQ(again.kind, TapMountKind::Ignored);
    EXPECT_EQ(again.tap, first.tap);
    EXPECT_EQ(first.tap->view.load(), 1U);
    EXPECT_EQ(phase_tap_snapshot(reg).size(), 1U);
}

// The phase analyser is wanted while the EQ's phase alignment is on or the
// track is subscribed; it exists while the registry's handle upgrades.
TEST(TapRegistry, PhaseAnalyzerMountFollowsWhatWantsIt) {
    // What the registry holds before the mount: None is no entry, Live an entry whose tap `held`
    // keeps alive, Dead an entry whose tap has already been destroyed.
    enum class Had : std::uint8_t { None, Live, Dead };
    struct Case {
        const char* name;
        Had had;
        bool subscribed;
        bool align_on;
        TapMountKind kind;
        std::uint8_t view;  // of the tap the mount names
    };
    const Case cases[] = {
        {"nothing wants it, none there", Had::None, false, false, TapMountKind::Ignored, 0},
        {"alignment on mounts one", Had::None, false, true, TapMountKind::Created, 0},
        {"a subscription mounts one with its view set", Had::None, true, false, TapMountKind::Created, 1},
        // Subscribing a track whose EQ already runs alignment: no command.
        {"subscribed while alignment runs it", Had::Live, true, true, TapMountKind::Ignored, 1},
        {"alignment off and unsubscribed detaches", Had::Live, false, false, TapMountKind::Removed, 0},
        {"unsubscribed while alignment runs it keeps it", Had::Live, false, true, TapMountKind::Ignored, 0},
        {"a tap the audio side dropped counts as absent", Had::Dead, true, false, TapMountKind::Created, 1},
        {"a dropped tap nobody wants is forgotten", Had::Dead, false, false, TapMountKind::Ignored, 0},
    };
    // Each row gets its own registry, since a subscription or an entry left over from the row
    // before would change the decision.
    for (const Case& c : cases) {
        TapRegistry reg;
        std::shared_ptr<PhaseAnalyzerTap> held;
        if (c.had != Had::None) {
            auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
            register_phase_tap(reg, "t", tap);
            // For Dead the local `tap` is the sole owner, so the entry expires at the end of this
            // block.
            if (c.had == Had::Live) held = tap;
        }
        // The subscription comes after registering and before mounting: a live tap gets its view
        // from this call, a new one from the mount. With `subscribed` false the call is a plain
        // unsubscribe, harmless for a track that never subscribed.
        subscribe_eq_analysis(reg, "t", c.subscribed);
        const PhaseTapMount m = mount_phase_analyzer(reg, "t", c.align_on, 48000.0F);
        EXPECT_EQ(m.kind, c.kind) << c.name;
        // A live tap is named by the result whether it is kept or removed, so the caller knows
        // which one is meant.
        if (c.had == Had::Live) {
            EXPECT_EQ(m.tap, held) << c.name;
        }
        // Holds for the Created row as well, because mounting drops the dead entry but leaves
        // registering the new tap to the caller.
        if (c.had == Had::Dead) {
            EXPECT_TRUE(reg.phase.empty()) << c.name;  // the dead entry is gone
        }
        // When nothing is wanted and nothing exists, the result may carry no tap.
        if (m.tap) {
            EXPECT_EQ(m.tap->view.load(), c.view) << c.name;
        }
        EXPECT_EQ(reg.eq_subscriptions.contains("t"), c.subscribed) << c.name;
    }
}

// The last client leaving empties the set and stops every live view.
TEST(TapRegistry, TakingTheSubscriptionsEmptiesTheSetAndClearsTheViews) {
    TapRegistry reg;
    auto a = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    register_phase_tap(reg, "a", a);
    subscribe_eq_analysis(reg, "a", true);
    subscribe_eq_analysis(reg, "b", true);  // no tap
    subscribe_eq_analysis(reg, "c", true);
    // An unsubscribed track must not come back in the taken list, while "b" must, although it has
    // no tap.
    subscribe_eq_analysis(reg, "c", false);
    EXPECT_EQ(a->view.load(), 1U);
    const std::vector<std::string> taken = take_eq_subscriptions(reg);
    EXPECT_EQ(taken, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(reg.eq_subscriptions.empty());
    EXPECT_EQ(a->view.load(), 0U);
    // The tap of "a" is still alive and registered, as the Removed below shows, but it is left out
    // of the snapshot once nobody views it.
    EXPECT_TRUE(phase_tap_snapshot(reg).empty());
    // Nothing wants the analyser of "a" any more: it is detached.
    EXPECT_EQ(mount_phase_analyzer(reg, "a", false, 48000.0F).kind, TapMountKind::Removed);
}

}  // namespace
}  // namespace kv::audio
