// Transport stop clears the echoes and reverb tails of the effect chains;
// a pause lets them ring on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

float peak_of(const std::vector<float>& buffer, std::size_t samples) {
  float peak = 0.0F;
  for (std::size_t i = 0; i < samples; ++i) peak = std::max(peak, std::fabs(buffer[i]));
  return peak;
}

TEST(TransportTails, StopClearsTheMasterDelayAndReverbAndPauseKeepsThem) {
  struct Case {
    const char* what;
    bool stop;
  } const cases[] = {{"stop", true}, {"pause", false}};
  for (const Case& c : cases) {
    testing::RenderHarness h;
    core::FxParams p = core::fx_params_all_off();
    p.delay_on = 1;
    p.delay_taps = 1;
    p.delay_time = 0.01F;
    p.delay_feedback = 0.9F;
    p.delay_mix = 0.5F;
    p.reverb_on = 1;
    p.reverb_decay = 1.0F;
    auto params = make_owned<core::FxParams>(clone_fx_params(p));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::SetMasterFxParams{std::move(params)})));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Play{})));
    h.render(128);
    // Sound that went through the master chain a moment ago.
    std::vector<float> l(128, 0.0F), r(128, 0.0F);
    l[0] = r[0] = 0.8F;
    process_fx_chain(*h.ctx->master_chain, l, r, *h.ctx->master_fx_params, h.ctx->sample_rate);
    if (c.stop) {
      ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Stop{})));
    } else {
      ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Pause{})));
    }
    h.render(128);
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand(AudioCommand::Play{})));
    float peak = 0.0F;
    for (int b = 0; b < 20; ++b) {
      h.render(128);
      peak = std::max(peak, peak_of(h.ctx->master_l, 128));
    }
    if (c.stop) {
      EXPECT_EQ(peak, 0.0F) << c.what;
    } else {
      EXPECT_GT(peak, 0.01F) << c.what;
    }
  }
}

}  // namespace
}  // namespace kv::audio
