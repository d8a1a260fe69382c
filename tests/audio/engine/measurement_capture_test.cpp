#include "audio/engine/measurement_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "render_harness.hpp"

namespace kv::audio {
namespace {

std::shared_ptr<MeasurementCapture> built(std::vector<float> sweep, std::uint32_t rate,
                                          const MeasurementChannels& channels) {
  auto result = build_measurement_capture(std::move(sweep), rate, channels);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message);
  return result ? *result : nullptr;
}

TEST(MeasurementCapture, RingHoldsTheWholeCaptureInAPowerOfTwo) {
  struct Case {
    std::size_t sweep_length;
    std::optional<std::uint32_t> ref;
    std::uint64_t capacity;
  };
  const Case cases[] = {
      {48000, std::nullopt, 65536},
      {48000, 1, 131072},
      {0, std::nullopt, 2},  // max(0, 1) × 1, raised to 2
      {0, 1, 2},             // max(0, 1) × 2
      {1, std::nullopt, 2},
      {32768, std::nullopt, 32768},  // exactly a power of two stays
      {32769, std::nullopt, 65536},
      {16384, 3, 32768},
      {16385, 3, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sweep_length << " samples, reference " << c.ref.has_value());
    const auto run = built(std::vector<float>(c.sweep_length, 0.5), 48000, {.mic = 0, .out = 0, .ref = c.ref});
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(run->capture_capacity, c.capacity);
    EXPECT_EQ(run->capture_mask, c.capacity - 1);
    ASSERT_EQ(run->capture.size(), c.capacity);
    EXPECT_TRUE(std::all_of(run->capture.begin(), run->capture.end(), [](float x) { return x == 0.0F; }));
    EXPECT_EQ(run->channels, c.ref ? 2U : 1U);
  }
}

TEST(MeasurementCapture, RingWhoseByteSizeDoesNotFitASignedWordIsRefused) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t sweep_length;
    std::uint64_t channels;
    std::optional<std::uint64_t> capacity;
  };
  const Case cases[] = {
      {std::uint64_t{1} << 60, 1, std::uint64_t{1} << 60},  // 2^62 bytes: fits
      {(std::uint64_t{1} << 60) + 1, 1, std::nullopt},      // rounds up to 2^61 samples, 2^63 bytes
      {std::uint64_t{1} << 59, 2, std::uint64_t{1} << 60},
      {std::uint64_t{1} << 60, 2, std::nullopt},  // the product alone is past the limit
      {kMax, 2, std::nullopt},                    // the product would wrap
      {kMax, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sweep_length << " × " << c.channels);
    EXPECT_EQ(measurement_ring_capacity(c.sweep_length, c.channels), c.capacity);
  }
}

TEST(MeasurementCapture, ChannelsRateAndSweepAreTheCallersAndEveryCounterStartsAtZero) {
  std::vector<float> sweep = {0.0F, 0.25F, -0.5F, 1.0F};
  const float* samples = sweep.data();
  const auto with_ref = built(std::move(sweep), 44100, {.mic = 3, .out = 5, .ref = 7});
  ASSERT_NE(with_ref, nullptr);
  EXPECT_EQ(with_ref->sweep.data(), samples);  // taken over, not copied
  EXPECT_EQ(with_ref->sweep, (std::vector<float>{0.0F, 0.25F, -0.5F, 1.0F}));
  EXPECT_EQ(with_ref->sample_rate, 44100U);
  EXPECT_EQ(with_ref->mic_channel, 3U);
  EXPECT_EQ(with_ref->out_channel, 5U);
  EXPECT_EQ(with_ref->ref_channel, 7);
  EXPECT_EQ(with_ref->channels, 2U);
  EXPECT_EQ(with_ref->capture_write.load(), 0U);
  EXPECT_EQ(with_ref->capture_read.load(), 0U);
  EXPECT_EQ(with_ref->play_pos.load(), 0U);
  EXPECT_EQ(with_ref->capture_dropped.load(), 0U);
  EXPECT_EQ(with_ref->frames_played.load(), 0U);
  EXPECT_EQ(with_ref->input_peak.load(), 0.0F);
  EXPECT_EQ(with_ref->underrun_blocks.load(), 0U);
  EXPECT_EQ(with_ref->state.load(), MeasurementState::Idle);
  EXPECT_FALSE(with_ref->clipped.load());

  // Without a reference: one sample per frame and ref_channel -1 (all bits
  // set), whatever the other channels are.
  const auto without = built({0.1F}, 48000, {.mic = 0, .out = 1, .ref = std::nullopt});
  ASSERT_NE(without, nullptr);
  EXPECT_EQ(without->ref_channel, -1);
  EXPECT_EQ(static_cast<std::uint64_t>(without->ref_channel), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(without->channels, 1U);
  // Reference channel 0 is a reference, not "none".
  const auto ref_zero = built({0.1F}, 48000, {.mic = 1, .out = 0, .ref = 0});
  ASSERT_NE(ref_zero, nullptr);
  EXPECT_EQ(ref_zero->ref_channel, 0);
  EXPECT_EQ(ref_zero->channels, 2U);
}

// The job keeps its run while the audio side holds its own reference through
// the command; installing the run and then removing it on the audio thread
// (allocation guard on where built with it) hands only the audio side's
// reference to the collector, and the job's run stays whole.
TEST(MeasurementCapture, InstalledThenRemovedRunLeavesTheJobsReferenceWhole) {
  testing::RenderHarness h(48000.0F, 2, /*playing=*/false);
  const auto run = built(std::vector<float>(1000, 0.5), 48000, {.mic = 0, .out = 1, .ref = 1});
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMeasurement{make_owned<MeasurementIo>(MeasurementIo{run})}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallMeasurement{nullptr}));
  EXPECT_EQ(run.use_count(), 2);
  h.render(256);
  int handed_over = 0;
  while (auto retired = h.collector.receiver.try_recv()) {
    if (auto* io = std::get_if<24>(&*retired)) {
      ASSERT_NE(*io, nullptr);
      EXPECT_EQ((*io)->run, run);
      ++handed_over;
    }
  }
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(run.use_count(), 1);
  EXPECT_EQ(run->capture.size(), 2048U);
  EXPECT_EQ(run->sweep.size(), 1000U);
  EXPECT_EQ(h.collector.link.gc_overflow_count->load(), 0U);
}

}  // namespace
}  // namespace kv::audio
