#include "audio/engine/render_entry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "audio/engine/input_capture.hpp"
#include "audio/engine/plugin_replies.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/viz_pump.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "../support/offline_mixer.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

// Track ids of the texts the collector received, in retirement order.
std::vector<std::string> drain_retired_texts(CollectorReceiver& rx) {
  std::vector<std::string> out;
  while (auto obj = rx.try_recv()) {
    if (obj->index() == 29) out.push_back(std::get<29>(*obj));
  }
  return out;
}

TEST(RenderEntry, DrainsAtMost64PriorityThen32GeneralPerBlock) {
  RenderHarness h(48000.0F, 2, false, /*priority_capacity=*/128);
  // Each command's id text (long enough to live on the heap) is retired when
  // it is applied, so the collector sees the application order.
  auto id = [](const char* prefix, int i) { return prefix + std::string(32, '.') + std::to_string(i); };
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::SetFader{id("p", i), 1.0F}));
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(h.senders().general.try_send(AudioCommand::SetFader{id("g", i), 1.0F}));
  }
  auto expect_range = [&](const std::vector<std::string>& got, std::size_t at, const char* prefix, int from, int to) {
    for (int i = from; i < to; ++i) {
      ASSERT_LT(at, got.size());
      EXPECT_EQ(got[at++], id(prefix, i));
    }
  };

  h.render(256);
  auto first = drain_retired_texts(h.collector.receiver);
  ASSERT_EQ(first.size(), 96U);
  expect_range(first, 0, "p", 0, 64);
  expect_range(first, 64, "g", 0, 32);

  h.render(256);
  auto second = drain_retired_texts(h.collector.receiver);
  ASSERT_EQ(second.size(), 54U);
  expect_range(second, 0, "p", 64, 100);
  expect_range(second, 36, "g", 32, 50);

  h.render(256);
  EXPECT_TRUE(drain_retired_texts(h.collector.receiver).empty());
}

TEST(RenderEntry, PublishesAdvancingTransportWhilePlaying) {
  RenderHarness h(48000.0F, 2, /*playing=*/true);
  ASSERT_TRUE(h.ctx->transport.playing);
  // A reader on another thread, as the event pump reads "PLAYHEAD".
  std::atomic<bool> stop{false};
  std::atomic<bool> monotonic{true};
  std::thread pump([&] {
    double last = 0.0;
    while (!stop.load()) {
      const core::TransportBlock b = core::read_transport(*h.observer);
      if (b.position_secs < last) monotonic = false;
      last = b.position_secs;
    }
  });
  for (int block = 1; block <= 50; ++block) {
    h.render(512);
    const core::TransportBlock b = core::read_transport(*h.observer);
    const double secs = 512.0 * block / 48000.0;
    ASSERT_NEAR(b.position_secs, secs, 1e-9);
    ASSERT_NEAR(b.position_beats, secs * 2.0, 1e-9);  // 120 bpm
    ASSERT_EQ(b.engine_samples, 512U * block);
    ASSERT_EQ(b.playing, 1U);
    ASSERT_EQ(b.bpm, 120.0);
    ASSERT_EQ(h.ctx->transport.position_samples, 512U * block);
  }
  stop = true;
  pump.join();
  EXPECT_TRUE(monotonic.load());
  EXPECT_EQ(h.observer->playing_flag.load(), 1);
  EXPECT_GT(h.observer->heartbeat_ms.load(), 0.0);
  EXPECT_EQ(h.observer->block_frames.load(), 512U);
}

TEST(RenderEntry, StoppedTransportHoldsPositionButCountsSamples) {
  RenderHarness h;
  h.ctx->transport.position_secs = 2.0;
  h.ctx->transport.resync_samples = true;  // as a seek leaves it
  h.render(480);
  EXPECT_EQ(h.ctx->transport.position_samples, 96000U);
  const core::TransportBlock b = core::read_transport(*h.observer);
  EXPECT_EQ(b.position_secs, 2.0);
  EXPECT_EQ(b.playing, 0U);
  EXPECT_EQ(b.engine_samples, 480U);
  EXPECT_EQ(h.observer->playing_flag.load(), 0);
}

