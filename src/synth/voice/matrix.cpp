/*
 * Turns the matrix slots stored in the parameter array into a sparse set of offsets.
 * decode_matrix_slots unpacks the slots; apply_matrix then zeroes what the previous pass touched,
 * scales the source of each active slot by its amount and adds the product to one or several
 * parameter indices. add_matrix_offset does the adding and lists the indices it touches, which
 * spares the next pass from clearing the whole array.
 */
#include "synth/voice/matrix.hpp"

#include <algorithm>
#include <cmath>

namespace kv::synth {

namespace {

// The same parameter in six blocks of 121: offset 15 gives 15, 136, 257, 378, 499 and 620.
constexpr std::array<std::uint16_t, 6> block_group(std::uint16_t offset) {
  return {offset, static_cast<std::uint16_t>(offset + 121), static_cast<std::uint16_t>(offset + 242),
          static_cast<std::uint16_t>(offset + 363), static_cast<std::uint16_t>(offset + 484),
          static_cast<std::uint16_t>(offset + 605)};
}

}  // namespace

int matrix_source_position(std::uint8_t code) noexcept {
  static constexpr std::array<int, 26> pos = {-1, 16, 17, 18, 8, 12, 13, 19, 20, 21, 22, 23, 24,
                                              14, 15, 9,  10, 11, 0, 1,  2,  3,  4,  5,  6,  7};
  return code < pos.size() ? pos[code] : -1;
}

void decode_matrix_slots(const HyperParams& p, MatrixSlots& out) noexcept {
  for (std::size_t k = 0; k < kMatrixSlots; ++k) {
    out[k].source = static_cast<std::uint8_t>(read_stepped(p.values[1243 + 3 * k], 26));
    out[k].destination = static_cast<std::uint16_t>(read_stepped(p.values[1244 + 3 * k], 4096));
    // A stored 0.5 becomes an amount of 0, which apply_matrix skips.
    out[k].amount = p.values[1245 + 3 * k] * 2.0F - 1.0F;
  }
}

void add_matrix_offset(ModOffsets& out, std::uint64_t index, float c) noexcept {
  if (index >= kHyperParamCount) return;
  float& o = out.offsets[index];
  // Zero stands for not yet listed. With the list full, a new index is dropped, because the next
  // pass could not clear it; listed ones still accumulate.
  if (o == 0.0F) {
    if (out.touched_count >= kTouchedMax) return;
    out.touched[out.touched_count++] = static_cast<std::uint16_t>(index);
  }
  o += c;
}

void apply_matrix(ModOffsets& out, const MatrixSlots& slots, const MatrixSources& sources) noexcept {
  for (std::uint64_t i = 0; i < out.touched_count; ++i) out.offsets[out.touched[i]] = 0.0F;
  out.touched_count = 0;
  for (const MatrixSlot& s : slots) {
    if (s.source == 0 || s.destination == 0 || s.amount == 0.0F) continue;
    const int pos = matrix_source_position(s.source);
    const float value = pos >= 0 ? sources[static_cast<std::size_t>(pos)] : 0.0F;
    const float c = s.amount * value;
    if (c == 0.0F) continue;
    const auto group = [&](std::uint16_t offset) {
      for (std::uint16_t i : block_group(offset)) add_matrix_offset(out, i, c);
    };
    switch (s.destination) {
      case 1: group(15); break;
      case 2: group(16); break;
      case 3: group(4); break;
      case 4: group(41); break;
      case 5: group(48); break;
      case 6: add_matrix_offset(out, 726, c); break;
      case 7: add_matrix_offset(out, 727, c); break;
      case 8: add_matrix_offset(out, 738, c); break;
      case 9:
        for (std::uint16_t k = 0; k < 8; ++k) add_matrix_offset(out, 887 + 10 * k, c);
        break;
      case 10: group(7); break;
      default:
        // Destination 11 is parameter 0 and 1441 is parameter 1430.
        if (s.destination >= 11 && s.destination <= 1441) add_matrix_offset(out, s.destination - 11u, c);
        break;
    }
  }
}

}  // namespace kv::synth
