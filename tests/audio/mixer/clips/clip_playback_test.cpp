#include "audio/mixer/clips/clip_playback.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "clip_test_support.hpp"

namespace kv::audio {
namespace {

using testing::ramp_engine;
using testing::ramp_source;
using testing::RampEngineState;
using testing::TestStrips;

std::unique_ptr<ClipStretcher> stretcher_on(RampEngineState* st, bool can_seek) {
  auto s = std::make_unique<ClipStretcher>();
  s->engine = ramp_engine(st, can_seek);
  return s;
}

TEST(ClipStretcher, PrimesNearTheStartByRenderingThere) {
  RampEngineState st;
  auto s = stretcher_on(&st, false);
  pull_stretched_clip_audio_rt(*s, 1000, 256);
  EXPECT_EQ(s->produced_frames, 256U);
  EXPECT_EQ(s->out_left[0], 1001.0F);
  EXPECT_EQ(s->next_position, 1256);
  pull_stretched_clip_audio_rt(*s, 1256, 128);  // in step: continues
  EXPECT_EQ(s->out_left[0], 1257.0F);
  EXPECT_EQ(s->next_position, 1384);
}

// A clip started deep inside (past the 4096 frames a prime may render)
// still plays warped: the engine seeks close and warms up.
TEST(ClipStretcher, PrimesDeepInsideTheClipThroughASeek) {
  RampEngineState st;
  auto s = stretcher_on(&st, true);
  pull_stretched_clip_audio_rt(*s, 100000, 512);
  EXPECT_EQ(st.seeks, 1);
  ASSERT_EQ(s->produced_frames, 512U);
  EXPECT_EQ(s->out_left[0], 100001.0F);
  EXPECT_EQ(s->out_right[511], 100512.0F);  // mono engine copied to the right

  RampEngineState st2;
  auto no_seek = stretcher_on(&st2, false);
  pull_stretched_clip_audio_rt(*no_seek, 100000, 512);
  EXPECT_EQ(no_seek->produced_frames, 0U);  // nothing to hear there
  EXPECT_EQ(no_seek->next_position, -1);
}

TEST(ClipStretcher, JumpsEitherWayRePrimeAtTheRequestedPosition) {
  RampEngineState st;
  auto s = stretcher_on(&st, true);
  pull_stretched_clip_audio_rt(*s, 3000, 256);
  pull_stretched_clip_audio_rt(*s, 500, 256);  // back
  EXPECT_EQ(st.resets, 1);
  EXPECT_EQ(s->out_left[0], 501.0F);
  pull_stretched_clip_audio_rt(*s, 50000, 256);  // forward
  EXPECT_EQ(st.resets, 2);
  EXPECT_EQ(s->produced_frames, 256U);
  EXPECT_EQ(s->out_left[0], 50001.0F);
}

TEST(ClipStretcher, ExhaustedMaterialIsNotPrimedAgain) {
  RampEngineState st;
  st.limit = 1000;
  auto s = stretcher_on(&st, true);
  pull_stretched_clip_audio_rt(*s, 900, 256);
  EXPECT_EQ(s->produced_frames, 100U);
  EXPECT_EQ(s->material_end, 1000);
  const int resets = st.resets;
  for (std::int64_t p = 1156; p < 3000; p += 256) pull_stretched_clip_audio_rt(*s, p, 256);
  EXPECT_EQ(st.resets, resets);  // no re-priming past the end
  EXPECT_EQ(s->produced_frames, 0U);
  pull_stretched_clip_audio_rt(*s, 100, 256);  // back inside: plays again
  EXPECT_EQ(s->produced_frames, 256U);
  EXPECT_EQ(s->out_left[0], 101.0F);
}

TEST(ClipStretcher, ResetChoosesTheFftSizeFromTheStretchRatio) {
  struct Case {
    float ratio;
    std::uint32_t size;
    std::uint8_t size_class;
    bool near_unity;
  };
  for (const Case& c : {Case{1.6F, 4096, 2, false}, Case{0.5F, 1024, 0, false}, Case{1.02F, 2048, 1, true},
                        Case{-1.0F, 2048, 1, false}}) {
    ClipStretcher s;
    s.stretch_ratio = c.ratio;
    s.pitch_ratio = 9.0;
    reset_clip_stretcher_rt(s);
    EXPECT_EQ(s.start.fft_size, c.size) << c.ratio;
    EXPECT_EQ(s.start.hop, c.size / 8);
    EXPECT_EQ(s.start.size_class, c.size_class);
    EXPECT_EQ(s.start.near_unity, c.near_unity);
    EXPECT_EQ(s.start.rate, 4.0F);
  }
  ClipStretcher capped;
  capped.stretch_ratio = 2.0F;
  capped.max_fft_size = 2048;
  reset_clip_stretcher_rt(capped);
  EXPECT_EQ(capped.start.fft_size, 2048U);
}

struct Fixture {
  ClipPlayback pb;
  std::vector<std::unique_ptr<RampEngineState>> engines;

