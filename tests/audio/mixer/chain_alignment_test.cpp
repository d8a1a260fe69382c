// An effect chain's latency enters delay compensation: an impulse on a
// track with a latent chain and one on a dry track reach the master on the
// same sample.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "../fxchain/eq_record.hpp"
#include "audio/engine/chain_latency.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/mixer/bus_summing.hpp"

namespace kv::audio {
namespace {

using testing::eq_record;
using testing::make_track;
using testing::OfflineMixer;

// Sets only the fields these cases vary; the others keep the defaults of EqBand.
core::EqBand bell(float freq, float gain, const char* channel = "stereo") {
  core::EqBand b;
  b.type = "bell";
  b.freq = freq;
  b.gain = gain;
  b.channel = channel;
  return b;
}

// Starts with every effect off, so the limiter is the only source of latency. The look-ahead is in
// seconds: 0.005 at 48000 Hz is 240 samples.
core::FxParams limiter_record(float lookahead) {
  core::FxParams p = core::fx_params_all_off();
  p.limiter_on = 1;
  p.limiter_lookahead = lookahead;
  return p;
}

// Where an impulse at sample 100 on `track` peaks on the master, with the
// chain `params` mounted on track B.
std::size_t master_peak(const core::FxParams& params, const std::string& track, std::uint32_t& widest) {
  OfflineMixer mix({make_track("A"), make_track("B")}, 48000.0F);
  // Cloned so that the caller's record stays intact for its second render.
  mix.strip("B").chains.push_back(build_fx_chain(48000.0F, clone_fx_params(params)));
  const auto source = [&](const std::string& id, std::uint64_t start, float* l, float* r, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) l[i] = r[i] = (id == track && start + i == 100) ? 0.25F : 0.0F;
  };
  // 6000 samples leave ample room after the latest expected peak, 100 + 512, and the mixed block
  // sizes make the delays cross block boundaries.
  const auto out = mix.render(6000, {128, 37, 256}, source);
  widest = mix.topology().widest_path;
  std::size_t best = 0;
  for (std::size_t i = 1; i < out.left.size(); ++i) {
    // Strictly greater keeps the earliest of equal peaks. A silent render gives 0, which fails the
    // check against 100 plus the latency.
    if (std::fabs(out.left[i]) > std::fabs(out.left[best])) best = i;
  }
  return best;
}

TEST(ChainAlignment, LatentChainStaysAlignedWithADryTrack) {
  struct Case {
    const char* name;
    core::FxParams params;
    std::uint32_t latency;
  };
  const Case cases[] = {
      {"chain limiter, 5 ms look-ahead", limiter_record(0.005F), 240},
      {"linear-phase EQ, quality 0", eq_record("linear", 0, 1, {bell(1000, 4)}), 512},
      {"EQ oversampled 4x", eq_record("minimum", 1, 4, {bell(1000, 4)}), 24},
      {"linear-phase state with a mid band runs minimum phase", eq_record("linear", 1, 1, {bell(1000, 4, "mid")}), 0},
  };
  for (const Case& c : cases) {
    // The latency worked out from the record alone must be right before the renders mean anything,
    // so a mismatch ends the test here.
    ASSERT_EQ(track_latency_samples(c.params, {}, 48000.0F), c.latency) << c.name;
    std::uint32_t widest_dry = 0;
    std::uint32_t widest_wet = 0;
    const std::size_t dry = master_peak(c.params, "A", widest_dry);
    const std::size_t wet = master_peak(c.params, "B", widest_wet);
    EXPECT_EQ(widest_dry, c.latency) << c.name;
    // The dry track has no latency of its own, so its shift is pure compensation: 100 + 240 = 340
    // for the limiter.
    EXPECT_EQ(dry, 100U + c.latency) << c.name;
    // The wet impulse is delayed by the chain's real processing, so this ties the reported latency
    // to what the audio does.
    EXPECT_EQ(wet, dry) << c.name;
  }
}

TEST(ChainAlignment, ANewRecordOnTheChainMovesTheCompensation) {
  OfflineMixer mix({make_track("A"), make_track("B")}, 48000.0F);
  mix.strip("B").chains.push_back(build_fx_chain(48000.0F, clone_fx_params(limiter_record(0.005F))));
  (void)mix.render(256, {128}, {});
  EXPECT_EQ(mix.strip("A").alignment_delay, 240U);
  Owned<core::FxParams> next = make_owned<core::FxParams>(clone_fx_params(core::fx_params_all_off()));
  install_fx_params_in_chain(*mix.strip("B").chains.front(), next);
  // Both renders use blocks of 128, so no change of block size would trigger a new derivation;
  // this flag has to ask for it.
  mix.topology().dc_dirty = true;  // what the record's command marks
  (void)mix.render(512, {128}, {});
  // Going back from 240 to 0 shows that compensation also shrinks when latency goes away.
  EXPECT_EQ(mix.strip("A").alignment_delay, 0U);
  EXPECT_EQ(mix.topology().widest_path, 0U);
}

}  // namespace
}  // namespace kv::audio
