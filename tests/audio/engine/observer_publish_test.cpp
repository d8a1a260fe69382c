/*
 * Checks the two publishers that copy per-row callback results into shared tables of float cells,
 * from which the tests read a snapshot back. A row mixes plain numbers with cells that hold raw
 * bit patterns, such as flags and packed text, so each test addresses cells by their position in
 * the row. The cases pin down what happens at the limits: more rows than the table holds, optional
 * blocks with nothing to report, and text or lists of the wrong length.
 */
#include "audio/engine/observer_publish.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <vector>

namespace kv::audio {
namespace {

// EXPECT is used because gtest's ASSERT macros need a function returning void.
std::vector<float> snapshot(const core::SeqTable& table) {
  std::vector<float> out(table.size());
  EXPECT_TRUE(table.read(out));
  return out;
}

// Flags and text sit in float cells as raw bits, where a float comparison could mislead, as with
// NaN patterns.
std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }

TEST(MeterTable, RowsBeyondCapacityAreNotPublished) {
  core::ObserverLayout layout;
  layout.meter_row_capacity = 2;
  core::ObserverState obs(layout);
  const std::uint64_t seq0 = obs.meter_rows.sequence();
  publish_meter_table_rt(obs, 5, [](std::size_t i) {
    MeterRowSource src;
    src.values.fill(static_cast<float>(i + 1));
    return src;
  });
  EXPECT_EQ(obs.meter_row_count.load(), 2U);
  // One publication moves the sequence by two, however many rows were offered.
  EXPECT_EQ(obs.meter_rows.sequence(), seq0 + 2);
  const auto cells = snapshot(obs.meter_rows);
  EXPECT_EQ(cells[0], 1.0F);
  EXPECT_EQ(cells[layout.meter_row_stride + 8], 2.0F);
  EXPECT_EQ(bits(cells[9]), 0U);  // no chain: flags 0
}

TEST(MeterTable, OptionalBlocksOnlyWhenTheyCarryValues) {
  core::ObserverState obs;
  std::vector<float> fx_gr(43, -1.0F);
  std::vector<float> ag_trim(38, 999.0F);
  auto publish = [&] {
    publish_meter_table_rt(obs, 1, [&](std::size_t) {
      MeterRowSource src;
      src.has_chain = true;
      src.fx_gr = fx_gr;
      src.ag_trim = ag_trim;
      return src;
    });
  };
  fx_gr[5] = 3.0F;
  ag_trim[7] = 0.5F;
  publish();
  auto cells = snapshot(obs.meter_rows);
  // The flags tell a reader which blocks are current; the 43 fx_gr cells start at 10, the ag_trim
  // cells at 53.
  EXPECT_EQ(bits(cells[9]), core::kMeterFlagFxGr | core::kMeterFlagAgTrim);
  EXPECT_EQ(cells[10 + 5], 3.0F);
  EXPECT_EQ(cells[10 + 43 + 7], 0.5F);

  // All fx_gr negative and all ag_trim at 999: flags 0, blocks left as they were.
  fx_gr.assign(43, -1.0F);
  ag_trim.assign(38, 999.0F);
  publish();
  cells = snapshot(obs.meter_rows);
  EXPECT_EQ(bits(cells[9]), 0U);
  EXPECT_EQ(cells[10 + 5], 3.0F);
  EXPECT_EQ(cells[10 + 43 + 7], 0.5F);
}

TEST(SynthStatsTable, RowLayout) {
  core::ObserverState obs;
  const std::string long_id = std::string(63, 'x') + "\xC3\xA9" + "tail";  // é straddles byte 64
  const std::vector<float> channels(12, 0.25F);  // longer than its block: cut to 10
  const std::vector<float> lfo{0.1F};            // shorter: zero-filled
  publish_synth_stats_table_rt(obs, 1, [&](std::size_t) {
    SynthStatsRowSource src;
    src.track_id = long_id;
    src.voices = 7;
    src.cpu = 1.7F;
    src.work = 300;
    src.seq_step = -3;
    src.blocks[0] = channels;
    src.blocks[2] = lfo;
    return src;
  });
  EXPECT_EQ(obs.synth_stats_row_count.load(), 1U);
  const auto cells = snapshot(obs.synth_stats_rows);
  EXPECT_EQ(bits(cells[16]), 63U);  // cut before the two-byte character
  // Four 'x' bytes (0x78) fill a cell; cell 15 holds bytes 60 to 63, the last one zero.
  EXPECT_EQ(bits(cells[0]), 0x78787878U);
  EXPECT_EQ(bits(cells[15]), 0x00787878U);  // byte 63 is padding
  EXPECT_EQ(cells[17], 7.0F);
  EXPECT_EQ(cells[22], 1.0F);  // cpu clamped
  EXPECT_EQ(cells[23], 300.0F);
  EXPECT_EQ(cells[27], -3.0F);
  const auto off = obs.synth_stats_block_offset;
  EXPECT_EQ(cells[off[0] + 9], 0.25F);
  EXPECT_EQ(cells[off[2]], 0.1F);
  EXPECT_EQ(cells[off[2] + 1], 0.0F);
  EXPECT_EQ(cells[off[1]], 0.0F);  // mod_sources not given
}

}  // namespace
}  // namespace kv::audio
