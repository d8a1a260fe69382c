// The measurement stage on a real render context and a fake input: the
// sweep alone on its channel, one input frame per output frame into the
// run's capture ring, the counters, and the run's end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/measurement_capture.hpp"
#include "audio/engine/measurement_stage.hpp"
#include "audio/engine/render_stages.hpp"
#include "audio/engine/rt_guard.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace measurement_stage_tests {

// Sample n of the test sweep: distinct and never 0.
float sweep_sample(std::uint64_t n) { return 0.001F * static_cast<float>(n + 1); }
// Input sample of frame i, channel c: encodes both.
float input_sample(std::uint64_t i, std::uint64_t c) { return static_cast<float>(i) + 0.01F * static_cast<float>(c + 1); }

struct StageRig {
  // `input_channels` 0: no capture stream runs.
  StageRig(std::uint64_t output_channels, std::uint32_t input_channels, std::uint64_t sweep_length,
           MeasurementChannels channels)
      : h(48000.0F, output_channels, false) {
    capture = new_input_capture(nullptr);
    capture->channel_count.store(input_channels);
    capture->capture_open.store(input_channels > 0 ? 1 : 0);
    h.ctx->capture = capture;
    std::vector<float> sweep(sweep_length);
    for (std::uint64_t n = 0; n < sweep_length; ++n) sweep[n] = sweep_sample(n);
    auto built = build_measurement_capture(std::move(sweep), 48000, channels);
    EXPECT_TRUE(built.has_value());
    run = *built;
    run->state.store(MeasurementState::Playing);
    h.ctx->measurement = make_owned<MeasurementIo>(MeasurementIo{run});
    out.assign(output_channels * 1024, 1.0F);  // as if the output stage had played something
  }

  // Pushes input frames [from, from + count) of the encoded input.
  void push_input(std::uint64_t from, std::uint64_t count) {
    const std::uint32_t n = capture->channel_count.load();
    std::vector<float> frame(n);
    for (std::uint64_t i = from; i < from + count; ++i) {
      for (std::uint32_t c = 0; c < n; ++c) frame[c] = input_sample(i, c);
      ASSERT_TRUE(push_input_samples_rt(*capture, frame.data(), frame.size()));
    }
  }

  void block(std::uint32_t frames) {
    const RtGuardScope realtime;
    run_measurement_stage_rt(*h.ctx, std::span<float>(out.data(), frames * h.ctx->output_channels), frames);
  }

  std::vector<float> captured() const {
    std::vector<float> v;
    for (std::uint64_t i = run->capture_read.load(); i < run->capture_write.load(); ++i) {
      v.push_back(run->capture[i & run->capture_mask]);
    }
    return v;
  }

  testing::RenderHarness h;
  std::shared_ptr<InputCapture> capture;
  std::shared_ptr<MeasurementCapture> run;
  std::vector<float> out;
};

TEST(MeasurementStage, FirstBlockKeepsOnlyTheNewestBlockOfWaitingInput) {
  struct Case {
    std::uint64_t waiting_frames;
    std::uint64_t first_frame;  // input frame the capture starts with
    std::uint32_t underruns;
  };
  const Case cases[] = {
      {64, 0, 0},    // F frames: all of them, the period delivered with this block
      {192, 128, 0},  // 3F: the newest F
      {0, 0, 1},     // nothing yet: zeros and one underrun
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.waiting_frames << " frames waiting");
    StageRig rig(2, 2, 10000, {.mic = 1, .out = 0, .ref = std::nullopt});
    rig.push_input(0, c.waiting_frames);
    rig.block(64);
    const std::vector<float> cap = rig.captured();
    ASSERT_EQ(cap.size(), 64U);
    for (std::uint64_t i = 0; i < 64; ++i) {
      const float want = c.waiting_frames == 0 ? 0.0F : input_sample(c.first_frame + i, 1);
      ASSERT_EQ(cap[i], want) << "frame " << i;
    }
    EXPECT_EQ(rig.run->underrun_blocks.load(), c.underruns);
    EXPECT_EQ(rig.run->frames_played.load(), 64U);
    // Later blocks take the input as it comes, frame for frame.
    rig.push_input(1000, 64);
    rig.block(64);
    const std::vector<float> next = rig.captured();
    ASSERT_EQ(next.size(), 128U);
    EXPECT_EQ(next[64], input_sample(1000, 1));
    EXPECT_EQ(next[127], input_sample(1063, 1));
    EXPECT_EQ(rig.run->underrun_blocks.load(), c.underruns);
  }
}

