/*
 * Checks how tracks are summed into buses and the master, and how delay compensation lines them
 * up. A few tests call the summing, gain and cue routines directly; the rest render through an
 * offline mixer, with a callback supplying each track's input. Latencies placed on strips must
 * show up as alignment delays on the other strips, and these are derived during a render, so the
 * tests read them only after rendering.
 */
#include "audio/mixer/bus_summing.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "../support/offline_mixer.hpp"

namespace kv::audio {
namespace {

using testing::latency_slot;
using testing::make_track;
using testing::OfflineMixer;

TEST(BusSumming, DelayRingShiftsBySetDelayAndLeavesRingAloneAtZero) {
  for (std::size_t delay : {0U, 3U}) {
    DelayRing ring = new_delay_ring();
    // With delay 3, output i reads ring slot i - 3, wrapped. Output 2 therefore reads the last
    // slot and must return this 9, which proves that the read wraps round.
    ring.left[kRingLength - 1] = 9.0F;  // old content
    ring.delay = delay;
    std::vector<float> src{1, 2, 3, 4, 5, 6}, dst_l(6, 0.5F), dst_r(6, 0.0F);
    sum_into_bus_rt(ring, src.data(), src.data(), dst_l.data(), dst_r.data(), 6);
    for (std::size_t i = 0; i < 6; ++i) {
      const float expect = i < delay ? (delay == 3 && i == 2 ? 9.0F : 0.0F) : src[i - delay];
      // The left output starts at 0.5, so overwriting it instead of adding to it would fail.
      EXPECT_EQ(dst_l[i], 0.5F + expect) << "delay " << delay << " i " << i;
    }
    // A delay of zero bypasses the ring, so its write position stays at 0; otherwise it moves on
    // by the 6 frames written.
    EXPECT_EQ(ring.write, delay == 0 ? 0U : 6U);
  }
}

TEST(BusSumming, SendGainLawIsABalanceLaw) {
  struct Case {
    float level, pan, left, right;
  };
  // Panning only lowers the far side: level 0.8 at pan 0.5 gives 0.8 * (1 - 0.5) = 0.4 on the left
  // and an unchanged 0.8 on the right. The centre keeps the full level on both sides, and pan 3
  // acts as 1.
  for (const Case c : {Case{0.8F, 0.5F, 0.4F, 0.8F}, Case{0.8F, -1.0F, 0.8F, 0.0F}, Case{1.0F, 3.0F, 0.0F, 1.0F},
                       Case{0.5F, 0.0F, 0.5F, 0.5F}}) {
    const SendGains g = send_gains(c.level, c.pan);
    EXPECT_FLOAT_EQ(g.left, c.left);
    EXPECT_FLOAT_EQ(g.right, c.right);
  }
}

// Track A plays a 128-sample-period sine; track B plays the same sine
// delayed by half a period through a 64-sample-latency insert.
std::vector<core::Track> two_tracks() { return {make_track("A"), make_track("B")}; }

testing::StereoBuffer render_half_period_pair(bool compensate) {
  constexpr float rate = 48000.0F;
  OfflineMixer mix(two_tracks(), rate);
  mix.strip("B").inserts.push_back(latency_slot(64));
  if (!compensate) {  // pretend the derivation already ran with nothing to do
    mix.topology().dc_dirty = false;
    // Block size and rate equal those of the render below, so neither looks like a change that
    // calls for a new derivation.
    mix.topology().dc_frames = 128;
    mix.topology().dc_sample_rate = rate;
  }
  const auto source = [](const std::string& id, std::uint64_t start, float* l, float* r, std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // Half of the 128-sample period inverts B's sine. Its insert adds another 64 samples,
      // bringing B back in phase with an undelayed A, so the sum peaks near 1. Delaying A by 64 as
      // well makes the two opposite, and they cancel.
      const double t = static_cast<double>(start + i) - (id == "B" ? 64.0 : 0.0);
      l[i] = r[i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * t / 128.0));
    }
  };
  return mix.render(128 * 40, {128}, source);
}

