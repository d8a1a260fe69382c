// The curves the correction report shows: what the room does to a channel
// (its smoothed response relative to the reference level) and what the
// designed correction does, at the display grid's frequencies. Pure
// functions; any thread.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "acoustics/correction/channel_correction.hpp"

namespace kv::acoustics {

inline constexpr std::size_t kDisplayPoints = 192;

// 20 Hz to 20 kHz, equally spaced in log frequency.
[[nodiscard]] std::array<double, kDisplayPoints> display_grid();

[[nodiscard]] std::vector<double> measure_monitor_response(const IrRecord& ir,
                                                           const std::optional<std::vector<double>>& windowed_db,
                                                           double schroeder_hz, double reference_db,
                                                           std::span<const double> grid);

// Sections, trim and FIR; the delay, the excursion model and the makeup do not enter.
[[nodiscard]] double correction_response_db(const ChannelDesign& design, double freq_hz, double sample_rate);

}  // namespace kv::acoustics
