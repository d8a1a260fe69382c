/*
 * Runs the phase analyser's tap from both ends on one thread, so that timing depends on sample
 * counts and not on a scheduler. Samples go in as the audio side pushes them, an explicit worker
 * step analyses them, and corrections and view frames come back through the tap's channels. The
 * tests cover when a correction appears and ends, what the enabled and view flags let through, and
 * when the worker forgets a tap. An analyser must be stepped after pushing, or nothing reaches
 * those channels.
 */
#include "audio/taps/spatial_tap.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <random>
#include <vector>

namespace kv::audio {
namespace {

// Feeds 10 ms batches of seeded noise whose second channel is the first
// delayed by `delay` samples, one worker step per batch, as the audio
// thread and "kv-spatial" would.
class SpatialFeed {
public:
    explicit SpatialFeed(unsigned seed) : rng_(seed) {}

    // The delay line keeps delay + 1 samples, so its front is the sample from `delay` steps ago.
    // With a delay of 3 the first three outputs are 0 and the fourth is the first input; with 0
    // the front is the sample just pushed. The line outlives the batch, so the delay holds across
    // batch borders.
    void batch(PhaseAnalyzerTap& tap, SpatialAnalyzer& a, int delay) {
        for (int i = 0; i < 480; ++i) {
            const float x = dist_(rng_);
            line_.push_back(x);
            while (line_.size() > static_cast<std::size_t>(delay) + 1) line_.pop_front();
            const float y = line_.size() > static_cast<std::size_t>(delay) ? line_.front() : 0.0F;
            push_spatial_frame_rt(tap, x, y);
        }
        frames += 480;
        // A failed ASSERT leaves this method only, not the test that called it, and needs the
        // method to return void.
        ASSERT_TRUE(step_spatial_analyzer(a));
    }

    std::size_t frames = 0;

private:
    std::mt19937 rng_;
    std::uniform_real_distribution<float> dist_{-0.5F, 0.5F};
    std::deque<float> line_;
};

// Empties the channel, so a later call sees just what was published in between.
std::vector<kv::dsp::PhaseCorrection> spatial_tap_drain(PhaseAnalyzerTap& tap) {
    std::vector<kv::dsp::PhaseCorrection> out;
    while (auto c = tap.correction_receiver.try_recv()) out.push_back(*c);
    return out;
}

TEST(SpatialTap, ADelayedSecondChannelGivesItsFirstCorrectionAfterThreeQuartersOfASecond) {
    auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    tap->enabled.store(1);
    SpatialAnalyzer a = new_spatial_analyzer(tap);
    SpatialFeed feed(5);
    std::vector<kv::dsp::PhaseCorrection> got;
    // The cap of 3 s, 300 batches, turns a missing correction into a failed assertion instead of
    // an endless loop.
    while (got.empty() && feed.frames < 48000 * 3) {
        feed.batch(*tap, a, 3);
        got = spatial_tap_drain(*tap);
    }
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].target, 1);
    EXPECT_EQ(got[0].generation, 1U);
    EXPECT_GE(got[0].count, 1U);
    EXPECT_GE(feed.frames, 36000U);  // 0.75 s
}

