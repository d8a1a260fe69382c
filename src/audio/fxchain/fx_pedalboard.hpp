// The guitar kind's pedal board as engine commands carry it: a whole board
// built (and configured) by the dispatcher, or a parameter block for the
// board a track already holds.
#pragma once

#include <vector>

#include "dsp/pedals/pedalboard.hpp"

namespace kv::audio {

// The payload of AudioCommand::SetGuitarBoardReplace and the chain's board.
// After the swap on the audio thread the command holds the replaced board,
// released off the audio thread with it.
struct PedalBoard {
  dsp::Pedalboard board;
};

// The payload of AudioCommand::SetGuitarBoardUpdate: applied in place, so
// every pedal state survives. The clipping tables its circuit pedals ask for
// are solved by the dispatcher and only copied on the audio thread (a solve
// there would cost more than a block).
struct PedalBoardUpdate {
  dsp::BoardParams params;
  std::vector<dsp::PrebuiltCircuitTable> tables;
};

}  // namespace kv::audio
