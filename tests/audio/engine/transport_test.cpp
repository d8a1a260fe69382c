#include "audio/engine/transport.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "audio/engine/render_context.hpp"
#include "audio/mixer/events/transport_events.hpp"
#include "core/tempo/tempo_map.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

void send(RenderHarness& h, AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }

TEST(TransportClock, BlockWithoutWrapAdvancesBy512Samples) {
  RenderHarness h;
  send(h, AudioCommand::Seek{1.0});
  send(h, AudioCommand::Play{});
  h.render(512);
  const std::uint64_t start = h.ctx->transport.position_samples;
  h.render(512);
  EXPECT_EQ(h.ctx->transport.position_samples, start + 512);
  h.render(512);
  EXPECT_EQ(h.ctx->transport.position_samples, start + 1024);
}

TEST(TransportClock, StoppedTransportDoesNotMove) {
  RenderHarness h;
  send(h, AudioCommand::Seek{2.0});
  h.render(512);
  EXPECT_EQ(h.ctx->transport.position_samples, 48000U);  // beat 2 at 120 bpm
  EXPECT_DOUBLE_EQ(h.ctx->transport.position_beats, 2.0);
}

TEST(TransportClock, FewerSamplesThanChannelsRunNoFrame) {
  RenderHarness h;
  send(h, AudioCommand::Play{});
  h.render(16);
  const std::uint64_t before = h.ctx->transport.position_samples;
  h.render_samples(1);
  EXPECT_EQ(h.ctx->transport.position_samples, before);
}

// 120 bpm, 48 kHz: a beat is 24000 samples. From 7.9999 (sample 191998 after
// rounding, the first frame's) the frame whose position reaches sample
// 192000 (frame 2) wraps. The block is rendered in two passes, the second
// starting at the wrap (the frame positions are the last pass's).
TEST(TransportClock, LoopWrapsAtTheExactFrameInsideTheBlock) {
  RenderHarness h;
  send(h, AudioCommand::SetLooping{4.0, 8.0, true});
  send(h, AudioCommand::Seek{7.9999});
  send(h, AudioCommand::Play{});
  h.render(2);
  const auto& beats = h.ctx->frame_beats;
  EXPECT_DOUBLE_EQ(beats[0], 191998.0 / 24000.0);
  EXPECT_LT(beats[1], 8.0);
  EXPECT_EQ(h.ctx->transport.loop_wraps, 0U);
  send(h, AudioCommand::Seek{7.9999});
  h.render(512);
  EXPECT_EQ(h.ctx->transport.loop_wraps, 1U);
  EXPECT_NEAR(beats[0], 4.0, 1e-9);
  for (std::size_t f = 1; f < 510; ++f) EXPECT_NEAR(beats[f] - beats[f - 1], 1.0 / 24000.0, 1e-9) << f;
  // The sample position follows the wrap: beat 4 is sample 96000, plus the
  // 509 frames after the wrap frame.
  EXPECT_EQ(h.ctx->transport.position_samples, 96000U + 509U);
}

// Every frame carries its transport position, in the same convention as
// its seconds; a stopped block holds the position on every frame, so a
// capture starting on any frame stamps where that frame is. The first frame
// after Play (or a seek) is the position itself; the next block goes on
// from the frame after the last one.
TEST(TransportClock, FramePositionsFollowTheClock) {
  RenderHarness h;
  send(h, AudioCommand::Seek{3.0});
  h.render(64);
  for (std::size_t f = 0; f < 64; ++f) EXPECT_EQ(h.ctx->frame_beats[f], 3.0);
  send(h, AudioCommand::Play{});
  h.render(64);
  for (std::size_t f = 0; f < 64; ++f) {
    EXPECT_DOUBLE_EQ(h.ctx->frame_beats[f], 3.0 + static_cast<double>(f) / 24000.0);
    EXPECT_DOUBLE_EQ(h.ctx->frame_secs[f] * 2.0, h.ctx->frame_beats[f]);
  }
  h.render(64);
  for (std::size_t f = 0; f < 64; ++f) {
    EXPECT_DOUBLE_EQ(h.ctx->frame_beats[f], 3.0 + static_cast<double>(64 + f) / 24000.0);
  }
  send(h, AudioCommand::Seek{5.0});
  h.render(64);
  EXPECT_DOUBLE_EQ(h.ctx->frame_beats[0], 5.0);
  EXPECT_DOUBLE_EQ(h.ctx->frame_beats[1], 5.0 + 1.0 / 24000.0);
}