  void install(std::size_t stretched, std::size_t plain, std::int64_t limit = INT64_MAX) {
    auto list = make_owned<ClipPlayerList>();
    for (std::size_t i = 0; i < stretched + plain; ++i) {
      AudioClipPlayer p;
      p.track_id = "t1";
      p.source = ramp_source(96000, 48000);
      p.start_beats = 0.0;
      p.length_beats = 4.0;
      if (i < stretched) {
        engines.push_back(std::make_unique<RampEngineState>());
        engines.back()->limit = limit;
        p.stretcher = stretcher_on(engines.back().get(), true);
      }
      list->players.push_back(std::move(p));
    }
    auto storage = make_active_clip_storage(*list);
    (void)install_clip_players_rt(pb, std::move(list), std::move(storage), testing::test_resolver());
    convert_clip_times_rt(pb, core::build_tempo_map({}, 120.0));
  }
};

// A live-warped clip is heard only through its stretcher: past the end of
// the warped material it is silent, never the source read unwarped.
TEST(ClipPlayback, StretchedFramesThenSilenceWhenTheEngineRunsOut) {
  Fixture fx;
  fx.install(1, 0, /*limit=*/100);
  TestStrips strips(2, 256);
  std::vector<double> times(256);
  for (std::size_t i = 0; i < 256; ++i) times[i] = 0.5 + static_cast<double>(i + 1) / 48000.0;
  // Block starting at 0.5 s: position 24000 is beyond the engine's material.
  prepare_clip_players_rt(fx.pb, {0.5, 256, 48000.0F, true, false});
  pull_stretched_clips_rt(fx.pb, {0.5, 256, 48000.0F, true, false}, times, nullptr);
  EXPECT_EQ(fx.pb.players->players[0].stretcher->produced_frames, 0U);
  render_clip_players_rt(fx.pb, strips.view(), times, 256);
  for (std::size_t i = 0; i < 256; ++i) {
    ASSERT_EQ(strips.left[1][i], 0.0F) << i;
    ASSERT_EQ(strips.right[1][i], 0.0F) << i;
  }

  Fixture near;
  near.install(1, 0, /*limit=*/40);
  for (std::size_t i = 0; i < 256; ++i) times[i] = static_cast<double>(i + 1) / 48000.0 + 0.0005;
  strips.clear();
  prepare_clip_players_rt(near.pb, {0.0005, 256, 48000.0F, true, false});
  pull_stretched_clips_rt(near.pb, {0.0005, 256, 48000.0F, true, false}, times, nullptr);
  const ClipStretcher& s = *near.pb.players->players[0].stretcher;
  ASSERT_EQ(s.produced_frames, 15U);  // primed at 25, runs out at 40
  render_clip_players_rt(near.pb, strips.view(), times, 256);
  EXPECT_EQ(strips.right[1][5], 31.0F * fade_gain(near.pb.players->players[0], times[5]));
  for (std::size_t i = 15; i < 256; ++i) {
    ASSERT_EQ(strips.left[1][i], 0.0F) << i;  // the source read directly would give i + 26 here
  }
}

// After a wrap inside the block the clip's next pass plays through the
// stretcher from the wrap's frame on, not through the direct path (which
// reads the source at `rate`: here half speed, so the two are told apart).
TEST(ClipPlayback, LoopWrapInsideABlockPlaysThePassAfterItThroughTheStretcher) {
  Fixture fx;
  fx.install(1, 0);
  fx.pb.players->players[0].rate = 0.5;
  std::vector<double> times(64);
  for (std::size_t i = 0; i < 64; ++i) times[i] = 1.0 + static_cast<double>(i + 1) / 48000.0;
  for (std::size_t i = 32; i < 64; ++i) times[i] -= 0.5;  // wrap back by 0.5 s
  TestStrips strips(2, 64);
  const ClipBlock block{1.0, 64, 48000.0F, true, true, true, 0.5, 1.0 + 32.5 / 48000.0};
  prepare_clip_players_rt(fx.pb, block);
  EXPECT_FALSE(fx.pb.active_valid);
  pull_stretched_clips_rt(fx.pb, block, times, nullptr);
  const ClipStretcher& s = *fx.pb.players->players[0].stretcher;
  ASSERT_EQ(s.range_count, 2U);
  EXPECT_EQ(s.ranges[0].first, 0U);
  EXPECT_EQ(s.ranges[0].end, 32U);
  EXPECT_EQ(s.ranges[1].first, 32U);
  EXPECT_EQ(s.ranges[1].end, 64U);
  EXPECT_EQ(s.produced_frames, 64U);
  render_clip_players_rt(fx.pb, strips.view(), times, 64);
  EXPECT_FLOAT_EQ(strips.left[1][0], 48002.0F);  // warped: the engine's frame for position 48001
  EXPECT_FLOAT_EQ(strips.right[1][31], 48033.0F);
  EXPECT_FLOAT_EQ(strips.left[1][32], 24034.0F);  // after the wrap: the engine's frame for 24033
  EXPECT_FLOAT_EQ(strips.left[1][63], 24065.0F);
}

// A clip that starts inside the block plays through the stretcher from its
// first frame there: the frames before it are silent, the engine is asked
// for the clip's own start position.
TEST(ClipPlayback, AClipStartingInsideTheBlockIsStretchedFromItsFirstFrame) {
  Fixture fx;
  fx.install(1, 0);
  AudioClipPlayer& p = fx.pb.players->players[0];
  p.rate = 0.5;
  p.start_secs = 100.25 / 48000.0;  // between frames 99 and 100
  p.source_offset_secs = 0.25;
  std::vector<double> times(256);
  for (std::size_t i = 0; i < 256; ++i) times[i] = static_cast<double>(i + 1) / 48000.0;
  TestStrips strips(2, 256);
  const ClipBlock block{0.0, 256, 48000.0F, true, false};
  prepare_clip_players_rt(fx.pb, block);
  pull_stretched_clips_rt(fx.pb, block, times, nullptr);
  const ClipStretcher& s = *p.stretcher;
  ASSERT_EQ(s.range_count, 1U);
  EXPECT_EQ(s.ranges[0].first, 100U);
  EXPECT_EQ(s.ranges[0].end, 256U);
  render_clip_players_rt(fx.pb, strips.view(), times, 256);
  EXPECT_EQ(strips.left[1][99], 0.0F);
  // Frame 100 lies 0.75 frames into the clip: position round(12000.75) =
  // 12001 (the direct path would read source frame 12000.375 there).
  EXPECT_NEAR(strips.left[1][100] / fade_gain(p, times[100] - p.start_secs), 12002.0F, 0.05F);
  EXPECT_NEAR(strips.left[1][255] / fade_gain(p, times[255] - p.start_secs), 12157.0F, 0.05F);
}

// A transport block by block as the frame loop steps it: the loop [0.5 s,
// 1 s) wraps at the frame that reaches its end.
struct LoopingTransport {
  std::uint64_t samples = 0;
  std::vector<double> times = std::vector<double>(256);

