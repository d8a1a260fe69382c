/*
 * Flattens a board patch into per-stage arrays of pedal kinds and values, plus a lookup from pedal
 * uid to slot. Stages 0 to 2 come from the pre, loop and post lists in that order, and a dual
 * board gets a further stage made from the loop. Layout and parameters are filled side by side, so
 * a stage and position mean the same pedal in both.
 */
#include "audio/fxchain/guitar_board.hpp"

#include <cmath>

namespace kv::audio {

GuitarBoard build_guitar_board(const core::GuitarBoardPatch& patch) {
  GuitarBoard g;
  g.params.trim = patch.input.trim_db;
  g.params.gate_threshold = patch.input.gate_threshold_db;
  g.params.gate_release = patch.input.gate_release_ms;
  g.params.gate_on = patch.input.gate_on ? 1 : 0;
  g.params.oversample = patch.oversample == 1 || patch.oversample == 2 ? patch.oversample : 4;
  const std::array<const std::vector<core::GuitarPedalWire>*, 3> lists{&patch.pre, &patch.fx_loop, &patch.post};
  for (std::size_t s = 0; s < lists.size(); ++s) {
    std::uint8_t& count = g.layout.counts[s];
    for (const core::GuitarPedalWire& wire : *lists[s]) {
      if (count >= dsp::kPedalsPerStage) break;
      const auto kind = dsp::pedal_kind_from_name(wire.type);
      // An unknown type takes no slot, so later pedals close up: known, unknown, known land at
      // positions 0 and 1.
      if (!kind) continue;
      const dsp::PedalKindInfo& info = dsp::pedal_kind_info(*kind);
      const std::size_t p = count;
      g.layout.kinds[s][p] = *kind;
      dsp::PedalSlot& slot = g.params.slots[s][p];
      for (std::size_t i = 0; i < info.count; ++i) {
        const auto it = wire.params.find(std::string(info.params[i]));
        slot.values[i] = it != wire.params.end() && std::isfinite(it->second) ? it->second : info.defaults[i];
      }
      slot.on = wire.on ? 1 : 0;
      count = static_cast<std::uint8_t>(p + 1);
      // A repeated uid points at the later pedal.
      if (!wire.uid.empty()) g.uids[wire.uid] = PedalPosition{s, p};
    }
  }
  g.params.counts = g.layout.counts;
  // Stage 3 repeats stage 1 with the same values, so this must follow the loop above; uids still
  // lead to the stage 1 pedals.
  if (patch.dual) {
    g.layout.kinds[3] = g.layout.kinds[1];
    g.layout.counts[3] = g.layout.counts[1];
    g.params.slots[3] = g.params.slots[1];
    g.params.counts[3] = g.params.counts[1];
  }
  return g;
}

bool guitar_board_neutral(const GuitarBoard& board) noexcept {
  for (const std::uint8_t c : board.layout.counts)
    if (c != 0) return false;
  return board.params.gate_on == 0 && board.params.trim == 0.0F;
}

}  // namespace kv::audio