TEST(TransportClock, SeekPastTheLoopEndDisarmsTheLoop) {
  RenderHarness h;
  send(h, AudioCommand::SetLooping{4.0, 8.0, true});
  send(h, AudioCommand::Seek{10.0});
  send(h, AudioCommand::Play{});
  h.render(512);
  EXPECT_FALSE(h.ctx->transport.loop_armed);
  EXPECT_GT(h.ctx->transport.position_beats, 10.0);
  // Back before the end: armed again.
  send(h, AudioCommand::Seek{5.0});
  h.render(1);
  EXPECT_TRUE(h.ctx->transport.loop_armed);
}

TEST(TransportCommands, PlayJustBeforeTheLoopEndLeavesItUnarmed) {
  RenderHarness h;
  send(h, AudioCommand::SetLooping{4.0, 8.0, true});
  send(h, AudioCommand::Seek{8.0 - 1e-9});
  send(h, AudioCommand::Play{});
  h.render(0);
  EXPECT_FALSE(h.ctx->transport.loop_armed);
}

TEST(TransportCommands, TempoAndMetronomeValuesAreSanitised) {
  RenderHarness h;
  send(h, AudioCommand::SetBpm{std::make_shared<const core::TempoMap>(core::build_tempo_map({}, 1.0)), 0.0});
  send(h, AudioCommand::SetTimeSignature{0, 0});
  send(h, AudioCommand::SetMetronome{-2.0, 0, 7.0F, true});
  h.render(0);
  EXPECT_EQ(h.ctx->transport.bpm, 1.0);
  const TransportEvents& ev = h.ctx->events;
  EXPECT_EQ(ev.clicks_per_beat, 1U);
  EXPECT_EQ(ev.beats_per_bar, 4.0);
  EXPECT_EQ(ev.metronome_volume, 1.0F);

  send(h, AudioCommand::SetTimeSignature{6, 8});
  h.render(0);
  EXPECT_EQ(h.ctx->events.beats_per_bar, 3.0);
}

TEST(TransportCommands, TempoChangeKeepsTheBeatAndMovesTheSeconds) {
  RenderHarness h;
  send(h, AudioCommand::Seek{8.0});
  send(h, AudioCommand::SetBpm{std::make_shared<const core::TempoMap>(core::build_tempo_map({}, 60.0)), 60.0});
  h.render(1);
  EXPECT_DOUBLE_EQ(h.ctx->transport.position_beats, 8.0);
  EXPECT_DOUBLE_EQ(h.ctx->transport.position_secs, 8.0);
  EXPECT_EQ(h.ctx->transport.position_samples, 384000U);
  // The replaced map went to the collector.
  bool map_retired = false;
  while (auto obj = h.collector.receiver.try_recv()) map_retired |= obj->index() == 11;
  EXPECT_TRUE(map_retired);
}

struct ClickCase {
  double beats;
  float frequency;
  float level;
};

// Two clicks per beat in 4/4: bar starts, other beats, between beats.
TEST(Metronome, AccentByPosition) {
  for (const ClickCase& c : {ClickCase{4.0, 1200.0F, 0.7F}, ClickCase{0.0, 1200.0F, 0.7F}, ClickCase{5.0, 800.0F, 0.45F},
                             ClickCase{7.0, 800.0F, 0.45F}, ClickCase{5.5, 600.0F, 0.25F}, ClickCase{4.5, 600.0F, 0.25F}}) {
    TransportEvents ev;
    set_metronome_rt(ev, 4.0, 2, 0.5F, true, c.beats - 0.25);
    dispatch_due_events_rt(ev, EventTargets{}, c.beats, 0);
    EXPECT_TRUE(ev.click.active) << c.beats;
    EXPECT_EQ(ev.click.frequency, c.frequency) << c.beats;
    EXPECT_FLOAT_EQ(ev.click.amplitude, c.level * 0.5F) << c.beats;
  }
}

