// The input stage: input channel texts, the armed inputs recorded into the
// record ring only while a recording runs, the routes frozen for the take,
// the capture backlog kept at three blocks, the control room's talkback and
// external source, and the external source into the master strip.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/input_stage.hpp"
#include "audio/engine/master_stage.hpp"
#include "audio/engine/monitor_routes.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/engine/render_stages.hpp"
#include "audio/mixer/track_strip.hpp"
#include "audio/recorder/recorder.hpp"
#include "core/observer/observer_state.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

constexpr std::uint32_t kInputStageBlock = 256;

TEST(InputStage, ChannelTextsResolveToClampedPairs) {
  struct Case {
    const char* text;
    std::uint32_t max_channel;
    bool readable;
    std::uint32_t first, second;
  };
  const Case cases[] = {
      {"2+3", 3, true, 2, 3},        {"2+3", 1, true, 1, 1},   {"5", 7, true, 5, 5},
      {"5", 3, true, 3, 3},          {" +1 , 0 ", 3, true, 1, 0}, {"a+1", 3, false, 0, 0},
      {"1+a", 3, true, 1, 1},        {"mic", 3, true, 0, 0},   {"", 3, true, 0, 0},
      {" / : ", 3, true, 0, 0},      {"-1", 3, false, 0, 0},   {"99999999999999999999", 3, false, 0, 0},
      {"1/2:3", 3, true, 1, 2},
  };
  for (const Case& c : cases) {
    std::uint32_t first = 77, second = 77;
    EXPECT_EQ(parse_input_channels(c.text, c.max_channel, first, second), c.readable) << c.text;
    if (c.readable) {
      EXPECT_EQ(first, c.first) << c.text;
      EXPECT_EQ(second, c.second) << c.text;
    }
  }
}

const std::vector<MonitorRoute> kArmedTracks = {{"A", "1", false}, {"B", "0+1", true}};
const std::vector<MonitorRoute> kNoArmedTrack;