TEST(BusSumming, HalfPeriodCopyThroughLatentInsertCancelsOnlyWithCompensation) {
  const auto on = render_half_period_pair(true);
  const auto off = render_half_period_pair(false);
  float worst_on = 0.0F, peak_off = 0.0F;
  // The first two blocks are skipped, since the delay lines start out without signal.
  for (std::size_t i = 256; i < on.left.size(); ++i) {
    worst_on = std::max(worst_on, std::fabs(on.left[i]));
    peak_off = std::max(peak_off, std::fabs(off.left[i]));
  }
  EXPECT_LT(worst_on, 1e-5F);
  EXPECT_GT(peak_off, 0.9F);  // the two add up instead
}

TEST(BusSumming, ImpulsesThroughDifferentLatenciesArriveTogether) {
  OfflineMixer mix(two_tracks(), 48000.0F);
  mix.strip("B").inserts.push_back(latency_slot(64));
  const auto impulse = [](const std::string& id, std::uint64_t start, float* l, float* r, std::uint32_t n) {
    // The test uses the absolute position, so the impulse fires once however the render is split
    // into blocks.
    for (std::uint32_t i = 0; i < n; ++i) l[i] = r[i] = (start + i == 100) ? (id == "A" ? 1.0F : 2.0F) : 0.0F;
  };
  // Uneven blocks put the impulse at 100 in the second block and its arrival at 164 in the third,
  // so the delay has to carry over a block boundary.
  const auto out = mix.render(512, {37, 101, 64}, impulse);
  for (std::size_t i = 0; i < out.left.size(); ++i) {
    EXPECT_FLOAT_EQ(out.left[i], i == 164 ? 3.0F : 0.0F) << i;
  }
  EXPECT_EQ(mix.topology().widest_path, 64U);
  EXPECT_EQ(mix.strip("A").alignment_delay, 64U);
  EXPECT_EQ(mix.strip("B").alignment_delay, 0U);
}

TEST(BusSumming, RequestAboveRingCapacityIsClampedButReported) {
  OfflineMixer mix(two_tracks(), 48000.0F);
  mix.strip("B").inserts.push_back(latency_slot(10000));
  (void)mix.render(64, {64}, {});
  // The applied delay stops at 8191, while the topology keeps the full 10000 that was asked for.
  EXPECT_EQ(mix.strip("A").alignment_delay, 8191U);
  EXPECT_EQ(mix.topology().largest_requested, 10000U);
}

TEST(BusSumming, BusLatencyAddsToItsPathAndMonitoredTracksAreNotAligned) {
  // A runs through G and so already carries its 32 samples. B goes straight to the master and has
  // to wait 32 to match. Mon would need the same wait but is monitored live, so it gets none.
  std::vector<core::Track> tracks{make_track("A", "audio", "G"), make_track("B"), make_track("Mon"),
                                  make_track("G", "bus")};
  OfflineMixer mix(tracks, 48000.0F);
  mix.strip("G").inserts.push_back(latency_slot(32));
  mix.strip("Mon").input_monitored = true;
  (void)mix.render(64, {64}, {});
  EXPECT_EQ(mix.strip("A").alignment_delay, 0U);
  EXPECT_EQ(mix.strip("B").alignment_delay, 32U);
  EXPECT_EQ(mix.strip("Mon").alignment_delay, 0U);
  EXPECT_EQ(mix.strip("G").alignment_delay, 0U);  // buses have no input ring
}

