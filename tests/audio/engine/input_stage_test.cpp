// The input stage: input channel texts, the armed inputs recorded into the
// record ring only while a recording runs, the routes frozen for the take,
// and the capture backlog kept at three blocks.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/input_stage.hpp"
#include "audio/engine/monitor_routes.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/recorder/recorder.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

constexpr std::uint32_t kBlock = 256;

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

// Two armed tracks on a stereo input: "A" records input channel 1 on both
// sides, "B" the pair 0 and 1 and is monitored.
struct InputRoad {
  InputRoad() {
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
    routes({{"A", "1", false}, {"B", "0+1", true}});
    send(AudioCommand::Play{});
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  void routes(std::vector<MonitorRoute> list) {
    auto owned = make_owned<MonitorRouteList>();
    owned->routes = std::move(list);
    send(AudioCommand::SetMonitorRoutes{std::move(owned)});
  }
  // One block of stereo input, left = base + frame, right = -(base + frame).
  void push_block(float base) {
    std::vector<float> samples;
    for (std::uint32_t f = 0; f < kBlock; ++f) {
      samples.push_back(base + static_cast<float>(f));
      samples.push_back(-(base + static_cast<float>(f)));
    }
    ASSERT_TRUE(push_input_samples_rt(*capture, samples.data(), samples.size()));
  }
  void block(float base) {
    push_block(base);
    h.render(kBlock);
  }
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
  ASSERT_EQ(road.written(), 4U * kBlock) << "two routes, a stereo pair each, per frame";
  EXPECT_EQ(road.shared->take_started.load(), 1U);
  EXPECT_EQ(road.shared->take_first_sample.load(), 0U);
  for (std::uint64_t f = 0; f < kBlock; ++f) {
    const float v = 2000.0F + static_cast<float>(f);
    EXPECT_EQ(road.recorded(4 * f + 0), -v) << f;  // A: channel 1 on both sides
    EXPECT_EQ(road.recorded(4 * f + 1), -v) << f;
    EXPECT_EQ(road.recorded(4 * f + 2), v) << f;  // B: channels 0 and 1
    EXPECT_EQ(road.recorded(4 * f + 3), -v) << f;
  }

  road.h.render(kBlock);  // the input is late: silent frames, nothing consumed
  ASSERT_EQ(road.written(), 8U * kBlock);
  EXPECT_EQ(road.recorded(4 * kBlock + 2), 0.0F);

  road.shared->capture_running.store(0);
  road.block(3000.0F);
  EXPECT_EQ(road.written(), 8U * kBlock) << "a stopped recording records nothing";
  EXPECT_EQ(road.shared->take_started.load(), 0U);
}

TEST(InputStage, RouteChangesDuringARecordingLeaveTheTakesRoutesAlone) {
  InputRoad road;
  road.shared->capture_running.store(1);
  road.block(100.0F);
  road.routes({{"B", "0", true}});
  road.block(200.0F);
  ASSERT_EQ(road.written(), 8U * kBlock) << "still two routes per frame";
  EXPECT_EQ(road.recorded(4 * kBlock + 2), 200.0F);
  EXPECT_EQ(road.recorded(4 * kBlock + 3), -200.0F);

  road.shared->capture_running.store(0);
  road.block(300.0F);
  road.shared->capture_running.store(1);
  road.block(400.0F);
  ASSERT_EQ(road.written(), 8U * kBlock + 2U * kBlock) << "the next recording takes the new single route";
  EXPECT_EQ(road.recorded(8 * kBlock), 400.0F);
  EXPECT_EQ(road.recorded(8 * kBlock + 1), 400.0F);
}

TEST(InputStage, BacklogIsCutToThreeBlocks) {
  InputRoad road;
  road.h.render(kBlock);  // routes and topology installed
  for (int i = 0; i < 10; ++i) road.push_block(0.0F);
  road.h.render(kBlock);
  EXPECT_EQ(road.capture->input_trimmed_frames.load(), 7U * kBlock);
  EXPECT_EQ(road.shared->input_ring.write_pos.load() - road.shared->input_ring.read_pos.load(), 2U * 2U * kBlock);
}

}  // namespace
}  // namespace kv::audio
