#include "core/observer/observer_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace kv::core {
namespace {

// Every field derives from one counter, so a torn copy shows as a mismatch.
TransportBlock block_for(std::uint64_t k) {
  TransportBlock b{};
  b.position_secs = static_cast<double>(k);
  b.position_beats = static_cast<double>(k) * 2.0;
  b.host_time_ms = static_cast<double>(k) * 3.0;
  b.output_latency_ms = static_cast<double>(k) * 4.0;
  b.engine_samples = k * 5;
  b.bpm = static_cast<double>(k) * 6.0;
  b.playing = k;
  return b;
}

// The writer waits half-way until the reader has read, so that reads
// overlap the writing however the two threads are scheduled.
TEST(ObserverTransport, ConcurrentReadersNeverSeeATornBlock) {
  ObserverState obs;
  std::atomic<bool> done{false};
  std::latch reading(1);
  std::jthread writer([&] {
    for (std::uint64_t k = 1; k <= 200000; ++k) {
      if (k == 100000) reading.wait();
      obs.transport.write(block_for(k));
    }
    done.store(true);
  });
  bool first = true;
  std::uint64_t last = 0;
  while (!done.load()) {
    const TransportBlock b = read_transport(obs);
    if (std::exchange(first, false)) reading.count_down();
    const auto k = b.playing;
    ASSERT_EQ(b, block_for(k)) << "torn read at k=" << k;
    ASSERT_GE(k, last);  // one writer: what a reader sees never goes back
    last = k;
  }
  writer.join();
  EXPECT_EQ(read_transport(obs).playing, 200000U);
}

TEST(ObserverTransport, StartsZeroedAndReadsAtOnceWithoutAWriter) {
  ObserverState obs;
  EXPECT_EQ(read_transport(obs), TransportBlock{});
  EXPECT_EQ(obs.transport.sequence() % 2, 0U);
}

TEST(ObserverTables, ConcurrentTableReadsAreConsistent) {
  ObserverLayout layout;
  layout.meter_row_capacity = 8;
  ObserverState obs(layout);
  const std::size_t cells = 8 * layout.meter_row_stride;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (std::uint32_t k = 1; k <= 20000; ++k) {
      obs.meter_rows.begin_write();
      for (std::size_t i = 0; i < cells; ++i) obs.meter_rows.store(i, static_cast<float>(k));
      obs.meter_row_count.store(k % 9, std::memory_order_relaxed);
      obs.meter_rows.end_write();
    }
    done.store(true);
  });
  std::vector<float> copy(cells);
  while (!done.load()) {
    std::uint64_t rows = 0;
    ASSERT_TRUE(obs.meter_rows.read_with(copy, [&] { rows = obs.meter_row_count.load(std::memory_order_relaxed); }));
    for (float v : copy) ASSERT_EQ(v, copy[0]);
    ASSERT_EQ(rows, static_cast<std::uint64_t>(copy[0]) % 9);
  }
  writer.join();
}

TEST(ObserverTables, ReaderWaitsOutAnOpenWrite) {
  ObserverState obs;
  std::vector<float> copy(4);
  obs.meter_rows.begin_write();
  std::atomic<bool> result{true};
  std::thread reader([&] { result = obs.meter_rows.read(copy, 8); });
  // The reader spins on the odd word; closing the write lets it finish.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  obs.meter_rows.end_write();
  reader.join();
  EXPECT_TRUE(result.load());
}

TEST(ObserverState, LayoutSizesTheTables) {
  ObserverLayout layout;
  layout.meter_row_capacity = 3;
  layout.synth_stats_row_capacity = 2;
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto obs = new_observer_state(layout, counter);
  EXPECT_EQ(obs->meter_rows.size(), 3 * layout.meter_row_stride);
  EXPECT_EQ(obs->synth_stats_rows.size(), 2 * layout.synth_stats_row_stride);
  EXPECT_EQ(obs->refused_commands, counter);
  // Default blocks stay inside a synth row.
  for (std::size_t b = 0; b < 6; ++b) {
    EXPECT_LE(layout.synth_stats_block_offset[b] + layout.synth_stats_block_len[b],
              layout.synth_stats_row_stride);
  }
  EXPECT_GE(layout.meter_row_stride, 10 + layout.fx_gr_len + layout.ag_trim_len);
}

TEST(ObserverState, DeviceStatusIsTakenOnce) {
  ObserverState obs;
  EXPECT_FALSE(take_device_status(obs).has_value());
  store_device_status(obs, AudioStatus{"ALSA", "Speakers", std::nullopt, std::string("warn")});
  store_device_status(obs, AudioStatus{"JACK", "Out", std::string("jack"), std::nullopt});
  const auto taken = take_device_status(obs);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->host_id, "JACK");  // the latest report replaces the earlier one
  EXPECT_EQ(taken->requested_host_id, std::optional<std::string>("jack"));
  EXPECT_FALSE(take_device_status(obs).has_value());
}

// A report replaced before anyone took it keeps what it had to say: a lost
// stream's error followed at once by the rebuild's success, an answered
// host switch followed by another report.
TEST(ObserverState, AnUntakenStatusKeepsItsErrorAndItsAnswer) {
  ObserverState obs;
  store_device_status(obs, AudioStatus{"JACK", "kv", std::nullopt, std::string("Audio output stream error: x"), true});
  store_device_status(obs, AudioStatus{"ALSA", "Virtual Output", std::nullopt, std::nullopt});
  auto taken = take_device_status(obs);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->host_id, "ALSA");
  EXPECT_EQ(taken->error, std::optional<std::string>("Audio output stream error: x"));
  EXPECT_TRUE(taken->answers_host_request);
  // A newer error is the one reported; a taken status leaves nothing behind.
  store_device_status(obs, AudioStatus{"", "", std::nullopt, std::string("first")});
  store_device_status(obs, AudioStatus{"", "", std::nullopt, std::string("second")});
  EXPECT_EQ(take_device_status(obs)->error, std::optional<std::string>("second"));
  store_device_status(obs, AudioStatus{"ALSA", "Virtual Output", std::nullopt, std::nullopt});
  taken = take_device_status(obs);
  EXPECT_FALSE(taken->error.has_value());
  EXPECT_FALSE(taken->answers_host_request);
}

TEST(ObserverState, MaximaAndSaturatingTotals) {
  std::atomic<std::uint32_t> worst{0};
  for (std::uint32_t v : {5U, 90U, 12U, 90U, 3U}) raise_to_max(worst, v);
  EXPECT_EQ(worst.exchange(0), 90U);
  raise_to_max(worst, 4);
  EXPECT_EQ(worst.load(), 4U);

  std::atomic<std::uint64_t> total{std::numeric_limits<std::uint64_t>::max() - 2};
  add_saturating(total, 1);
  EXPECT_EQ(total.load(), std::numeric_limits<std::uint64_t>::max() - 1);
  add_saturating(total, 10);
  EXPECT_EQ(total.load(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kv::core