// Two tracks on a stereo input; by default both are armed: "A" records
// input channel 1 on both sides, "B" the pair 0 and 1 and is monitored.
struct InputRoad {
  explicit InputRoad(const std::vector<MonitorRoute>& armed = kArmedTracks) {
    capture = new_input_capture(shared);
    capture->channel_count.store(2);
    capture->capture_open.store(1);
    h.ctx->capture = capture;
    std::vector<core::Track> tracks(2);
    tracks[0].id = "A";
    tracks[0].kind = "audio";
    tracks[1].id = "B";
    tracks[1].kind = "audio";
    MixerBuild build = build_mixer_topology(tracks, 48000);
    send(AudioCommand::InstallMixerTopology{std::move(build.topology)});
    routes(armed);
    send(AudioCommand::Play{});
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  void routes(std::vector<MonitorRoute> list) {
    auto owned = make_owned<MonitorRouteList>();
    owned->routes = std::move(list);
    send(AudioCommand::SetMonitorRoutes{std::move(owned)});
  }
  // Input channel 0 at `frame` of a pushed block; channel 1 is its negative.
  static float left_at(float base, float step, std::uint32_t frame) { return base + step * static_cast<float>(frame); }
  static float input_at(std::uint32_t channel, float base, float step, std::uint32_t frame) {
    return channel == 0 ? left_at(base, step, frame) : -left_at(base, step, frame);
  }
  // `frames` frames of stereo input, left = base + step × frame, right = -left.
  void push_block(float base, float step = 1.0F, std::uint32_t frames = kInputStageBlock) {
    std::vector<float> samples;
    for (std::uint32_t f = 0; f < frames; ++f) {
      samples.push_back(left_at(base, step, f));
      samples.push_back(-left_at(base, step, f));
    }
    ASSERT_TRUE(push_input_samples_rt(*capture, samples.data(), samples.size()));
  }
  void block(float base, float step = 1.0F) {
    push_block(base, step);
    h.render(kInputStageBlock);
  }
  // Edits the control room the way the dispatcher stores it.
  template <class Edit>
  void control_room(Edit edit) {
    core::ControlRoomParams p = h.observer->control_room.read();
    edit(p);
    h.observer->control_room.write(p);
  }
  // The input stage alone for one block, the master strip's input cleared
  // first so that what the stage adds to it stays visible.
  const TrackStrip& input_stage_only(std::uint32_t frames) {
    RenderContext& ctx = *h.ctx;
    TrackStrip& master = *master_strip_of(ctx);
    std::fill_n(master.in_l.begin(), frames, 0.0F);
    std::fill_n(master.in_r.begin(), frames, 0.0F);
    read_control_room_rt(ctx);
    run_input_monitoring_rt(ctx, frames);
    run_input_stage_rt(ctx, frames);
    return master;
  }
  std::uint64_t unread() const { return shared->input_ring.write_pos.load() - shared->input_ring.read_pos.load(); }
  std::uint64_t written() const { return shared->record_ring.write_pos.load(); }
  float recorded(std::uint64_t i) const { return shared->record_ring.samples[i & shared->record_ring.mask]; }

  std::shared_ptr<RecorderShared> shared = new_recorder_shared();
  std::shared_ptr<InputCapture> capture;
  testing::RenderHarness h;
};

TEST(InputStage, ArmedInputsReachTheRecordRingOnlyWhileARecordingRuns) {
  InputRoad road;
  road.block(1000.0F);
  EXPECT_EQ(road.written(), 0U) << "no recording: nothing is recorded";
  EXPECT_EQ(road.shared->input_ring.read_pos.load(), road.shared->input_ring.write_pos.load())
      << "monitored input is still consumed";
  for (const char* id : {"A", "B"}) {
    EXPECT_TRUE(road.h.ctx->mixer->rows[row_of(*road.h.ctx->mixer, id)].input_monitored) << id;
  }

  road.shared->capture_running.store(1);
  road.block(2000.0F);
  ASSERT_EQ(road.written(), 4U * kInputStageBlock) << "two routes, a stereo pair each, per frame";
  EXPECT_EQ(road.shared->take_started.load(), 1U);
  EXPECT_EQ(road.shared->take_first_sample.load(), 0U);
  for (std::uint64_t f = 0; f < kInputStageBlock; ++f) {
    const float v = 2000.0F + static_cast<float>(f);
    EXPECT_EQ(road.recorded(4 * f + 0), -v) << f;  // A: channel 1 on both sides
    EXPECT_EQ(road.recorded(4 * f + 1), -v) << f;
    EXPECT_EQ(road.recorded(4 * f + 2), v) << f;  // B: channels 0 and 1
    EXPECT_EQ(road.recorded(4 * f + 3), -v) << f;
  }

  road.h.render(kInputStageBlock);  // the input is late: silent frames, nothing consumed
  ASSERT_EQ(road.written(), 8U * kInputStageBlock);
  EXPECT_EQ(road.recorded(4 * kInputStageBlock + 2), 0.0F);

  road.shared->capture_running.store(0);
  road.block(3000.0F);
  EXPECT_EQ(road.written(), 8U * kInputStageBlock) << "a stopped recording records nothing";
  EXPECT_EQ(road.shared->take_started.load(), 0U);
}

TEST(InputStage, RouteChangesDuringARecordingLeaveTheTakesRoutesAlone) {
  InputRoad road;
  road.shared->capture_running.store(1);
  road.block(100.0F);
  road.routes({{"B", "0", true}});
  road.block(200.0F);
  ASSERT_EQ(road.written(), 8U * kInputStageBlock) << "still two routes per frame";
  EXPECT_EQ(road.recorded(4 * kInputStageBlock + 2), 200.0F);
  EXPECT_EQ(road.recorded(4 * kInputStageBlock + 3), -200.0F);

  road.shared->capture_running.store(0);
  road.block(300.0F);
  road.shared->capture_running.store(1);
  road.block(400.0F);
  ASSERT_EQ(road.written(), 8U * kInputStageBlock + 2U * kInputStageBlock) << "the next recording takes the new single route";
  EXPECT_EQ(road.recorded(8 * kInputStageBlock), 400.0F);
  EXPECT_EQ(road.recorded(8 * kInputStageBlock + 1), 400.0F);
}

// A recording running while its stream is rebuilt goes on in the next
// stream: the same take with the routes it froze (the new stream has none
// installed yet), silence for the frames played before the new input opens,
// nothing restamped. At the same rate nothing cuts it; at another rate its
// next frame begins a part of its own at that rate.
TEST(InputStage, ARecordingGoesOnAcrossAStreamRebuild) {
  for (const float rate : {48000.0F, 96000.0F}) {
    InputRoad road;
    road.shared->capture_running.store(1);
    road.block(100.0F);
    ASSERT_EQ(road.written(), 4U * kInputStageBlock);

    RenderHandles back = release_render_handles(*road.h.ctx);
    road.h.ctx = build_render_context(StreamFacts{rate, 2, false}, std::move(back));
    road.capture->capture_open.store(0);
    road.h.render(kInputStageBlock);
    ASSERT_EQ(road.written(), 8U * kInputStageBlock) << rate << ": frames played without the input keep their place";
    for (std::uint64_t i = 4U * kInputStageBlock; i < 8U * kInputStageBlock; ++i) {
      ASSERT_EQ(road.recorded(i), 0.0F) << rate << " at " << i;
    }
    road.capture->capture_open.store(1);
    road.block(300.0F);
    ASSERT_EQ(road.written(), 12U * kInputStageBlock) << rate << ": both frozen routes go on";
    EXPECT_EQ(road.recorded(8 * kInputStageBlock + 2), 300.0F) << rate;
    EXPECT_EQ(road.recorded(8 * kInputStageBlock + 3), -300.0F) << rate;
    EXPECT_EQ(road.shared->take_first_sample.load(), 0U) << rate << ": the take was not begun again";

    const std::uint64_t cuts = road.shared->take_cuts_written.load();
    if (rate == 48000.0F) {
      EXPECT_EQ(cuts, 0U) << "the transport went on where it was: nothing cuts the take";
    } else {
      ASSERT_EQ(cuts, 1U);
      const TakeCut& cut = road.shared->take_cuts[0];
      EXPECT_EQ(cut.sample_rate, 96000U);
      EXPECT_EQ(cut.frame, kInputStageBlock);
      EXPECT_EQ(cut.ring_at, 4U * kInputStageBlock);
      // Where the transport stood, within a frame of the new rate.
      EXPECT_NEAR(cut.beats, static_cast<double>(kInputStageBlock) / 48000.0 * 2.0, 1.5 / 96000.0 * 2.0);
    }
  }
}

// A recording stopped and another begun while the stream was down is not
// the one that ran: the next stream freezes the new recording's routes.
TEST(InputStage, ARebuildDoesNotCarryAFinishedRecordingIntoTheNextOne) {
  InputRoad road;
  road.shared->capture_running.store(1);
  road.block(100.0F);
  RenderHandles back = release_render_handles(*road.h.ctx);
  road.shared->capture_generation.fetch_add(2);  // a stop, then another recording
  road.h.ctx = build_render_context(StreamFacts{48000.0F, 2, false}, std::move(back));
  road.block(200.0F);
  EXPECT_EQ(road.written(), 4U * kInputStageBlock) << "no route installed in the new stream: nothing recorded";
  EXPECT_FALSE(road.h.ctx->input.take.take_active);
}

TEST(InputStage, BacklogIsCutToThreeBlocks) {
  InputRoad road;
  road.h.render(kInputStageBlock);  // routes and topology installed
  for (int i = 0; i < 10; ++i) road.push_block(0.0F);
  road.h.render(kInputStageBlock);
  EXPECT_EQ(road.capture->input_trimmed_frames.load(), 7U * kInputStageBlock);
  EXPECT_EQ(road.shared->input_ring.write_pos.load() - road.shared->input_ring.read_pos.load(), 2U * 2U * kInputStageBlock);
}

// A loop's wrap early in a device block cuts it into a short pass and the
// rest: the block's input is one block, not three short passes' worth, so
// none of it is skipped and the take reads every frame in turn.
TEST(InputStage, AWrapEarlyInABlockSkipsNoInput) {
  InputRoad road;
  // 120 bpm at 48 kHz: the loop's end falls on frame 10 of the second block.
  const double end_beats = static_cast<double>(kInputStageBlock + 10) / 24000.0;
  road.send(AudioCommand::SetLooping{0.0, end_beats, true});
  road.shared->capture_running.store(1);
  for (std::uint32_t b = 0; b < 4; ++b) {
    road.block(static_cast<float>(b * kInputStageBlock));
  }
  // Wrapped on frames 10, 20 and 30 of the last three blocks.
  EXPECT_EQ(road.h.observer->loop_wraps.load(), 3U);
  EXPECT_EQ(road.capture->input_trimmed_frames.load(), 0U);
  ASSERT_EQ(road.written(), 4U * 4U * kInputStageBlock);
  for (std::uint64_t f = 0; f < 4U * kInputStageBlock; ++f) {
    ASSERT_EQ(road.recorded(4 * f + 2), static_cast<float>(f)) << "frame " << f;
  }
}

// A block read late sees the next period already waiting; the round trip
// a take is placed by stays the steady one. A backlog that stays is counted
// once a whole window has seen it.
TEST(InputStage, TheRoundTripCountsTheSteadyBacklogNotOneLateBlock) {
  InputRoad road;
  const auto published = [&] { return static_cast<double>(road.shared->input_latency_secs.load()); };
  const double period = static_cast<double>(kInputStageBlock) / 48000.0;
  for (int i = 0; i < 8; ++i) road.block(0.0F);
  const double steady = published();
  ASSERT_GT(steady, 0.0);

  road.push_block(0.0F);
  road.block(0.0F);  // read late: one period still waits behind it
  EXPECT_NEAR(published(), steady, 1e-6) << "one late block moved the round trip";
  road.h.render(kInputStageBlock);  // caught up
  EXPECT_NEAR(published(), steady, 1e-6);

  // A period that stays waiting is counted within two windows.
  road.push_block(0.0F);
  for (int i = 0; i < 160; ++i) road.block(0.0F);
  EXPECT_NEAR(published(), steady + period, 1e-6) << "a lasting backlog is not counted";

  // Back to no backlog, then the input goes unread for a block and comes
  // back with two periods waiting: the floor starts again, and the period
  // left behind after the read counts at once.
  road.h.render(kInputStageBlock);
  for (int i = 0; i < 160; ++i) road.block(0.0F);
  ASSERT_NEAR(published(), steady, 1e-6);
  road.routes(kNoArmedTrack);
  road.h.render(kInputStageBlock);
  road.push_block(0.0F);
  road.routes(kArmedTracks);
  road.block(0.0F);
  EXPECT_NEAR(published(), steady + period, 1e-6) << "the floor of the input's earlier use was kept";
}

// No track armed: talkback and the external source alone read the input,
// each from its channel clamped to the capture's last, and the control room
// hears them on the monitor.
TEST(InputStage, TalkbackAndExternalSourceReachTheMonitorFromTheirChannels) {
  struct Case {
    std::int32_t talkback;
    std::int32_t external;
    std::uint32_t left_channel, right_channel;  // heard on the device's left and right
  };
  const Case cases[] = {
      {5, -1, 1, 1},  // past the last channel of a stereo input: channel 1
      {0, -1, 0, 0},
      {-1, 1, 1, 1},  // a pair starting at the last channel: channel 1 on both sides
      {-1, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "talkback " << c.talkback << ", external " << c.external);
    InputRoad road(kNoArmedTrack);
    road.h.observer->native_output_owned.store(1);
    road.h.observer->talkback_active.store(1);
    road.control_room([&](core::ControlRoomParams& p) {
      p.talkback_source = c.talkback;
      p.talkback_targets = 0x10;  // talkback on the monitor
      p.external_source = c.external;
    });
    for (int i = 0; i < 40; ++i) road.block(0.1F, 0.001F);  // the monitor's gains settle (10 ms one-poles)
    EXPECT_EQ(road.unread(), 0U) << "the input is consumed";
    for (std::uint32_t f = 0; f < kInputStageBlock; ++f) {
      ASSERT_FLOAT_EQ(road.h.buffer[2 * f], InputRoad::input_at(c.left_channel, 0.1F, 0.001F, f)) << f;
      ASSERT_FLOAT_EQ(road.h.buffer[2 * f + 1], InputRoad::input_at(c.right_channel, 0.1F, 0.001F, f)) << f;
    }
  }
}

TEST(InputStage, LateInputGivesSilentTalkbackAndConsumesNothing) {
  InputRoad road(kNoArmedTrack);
  road.block(0.1F, 0.001F);
  EXPECT_EQ(road.unread(), 2U * kInputStageBlock) << "no talkback, external source or route: the input is not read";
  EXPECT_EQ(road.h.ctx->input.talkback, nullptr);

  road.control_room([](core::ControlRoomParams& p) { p.talkback_source = 0; });
  road.h.render(kInputStageBlock);
  const float* talkback = road.h.ctx->input.talkback;
  ASSERT_NE(talkback, nullptr);
  EXPECT_EQ(talkback[kInputStageBlock - 1], InputRoad::left_at(0.1F, 0.001F, kInputStageBlock - 1)) << "the waiting block is read";
  EXPECT_EQ(road.unread(), 0U);

  road.push_block(0.5F, 0.001F, kInputStageBlock / 2);  // only half a block arrives in time
  road.h.render(kInputStageBlock);
  for (std::uint32_t f = 0; f < kInputStageBlock / 2; ++f) EXPECT_EQ(talkback[f], InputRoad::left_at(0.5F, 0.001F, f)) << f;
  for (std::uint32_t f = kInputStageBlock / 2; f < kInputStageBlock; ++f) EXPECT_EQ(talkback[f], 0.0F) << f;
  EXPECT_EQ(road.unread(), 0U);

  road.h.render(kInputStageBlock);  // nothing arrives
  EXPECT_TRUE(std::all_of(talkback, talkback + kInputStageBlock, [](float x) { return x == 0.0F; }));
  EXPECT_EQ(road.unread(), 0U);
  road.push_block(0.7F, 0.001F);
  road.h.render(kInputStageBlock);
  EXPECT_EQ(talkback[0], 0.7F) << "reading resumes exactly where the input stopped";
  EXPECT_EQ(talkback[kInputStageBlock - 1], InputRoad::left_at(0.7F, 0.001F, kInputStageBlock - 1));
  EXPECT_EQ(road.unread(), 0U);
}

// The external source sent to the master strip: g follows a 10 ms one-pole
// toward 1, and back to 0 once it is no longer sent, after which nothing is
// added.
TEST(InputStage, ExternalSourceRampsIntoTheMasterStripAndFadesOut) {
  InputRoad road(kNoArmedTrack);
  road.h.render(kInputStageBlock);  // the mixer is installed
  road.control_room([](core::ControlRoomParams& p) {
    p.external_source = 0;
    p.external_to_master = true;
    p.external_gain = 0.5F;
  });
  constexpr double kTau = 0.01 * 48000.0;  // frames
  constexpr float kLevel = 0.8F;
  for (std::uint32_t b = 0; b < 2; ++b) {
    road.push_block(kLevel, 0.0F);
    const TrackStrip& master = road.input_stage_only(kInputStageBlock);
    for (std::uint32_t f = 0; f < kInputStageBlock; ++f) {
      const double g = 1.0 - std::exp(-static_cast<double>(b * kInputStageBlock + f + 1) / kTau);
      ASSERT_NEAR(master.in_l[f], kLevel * 0.5 * g, 1e-5) << b * kInputStageBlock + f;
      ASSERT_NEAR(master.in_r[f], -kLevel * 0.5 * g, 1e-5) << b * kInputStageBlock + f;
    }
  }
  for (int b = 0; b < 40; ++b) {
    road.push_block(kLevel, 0.0F);
    (void)road.input_stage_only(kInputStageBlock);
  }
  // Single precision leaves the one-pole about 1.4e-5 short of 1 (0.0001 dB).
  EXPECT_NEAR(road.h.ctx->input.external_master_gain, 1.0F, 2e-5F);

  road.control_room([](core::ControlRoomParams& p) { p.external_to_master = false; });
  road.push_block(kLevel, 0.0F);
  const TrackStrip& master = road.input_stage_only(kInputStageBlock);
  for (std::uint32_t f = 0; f < kInputStageBlock; ++f) {
    ASSERT_NEAR(master.in_l[f], kLevel * 0.5 * std::exp(-static_cast<double>(f + 1) / kTau), 1e-5) << f;
  }
  // Below 1e-4 after ln(1e4) × 480 = 4421 frames: inside the 18th block.
  for (int b = 2; b < 18; ++b) {
    road.push_block(kLevel, 0.0F);
    (void)road.input_stage_only(kInputStageBlock);
    ASSERT_GT(road.h.ctx->input.external_master_gain, 0.0F) << b;
  }
  road.push_block(kLevel, 0.0F);
  EXPECT_GT(road.input_stage_only(kInputStageBlock).in_l[kInputStageBlock - 1], 0.0F) << "still adding in its last block";
  EXPECT_EQ(road.h.ctx->input.external_master_gain, 0.0F);
  road.push_block(kLevel, 0.0F);
  const TrackStrip& after = road.input_stage_only(kInputStageBlock);
  EXPECT_TRUE(std::all_of(after.in_l.begin(), after.in_l.begin() + kInputStageBlock, [](float x) { return x == 0.0F; }));
}

// The source switched off while it is sent to the master strip: the fade-out
// must not play the last block read again.
TEST(InputStage, ExternalFadeOutWithoutInputAddsNothing) {
  InputRoad road(kNoArmedTrack);
  road.h.render(kInputStageBlock);
  road.control_room([](core::ControlRoomParams& p) {
    p.external_source = 0;
    p.external_to_master = true;
  });
  for (int b = 0; b < 4; ++b) {
    road.push_block(0.8F, 0.0F);
    (void)road.input_stage_only(kInputStageBlock);
  }
  const float before = road.h.ctx->input.external_master_gain;
  road.control_room([](core::ControlRoomParams& p) { p.external_source = -1; });
  const TrackStrip& master = road.input_stage_only(kInputStageBlock);
  EXPECT_TRUE(std::all_of(master.in_l.begin(), master.in_l.begin() + kInputStageBlock, [](float x) { return x == 0.0F; }));
  EXPECT_GT(road.h.ctx->input.external_master_gain, 0.0F);
  EXPECT_LT(road.h.ctx->input.external_master_gain, before) << "the gain still fades";
}

}  // namespace
}  // namespace kv::audio
