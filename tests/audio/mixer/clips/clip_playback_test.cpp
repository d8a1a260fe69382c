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
  EXPECT_EQ(no_seek->produced_frames, 0U);  // heard through the direct path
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

TEST(ClipPlayback, StretchedFramesThenDirectWhenTheEngineRunsOut) {
  Fixture fx;
  fx.install(1, 0, /*limit=*/100);
  TestStrips strips(2, 256);
  std::vector<double> times(256);
  for (std::size_t i = 0; i < 256; ++i) times[i] = 0.5 + static_cast<double>(i + 1) / 48000.0;
  // Block starting at 0.5 s: position 24000 is beyond the engine's material.
  prepare_clip_players_rt(fx.pb, {0.5, 256, 48000.0F, true, false}, nullptr);
  EXPECT_EQ(fx.pb.players->players[0].stretcher->produced_frames, 0U);
  render_clip_players_rt(fx.pb, strips.view(), times, 256);
  EXPECT_FLOAT_EQ(strips.left[1][10], 24012.0F);  // the source (k + 1 at frame k) read directly

  Fixture near;
  near.install(1, 0, /*limit=*/40);
  for (std::size_t i = 0; i < 256; ++i) times[i] = static_cast<double>(i + 1) / 48000.0 + 0.0005;
  strips.clear();
  prepare_clip_players_rt(near.pb, {0.0005, 256, 48000.0F, true, false}, nullptr);
  const ClipStretcher& s = *near.pb.players->players[0].stretcher;
  ASSERT_EQ(s.produced_frames, 15U);  // primed at 25, runs out at 40
  render_clip_players_rt(near.pb, strips.view(), times, 256);
  const float g = fade_gain(near.pb.players->players[0], times[200]);
  EXPECT_FLOAT_EQ(strips.left[1][200], 226.0F * g);  // source frame 225 after the stretcher ended
  EXPECT_EQ(strips.right[1][5], 31.0F * fade_gain(near.pb.players->players[0], times[5]));
}

TEST(ClipPlayback, LoopWrapInsideABlockHandsTheRestToTheDirectPath) {
  Fixture fx;
  fx.install(1, 0);
  std::vector<double> times(64);
  for (std::size_t i = 0; i < 64; ++i) times[i] = 1.0 + static_cast<double>(i + 1) / 48000.0;
  for (std::size_t i = 32; i < 64; ++i) times[i] -= 0.5;  // wrap back by 0.5 s
  TestStrips strips(2, 64);
  prepare_clip_players_rt(fx.pb, {1.0, 64, 48000.0F, true, true}, nullptr);
  EXPECT_FALSE(fx.pb.active_valid);
  EXPECT_EQ(fx.pb.players->players[0].stretcher->produced_frames, 64U);
  render_clip_players_rt(fx.pb, strips.view(), times, 64);
  EXPECT_FLOAT_EQ(strips.left[1][0], 48002.0F);  // warped: the engine's frame for position 48001
  EXPECT_FLOAT_EQ(strips.right[1][31], 48033.0F);
  EXPECT_FLOAT_EQ(strips.left[1][32], 24034.0F);  // after the wrap: source frame 24033
}

TEST(ClipPlayback, StoppedTransportProducesNothing) {
  Fixture fx;
  fx.install(2, 1);
  prepare_clip_players_rt(fx.pb, {0.1, 64, 48000.0F, false, false}, nullptr);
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
    prepare_clip_players_rt(serial.pb, block, nullptr);
    {
      const RtGuardScope rt;
      prepare_clip_players_rt(pooled.pb, block, &pool);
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
  prepare_clip_players_rt(pb, {0.0, 64, 48000.0F, true, false}, nullptr);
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