TEST(RenderEntry, OversizeBlocksAreRenderedInPassesNotTruncated) {
  RenderHarness h(48000.0F, 2, /*playing=*/true);
  h.render(5000);
  EXPECT_EQ(h.observer->engine_samples.load(), 5000U);
  EXPECT_EQ(h.ctx->transport.position_samples, 5000U);
  EXPECT_NEAR(core::read_transport(*h.observer).position_secs, 5000.0 / 48000.0, 1e-12);
  EXPECT_EQ(h.observer->block_frames.load(), 5000U);
  // Nothing is mixed yet: the whole buffer is silence, past frame 4096 too.
  EXPECT_TRUE(std::all_of(h.buffer.begin(), h.buffer.begin() + 10000, [](float v) { return v == 0.0F; }));
}

TEST(RenderEntry, IncompleteFramesAndZeroChannels) {
  RenderHarness h(48000.0F, 2);
  h.render_samples(7);  // three frames and half of one
  EXPECT_EQ(h.observer->engine_samples.load(), 3U);
  EXPECT_TRUE(std::all_of(h.buffer.begin(), h.buffer.begin() + 7, [](float v) { return v == 0.0F; }));
  EXPECT_EQ(h.buffer[7], 1.0F);  // past the sample count nothing is touched

  h.render_samples(1);  // fewer samples than channels: cleared, no frames
  EXPECT_EQ(h.buffer[0], 0.0F);
  EXPECT_EQ(h.observer->engine_samples.load(), 3U);
  EXPECT_EQ(h.observer->block_frames.load(), 0U);

  RenderHarness mono(48000.0F, 0);  // a channel count of 0 counts as 1
  mono.render_samples(64);
  EXPECT_EQ(mono.observer->engine_samples.load(), 64U);
}

// A tempo install while playing re-derives the sample position from the
// last frame played: the next frame is one sample on, none is played twice.
TEST(RenderEntry, ATempoChangeWhilePlayingRepeatsNoFrame) {
  RenderHarness h(48000.0F, 2, /*playing=*/true);
  Transport& t = h.ctx->transport;
  h.render(480);
  const std::uint64_t before = t.position_samples;
  t.resync_samples = true;  // as a tempo install leaves it
  h.render(480);
  EXPECT_EQ(t.position_samples, before + 480);
}

TEST(RenderEntry, LoopWrapsAtTheLoopEnd) {
  RenderHarness h(48000.0F, 2, /*playing=*/true);
  Transport& t = h.ctx->transport;
  t.loop_enabled = true;
  t.loop_start_beats = 4.0;
  t.loop_end_beats = 8.0;
  t.position_secs = 3.99;  // beat 7.98 at 120 bpm
  t.resync_samples = true;
  t.start_at_position = true;  // as a seek leaves it
  h.render(4800);  // 0.1 s = 0.2 beats: crosses beat 8 once
  // The first frame renders 3.99 s itself, so the last one lies a sample
  // short of 0.1 s later.
  EXPECT_NEAR(t.position_beats, 4.18 - 1.0 / 24000.0, 1e-6);
  EXPECT_NEAR(t.position_secs, 2.09 - 1.0 / 48000.0, 1e-6);
  EXPECT_EQ(t.position_samples, 100319U);
}

TEST(RenderEntry, VisualisationFramesFlowThroughThePump) {
  RenderHarness h;
  std::atomic<int> published{0};
  std::vector<std::uint8_t> last;
  std::mutex m;
  std::thread pump([&, ends = std::move(h.viz.pump)]() mutable {
    run_viz_pump(std::move(ends), [&](std::vector<std::uint8_t> frame) {
      std::lock_guard lock(m);
      last = std::move(frame);
      ++published;
    });
  });
  for (int i = 0; i < 40; ++i) h.render(768);  // one frame due per block at 48 kHz
  // Ending the stream releases the audio side's frame sender; the pump then
  // publishes what is queued and ends.
  h.ctx.reset();
  pump.join();
  EXPECT_GT(published.load(), 0);
  ASSERT_EQ(last.size(), kVizFrameBytes);
  EXPECT_EQ(last[0], kVizMagic);
}