  ClipBlock next_block(bool playing = true) const {
    return ClipBlock{static_cast<double>(samples) / 48000.0, 256, 48000.0F, playing, true, true, 0.5, 1.0};
  }
  void step() {
    for (std::size_t i = 0; i < 256; ++i) {
      ++samples;
      if (samples >= 48000) samples -= 24000;
      times[i] = static_cast<double>(samples) / 48000.0;
    }
  }
};

// The pass after a known wrap is primed on the standby stream before the
// wrap, a block's worth per block, and taken over at the wrap's frame: the
// block that wraps renders only the frames it plays.
TEST(ClipPlayback, TheStandbyIsPrimedAheadOfAWrapAndTakesOverThere) {
  Fixture fx;
  fx.install(1, 0);
  ClipStretcher& s = *fx.pb.players->players[0].stretcher;
  RampEngineState standby;
  s.standby = ramp_engine(&standby, true);
  RampEngineState& playing = *fx.engines[0];

  LoopingTransport tr;
  tr.samples = 38400;  // 0.8 s: the wrap is 9600 frames ahead
  bool wrapped = false;
  for (int block = 0; block < 60 && !wrapped; ++block) {
    const ClipBlock b = tr.next_block();
    tr.step();
    const std::int64_t before = standby.rendered + playing.rendered;
    const int seeks = standby.seeks + playing.seeks;
    const int resets = standby.resets + playing.resets;
    {
      const RtGuardScope rt;
      prepare_clip_players_rt(fx.pb, b);
      pull_stretched_clips_rt(fx.pb, b, tr.times, nullptr);
    }
    const std::int64_t work = standby.rendered + playing.rendered - before;
    wrapped = tr.times[255] < tr.times[0];
    if (block == 0) continue;  // the start: primed on the spot
    if (!wrapped) {
      // Delivery plus at most one block of priming.
      EXPECT_LE(work, 2 * 256) << block;
      continue;
    }
    EXPECT_EQ(s.standby_warmup, 0);
    EXPECT_EQ(standby.seeks + playing.seeks, seeks);
    EXPECT_EQ(standby.resets + playing.resets, resets);
    EXPECT_EQ(work, 256);  // only the frames heard
    ASSERT_EQ(s.range_count, 2U);
    EXPECT_EQ(s.engine.state, &standby);  // the streams traded places
    const std::size_t w = s.ranges[1].first;
    EXPECT_EQ(s.ranges[0].end, w);
    EXPECT_EQ(s.out_left[w], 24001.0F);  // position 24000: the loop start
  }
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(standby.seeks, 1);

  // Then in step: the next block renders its own frames and nothing else.
  const ClipBlock b = tr.next_block();
  tr.step();
  const std::int64_t before = standby.rendered + playing.rendered;
  prepare_clip_players_rt(fx.pb, b);
  pull_stretched_clips_rt(fx.pb, b, tr.times, nullptr);
  EXPECT_EQ(standby.rendered + playing.rendered - before, 256);
  EXPECT_EQ(s.produced_frames, 256U);
}

// While stopped the stretcher primes toward the position Play will start
// from, a block's worth per block, so Play finds it ready.
TEST(ClipPlayback, AStoppedTransportPrimesForPlayABlockAtATime) {
  Fixture fx;
  fx.install(1, 0);
  ClipStretcher& s = *fx.pb.players->players[0].stretcher;
  RampEngineState& st = *fx.engines[0];
  const ClipBlock stopped{1.0, 256, 48000.0F, false, false};
  for (int block = 0; block < 16; ++block) {
    const std::int64_t before = st.rendered;
    prepare_clip_players_rt(fx.pb, stopped);
    pull_stretched_clips_rt(fx.pb, stopped, {}, nullptr);
    EXPECT_EQ(s.produced_frames, 0U);
    EXPECT_LE(st.rendered - before, 256) << block;
  }
  EXPECT_EQ(s.next_position, 48001);
  EXPECT_EQ(s.warmup_left, 0);
  EXPECT_EQ(st.seeks, 1);

  std::vector<double> times(256);
  for (std::size_t i = 0; i < 256; ++i) times[i] = 1.0 + static_cast<double>(i + 1) / 48000.0;
  const ClipBlock play{1.0, 256, 48000.0F, true, false};
  const std::int64_t before = st.rendered;
  prepare_clip_players_rt(fx.pb, play);
  pull_stretched_clips_rt(fx.pb, play, times, nullptr);
  EXPECT_EQ(st.rendered - before, 256);
  EXPECT_EQ(st.seeks, 1);
  EXPECT_EQ(s.out_left[0], 48002.0F);
}

TEST(ClipPlayback, StoppedTransportProducesNothing) {
  Fixture fx;
  fx.install(2, 1);
  prepare_clip_players_rt(fx.pb, {0.1, 64, 48000.0F, false, false});
  pull_stretched_clips_rt(fx.pb, {0.1, 64, 48000.0F, false, false}, {}, nullptr);
  for (const auto& p : fx.pb.players->players) {
    if (p.stretcher) {
      EXPECT_EQ(p.stretcher->produced_frames, 0U);
    }
  }
  EXPECT_FALSE(fx.pb.active_valid);
}

struct CountingPool {
  int runs = 0;
  static void run(void* pool, std::size_t items, void (*item)(void*, std::size_t) noexcept, void* arg) noexcept {
    ++static_cast<CountingPool*>(pool)->runs;
    for (std::size_t i = items; i-- > 0;) item(arg, i);  // any order must do
  }
};

TEST(ClipPlayback, FourStretchedClipsUseThePoolWithIdenticalResults) {
  for (std::size_t stretched : {3U, 4U}) {
    Fixture serial;
    Fixture pooled;
    serial.install(stretched, 2);
    pooled.install(stretched, 2);
    CountingPool counter;
    const ParallelRunner pool{&counter, 2, &CountingPool::run};
    const ClipBlock block{0.2, 512, 48000.0F, true, false};
    std::vector<double> times(512);
    for (std::size_t i = 0; i < 512; ++i) times[i] = 0.2 + static_cast<double>(i + 1) / 48000.0;
    prepare_clip_players_rt(serial.pb, block);
    pull_stretched_clips_rt(serial.pb, block, times, nullptr);
    {
      const RtGuardScope rt;
      prepare_clip_players_rt(pooled.pb, block);
      pull_stretched_clips_rt(pooled.pb, block, times, &pool);
    }
    EXPECT_EQ(counter.runs, stretched >= 4 ? 1 : 0);
    for (std::size_t i = 0; i < stretched; ++i) {
      EXPECT_EQ(serial.pb.players->players[i].stretcher->out_left,
                pooled.pb.players->players[i].stretcher->out_left);
    }
    EXPECT_TRUE(pooled.pb.active_valid);
    EXPECT_EQ(pooled.pb.active_count, stretched + 2);
  }
}

TEST(ClipPlayback, TimesAreConvertedAtMost256PlayersPerBlock) {
  ClipPlayback pb;
  auto list = make_owned<ClipPlayerList>();
  list->players.resize(600);
  for (auto& p : list->players) {
    p.start_beats = 2.0;
    p.length_beats = 1.0;
  }
  (void)install_clip_players_rt(pb, std::move(list), nullptr, testing::test_resolver());
  const core::TempoMap map = core::build_tempo_map({}, 120.0);
  for (std::size_t expected : {256U, 512U, 600U, 600U}) {
    convert_clip_times_rt(pb, map);
    EXPECT_EQ(pb.converted_players, expected);
  }
  EXPECT_DOUBLE_EQ(pb.players->players[599].start_secs, 1.0);
  EXPECT_DOUBLE_EQ(pb.players->players[599].length_secs, 0.5);
  restart_clip_time_conversion_rt(pb);
  EXPECT_EQ(pb.converted_players, 0U);

  // No active storage: the list stays invalid and every player renders.
  prepare_clip_players_rt(pb, {0.0, 64, 48000.0F, true, false});
  EXPECT_FALSE(pb.active_valid);
}

TEST(ClipPlayback, InstallHandsBackTheOldListAndRelinks) {
  ClipPlayback pb;
  auto first = make_owned<ClipPlayerList>();
  first->players.resize(1);
  first->players[0].track_id = "t3";
  (void)install_clip_players_rt(pb, std::move(first), nullptr, testing::test_resolver());
  EXPECT_EQ(pb.players->players[0].strip_row, 3U);
  const StripResolver other{nullptr, [](const void*, std::string_view) noexcept -> std::size_t { return 7; }};
  relink_clip_players_rt(pb, other);
  EXPECT_EQ(pb.players->players[0].strip_row, 7U);

  auto second = make_owned<ClipPlayerList>();
  second->players.resize(2);
  RetiredClipPlayers old = install_clip_players_rt(pb, std::move(second), nullptr, testing::test_resolver());
  ASSERT_TRUE(old.players);
  EXPECT_EQ(pb.players->players.size(), 2U);
  EXPECT_EQ(pb.players->players[1].strip_row, 0U);  // no strip: fallback row
}

}  // namespace
}  // namespace kv::audio