TEST(MeasurementStage, SweepPlaysAloneOnItsClampedChannel) {
  struct Case {
    std::uint64_t output_channels;
    std::uint32_t out_ch;
    std::uint64_t sweep_channel;
  };
  const Case cases[] = {
      {1, 0, 0}, {1, 5, 0},  // a one-channel device plays it on channel 0 whatever is asked
      {2, 1, 1}, {2, 7, 1},  // beyond the device: its last channel
      {6, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.output_channels << " channels, out_ch " << c.out_ch);
    StageRig rig(c.output_channels, 2, 10000, {.mic = 0, .out = c.out_ch, .ref = std::nullopt});
    for (int b = 0; b < 2; ++b) {
      rig.push_input(0, 32);
      std::fill(rig.out.begin(), rig.out.end(), 1.0F);
      rig.block(32);
      for (std::uint64_t i = 0; i < 32; ++i) {
        for (std::uint64_t ch = 0; ch < c.output_channels; ++ch) {
          const float want = ch == c.sweep_channel ? sweep_sample(static_cast<std::uint64_t>(b) * 32 + i) : 0.0F;
          ASSERT_EQ(rig.out[i * c.output_channels + ch], want) << "frame " << i << " channel " << ch;
        }
      }
    }
    EXPECT_EQ(rig.run->play_pos.load(), 64U);
    EXPECT_EQ(rig.out[64 * c.output_channels], 1.0F) << "past the block nothing is touched";
  }
}

TEST(MeasurementStage, MicrophoneAndReferenceArePairsFromTheirClampedChannels) {
  StageRig rig(2, 4, 10000, {.mic = 9, .out = 0, .ref = 1});  // mic beyond the input: its last channel
  rig.push_input(0, 16);
  rig.block(16);
  const std::vector<float> cap = rig.captured();
  ASSERT_EQ(cap.size(), 32U);
  for (std::uint64_t i = 0; i < 16; ++i) {
    EXPECT_EQ(cap[2 * i], input_sample(i, 3));
    EXPECT_EQ(cap[2 * i + 1], input_sample(i, 1));
  }
  EXPECT_EQ(rig.run->capture_dropped.load(), 0U);
}

TEST(MeasurementStage, APairThatDoesNotFitIsDroppedWhole) {
  // 8 sweep samples × 2: a ring of 16 samples; 15 already taken leave room
  // for one sample only.
  StageRig rig(2, 2, 8, {.mic = 0, .out = 0, .ref = 1});
  ASSERT_EQ(rig.run->capture_capacity, 16U);
  rig.run->capture_write.store(15);
  rig.push_input(0, 4);
  rig.block(4);
  EXPECT_EQ(rig.run->capture_write.load(), 15U);
  EXPECT_EQ(rig.run->capture_dropped.load(), 8U);
  // Once the reader frees room, pairs are stored again.
  rig.run->capture_read.store(15);
  rig.push_input(4, 4);
  rig.block(4);
  EXPECT_EQ(rig.run->capture_write.load(), 23U);
  EXPECT_EQ(rig.run->capture[15 & 15], input_sample(4, 0));
  EXPECT_EQ(rig.run->capture[16 & 15], input_sample(4, 1));
}

