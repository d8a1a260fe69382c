// The pedals that exist only on the guitar board and are not circuit
// models: boost (gain and a high shelf), five-band eq, wah (a swept
// state-variable band-pass), auto-wah (an LFO-swept resonant low-pass) and
// spring reverb (three dispersive, modulated spring lines). All arithmetic
// is f64. Setters and processing allocate nothing; new_spring_pedal
// allocates the spring rings.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kv::dsp {

struct Biquad64 {
  double b0 = 0.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
  double s1 = 0.0, s2 = 0.0;
};

// Transposed direct form II; states below `flush` become 0. Inline: the
// pedals run it in long per-sample chains.
[[nodiscard]] inline double process_biquad64(Biquad64& f, double x, double flush) noexcept {
  const double y = f.b0 * x + f.s1;
  const double s1 = f.b1 * x - f.a1 * y + f.s2;
  const double s2 = f.b2 * x - f.a2 * y;
  f.s1 = (s1 < 0.0 ? -s1 : s1) < flush ? 0.0 : s1;
  f.s2 = (s2 < 0.0 ? -s2 : s2) < flush ? 0.0 : s2;
  return y;
}

inline void clear_biquad64(Biquad64& f) noexcept { f.s1 = f.s2 = 0.0; }

// RBJ designs, normalised by a0; states untouched. `alpha_q`: the α term is
// sin(ω) / (2 q) for the peak, 2·√A·sin(ω) / (2 q) for the shelves.
void design_high_shelf64(Biquad64& f, double freq, double gain_db, double q, double rate) noexcept;
void design_low_shelf64(Biquad64& f, double freq, double gain_db, double q, double rate) noexcept;
void design_peak64(Biquad64& f, double freq, double gain_db, double q, double rate) noexcept;

struct BoostPedal {
  double gain = 0.0;
  Biquad64 left{};
  Biquad64 right{};
};
void set_boost_params(BoostPedal& b, double gain_db, double tone, double rate) noexcept;

struct EqPedal {
  std::array<Biquad64, 5> left{};
  std::array<Biquad64, 5> right{};
};
void set_eq_pedal_params(EqPedal& e, const std::array<double, 5>& gains_db, double rate) noexcept;

struct WahChannel {
  double ic1 = 0.0, ic2 = 0.0;
};
struct WahPedal {
  std::array<WahChannel, 2> ch{};
  double a1 = 0.0, a2 = 0.0, a3 = 0.0;
  double resonance = 1.0, wet = 1.0, dry = 0.0;
  double fc = 0.0;  // the centre the coefficients were designed for, Hz
};
void set_wah_params(WahPedal& w, double pos, double range, double peak, double mix, double rate) noexcept;
[[nodiscard]] double process_wah_sample(WahPedal& w, std::size_t channel, double x) noexcept;

struct AutowahPedal {
  double rate = 48000.0;  // sample rate
  double centre = 800.0;  // Hz
  double damping = 1.0 / (11.3 * 0.3 + 0.7);
  double increment = 0.0;  // radians per sample
  double phase = 0.0;
  double upper = 0.45 * 48000.0;
  std::array<WahChannel, 2> ch{};
  double depth = 0.5;
};
[[nodiscard]] AutowahPedal new_autowah_pedal(double sample_rate) noexcept;
void set_autowah_params(AutowahPedal& a, double freq, double lfo_rate, double depth, double res) noexcept;
[[nodiscard]] std::array<double, 2> process_autowah_sample(AutowahPedal& a, double left, double right) noexcept;

inline constexpr std::size_t kSpringAllpasses = 28;

struct SpringLine {
  std::vector<float> ring;
  std::size_t mask = 0;
  std::size_t write = 0;
  std::size_t delay = 0;
  std::array<double, kSpringAllpasses> ap_in{};
  std::array<double, kSpringAllpasses> ap_out{};
  std::array<double, kSpringAllpasses> ap_coef{};
  double damping = 0.0;
  double tone = 0.5;
  double dc = 0.0;
  double feedback = 0.85;
  double phase = 0.0;
  double increment = 0.0;
  double depth = 1.5;  // samples
  Biquad64 peak{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

struct SpringPedal {
  std::array<SpringLine, 3> lines;
  double rate = 48000.0;
  std::size_t active = 2;
  double wet = 0.3;
  double output_gain = 0.7;
  double mix = 0.3, decay = 0.55, tension = 0.5, tone = 0.55, drip = 2.0;
};

// Rings of the smallest power of two not below ceil(0.06·sr) + 8 samples,
// then set_spring_params. Allocates.
[[nodiscard]] SpringPedal new_spring_pedal(double sample_rate);
// The three lines from mix, decay, tension, tone and drip.
void set_spring_params(SpringPedal& s) noexcept;
[[nodiscard]] std::array<double, 2> process_spring_sample(SpringPedal& s, double left, double right) noexcept;
// Rings, all-passes, filters and the modulation phases as built; settings
// kept. Allocates nothing.
void rest_spring_pedal(SpringPedal& s) noexcept;

}  // namespace kv::dsp
