#include "audio/engine/audition.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

SharedDecodedAudio asset(std::uint64_t frames, std::uint16_t channels, float value = 0.5F, std::uint32_t rate = 48000) {
  return make_decoded_audio(std::vector<float>(frames * channels, value), rate, channels);
}

AuditionPlayer started(AuditionRequest request, float rate = 48000.0F) {
  AuditionPlayer p;
  (void)start_audition_rt(p, request, rate);
  return p;
}

TEST(Audition, RegionRules) {
  // No loop end: to the asset's end; a loop start beyond the end: the whole asset.
  AuditionPlayer whole = started({asset(48000, 1), 1.0, 0.0, 0.0, 0.0, 1.0F, false});
  EXPECT_EQ(whole.loop_end, 48000.0);
  AuditionPlayer bad = started({asset(48000, 1), 1.0, 0.5, 0.0, 0.8, 1.0F, true});
  EXPECT_EQ(bad.loop_start, 0.0);
  EXPECT_EQ(bad.loop_end, 48000.0);
  // A 0.1 s loop region: fades of min(144, 1200) frames.
  AuditionPlayer region = started({asset(48000, 1), 1.0, 0.3, 0.0, 0.2, 1.0F, true});
  EXPECT_DOUBLE_EQ(region.loop_start, 9600.0);
  EXPECT_DOUBLE_EQ(region.loop_end, 14400.0);
  EXPECT_NEAR(region.crossfade, 144.0, 1e-9);
}

TEST(Audition, RateIsClampedAndScaledBySourceRate) {
  EXPECT_DOUBLE_EQ(started({asset(100, 1), 32.0, 0.0, 0.0, 0.0, 1.0F, false}).step, 16.0);
  EXPECT_DOUBLE_EQ(started({asset(100, 1), 0.0, 0.0, 0.0, 0.0, 1.0F, false}).step, 0.01);
  EXPECT_DOUBLE_EQ(started({asset(100, 1, 0.5F, 24000), 1.0, 0.0, 0.0, 0.0, 1.0F, false}).step, 0.5);
}

TEST(Audition, MonoAssetSoundsOnBothSidesAfterA3msFadeIn) {
  AuditionPlayer p = started({asset(48000, 1, 0.5F), 1.0, 0.0, 0.0, 0.0, 2.0F, false});
  std::vector<float> l(512, 0.0F), r(512, 0.0F);
  render_audition_rt(p, l.data(), r.data(), 512);
  EXPECT_EQ(l[0], 0.0F);  // fade gain starts at 0
  EXPECT_LT(l[100], 1.0F);
  for (std::size_t i = 0; i < 512; ++i) EXPECT_EQ(l[i], r[i]);
  EXPECT_FLOAT_EQ(l[511], 1.0F);  // 0.5 at gain 2 once faded in
}

TEST(Audition, StopFadesOutIn3msAndReleasesTheSource) {
  AuditionPlayer p = started({asset(48000, 2), 1.0, 0.0, 0.0, 0.0, 1.0F, true});
  std::vector<float> l(1024, 0.0F), r(1024, 0.0F);
  render_audition_rt(p, l.data(), r.data(), 512);
  stop_audition_rt(p);
  std::fill(l.begin(), l.end(), 0.0F);
  render_audition_rt(p, l.data(), r.data(), 1024);
  EXPECT_FALSE(p.source);
  EXPECT_TRUE(p.finished);
  EXPECT_GT(l[0], 0.49F);
  EXPECT_LT(l[140], 0.02F);  // 3 ms at 48 kHz is 144 frames
  EXPECT_EQ(l[150], 0.0F);
}

// The loop end fades out and, after the first wrap, the loop start fades in.
TEST(Audition, LoopBoundariesCrossfadeAfterTheFirstWrap) {
  AuditionPlayer p = started({asset(48000, 1, 1.0F), 1.0, 0.3, 0.2, 0.2, 1.0F, true});
  std::vector<float> out(4800, 0.0F), r(4800, 0.0F);
  render_audition_rt(p, out.data(), r.data(), 4800);  // from the loop start to its end
  EXPECT_FLOAT_EQ(out[1000], 1.0F);                    // no fade-in before the first wrap
  EXPECT_NEAR(out[4800 - 72], 0.5F, 0.02F);            // halfway through the end fade
  std::fill(out.begin(), out.end(), 0.0F);
  render_audition_rt(p, out.data(), r.data(), 288);
  EXPECT_TRUE(p.wrapped);
  EXPECT_LT(out[0], 0.05F);
  EXPECT_NEAR(out[72], 0.5F, 0.02F);
  EXPECT_FLOAT_EQ(out[200], 1.0F);
}

// Through the render entry: the audition plays into the master while the
// transport is stopped, and its asset is retired when it ends.
TEST(Audition, PlaysThroughTheMasterWhileStoppedAndRetiresItsAsset) {
  testing::RenderHarness h;
  h.observer->native_output_owned.store(1);
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallMixerTopology{build_mixer_topology({}, 48000).topology}));
  for (int b = 0; b < 16; ++b) h.render(512);  // the output fades in first
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::StartAudition{
      make_owned<AuditionRequest>(AuditionRequest{asset(4800, 2, 0.25F), 1.0, 0.0, 0.0, 0.0, 1.0F, false})}));
  for (int b = 0; b < 4; ++b) h.render(512);
  EXPECT_NEAR(h.buffer[1023], 0.25F, 1e-3F);
  for (int b = 0; b < 8; ++b) h.render(512);  // past the asset's 4800 frames
  EXPECT_FALSE(h.ctx->audition.source);
  EXPECT_EQ(h.buffer[1023], 0.0F);
  bool asset_retired = false;
  while (auto obj = h.collector.receiver.try_recv()) asset_retired |= obj->index() == 26;
  EXPECT_TRUE(asset_retired);
}

// Start and stop inside rendered blocks (the render entry aborts on any
// allocation or free in guard builds): the stop fades the audition out and
// the player's asset goes to the collector, not freed in the block.
TEST(Audition, StartAndStopRunInsideTheAllocationGuard) {
  testing::RenderHarness h;
  h.observer->native_output_owned.store(1);
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallMixerTopology{build_mixer_topology({}, 48000).topology}));
  for (int b = 0; b < 16; ++b) h.render(512);
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::StartAudition{
      make_owned<AuditionRequest>(AuditionRequest{asset(48000, 2, 0.25F), 1.0, 0.0, 0.0, 0.0, 1.0F, true})}));
  for (int b = 0; b < 4; ++b) h.render(512);
  EXPECT_NEAR(h.buffer[1023], 0.25F, 1e-3F);
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::StopAudition{}));
  for (int b = 0; b < 16; ++b) h.render(512);
  EXPECT_EQ(h.buffer[1023], 0.0F);
  EXPECT_FALSE(h.ctx->audition.source);
}

}  // namespace
}  // namespace kv::audio