// A capture opened with its stream: the ring's reset drops what an earlier
// capture left, and keeps what the new one delivered since, as a duplex
// device's capture side runs before the output block it belongs to. A run
// playing from the stream's first block then has no hole.
TEST(MeasurementStage, TheFirstBlockAfterACaptureOpensKeepsTheInputDeliveredSince) {
  StageRig rig(2, 2, 10000, {.mic = 1, .out = 0, .ref = std::nullopt});
  rig.push_input(0, 500);  // left by the capture before
  request_input_ring_reset(*rig.capture);
  rig.push_input(1000, 64);  // the new capture side's first cycle
  EXPECT_TRUE(apply_input_ring_reset_rt(*rig.capture));  // the block start
  rig.block(64);
  const std::vector<float> cap = rig.captured();
  ASSERT_EQ(cap.size(), 64U);
  EXPECT_EQ(cap.front(), input_sample(1000, 1));
  EXPECT_EQ(cap.back(), input_sample(1063, 1));
  EXPECT_EQ(rig.run->underrun_blocks.load(), 0U);
}

TEST(MeasurementStage, WithoutInputEveryBlockCapturesZerosAndCountsOneUnderrun) {
  struct Case {
    const char* what;
    std::uint32_t input_channels;
    bool no_capture_record;
  };
  const Case cases[] = {{"capture closed", 0, false}, {"no capture record", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StageRig rig(2, c.input_channels, 1000, {.mic = 3, .out = 0, .ref = 5});
    if (c.no_capture_record) rig.h.ctx->capture = nullptr;
    for (int b = 0; b < 3; ++b) rig.block(100);
    const std::vector<float> cap = rig.captured();
    ASSERT_EQ(cap.size(), 600U);
    EXPECT_TRUE(std::all_of(cap.begin(), cap.end(), [](float x) { return x == 0.0F; }));
    EXPECT_EQ(rig.run->underrun_blocks.load(), 3U);
    EXPECT_EQ(rig.run->frames_played.load(), 300U);
    EXPECT_EQ(rig.run->input_peak.load(), 0.0F);
  }
}

TEST(MeasurementStage, LastBlockPlaysTheRestThenZerosAndFinishes) {
  StageRig rig(2, 1, 100, {.mic = 0, .out = 1, .ref = std::nullopt});
  rig.push_input(0, 64);
  rig.block(64);
  EXPECT_EQ(rig.run->state.load(), MeasurementState::Playing);
  rig.push_input(64, 64);
  rig.block(64);
  for (std::uint64_t i = 0; i < 64; ++i) {
    const float want = 64 + i < 100 ? sweep_sample(64 + i) : 0.0F;
    ASSERT_EQ(rig.out[i * 2 + 1], want) << i;
    ASSERT_EQ(rig.out[i * 2], 0.0F);
  }
  EXPECT_EQ(rig.run->play_pos.load(), 100U);
  EXPECT_EQ(rig.run->frames_played.load(), 128U);
  EXPECT_EQ(rig.run->state.load(), MeasurementState::Finished);
  EXPECT_EQ(rig.captured().size(), 128U);
  // A finished run is left alone: the output keeps what the stages wrote.
  std::fill(rig.out.begin(), rig.out.end(), 1.0F);
  rig.block(64);
  EXPECT_EQ(rig.out[0], 1.0F);
  EXPECT_EQ(rig.run->frames_played.load(), 128U);
  EXPECT_FALSE(measurement_playing_rt(*rig.h.ctx));
}

TEST(MeasurementStage, RunsThatAreNotPlayingAreLeftAlone) {
  for (const MeasurementState state : {MeasurementState::Idle, MeasurementState::Aborted}) {
    StageRig rig(2, 2, 1000, {.mic = 0, .out = 0, .ref = std::nullopt});
    rig.run->state.store(state);
    rig.push_input(0, 64);
    rig.block(64);
    EXPECT_EQ(rig.out[0], 1.0F);
    EXPECT_EQ(rig.run->play_pos.load(), 0U);
    EXPECT_EQ(rig.run->capture_write.load(), 0U);
    EXPECT_EQ(rig.run->state.load(), state);
  }
}

TEST(MeasurementStage, PeakAndClipFlagFollowTheMicrophoneOnly) {
  struct Case {
    float mic;
    bool clipped;
  };
  const Case cases[] = {{0.5F, false}, {0.998F, false}, {0.999F, true}, {-0.999F, true}, {-1.5F, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mic);
    StageRig rig(2, 2, 1000, {.mic = 0, .out = 0, .ref = 1});
    std::vector<float> frames;
    for (int i = 0; i < 8; ++i) {
      frames.push_back(i == 3 ? c.mic : 0.1F);
      frames.push_back(2.0F);  // a loud reference neither clips nor peaks
    }
    ASSERT_TRUE(push_input_samples_rt(*rig.capture, frames.data(), frames.size()));
    rig.block(8);
    EXPECT_FLOAT_EQ(rig.run->input_peak.load(), std::fabs(c.mic));
    EXPECT_EQ(rig.run->clipped.load(), c.clipped);
    // The task takes the peak; the next block raises it from 0 again.
    EXPECT_FLOAT_EQ(rig.run->input_peak.exchange(0.0F), std::fabs(c.mic));
    std::vector<float> quiet(16, 0.25F);
    ASSERT_TRUE(push_input_samples_rt(*rig.capture, quiet.data(), quiet.size()));
    rig.block(8);
    EXPECT_FLOAT_EQ(rig.run->input_peak.load(), 0.25F);
    EXPECT_EQ(rig.run->clipped.load(), c.clipped) << "the flag stays once set";
  }
}

// Through the render entry: the command installs, replaces and removes runs
// under the allocation guard; 100 blocks capture while the master plays the
// metronome-free silence; every replaced run reaches the collector and is
// freed there, never on the audio thread.
TEST(MeasurementStage, InstallReplaceRemoveAndAHundredBlocksStayOffTheHeap) {
  testing::RenderHarness h(48000.0F, 2, /*playing=*/true);
  auto capture = new_input_capture(nullptr);
  capture->channel_count.store(2);
  capture->capture_open.store(1);
  h.ctx->capture = capture;
  const auto make_run = [](std::size_t length) {
    std::vector<float> sweep(length, 0.125F);
    auto built = build_measurement_capture(std::move(sweep), 48000, {.mic = 0, .out = 1, .ref = 1});
    EXPECT_TRUE(built.has_value());
    (*built)->state.store(MeasurementState::Playing);
    return *built;
  };
  const auto first = make_run(128 * 200);
  const auto second = make_run(128 * 200);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMeasurement{make_owned<MeasurementIo>(MeasurementIo{first})}));
  h.render(128);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMeasurement{make_owned<MeasurementIo>(MeasurementIo{second})}));
  std::vector<float> frame(2, 0.5F);
  for (int b = 0; b < 100; ++b) {
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(push_input_samples_rt(*capture, frame.data(), frame.size()));
    h.render(128);
    for (std::size_t i = 0; i < 128; ++i) {
      ASSERT_EQ(h.buffer[i * 2], 0.0F);
      ASSERT_EQ(h.buffer[i * 2 + 1], 0.125F);
    }
  }
  EXPECT_EQ(second->frames_played.load(), 12800U);
  EXPECT_EQ(second->capture_write.load(), 25600U);
  EXPECT_EQ(second->underrun_blocks.load(), 0U);
  EXPECT_EQ(first->frames_played.load(), 128U);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMeasurement{nullptr}));
  h.render(128);
  EXPECT_EQ(h.ctx->measurement, nullptr);
  std::vector<std::shared_ptr<MeasurementCapture>> retired;
  while (auto r = h.collector.receiver.try_recv()) {
    if (auto* io = std::get_if<24>(&*r)) retired.push_back((*io)->run);
  }
  ASSERT_EQ(retired.size(), 2U);
  EXPECT_EQ(retired[0], first);
  EXPECT_EQ(retired[1], second);
  retired.clear();
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.use_count(), 1);
}

}  // namespace measurement_stage_tests
}  // namespace kv::audio
