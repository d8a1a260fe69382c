/*
 * Lays out one strip's meters, or one instrument's statistics, as a row of words in a shared
 * table. A row starts at its index times the table's stride, and every value goes to an offset
 * from there. Neither function opens or closes the table write: the publishing templates put
 * begin_write and end_write around all rows, and a direct caller must do the same. Block lengths
 * come from the observer, and each copy is bounded by them and by the source's size.
 */
#include "audio/engine/observer_publish.hpp"

#include <algorithm>
#include <cmath>

#include "audio/engine/inline_str64.hpp"

namespace kv::audio {

void write_meter_row_rt(core::ObserverState& observer, std::size_t row, const MeterRowSource& src) noexcept {
  core::SeqTable& table = observer.meter_rows;
  const std::size_t base = row * static_cast<std::size_t>(observer.meter_row_stride);
  for (std::size_t i = 0; i < core::kMeterValues; ++i) table.store(base + i, src.values[i]);

  std::uint32_t flags = 0;
  if (src.has_chain) {
    const std::size_t n_a = std::min<std::size_t>(
        {static_cast<std::size_t>(observer.fx_gr_len), kChainFxGrValues, src.fx_gr.size()});
    const std::size_t n_b = std::min<std::size_t>(
        {static_cast<std::size_t>(observer.ag_trim_len), kChainAgTrimValues, src.ag_trim.size()});
    // An empty block, or one holding only NaN, has no valid value either and leaves its flag
    // clear.
    const bool fx_gr_valid = std::any_of(src.fx_gr.begin(), src.fx_gr.end(), [](float v) { return v >= 0.0F; });
    const bool ag_trim_valid =
        std::any_of(src.ag_trim.begin(), src.ag_trim.end(), [](float v) { return v < 999.0F; });
    if (fx_gr_valid) {
      for (std::size_t i = 0; i < n_a; ++i) table.store(base + 10 + i, src.fx_gr[i]);
      flags |= core::kMeterFlagFxGr;
    }
    if (ag_trim_valid) {
      // The offset uses the reserved length, not the number of values copied: with fx_gr_len 43
      // this block starts at word 53 even if fewer were written.
      const std::size_t off = base + 10 + static_cast<std::size_t>(observer.fx_gr_len);
      for (std::size_t i = 0; i < n_b; ++i) table.store(off + i, src.ag_trim[i]);
      flags |= core::kMeterFlagAgTrim;
    }
  }
  // Stored for every row, so a strip without a chain gets 0 and values left from an earlier write
  // are not marked as current.
  table.store_bits(base + core::kMeterFlagsIndex, flags);
}

void write_synth_stats_row_rt(core::ObserverState& observer, std::size_t row,
                           const SynthStatsRowSource& src) noexcept {
  core::SeqTable& table = observer.synth_stats_rows;
  const std::size_t base = row * static_cast<std::size_t>(observer.synth_stats_row_stride);

  const InlineStr64 id = inline_str64(src.track_id);
  for (std::size_t slot = 0; slot < 16; ++slot) {
    std::uint32_t word = 0;
    for (std::size_t b = 0; b < 4; ++b) {
      // Packs four id bytes per word, lowest byte first: "abcd" becomes 0x64636261. The cast to
      // unsigned char stops bytes from 0x80 up from sign-extending into the higher ones.
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(id.bytes[slot * 4 + b])) << (8 * b);
    }
    table.store_bits(base + slot, word);
  }
  table.store_bits(base + core::kSynthStatsIdLenIndex, id.len);

  // NaN compares false with both limits, so std::clamp alone would let it through.
  const float cpu = std::isnan(src.cpu) ? 0.0F : std::clamp(src.cpu, 0.0F, 1.0F);
  const std::array<float, 11> scalars{static_cast<float>(src.voices),
                                      src.peak_l,
                                      src.peak_r,
                                      src.vca,
                                      src.limiter_gr,
                                      cpu,
                                      static_cast<float>(src.work),
                                      src.bend,
                                      src.pressure,
                                      src.slide,
                                      static_cast<float>(src.seq_step)};
  for (std::size_t i = 0; i < scalars.size(); ++i) table.store(base + core::kSynthStatsScalarsIndex + i, scalars[i]);

  for (std::size_t b = 0; b < 6; ++b) {
    const std::size_t len = static_cast<std::size_t>(observer.synth_stats_block_len[b]);
    const std::size_t off = base + static_cast<std::size_t>(observer.synth_stats_block_offset[b]);
    const std::size_t n = std::min(len, src.blocks[b].size());
    // The whole reserved block is written: with len 8 and 3 source values, 5 zeros follow, so
    // nothing from an earlier row remains. A longer source is cut at len.
    for (std::size_t i = 0; i < len; ++i) table.store(off + i, i < n ? src.blocks[b][i] : 0.0F);
  }
}

}  // namespace kv::audio