TEST(BusSumming, MutedTrackStillFeedsItsPreFaderSend) {
  core::Track a = make_track("A");
  a.muted = true;
  a.native_sends = {{"R", 1.0, true, 0.0, false}};
  OfflineMixer mix(std::vector<core::Track>{a, make_track("R", "return")}, 48000.0F);
  const auto dc = [](const std::string&, std::uint64_t, float* l, float* r, std::uint32_t n) {
    std::fill_n(l, n, 0.25F);
    std::fill_n(r, n, 0.25F);
  };
  const auto out = mix.render(256, {64}, dc);
  EXPECT_FLOAT_EQ(out.left.back(), 0.25F);  // only through the return
  // The meter sits after the mute, so it reads zero although the send still carries signal.
  EXPECT_FLOAT_EQ(mix.strip("A").meters.post_peak_l, 0.0F);
}

TEST(BusSumming, SilentCueSendHoldsExactZero) {
  MixerBuild b = build_mixer_topology(std::vector<core::Track>{make_track("A")}, 48000);
  MixerTopology& m = *b.topology;
  // A tiny leftover gain with no cue send to hold it up. Smoothing alone would only creep towards
  // zero, so the gain has to snap to exactly 0.
  m.rows[0].cue_current[0] = 0.00000005F;
  // Full-scale input makes any remaining gain visible in the cue output.
  std::fill_n(m.rows[0].in_l.data(), 64, 1.0F);
  build_listen_and_cue_rt(m, 64, strip_smoothing_coef(48000.0F));
  EXPECT_EQ(m.rows[0].cue_current[0], 0.0F);
  EXPECT_EQ(m.cue_l[0][10], 0.0F);
}

// An instrument that renders silence on its main output and a constant on
// auxiliary port 2.
class AuxInstrument final : public plugins::PluginInstrument {
 public:
  AuxInstrument() : aux_(kStripBlock, 0.3F) {}
  void process(float* l, float* r, std::uint32_t n, const plugins::PluginMidiEvent*, std::size_t) noexcept override {
    std::fill_n(l, n, 0.0F);
    std::fill_n(r, n, 0.0F);
  }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  // The pointers refer to aux_, so they stay valid only as long as the instrument does. Other
  // ports report no output, which the mixer has to accept for a routed port.
  [[nodiscard]] std::optional<plugins::AuxOutput> aux_output(std::uint32_t port, std::uint32_t) noexcept override {
    if (port != 2) return std::nullopt;
    return plugins::AuxOutput{aux_.data(), aux_.data()};
  }
  void all_notes_off() noexcept override {}
  void set_transport(const plugins::PluginTransport&) noexcept override {}

 private:
  std::vector<float> aux_;
};

TEST(BusSumming, MultiOutRoutesCarryAuxiliaryOutputsAndListenTakesPreFader) {
  core::Track inst = make_track("Inst");
  // Ports 2 and 3 both lead to the same bus, so if port 3 wrongly repeated port 2 the bus would
  // read 0.6.
  inst.extra["instrument_rig"] = {
      {"multiOut", {{"enabled", true}, {"activeBuses", {2, 3}}, {"busTrackIds", {{"2", "Out2"}, {"3", "Out2"}}}}}};
  core::Track listened = make_track("L");
  listened.extra["listen"] = true;
  listened.fader = 0.0;
  OfflineMixer mix(std::vector<core::Track>{inst, listened, make_track("Out2", "bus")}, 48000.0F);
  mix.strip("Inst").instrument = plugins::make_owned_as<plugins::PluginInstrument, AuxInstrument>();
  ASSERT_EQ(mix.strip("Inst").routes.size(), 2U);
  const auto source = [](const std::string& id, std::uint64_t, float* l, float* r, std::uint32_t n) {
    if (id != "L") return;
    std::fill_n(l, n, 0.5F);
    std::fill_n(r, n, 0.5F);
  };
  const auto out = mix.render(128, {64}, source);
  // L's 0.5 is missing from this sum because its fader is at 0.
  EXPECT_FLOAT_EQ(out.left.back(), 0.3F);  // port 2 only; port 3 has no output
  EXPECT_FLOAT_EQ(mix.topology().listen_l[63], 0.5F);  // fader 0 does not matter to listen
}

}  // namespace
}  // namespace kv::audio
