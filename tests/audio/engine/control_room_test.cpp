#include "audio/engine/control_room.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

constexpr float kRate = 48000.0F;

struct Room {
  explicit Room(std::uint64_t ch) : channels(ch), stage(std::make_unique<ControlRoomStage>()) {
    settings.params = core::control_room_startup_params();
    settings.native_output_owned = true;
  }
  // Renders `frames` frames of constant (or given) master input.
  std::vector<float> run(std::uint32_t frames, const std::vector<float>& l, const std::vector<float>& r) {
    std::vector<float> out(static_cast<std::size_t>(frames) * channels, 9.0F);
    ControlRoomInputs in;
    in.master_l = l.data();
    in.master_r = r.data();
    run_control_room_rt(*stage, settings, in, out.data(), frames, channels, kRate);
    return out;
  }
  std::vector<float> run_constant(std::uint32_t frames, float l, float r) {
    return run(frames, std::vector<float>(frames, l), std::vector<float>(frames, r));
  }
  std::uint64_t channels;
  std::unique_ptr<ControlRoomStage> stage;
  ControlRoomSettings settings;
};

TEST(ControlRoom, MonoDeviceGetsHalfTheSum) {
  Room room(1);
  (void)room.run_constant(16384, 0.8F, 0.2F);  // gains fade in over about 10 ms
  const auto out = room.run_constant(64, 0.8F, 0.2F);
  for (float v : out) EXPECT_FLOAT_EQ(v, 0.5F);
}

TEST(ControlRoom, StereoDevicePassesTheMasterAndNaNBecomesSilence) {
  Room room(2);
  (void)room.run_constant(16384, 0.3F, -0.4F);
  const auto out = room.run_constant(8, 0.3F, -0.4F);
  EXPECT_FLOAT_EQ(out[0], 0.3F);
  EXPECT_FLOAT_EQ(out[1], -0.4F);
  const auto nan_out = room.run_constant(8, std::nanf(""), 0.0F);
  EXPECT_FLOAT_EQ(nan_out[14], 0.0F);
}

TEST(ControlRoom, WithoutTheNativeOutputEverythingFadesToSilence) {
  Room room(2);
  (void)room.run_constant(16384, 0.5F, 0.5F);
  room.settings.native_output_owned = false;
  const auto out = room.run_constant(14400, 0.5F, 0.5F);  // 300 ms
  EXPECT_LT(std::abs(out[2 * 480]), 0.5F * 0.4F);         // about 10 ms in
  EXPECT_EQ(out[2 * 14399], 0.0F);
}

// Three channels with the monitor on pair 0: the odd channel carries the
// mono monitor, or nothing when the external source goes to the master.
TEST(ControlRoom, OddChannelCarriesTheMonoMonitor) {
  Room room(3);
  (void)room.run_constant(16384, 0.6F, 0.2F);
  auto out = room.run_constant(4, 0.6F, 0.2F);
  EXPECT_FLOAT_EQ(out[2], 0.4F);
  room.settings.params.external_to_master = true;
  out = room.run_constant(4, 0.6F, 0.2F);
  EXPECT_EQ(out[2], 0.0F);
  EXPECT_FLOAT_EQ(out[0], 0.6F);
}

TEST(ControlRoom, DimmedSetAndMonoFold) {
  Room room(2);
  room.settings.params.set_flags[0] = 3;  // mono and dim
  (void)room.run_constant(16384, 1.0F, 0.0F);
  const auto out = room.run_constant(4, 1.0F, 0.0F);
  EXPECT_NEAR(out[0], 0.5F * 0.31622776F, 1e-6F);
  EXPECT_NEAR(out[1], 0.5F * 0.31622776F, 1e-6F);
}

// Sub on channel 2 of a 4-channel device: a +5 ms delay shifts the sub by
// 240 samples and leaves the mains alone; -5 ms delays the mains instead.
TEST(ControlRoom, SubwooferDelayOf5msIs240Samples) {
  auto render = [](float delay_ms) {
    Room room(4);
    auto& p = room.settings.params;
    p.sub_word = core::kSubEnabledBit | (1U << core::kSubChannelCountShift) | (2U + 1U);
    p.sub_delay_ms = delay_ms;
    // Let the gains and delays settle on silence, then play a burst.
    for (int b = 0; b < 6; ++b) (void)room.run_constant(16384, 0.0F, 0.0F);
    std::vector<float> burst(4096, 0.0F);
    for (std::size_t i = 100; i < 300; ++i) burst[i] = std::sin(static_cast<float>(i) * 0.01F);
    return room.run(4096, burst, burst);
  };
  const auto base = render(0.0F);
  const auto late_sub = render(5.0F);
  const auto late_mains = render(-5.0F);
  double energy = 0.0;
  for (std::size_t i = 0; i + 240 < 4096; ++i) {
    EXPECT_NEAR(late_sub[(i + 240) * 4 + 2], base[i * 4 + 2], 1e-4F) << i;
    EXPECT_FLOAT_EQ(late_sub[i * 4], base[i * 4]) << i;
    EXPECT_NEAR(late_mains[(i + 240) * 4], base[i * 4], 1e-4F) << i;
    EXPECT_FLOAT_EQ(late_mains[i * 4 + 2], base[i * 4 + 2]) << i;
    energy += static_cast<double>(base[i * 4 + 2]) * base[i * 4 + 2];
  }
  EXPECT_GT(energy, 1e-3);  // the sub really carries the burst
}

