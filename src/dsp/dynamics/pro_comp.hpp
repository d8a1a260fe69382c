// ProComp: the compressor of the comp kind and the compressor pedal. Beyond
// the plain kernel it has a high-passed side-chain input, an RMS/peak
// detector blend, program-dependent release, five character presets (attack
// and release scaling plus a saturation driven by the gain reduction) and a
// look-ahead delay.
//
// new_pro_comp allocates (off the audio thread); set_comp_params and
// process_comp_sample are real-time safe and run on the owning thread.
#pragma once

#include "dsp/dynamics/compressor.hpp"

namespace kv::dsp {

struct ProCompParams {
    double threshold = -24.0;   // dB
    double ratio = 4.0;
    double attack = 0.01;       // s
    double release = 0.25;      // s
    double knee = 6.0;          // dB
    double makeup = 0.0;        // dB
    double mix = 1.0;
    double lookahead = 0.0;     // s
    double sidechain_hz = 20.0; // side-chain high-pass, used within 20..500
    double detector = 0.0;      // RMS share: 0 peak, 1 RMS
    double adaptive = 0.0;      // program-dependent release amount
    double character = 0.0;     // preset 0..4, rounded
};

// One row of the character presets.
struct CompCharacter {
    double attack_scale;
    double release_scale;
    double drive;
    double drive_by_gr;
    double bias;
};

// The preset row a character value selects: rounded half away from zero,
// below 1 (or NaN) row 0, above 4 row 4.
[[nodiscard]] const CompCharacter& comp_character_row(double character) noexcept;
[[nodiscard]] std::size_t comp_character_index(double character) noexcept;

struct ProComp : CompressorCore {
    double sidechain_hz = 20.0;
    double detector = 0.0;
    double adaptive = 0.0;
    double character = 0.0;
    double gain_reduction = 0.0;  // dB, smoothed; the comp kind's readout
    double attack_coef = 0.0;
    double release_fast = 0.0;
    double release_slow = 0.0;
    double ms = 0.0;              // mean-square detector
    double ms_coef = 0.0;         // 10 ms, fixed at construction
    double hp_coef = 0.0;
    double hp_in_l = 0.0;
    double hp_out_l = 0.0;
    double hp_in_r = 0.0;
    double hp_out_r = 0.0;
    double drive = 0.0;
    double drive_by_gr = 0.0;
    double bias = 0.0;
};

[[nodiscard]] ProComp new_pro_comp(double sample_rate);
// Non-finite threshold, ratio (or one below 1), makeup, mix, attack and
// release are replaced by -18, 4, 0, 1, 0.01 and 0.1, and the replacements
// are written back into `params`.
void set_comp_params(ProComp& comp, ProCompParams& params) noexcept;
// The side-chain pair is the audio pair itself or an external side-chain.
[[nodiscard]] StereoPair64 process_comp_sample(ProComp& comp, double left, double right, double side_left,
                                               double side_right) noexcept;

}  // namespace kv::dsp
