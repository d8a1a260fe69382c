// The circuit-modelled drive pedals: ts9, klon, bigmuff, fuzzface and rat.
// Each clips through a precomputed table of its diode pair (or, for the
// fuzzface, its transistor stage) solved from the circuit equation, runs its
// clipping core oversampled behind sixth-order Butterworth low-passes, and
// shapes the result with the pedal's one-pole tone circuit. All in f64.
//
// The constructors allocate nothing but solve a 2048-entry table; table
// solves happen only when a controlling resistance moves by more than 0.2 %.
// Processing, knob changes with a prebuilt table and oversampling changes
// allocate nothing.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/pedals/basic_pedals.hpp"

namespace kv::dsp {

enum class CircuitVariant : std::uint8_t { ts9, klon, bigmuff, fuzzface, rat };

inline constexpr std::size_t kCircuitTableSize = 2048;
using CircuitTable = std::array<float, kCircuitTableSize>;

struct OnePole {
  double coef = 0.0;   // g / (1 + g), g = 2π f / rate
  double state = 0.0;
};

struct CircuitStage {
  CircuitVariant variant = CircuitVariant::ts9;
  CircuitTable table{};
  double x0 = -6.0, x1 = 6.0;
  double step = 12.0 / 2047.0, inv_step = 2047.0 / 12.0;
  double log_slope = 0.0;  // logarithmic extrapolation slope; 0: linear
  double slope_lo = 0.0, slope_hi = 0.0;
  double rate = 48000.0;  // base rate
  std::array<Biquad64, 3> up{};
  std::array<Biquad64, 3> down{};
  double fc = 0.0;  // the oversampling low-passes' cutoff
  std::uint8_t factor = 0;
  std::array<double, 4> knobs{};
  // The resistance the table was solved for (R; Re for the fuzzface).
  double table_resistance = -1.0;
  // Derived values.
  double gain = 1.0;        // ts9, rat: clipping gain; klon: drive gain; bigmuff, fuzzface: input gain
  double output_gain = 1.0;
  double blend = 0.0, treble_weight = 0.0;  // klon
  double vq = 0.0, vb = 0.0, env_attack = 0.0, env_release = 0.0, env = 0.0;  // fuzzface
  // Filters: at the oversampled rate (core) and at the base rate (tone).
  OnePole hp{}, hp2{}, lp{}, lp2{};
  OnePole tone{}, post{}, dc{}, tone2{}, input{};
};

// Built at `rate` with the kind's default knobs, its factor (2 for ts9 and
// klon, 4 for the others) and its table.
[[nodiscard]] CircuitStage new_circuit_stage(CircuitVariant variant, double rate);

// The stage's filter memories and envelope as built; knobs, table and
// coefficients kept. Allocates nothing.
void rest_circuit_stage(CircuitStage& stage) noexcept;

// Knob k takes values[k] when k < count (knobs 0 and 1 always) and finite,
// else its default; each limited to 0..1; then the derived values. A table
// the knobs ask for is solved in place unless `prebuilt` holds it (for the
// resistance those knobs give); with `solve` false a missing table keeps the
// one the stage has. Returns true when the table changed.
bool set_circuit_knobs(CircuitStage& stage, const std::array<float, 8>& values, std::size_t count,
                       const CircuitTable* prebuilt = nullptr, bool solve = true) noexcept;

// The table resistance the knobs give (R for ts9 and klon, Re for the
// fuzzface; -1 for the fixed tables of bigmuff and rat).
[[nodiscard]] double circuit_table_resistance(CircuitVariant variant, const std::array<float, 8>& values,
                                              std::size_t count) noexcept;
// Whether a table solved for `built` serves `wanted` (within 0.2 % of it).
[[nodiscard]] bool circuit_table_current(double built, double wanted) noexcept;
// The table for `resistance` (see circuit_table_resistance), solved here.
void solve_circuit_table(CircuitVariant variant, double resistance, CircuitTable& out) noexcept;

// Limited to 2 for ts9 and klon and to 4 for the others; a new factor
// redesigns both cascades with zero states and the rate-dependent values.
void set_circuit_oversampling(CircuitStage& stage, std::uint8_t factor) noexcept;

[[nodiscard]] double lookup_circuit_table(const CircuitStage& stage, double v) noexcept;
[[nodiscard]] double solve_diode_pair(double vin, double r, double is, double n, double guess) noexcept;
[[nodiscard]] double process_circuit_pedal_sample(CircuitStage& stage, double x) noexcept;
// Two stages (left and right) at once: exactly the two single-stage results.
[[nodiscard]] std::array<double, 2> process_circuit_pedal_pair(CircuitStage& a, CircuitStage& b, double xa,
                                                               double xb) noexcept;

}  // namespace kv::dsp