TEST(Metronome, ClickStopsAfter2563SamplesAt48kHz) {
  for (const double beats : {4.0, 5.0, 5.5}) {
    TransportEvents ev;
    set_metronome_rt(ev, 4.0, 2, 1.0F, true, beats - 0.5);
    dispatch_due_events_rt(ev, EventTargets{}, beats, 0);
    int samples = 0;
    while (ev.click.active && samples < 100000) {
      (void)render_click_sample_rt(ev.click, 48000.0F);
      ++samples;
    }
    EXPECT_EQ(samples, 2563) << beats;
  }
}

// At a loop wrap the seek to the loop start counts its own click as played.
// What must know ahead of the steps where a block's frames fall (the loop
// wrap's cut) counts with the clock's own arithmetic: the block's origin as
// the block start sets it and each frame's seconds as the steps reach them,
// after a start, between blocks and after a tempo change resyncs the
// samples.
TEST(TransportClock, TheSharedArithmeticIsWhatTheClockPlays) {
  struct Case {
    const char* what;
    std::vector<AudioCommand> (*before)();
  };
  const Case cases[] = {
      {"a start", [] { return std::vector<AudioCommand>{}; }},
      {"between blocks", [] { return std::vector<AudioCommand>{}; }},
      {"a tempo change", [] {
         std::vector<AudioCommand> c;
         c.emplace_back(AudioCommand::SetBpm{std::make_shared<const core::TempoMap>(core::build_tempo_map({}, 97.0)), 97.0});
         return c;
       }},
  };
  RenderHarness h;
  send(h, AudioCommand::Seek{1.2345});
  send(h, AudioCommand::Play{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (AudioCommand& cmd : c.before()) send(h, std::move(cmd));
    h.render(0);  // the commands land; no frame plays
    const Transport& t = h.ctx->transport;
    const double origin = block_origin_samples(t, 48000.0);
    h.render(64);
    EXPECT_EQ(t.step_origin_samples, origin);
    for (std::uint32_t f = 0; f < 64; ++f) {
      ASSERT_EQ(h.ctx->frame_secs[f], stepped_secs(origin, f + 1, 48000.0)) << "frame " << f;
    }
  }
}

TEST(Metronome, PlayedIndexDoesNotClickAgain) {
  TransportEvents ev;
  set_metronome_rt(ev, 4.0, 1, 1.0F, true, 0.0);
  seek_event_cursors_rt(ev, 4.0);
  dispatch_due_events_rt(ev, EventTargets{}, 4.0, 0);
  EXPECT_FALSE(ev.click.active);
  dispatch_due_events_rt(ev, EventTargets{}, 5.0, 0);
  EXPECT_TRUE(ev.click.active);
}

// The clicks reach the device on the frame where their beat falls: beat
// 0.5 at 120 bpm is sample 12000, reached on frame 11999 of the transport.
TEST(Metronome, ClicksReachTheOutputOnTheirFrame) {
  RenderHarness h;
  h.observer->native_output_owned.store(1);
  send(h, AudioCommand::SetMetronome{4.0, 2, 1.0F, true});
  send(h, AudioCommand::Play{});
  std::vector<float> left;
  for (int b = 0; b < 26; ++b) {
    h.render(512);
    for (std::size_t i = 0; i < 512; ++i) left.push_back(h.buffer[i * 2]);
  }
  std::size_t first = left.size();
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] != 0.0F) {
      first = i;
      break;
    }
  }
  // The click starts on its own frame, 12000 (beat 0.5), with sin(0) = 0;
  // the next one sounds.
  EXPECT_EQ(first, 12001U);
}

}  // namespace
}  // namespace kv::audio