// Opening a capture asks for the input ring's backlog to go; the render
// entry, the ring's only consumer, empties it at its next block.
TEST(RenderEntry, InputRingResetIsAppliedByTheNextBlock) {
  RenderHarness h;
  auto capture = new_input_capture(nullptr);
  h.ctx->capture = capture;
  RecorderRing& ring = capture->rings->input_ring;
  const float samples[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  capture->capture_wanted.store(1);
  CaptureResampler rs(capture, 1, 1, 48000.0F, 48000.0F);
  input_callback_rt(rs, samples, 8, platform::StreamTiming{});
  ASSERT_GT(ring.write_pos.load(), 0U);
  h.render(64);
  EXPECT_EQ(ring.read_pos.load(), 0U);  // no request: nothing discarded
  request_input_ring_reset(*capture);
  h.render(64);
  EXPECT_EQ(ring.read_pos.load(), ring.write_pos.load());
  EXPECT_EQ(capture->ring_reset_pending.load(), 0U);
}

// Remembers what it was told of its bypass.
class BypassRecordingInsert final : public plugins::PluginInsert {
 public:
  explicit BypassRecordingInsert(int* told) : told_(told) {}
  void process(float*, float*, std::uint32_t) noexcept override {}
  void set_bypassed(bool b) noexcept override { *told_ = b ? 1 : 0; }
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  void set_midi_events(const plugins::PluginMidiEvent*, std::size_t) noexcept override {}

 private:
  int* told_;
};

// The plug-in host answers a load once the insert is on its way to the
// audio thread, and a client may bypass it at once: when the install and
// the bypass wait for the same block, the bypass must find the insert, not
// pass it by and leave it playing while the session says bypassed.
TEST(RenderEntry, ABypassQueuedWithItsInsertsInstallFindsTheInsert) {
  RenderHarness h;
  auto [ins_tx, ins_rx] = core::bounded_channel<plugins::InsertInstall>(plugins::kPluginInstallCapacity);
  auto [inst_tx, inst_rx] = core::bounded_channel<plugins::InstrumentInstall>(plugins::kPluginInstallCapacity);
  h.ctx->plugin_replies = new_plugin_reply_link(std::move(ins_rx), std::move(inst_rx));
  const std::vector<core::Track> tracks{testing::make_track("T")};
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  h.render(256);
  int told = -1;
  ASSERT_TRUE(ins_tx.try_send(
      plugins::InsertInstall{"T", "g", plugins::make_owned_as<plugins::PluginInsert, BypassRecordingInsert>(&told)}));
  ASSERT_TRUE(h.senders().general.try_send(AudioCommand::SetPluginBypass{"T", "g", true}));
  h.render(256);
  const MixerTopology& m = *h.ctx->mixer;
  const TrackStrip& strip = m.rows[row_of(m, "T")];
  ASSERT_EQ(strip.inserts.size(), 1U);
  EXPECT_TRUE(strip.inserts[0].bypassed);
  EXPECT_EQ(told, 1) << "the plug-in was not told it is bypassed";
}

TEST(RealTimeGuard, TenThousandBlocksAllocateNothing) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  RenderHarness h(48000.0F, 2, /*playing=*/true);
  std::atomic<bool> stop{false};
  std::thread pump([&, ends = std::move(h.viz.pump)]() mutable {
    run_viz_pump(std::move(ends), [](std::vector<std::uint8_t>) {});
  });
  std::thread collector([&] {
    while (!stop.load()) {
      (void)h.collector.receiver.recv_timeout(std::chrono::milliseconds(5));
    }
  });
  // A strip for the tuning-mode commands below to find.
  const std::string tuned = "a-tuned-track-with-a-long-identifier";
  const std::vector<core::Track> tracks{testing::make_track(tuned)};
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  // Commands carrying heap texts keep the retirement path busy.
  for (int i = 0; i < 200; ++i) {
    if (i < 100) {  // the general channel holds 512
      ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::SetInsertTuningMode{tuned, static_cast<std::uint8_t>(i % 3)}));
    }
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::SetFader{"a-long-track-identifier-" + std::to_string(i), 0.5F}));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::Seek{double(i)}));
  }
  {
    RtGuardScope realtime;  // any allocation or free below aborts the test
    for (int block = 0; block < 10000; ++block) {
      render_output_block_rt(*h.ctx, h.buffer.data(), 256 * 2, CallbackTiming{});
    }
  }
  stop = true;
  collector.join();
  h.ctx.reset();
  pump.join();
  EXPECT_EQ(h.observer->engine_samples.load(), 256U * 10000U);
}

TEST(RealTimeGuardDeathTest, AllocationOnAMarkedThreadAborts) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RtGuardScope realtime;
        auto* p = new std::vector<int>(1000);
        delete p;
      },
      "real-time guard: allocation");
}

}  // namespace
}  // namespace kv::audio
