// Linear prediction for the harmonizer: a 20th-order analyser over the last
// 512 samples, re-run every 128 samples with its reflection coefficients and
// gain gliding towards each result, and the whitening (all-zero) and
// synthesis (all-pole) lattices built on those coefficients.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace kv::dsp {

inline constexpr std::size_t kLpcOrder = 20;
inline constexpr std::size_t kLpcWindow = 512;
inline constexpr std::size_t kLpcHop = 128;

using LatticeState = std::array<float, kLpcOrder + 1>;
using Reflections = std::array<float, kLpcOrder + 1>;  // index 1..20 used

struct LpcAnalyzer {
    std::vector<float> ring;    // 512
    std::vector<float> window;  // 512, Hann
    std::uint64_t pos = 0;
    std::uint64_t hop = 0;
    Reflections k_target{};
    Reflections k{};
    LatticeState lattice{};
    float gain_target = 0.0F;
    float gain = 0.0F;
    std::array<float, kLpcOrder + 1> r{};
    std::array<float, kLpcOrder + 1> a{};
    std::array<float, kLpcOrder + 1> a_prev{};
    std::array<float, kLpcWindow> work{};
};

// Allocates the ring and the window.
[[nodiscard]] LpcAnalyzer new_lpc_analyzer();

// Everything but the window back to 0. Allocates nothing.
void clear_lpc_analyzer(LpcAnalyzer& a) noexcept;

void push_lpc_sample(LpcAnalyzer& a, float x) noexcept;

// The all-zero lattice: removes the envelope the coefficients describe.
[[nodiscard]] float whiten_sample(LatticeState& s, const Reflections& kappa, float x) noexcept;

// The all-pole lattice: puts the envelope back; undoes whiten_sample.
[[nodiscard]] float lattice_synthesize(LatticeState& s, const Reflections& kappa, float x) noexcept;

}  // namespace kv::dsp
