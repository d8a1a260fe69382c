// The commands automation playback sends, at its 16 ms cadence, applied by
// the render path under the allocation guard: strip gain, pan and mute, the
// safety lock and a whole master effect record per tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/engine/owned.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/fxparams/fx_params.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

TEST(AutomationCadence, StripAndMasterCommandsEverySixteenMillisecondsStayOffTheAllocator) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  std::vector<core::Track> tracks;
  for (int i = 0; i < 4; ++i) {
    core::Track t;
    t.id = "T" + std::to_string(i);
    t.kind = "audio";
    t.fader = 1.0;
    tracks.push_back(t);
  }
  testing::RenderHarness h(48000.0F, 2, true);
  MixerBuild build = build_mixer_topology(tracks, 48000);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{std::move(build.topology)}));
  h.render(128);
  constexpr int kBlocksPerTick = 6;  // 6 x 128 frames = 16 ms at 48 kHz
  for (int tick = 0; tick < 200; ++tick) {
    const float x = static_cast<float>(tick) / 200.0F;
    const std::string id = "T" + std::to_string(tick % 4);
    ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetFader{id, 0.25F + x}));
    ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetPan{id, 2.0F * x - 1.0F}));
    ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetMute{id, tick % 3 == 0}));
    ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetSafetyLock{tick % 2 == 0}));
    core::FxParams params = core::fx_params_all_off();
    params.comp_threshold = -10.0F - 20.0F * x;
    ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetMasterFxParams{make_owned<core::FxParams>(params)}));
    // Every block runs inside the guard: an allocation or free aborts.
    for (int b = 0; b < kBlocksPerTick; ++b) h.render(128);
    // Retired records go to the collector, which frees them off the thread.
    while (h.collector.receiver.try_recv()) {
    }
  }
  ASSERT_TRUE(h.ctx->mixer);
  const TrackStrip& last = h.ctx->mixer->rows[row_of(*h.ctx->mixer, "T3")];
  EXPECT_FLOAT_EQ(last.fader, 0.25F + 199.0F / 200.0F);
  EXPECT_FLOAT_EQ(last.pan, 2.0F * 199.0F / 200.0F - 1.0F);
  EXPECT_FALSE(h.ctx->safety_lock);  // the last tick (199) turned it off
  h.ctx.reset();
}

}  // namespace
}  // namespace kv::audio