TEST(ControlRoom, CrossoverIsRedesignedOnlyForARealChange) {
  Room room(2);
  (void)room.run_constant(16, 0.0F, 0.0F);
  const float b0 = room.stage->low_pass.b0;
  room.settings.params.sub_crossover_hz += 0.005F;
  (void)room.run_constant(16, 0.0F, 0.0F);
  EXPECT_EQ(room.stage->low_pass.b0, b0);
  EXPECT_FLOAT_EQ(room.stage->cached_crossover_hz, 80.0F);
  room.settings.params.sub_crossover_hz = 120.0F;
  (void)room.run_constant(16, 0.0F, 0.0F);
  EXPECT_GT(room.stage->low_pass.b0, b0);  // a higher corner passes more
}

TEST(ControlRoom, CueBusGoesToItsRoutedPairButNotTheActiveSetsPair) {
  Room room(6);
  auto& p = room.settings.params;
  p.cue_routing = {2, 0, 0xFF, 0xFF};  // cue 0 to pair 2; cue 1 onto the monitor pair: ignored
  std::vector<float> cue(4096, 0.25F);
  std::vector<float> master(4096, 0.5F);
  std::vector<float> out(4096 * 6);
  ControlRoomInputs in;
  in.master_l = master.data();
  in.master_r = master.data();
  in.cue_l = {cue.data(), cue.data(), nullptr, nullptr};
  in.cue_r = {cue.data(), cue.data(), nullptr, nullptr};
  for (int b = 0; b < 4; ++b) run_control_room_rt(*room.stage, room.settings, in, out.data(), 4096, 6, kRate);
  const float* last = &out[4095 * 6];
  EXPECT_FLOAT_EQ(last[0], 0.5F);   // monitor
  EXPECT_FLOAT_EQ(last[2], 0.5F);   // unassigned pair: spill of the monitor
  EXPECT_FLOAT_EQ(last[4], 0.25F);  // cue 0
}

// One non-finite sample at any input of the stage (master, listen, cue,
// talkback, external) acts exactly as a 0 there: mono fold, crossover,
// high-passed mains and sub all carry on, sample for sample, as if the
// sample had been silence.
TEST(ControlRoom, NonFiniteInputsActAsSilenceAndTheFiltersCarryOn) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  enum class Input { MasterL, MasterR, Listen, Cue, Talkback, External };
  constexpr std::uint32_t kFrames = 4096;
  constexpr std::size_t kBad = 1000;
  // 6 channels: the mains on pair 0, cue bus 0 on pair 1, a sub on channel 4.
  auto render = [&](Input where, float bad) {
    Room room(6);
    auto& p = room.settings.params;
    p.monitor_mono = false;  // the fold's weight is 0: inf - inf would be NaN there
    p.sub_word = core::kSubEnabledBit | core::kSubHighPassMainsBit | (1U << core::kSubChannelCountShift) | (4U + 1U);
    p.cue_routing[0] = 1;
    p.talkback_source = 0;
    p.talkback_targets = 0x11;  // cue 0 and the mains
    p.external_source = 0;
    p.external_to_master = false;
    room.settings.talkback_active = true;
    std::vector<float> ml(kFrames), mr(kFrames), ll(kFrames), lr(kFrames), cl(kFrames), cr(kFrames), tb(kFrames),
        el(kFrames), er(kFrames);
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      const auto x = static_cast<float>(i);
      ml[i] = 0.5F * std::sin(x * 0.013F);
      mr[i] = 0.4F * std::sin(x * 0.021F);
      ll[i] = 0.2F * std::sin(x * 0.005F);
      lr[i] = ll[i];
      cl[i] = 0.3F * std::sin(x * 0.007F);
      cr[i] = cl[i];
      tb[i] = 0.1F * std::sin(x * 0.03F);
      el[i] = 0.25F * std::sin(x * 0.002F);
      er[i] = el[i];
    }
    switch (where) {
      case Input::MasterL: ml[kBad] = bad; break;
      case Input::MasterR: mr[kBad] = bad; break;
      case Input::Listen: ll[kBad] = bad; break;
      case Input::Cue: cl[kBad] = bad; break;
      case Input::Talkback: tb[kBad] = bad; break;
      case Input::External: el[kBad] = bad; break;
    }
    std::vector<float> out(static_cast<std::size_t>(kFrames) * 6, 9.0F);
    ControlRoomInputs in;
    in.master_l = ml.data();
    in.master_r = mr.data();
    in.listen_l = ll.data();
    in.listen_r = lr.data();
    in.cue_l[0] = cl.data();
    in.cue_r[0] = cr.data();
    in.talkback = tb.data();
    in.external_l = el.data();
    in.external_r = er.data();
    run_control_room_rt(*room.stage, room.settings, in, out.data(), kFrames, 6, kRate);
    // A second block: whatever the first left in the stage's memory shows.
    std::vector<float> out2(static_cast<std::size_t>(kFrames) * 6, 9.0F);
    run_control_room_rt(*room.stage, room.settings, in, out2.data(), kFrames, 6, kRate);
    out.insert(out.end(), out2.begin(), out2.end());
    return out;
  };
  for (Input where : {Input::MasterL, Input::MasterR, Input::Listen, Input::Cue, Input::Talkback, Input::External}) {
    const auto clean = render(where, 0.0F);
    for (float bad : {inf, -inf, nan}) {
      const auto got = render(where, bad);
      ASSERT_EQ(got.size(), clean.size());
      std::size_t differing = 0;
      for (std::size_t i = 0; i < got.size(); ++i) {
        if (!(got[i] == clean[i])) ++differing;
      }
      EXPECT_EQ(differing, 0U) << "input " << static_cast<int>(where) << " value " << bad;
      EXPECT_NE(clean[(kFrames + 100) * 6 + 4], 0.0F);  // the sub still sounds in the second block
    }
  }
}

