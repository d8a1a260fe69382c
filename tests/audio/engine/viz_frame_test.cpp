#include "audio/engine/viz_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <thread>

#include "audio/engine/viz_pump.hpp"

namespace kv::audio {
namespace {

std::uint16_t viz_frame_u16_at(const VizBuffer& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t viz_frame_u32_at(const VizBuffer& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// A block of one value fills the ring as as many single pushes would, from
// any write position, wrapping or not, and past a whole turn.
TEST(VizFrame, FillingTheScopeEqualsPushingEachValue) {
  struct Case {
    std::uint32_t write;
    std::uint64_t count;
  };
  for (const Case c : {Case{0, 0}, Case{0, 1}, Case{10, 100}, Case{200, 56}, Case{200, 57}, Case{255, 1},
                       Case{255, 2}, Case{7, 256}, Case{7, 300}, Case{129, 2000}}) {
    ScopeRing pushed;
    for (std::size_t i = 0; i < kVizScopeLen; ++i) pushed.values[i] = static_cast<float>(i) + 0.5F;
    pushed.write = c.write;
    ScopeRing filled = pushed;
    for (std::uint64_t i = 0; i < c.count; ++i) push_scope_rt(pushed, -0.25F);
    fill_scope_rt(filled, -0.25F, c.count);
    EXPECT_EQ(filled.write, pushed.write) << c.write << " + " << c.count;
    EXPECT_EQ(filled.values, pushed.values) << c.write << " + " << c.count;
  }
}

TEST(VizFrame, StartUpFrameIsHeaderThenZeros) {
  VizScratch scratch;
  VizBuffer buffer;
  build_viz_frame(scratch, buffer, 0, 0);
  ASSERT_EQ(buffer.size(), 1677U);
  const std::vector<std::uint8_t> header{0xA5, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x01, 0x80, 0x00};
  EXPECT_TRUE(std::equal(header.begin(), header.end(), buffer.begin()));
  EXPECT_TRUE(std::all_of(buffer.begin() + 13, buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(VizFrame, HeaderCarriesSequenceAndSampleCountLittleEndian) {
  VizScratch scratch;
  scratch.series_a[0] = -2;
  scratch.series_c[255] = 0x1234;
  VizBuffer buffer;
  buffer.reserve(kVizFrameBytes);
  const auto* storage = buffer.data();
  build_viz_frame(scratch, buffer, 0x01020304U, 0xA0B0C0D0U);
  EXPECT_EQ(buffer.data(), storage);  // written into the existing capacity
  EXPECT_EQ(viz_frame_u32_at(buffer, 1), 0x01020304U);
  EXPECT_EQ(viz_frame_u32_at(buffer, 5), 0xA0B0C0D0U);
  EXPECT_EQ(viz_frame_u16_at(buffer, 13), 0xFFFEU);          // series A, first value
  EXPECT_EQ(viz_frame_u16_at(buffer, 1037 + 510), 0x1234U);  // series C, last value
}

TEST(VizFrame, ScopeSamplesClampBeforeScaling) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const std::vector<Case> cases{{1.5F, 32767},  {-1.5F, -32767}, {1.0F, 32767},  {-1.0F, -32767},
                                {0.5F, 16383},  {-0.5F, -16383}, {0.0F, 0},
                                {std::numeric_limits<float>::quiet_NaN(), 0},
                                {std::numeric_limits<float>::infinity(), 32767}};
  for (const Case& c : cases) EXPECT_EQ(scope_sample_to_i16(c.in), c.out) << c.in;
}

TEST(VizFrame, SeriesAreOldestFirst) {
  ScopeRing ring;
  for (int i = 0; i < 300; ++i) push_scope_rt(ring, static_cast<float>(i) / 1000.0F);
  std::array<std::int16_t, kVizScopeLen> series{};
  scope_to_series(ring, series);
  EXPECT_EQ(series[0], scope_sample_to_i16(44 / 1000.0F));    // oldest kept value
  EXPECT_EQ(series[255], scope_sample_to_i16(299 / 1000.0F));  // newest
}

TEST(VizFrame, FullScaleSineOnABinReadsAboutHalfScale) {
  VizScratch scratch;
  for (std::size_t n = 0; n < kVizScopeLen; ++n) {
    scratch.series_c[n] = scope_sample_to_i16(
        static_cast<float>(std::sin(2.0 * std::numbers::pi * 16.0 * static_cast<double>(n) / 256.0)));
  }
  VizBuffer buffer;
  build_viz_frame(scratch, buffer, 1, 0);
  EXPECT_NEAR(scratch.spectrum[16], 127, 2);
  EXPECT_LT(scratch.spectrum[40], 2);
  EXPECT_EQ(buffer[1549 + 16], scratch.spectrum[16]);
}

TEST(VizFrame, IntervalIsSixteenMillisecondsOfFrames) {
  EXPECT_EQ(viz_interval_frames_for(48000.0F), 768U);
  EXPECT_EQ(viz_interval_frames_for(44100.0F), 705U);
  EXPECT_EQ(viz_interval_frames_for(50.0F), 0U);
  EXPECT_EQ(viz_interval_frames_for(-1.0F), 0U);
  EXPECT_EQ(viz_interval_frames_for(std::numeric_limits<float>::quiet_NaN()), 0U);
}

struct VizBench {
  VizChannels ch = new_viz_channels();
  VizState viz;
  VizBench() { viz.interval_frames = 768; }
  // Frames received by the (test's) pump side, as sequence numbers.
  std::vector<std::uint32_t> take_frames(bool give_back) {
    std::vector<std::uint32_t> seqs;
    while (auto b = ch.pump.frames.try_recv()) {
      seqs.push_back(viz_frame_u32_at(*b, 1));
      if (give_back) (void)ch.pump.free_buffers.try_send(std::move(*b));
    }
    return seqs;
  }
};

TEST(VizFrame, DueEveryIntervalWithTheExcessDropped) {
  VizBench b;
  for (int i = 0; i < 8; ++i) run_viz_block_rt(b.viz, &b.ch.link, 512, 1000);
  // 512-frame blocks: due every second block (1024 frames), not every 768.
  EXPECT_EQ(b.take_frames(true), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  run_viz_block_rt(b.viz, &b.ch.link, 4096, 5000);  // a long block still gives one frame
  EXPECT_EQ(b.take_frames(true), (std::vector<std::uint32_t>{5}));
  EXPECT_EQ(b.viz.frame_counter, 0U);
  b.viz.interval_frames = 0;
  run_viz_block_rt(b.viz, &b.ch.link, 1, 0);
  run_viz_block_rt(b.viz, &b.ch.link, 1, 0);
  EXPECT_EQ(b.take_frames(true), (std::vector<std::uint32_t>{6, 7}));
}

TEST(VizFrame, WithoutFreeBuffersFramesAreSkippedAndSequenceShowsTheGap) {
  VizBench b;
  for (int i = 0; i < 6; ++i) run_viz_block_rt(b.viz, &b.ch.link, 768, 0);
  EXPECT_EQ(b.take_frames(false), (std::vector<std::uint32_t>{1, 2, 3, 4}));  // four buffers held
  run_viz_block_rt(b.viz, &b.ch.link, 768, 0);
  EXPECT_EQ(b.viz.sequence, 7U);
  EXPECT_TRUE(b.take_frames(true).empty());
}

TEST(VizPump, PublishesCopiesAndReturnsBuffers) {
  VizChannels ch = new_viz_channels(1);
  std::vector<std::vector<std::uint8_t>> published;
  auto buffer = ch.link.free_buffers.try_recv();
  ASSERT_TRUE(buffer);
  VizScratch scratch;
  build_viz_frame(scratch, *buffer, 9, 0);
  const auto* storage = buffer->data();
  ASSERT_TRUE(ch.link.frames.try_send(std::move(*buffer)));
  ch.link.frames = core::BoundedSender<VizBuffer>{};  // the audio side is done
  run_viz_pump(std::move(ch.pump), [&](std::vector<std::uint8_t> f) { published.push_back(std::move(f)); });
  ASSERT_EQ(published.size(), 1U);
  EXPECT_EQ(published[0].size(), kVizFrameBytes);
  EXPECT_NE(published[0].data(), storage);  // a copy, not the circulating buffer
  auto back = ch.link.free_buffers.try_recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data(), storage);  // the same buffer came back for reuse
}

// Sends one frame with sequence `seq` as the audio side does; false when no
// buffer was free.
bool send_frame(VizLink& link, std::uint32_t seq) {
  auto buffer = link.free_buffers.try_recv();
  if (!buffer) return false;
  VizScratch scratch;
  build_viz_frame(scratch, *buffer, seq, 0);
  return link.frames.try_send(std::move(*buffer)).has_value();
}

// Polls for up to 30 s: a loaded machine may take seconds to run the pump.
template <class Pred>
bool polled_until(Pred pred) {
  for (int i = 0; i < 15000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

TEST(VizPump, WhileNobodyReadsFramesWaitUnpublishedAndAReaderGetsOnlyNewOnes) {
  VizChannels ch = new_viz_channels(2);
  auto readers = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::mutex mutex;
  std::vector<std::uint32_t> published;
  std::thread pump([&, ends = std::move(ch.pump)]() mutable {
    run_viz_pump(
        std::move(ends),
        [&](std::vector<std::uint8_t> f) {
          std::lock_guard lock(mutex);
          published.push_back(viz_frame_u32_at(f, 1));
        },
        readers);
  });
  const auto seen = [&] {
    std::lock_guard lock(mutex);
    return published;
  };

  // Nobody reads: the frames stay queued, the audio side runs out of
  // buffers and skips (builds nothing) instead of waking the pump.
  ASSERT_TRUE(send_frame(ch.link, 1));
  ASSERT_TRUE(send_frame(ch.link, 2));
  EXPECT_FALSE(send_frame(ch.link, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ch.link.frames.len(), 2U);
  EXPECT_TRUE(seen().empty());

  // A reader arrives: the queued frames, old by now, are dropped and their
  // buffers come back; the next frame is published.
  readers->store(1);
  readers->notify_all();
  ASSERT_TRUE(polled_until([&] { return ch.link.free_buffers.len() == 2U; }));
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(send_frame(ch.link, 4));
  EXPECT_TRUE(polled_until([&] { return seen() == std::vector<std::uint32_t>{4}; }));

  // The last reader leaves: at most the frame in flight goes out, then the
  // pump sleeps again.
  readers->store(0);
  ASSERT_TRUE(polled_until([&] { return ch.link.free_buffers.len() == 2U; }));
  ASSERT_TRUE(send_frame(ch.link, 5));
  ASSERT_TRUE(send_frame(ch.link, 6));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto after_leave = seen();
  EXPECT_LE(after_leave.size(), 2U);  // 4, and 5 when the pump was already waiting for it
  EXPECT_EQ(std::count(after_leave.begin(), after_leave.end(), 6U), 0);

  // Ends once a reader wakes it and the audio side is gone.
  readers->store(1);
  readers->notify_all();
  ch.link.frames = core::BoundedSender<VizBuffer>{};
  pump.join();
}

}  // namespace
}  // namespace kv::audio
