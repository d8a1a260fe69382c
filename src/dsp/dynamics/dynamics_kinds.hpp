// The per-sample processors of the chain's gate, expander, de-esser, sub
// enhancer and sub boost kinds (the transient shaper has its own file). Each
// takes one stereo sample and its kind's settings for the block and returns
// one; caller-owned state, no allocation, no lock, real-time safe.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

inline constexpr float kUnsetF = std::numeric_limits<float>::quiet_NaN();

// ---- gate -----------------------------------------------------------------

struct GateParams {
  float threshold = -45.0F;  // dB
  float attack = 0.001F;     // s
  float hold = 0.05F;        // s
  float release = 0.1F;      // s
  float range = -60.0F;      // dB, at most 0
  float mix = 1.0F;
  std::uint8_t on = 0;
};

struct GateState {
  float gain = 0.0F;
  float open_level = 0.0F, close_level = 0.0F, range_gain = 0.0F;
  float attack_coef = 0.0F, release_coef = 0.0F, env_coef = 0.0F;
  float env = 0.0F;
  std::uint32_t hold_samples = 0;
  std::uint32_t hold_left = 0;
  // The settings and rate the coefficients were derived from (NaN: never).
  float c_threshold = kUnsetF, c_attack = kUnsetF, c_hold = kUnsetF, c_release = kUnsetF, c_range = kUnsetF,
        c_rate = kUnsetF;
  bool open = false;
};

// `side_*` is the detector's input: the external key or the input itself.
[[nodiscard]] StereoSample process_gate_sample(GateState& g, float left, float right, float side_left,
                                               float side_right, const GateParams& p, float sample_rate) noexcept;
void reset_gate(GateState& g) noexcept;

// ---- expander -------------------------------------------------------------

struct ExpanderParams {
  float threshold = -40.0F;
  float ratio = 2.0F;
  float range = 24.0F;
  float attack = 0.005F;
  float release = 0.1F;
  float mix = 1.0F;
  std::uint8_t mode = 0;  // 0 downward, 1 upward
  std::uint8_t on = 0;
};

struct ExpanderState {
  float env = 0.0F;
  float attack_coef = 0.0F, release_coef = 0.0F;
  float gain_db = 0.0F;
  float c_attack = kUnsetF, c_release = kUnsetF, c_rate = kUnsetF;
  std::uint32_t counter = 0;
  bool started = false;
};

[[nodiscard]] StereoSample process_expander_sample(ExpanderState& e, float left, float right,
                                                   const ExpanderParams& p, float sample_rate) noexcept;
void reset_expander(ExpanderState& e) noexcept;

// ---- shared: a fourth-order band made of one Butterworth section twice ----

struct BandCoeffs {
  float b0 = 1.0F, b1 = 0.0F, b2 = 0.0F, a1 = 0.0F, a2 = 0.0F;
};
struct BandPair {
  std::array<float, 4> s{};  // two sections, two states each
};

// ---- de-esser -------------------------------------------------------------

struct DeEsserParams {
  float freq = 6500.0F;
  float threshold = -32.0F;
  float range = 12.0F;
  float mix = 1.0F;
  std::uint8_t mode = 0;  // 0 split, 1 wideband
  std::uint8_t on = 0;
};

struct DeEsserState {
  std::array<BandPair, 2> low{};   // per channel
  std::array<BandPair, 2> high{};  // per channel
  std::array<BandCoeffs, 2> low_coeffs{};
  std::array<BandCoeffs, 2> high_coeffs{};
  std::array<float, 2> filter_rate{kUnsetF, kUnsetF};
  std::array<float, 2> c_freq{kUnsetF, kUnsetF};
  float attack_coef = 0.0F, release_coef = 0.0F, c_rate = kUnsetF;
  float gain_reduction = 0.0F;
  std::uint32_t counter = 0;
};

[[nodiscard]] StereoSample process_deesser_sample(DeEsserState& d, float left, float right,
                                                  const DeEsserParams& p, float sample_rate) noexcept;
void reset_deesser(DeEsserState& d) noexcept;

// ---- sub enhancer ---------------------------------------------------------

struct SubEnhancerParams {
  float freq = 90.0F;
  float drive = 0.4F;
  float amount = 0.0F;  // dB
  float mix = 1.0F;
  std::uint8_t mode = 0;  // 0 soft clip, 1 rectify
  std::uint8_t on = 0;
};

struct SubEnhancer {
  std::array<BandPair, 2> low{};
  std::array<BandCoeffs, 2> coeffs{};
  std::array<float, 2> filter_rate{kUnsetF, kUnsetF};
  std::array<float, 2> c_freq{kUnsetF, kUnsetF};
  std::array<float, 2> prev_rect{};
  std::array<float, 2> prev_dc{};
  float dc_coef = 0.0F;
  float c_rate = kUnsetF;
  float meter = 0.0F;
  std::uint32_t counter = 0;
};

[[nodiscard]] StereoSample process_subenh_sample(SubEnhancer& s, float left, float right,
                                                 const SubEnhancerParams& p, float sample_rate) noexcept;
void reset_subenh(SubEnhancer& s) noexcept;

// ---- sub boost (64-bit) ---------------------------------------------------

struct SubBoostSection {
  double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

struct SubBoost {
  std::array<std::array<double, 2>, 2> in_state{};   // per channel
  std::array<std::array<double, 2>, 2> out_state{};  // per channel
  double sample_rate = 48000.0;
  double amount = 0.0, weight = 0.0, blend = 1.0, harmonics = 0.0;
  SubBoostSection in_coeffs{};
  SubBoostSection out_coeffs{};
  std::array<double, 2> sign{1.0, 1.0};
  std::array<double, 2> prev{};
  std::array<double, 2> env{};
  double env_decay = 0.0;
};

// Per block while the kind is on. Values that are not numbers count as the
// lower end of their range.
void set_subboost_params(SubBoost& s, double freq, double amount, double weight, double blend, double harmonics,
                         double sample_rate) noexcept;
[[nodiscard]] StereoSample process_subboost_sample(SubBoost& s, float left, float right) noexcept;
void reset_subboost(SubBoost& s) noexcept;

}  // namespace kv::dsp