// A filter memory that went non-finite is reset by the next block instead
// of silencing the mains and the sub for good.
TEST(ControlRoom, PoisonedCrossoverMemoryRecovers) {
  Room room(4);
  room.settings.params.sub_word =
      core::kSubEnabledBit | core::kSubHighPassMainsBit | (1U << core::kSubChannelCountShift) | (2U + 1U);
  (void)room.run_constant(16384, 0.3F, 0.3F);
  room.stage->low_state[0][0].s1 = std::numeric_limits<float>::quiet_NaN();
  room.stage->high_state[1][1].s2 = std::numeric_limits<float>::infinity();
  (void)room.run_constant(4096, 0.3F, 0.3F);
  const auto out = room.run_constant(4096, 0.3F, 0.3F);
  for (float v : out) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(std::abs(out[4 * 4000 + 2]), 0.1F);  // the sub carries the DC again
}

// After sound, silence brings the crossover to exact zero (a zero-input limit
// cycle of the 80 Hz sections would otherwise keep its memories near 1e-14
// for good), and then the settled copies apply again. While anything but 0
// reaches the filters the output is the same bit for bit as without the
// flush; in the tail it differs by no more than the flush threshold.
TEST(ControlRoom, SilenceAfterSoundSettlesTheCrossoverToExactZero) {
  constexpr std::uint32_t kBlock = 512;
  Room flushed(4);
  Room kept(4);
  kept.stage->silent_filter_flush = false;
  for (Room* room : {&flushed, &kept}) {
    room->settings.params.sub_word =
        core::kSubEnabledBit | core::kSubHighPassMainsBit | (1U << core::kSubChannelCountShift) | (2U + 1U);
  }
  std::vector<float> noise_l(kBlock), noise_r(kBlock);
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525U + 1013904223U;
    return static_cast<float>(seed >> 8) / 16777216.0F - 0.5F;
  };
  const std::vector<float> zeros(kBlock, 0.0F);
  double tail_diff = 0.0;
  for (int b = 0; b < 400; ++b) {
    const bool sound = b < 40;
    if (sound) {
      for (std::uint32_t i = 0; i < kBlock; ++i) {
        noise_l[i] = next();
        noise_r[i] = next();
      }
    }
    const auto a = flushed.run(kBlock, sound ? noise_l : zeros, sound ? noise_r : zeros);
    const auto k = kept.run(kBlock, sound ? noise_l : zeros, sound ? noise_r : zeros);
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (sound) {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(k[i])) << "block " << b;
      } else {
        tail_diff = std::max(tail_diff, std::abs(static_cast<double>(a[i]) - static_cast<double>(k[i])));
      }
    }
  }
  EXPECT_LE(tail_diff, 1e-9);
  // The filters are at rest and the rings hold +0: settled.
  for (const auto* bank : {&flushed.stage->low_state, &flushed.stage->high_state}) {
    for (const auto& channel : *bank) {
      for (const dsp::BiquadState& s : channel) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s.s1), 0U);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(s.s2), 0U);
      }
    }
  }
  EXPECT_GE(flushed.stage->zero_run, kAlignmentRingFrames);
  // Without the flush this fixture keeps a limit cycle: the test would
  // otherwise prove nothing.
  float kept_state = 0.0F;
  for (const auto* bank : {&kept.stage->low_state, &kept.stage->high_state}) {
    for (const auto& channel : *bank) {
      for (const dsp::BiquadState& s : channel) kept_state = std::max({kept_state, std::abs(s.s1), std::abs(s.s2)});
    }
  }
  EXPECT_GT(kept_state, 0.0F);
  EXPECT_LT(kept.stage->zero_run, kAlignmentRingFrames);
}

