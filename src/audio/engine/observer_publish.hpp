// Writers for the two sequence-locked tables of ObserverState: the meter
// table (one row per strip) and the synth-engine statistics table (one row
// per synth-engine instrument). Audio thread; never allocates or blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/observer/observer_state.hpp"

namespace kv::audio {

inline constexpr std::size_t kChainFxGrValues = 43;
inline constexpr std::size_t kChainAgTrimValues = 38;

// What one strip contributes to its meter row.
struct MeterRowSource {
  // peak_l, peak_r, rms_l, rms_r, post_peak_l, post_peak_r, post_rms_l,
  // post_rms_r, lufs_i
  std::array<float, core::kMeterValues> values{};
  bool has_chain = false;
  std::span<const float> fx_gr;    // the chain's first value block (43)
  std::span<const float> ag_trim;  // the chain's per-kind block (38)
};

// Writes one row in place (inside a table write). The optional blocks are
// written only when they carry a value (an fx_gr value not negative, an
// ag_trim value below 999); otherwise they keep their previous contents and
// the flag says so.
void write_meter_row_rt(core::ObserverState& observer, std::size_t row, const MeterRowSource& src) noexcept;

// Publishes min(capacity, strip_count) rows; `row_of(i)` gives strip i's
// source. The row count is stored inside the protected section.
template <class RowOf>
void publish_meter_table_rt(core::ObserverState& observer, std::size_t strip_count, RowOf&& row_of) noexcept {
  const std::size_t rows =
      strip_count < observer.meter_row_capacity ? strip_count : static_cast<std::size_t>(observer.meter_row_capacity);
  observer.meter_rows.begin_write();
  for (std::size_t i = 0; i < rows; ++i) write_meter_row_rt(observer, i, row_of(i));
  observer.meter_row_count.store(rows, std::memory_order_relaxed);
  observer.meter_rows.end_write();
}

// What one synth-engine instrument contributes to its statistics row.
struct SynthStatsRowSource {
  std::string_view track_id;
  std::uint8_t voices = 0;
  float peak_l = 0.0F;
  float peak_r = 0.0F;
  float vca = 0.0F;
  float limiter_gr = 0.0F;
  float cpu = 0.0F;  // clamped to 0..1
  std::uint16_t work = 0;
  float bend = 0.0F;
  float pressure = 0.0F;
  float slide = 0.0F;
  std::int32_t seq_step = 0;
  // channels (10), mod_sources (17), lfo_phase (3), env_pos (8), fx_wet (8),
  // fx_thru (8)
  std::array<std::span<const float>, 6> blocks{};
};

void write_synth_stats_row_rt(core::ObserverState& observer, std::size_t row,
                           const SynthStatsRowSource& src) noexcept;

template <class RowOf>
void publish_synth_stats_table_rt(core::ObserverState& observer, std::size_t instrument_count,
                               RowOf&& row_of) noexcept {
  const std::size_t rows = instrument_count < observer.synth_stats_row_capacity
                               ? instrument_count
                               : static_cast<std::size_t>(observer.synth_stats_row_capacity);
  observer.synth_stats_rows.begin_write();
  for (std::size_t i = 0; i < rows; ++i) write_synth_stats_row_rt(observer, i, row_of(i));
  observer.synth_stats_row_count.store(rows, std::memory_order_relaxed);
  observer.synth_stats_rows.end_write();
}

}  // namespace kv::audio
