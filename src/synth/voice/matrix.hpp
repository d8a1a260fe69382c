// The 32-slot modulation matrix: decoded slots and the additive offsets it
// writes, cleared through the touched list each pass.
#pragma once

#include <array>
#include <cstdint>

#include "synth/params/hyper_params.hpp"

namespace kv::synth {

inline constexpr std::size_t kMatrixSlots = 32;
inline constexpr std::size_t kTouchedMax = 192;

struct MatrixSlot {
  std::uint16_t destination = 0;
  std::uint8_t source = 0;
  float amount = 0.0F;
};

struct ModOffsets {
  std::array<std::uint16_t, kTouchedMax> touched{};
  std::uint64_t touched_count = 0;
  std::array<float, kHyperParamCount + 1> offsets{};  // one spare entry
};

using MatrixSlots = std::array<MatrixSlot, kMatrixSlots>;
// Source record: 0..7 macros, 8..11 envelopes 4..7, 12..15 envelopes 0..3,
// 16..18 LFOs, 19 velocity, 20 key, 21 note random, 22 drift, 23..24
// expression.
using MatrixSources = std::array<float, 25>;

void decode_matrix_slots(const HyperParams& p, MatrixSlots& out) noexcept;
void add_matrix_offset(ModOffsets& out, std::uint64_t index, float contribution) noexcept;
void apply_matrix(ModOffsets& out, const MatrixSlots& slots, const MatrixSources& sources) noexcept;
// The record position a source code reads, or −1 for none.
[[nodiscard]] int matrix_source_position(std::uint8_t code) noexcept;

}  // namespace kv::synth
