// A read guitar board ("board" of SET_GUITAR_BOARD) turned into what the
// engine uses: its layout (which pedal kinds stand where; a change of layout
// needs a new runtime board), its parameter block (what a runtime board is
// configured from) and the map from the front end's pedal uids to board
// positions. Pure; allocates the uid map.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/fxparams/effect_patches.hpp"
#include "dsp/pedals/pedal_kinds.hpp"

namespace kv::audio {

struct PedalPosition {
  std::uint64_t stage = 0;
  std::uint64_t position = 0;
  friend bool operator==(const PedalPosition&, const PedalPosition&) = default;
};

using PedalUidMap = std::map<std::string, PedalPosition>;

struct GuitarBoard {
  dsp::BoardLayout layout;
  dsp::BoardParams params;
  PedalUidMap uids;
};

[[nodiscard]] GuitarBoard build_guitar_board(const core::GuitarBoardPatch& patch);

// No pedal in any stage, the gate off and the trim exactly 0 (a trim that is
// not a number counts as non-zero): such a board needs no runtime board.
[[nodiscard]] bool guitar_board_neutral(const GuitarBoard& board) noexcept;

}  // namespace kv::audio
