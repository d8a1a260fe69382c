// BassParams: what the bass effect reads for one block, prepared from the
// chain's parameter record with every value finite and within its key's
// range, the per-note profile clamped and the stage order decoded.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "dsp/dynamics/channel_comp.hpp"
#include "dsp/dynamics/transient_shaper.hpp"

namespace kv::core {
struct FxParams;
}

namespace kv::dsp {

inline constexpr std::size_t kBassStages = 8;
inline constexpr std::size_t kBassProfileNotes = 38;  // MIDI 23..60
inline constexpr std::uint8_t kNoBassStage = 255;

// Stage codes in the order list.
enum class BassStage : std::uint8_t { level = 0, sub = 1, sustain = 2, dyneq = 3, comp = 4, sat = 5, shape = 6, eq = 7 };

using BassStageOrder = std::array<std::uint8_t, kBassStages>;

struct BassParams {
    float dyneq = 0.0F;
    float dyneq_threshold = -30.0F;
    float dyneq_range = -6.0F;
    float dyneq_q = 2.0F;
    BassStageOrder order{kNoBassStage, kNoBassStage, kNoBassStage, kNoBassStage,
                         kNoBassStage, kNoBassStage, kNoBassStage, kNoBassStage};
    float sub = -120.0F;
    float fundamental = -120.0F;
    float drive = 0.0F;
    float env = 0.5F;
    float hold = 0.0F;
    float profile_amount = 1.0F;
    float auto_amount = 0.5F;
    float level = 0.0F;
    float level_range = 6.0F;
    float sustain = 0.0F;
    float sustain_ceiling = 9.0F;
    float sat = 0.0F;
    float sat_drive = 0.35F;
    float sat_tone = 4000.0F;
    float sat_balance = 0.0F;
    std::uint8_t sat_character = 0;
    float mix = 1.0F;
    float output = 0.0F;
    std::array<float, kBassProfileNotes> profile{};
    std::uint8_t profile_all_zero = 1;
    TransientShaperParams shape{};
    float eq_hp_freq = 20.0F;
    float eq_hp_slope = 12.0F;
    float eq_lo_freq = 80.0F;
    float eq_lo_gain = 0.0F;
    float eq_m1_freq = 250.0F;
    float eq_m1_gain = 0.0F;
    float eq_m1_q = 1.0F;
    float eq_m2_freq = 900.0F;
    float eq_m2_gain = 0.0F;
    float eq_m2_q = 1.0F;
    float eq_hi_freq = 4000.0F;
    float eq_hi_gain = 0.0F;
    std::uint8_t eq_on = 0;
    ChannelCompParams comp{};
    std::uint8_t range = 0;
    std::uint8_t on = 0;
    std::uint8_t live = 1;
};

// The stage code of a name in "bassOrder", or kNoBassStage.
[[nodiscard]] std::uint8_t bass_stage_code(std::string_view name) noexcept;

// The given codes in order (each below 8, first occurrence only), then the
// missing stages in the order level, sub, sustain, shape, eq, dyneq, comp, sat.
[[nodiscard]] BassStageOrder normalise_bass_order(const BassStageOrder& raw) noexcept;

// The block parameters from the record. Allocates nothing; any thread.
void make_bass_params(BassParams& out, const core::FxParams& params) noexcept;

}  // namespace kv::dsp