// The plain frames (stereo, the first pair active, levels and delays at
// rest) against the general frame, bit for bit in the output, the
// crossover memories and the rings: through the start ramp, noise with
// signed zeros and non-finite samples, a listen bus, level and delay
// changes that ramp (and so leave the plain form for a while), a sub
// enabled with nowhere to play, and silence.
TEST(ControlRoom, PlainFramesMatchTheGeneralFrameBitForBit) {
  constexpr std::uint32_t kBlock = 512;
  Room plain(2);
  Room general(2);
  general.stage->settled_copies = false;
  std::uint32_t seed = 777;
  auto next = [&] {
    seed = seed * 1664525U + 1013904223U;
    return static_cast<float>(seed >> 8) / 16777216.0F - 0.5F;
  };
  std::vector<float> l(kBlock), r(kBlock), listen_l(kBlock), listen_r(kBlock);
  const float inf = std::numeric_limits<float>::infinity();
  for (int b = 0; b < 160; ++b) {
    const bool silent = b >= 140;
    for (std::uint32_t i = 0; i < kBlock; ++i) {
      l[i] = silent ? 0.0F : next() * 2.5F;  // some beyond full scale
      r[i] = silent ? 0.0F : next();
      listen_l[i] = b >= 60 && b < 80 ? next() : 0.0F;
      listen_r[i] = listen_l[i] * 0.5F;
      if (!silent && i % 97 == 0) l[i] = -0.0F;
      if (!silent && i % 131 == 0) r[i] = (i / 131) % 2 == 0 ? std::nanf("") : -inf;
    }
    for (Room* room : {&plain, &general}) {
      core::ControlRoomParams& p = room->settings.params;
      p.monitor_mono = b >= 20 && b < 30;
      p.set_flags[static_cast<std::size_t>(p.active_set)] = b >= 40 && b < 45 ? 2U : 0U;  // dim
      // A sub with no channel to play on: its delay still moves the mains.
      p.sub_word = b >= 90 ? core::kSubEnabledBit | core::kSubHighPassMainsBit : 0U;
      p.sub_delay_ms = b >= 100 ? -1.3F : 0.0F;
    }
    std::vector<float> outputs[2];
    for (int k = 0; k < 2; ++k) {
      Room& room = k == 0 ? plain : general;
      std::vector<float> out(static_cast<std::size_t>(kBlock) * 2, 9.0F);
      ControlRoomInputs in;
      in.master_l = l.data();
      in.master_r = r.data();
      in.listen_l = listen_l.data();
      in.listen_r = listen_r.data();
      in.any_listen = b >= 60 && b < 80;
      run_control_room_rt(*room.stage, room.settings, in, out.data(), kBlock, 2, kRate);
      outputs[k] = std::move(out);
    }
    for (std::size_t i = 0; i < outputs[0].size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(outputs[0][i]), std::bit_cast<std::uint32_t>(outputs[1][i]))
          << "block " << b << ", sample " << i;
    }
    const ControlRoomStage& a = *plain.stage;
    const ControlRoomStage& g = *general.stage;
    ASSERT_EQ(0, std::memcmp(&a.low_state, &g.low_state, sizeof a.low_state)) << "block " << b;
    ASSERT_EQ(0, std::memcmp(&a.high_state, &g.high_state, sizeof a.high_state)) << "block " << b;
    ASSERT_EQ(0, std::memcmp(a.mains_ring.data(), g.mains_ring.data(), sizeof a.mains_ring)) << "block " << b;
    ASSERT_EQ(0, std::memcmp(a.sub_ring.data(), g.sub_ring.data(), sizeof a.sub_ring)) << "block " << b;
    ASSERT_EQ(a.zero_run, g.zero_run) << "block " << b;
  }
  // The fixture reached the delayed mains: the plain read interpolated.
  EXPECT_GT(plain.stage->mains_delay.value, 0.0F);
}

}  // namespace
}  // namespace kv::audio