TEST(SpatialTap, IdenticalChannelsPublishNothingAndEndAnEarlierCorrection) {
    auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    tap->enabled.store(1);
    SpatialAnalyzer a = new_spatial_analyzer(tap);
    SpatialFeed feed(9);
    // 200 batches are 2 s, well past the 0.75 s in which a delayed channel may first be corrected,
    // so an empty channel is not merely an early one.
    for (int i = 0; i < 200; ++i) feed.batch(*tap, a, 0);
    EXPECT_TRUE(spatial_tap_drain(*tap).empty());

    // A real correction, then input that no longer warrants one.
    std::vector<kv::dsp::PhaseCorrection> seen;
    for (int i = 0; i < 150; ++i) {
        feed.batch(*tap, a, 3);
        for (auto& c : spatial_tap_drain(*tap)) seen.push_back(c);
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_GT(seen.back().count, 0U);
    for (int i = 0; i < 300; ++i) {
        feed.batch(*tap, a, 0);
        for (auto& c : spatial_tap_drain(*tap)) seen.push_back(c);
    }
    // An earlier correction is ended by publishing one with count 0, not by silence: the audio
    // side would otherwise keep the last one it took.
    EXPECT_EQ(seen.back().count, 0U);
    EXPECT_EQ(seen.back().target, 0U);
    // Draining after each batch keeps the whole sequence, so a gap here means a generation was
    // used up without being delivered.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i].generation, seen[i - 1].generation + 1);
}

TEST(SpatialTap, DisabledTapsDiscardTheirSamplesWhateverTheView) {
    auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    tap->view.store(1);
    SpatialAnalyzer a = new_spatial_analyzer(tap);
    // Setting the view does not enable the tap by itself; prepare_spatial_tap_rt does that, and it
    // is not called here.
    for (int i = 0; i < 100; ++i) push_spatial_frame_rt(*tap, 0.1F, 0.1F);
    ASSERT_TRUE(step_spatial_analyzer(a));
    EXPECT_EQ(ring_pending(tap->ring), 0U);
    EXPECT_FALSE(tap->frame_receiver.try_recv().has_value());
    EXPECT_EQ(a.analyzer.filled, 0U);
}

TEST(SpatialTap, TheViewGetsOneEmptyFrameThenOnlyNewAnalyses) {
    auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    tap->view.store(1);
    // The audio side enables the tap because someone watches.
    EXPECT_FALSE(prepare_spatial_tap_rt(*tap, false, 48000.0F).has_value());
    EXPECT_EQ(tap->enabled.load(), 1U);
    SpatialAnalyzer a = new_spatial_analyzer(tap);
    ASSERT_TRUE(step_spatial_analyzer(a));
    ASSERT_TRUE(step_spatial_analyzer(a));
    auto first = tap->frame_receiver.try_recv();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->generation, 0U);
    EXPECT_EQ((*first)->coherence[10], 0.0F);
    EXPECT_EQ((*first)->phase[10], 0.0F);
    EXPECT_EQ((*first)->level[10], -200.0F);
    EXPECT_FALSE(tap->frame_receiver.try_recv().has_value());

    SpatialFeed feed(2);
    for (int i = 0; i < 5; ++i) feed.batch(*tap, a, 0);  // 2400 frames: one analysis
    auto next = tap->frame_receiver.try_recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ((*next)->generation, 1U);
}

TEST(SpatialTap, TheAudioSideTakesOneCorrectionPerBlock) {
    auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    kv::dsp::PhaseCorrection c;
    c.generation = 3;
    c.count = 1;
    c.target = 2;
    ASSERT_TRUE(tap->correction_sender.try_send(c).has_value());
    c.generation = 4;
    ASSERT_TRUE(tap->correction_sender.try_send(c).has_value());
    auto got = prepare_spatial_tap_rt(*tap, true, 44100.0F);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->generation, 3U);
    EXPECT_EQ(tap->sample_rate.load(), 44100.0F);
    EXPECT_EQ(tap->enabled.load(), 1U);
    // With alignment off and no view set the tap is disabled, yet the correction still queued is
    // handed out, oldest first.
    EXPECT_EQ(prepare_spatial_tap_rt(*tap, false, 44100.0F)->generation, 4U);
    EXPECT_EQ(tap->enabled.load(), 0U);
}

TEST(SpatialWorker, DropsAnalysersOfGoneTaps) {
    auto [tx, rx] = kv::core::unbounded_channel<std::weak_ptr<PhaseAnalyzerTap>>();
    SpatialWorker worker{std::move(rx), {}};
    auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
    ASSERT_TRUE(tx.send(tap).has_value());
    ASSERT_TRUE(tx.send(std::weak_ptr<PhaseAnalyzerTap>{}).has_value());  // already gone: dropped
    // One pass takes both queued registrations and keeps an analyser for the live one.
    ASSERT_TRUE(spatial_worker_pass(worker));
    EXPECT_EQ(worker.analyzers.size(), 1U);
    // This was the tap's last owner: the worker's analyser must not keep it alive.
    tap.reset();
    ASSERT_TRUE(spatial_worker_pass(worker));
    EXPECT_TRUE(worker.analyzers.empty());
}

}  // namespace
}  // namespace kv::audio
