// The guitar kind's side of the chain: its settings for one block, the
// cabinet impulse-response pair that SET_GUITAR_IR and the amplifier model
// that SET_GUITAR_NAM carry to the audio thread.
#pragma once

#include "core/fxparams/fx_params.hpp"
#include "dsp/amp/guitar_rig.hpp"

#include <memory>

namespace kv::audio {

// The payload of AudioCommand::SetGuitarIr: built by the dispatcher, its
// responses swapped into the chain on the audio thread; it then holds the
// responses that were replaced and is released off the audio thread.
struct CabinetIr {
  dsp::CabIrPair pair;
};

// The payload of AudioCommand::SetGuitarNam: a model read (and its bridge
// set for the engine rate) by the dispatcher, or none to empty the slot.
// After the swap on the audio thread it holds the replaced model, released
// off the audio thread with the command.
struct AmpModel {
  std::unique_ptr<dsp::NamModel> model;
};

// The "guitar.*" values of the record, each within its key's range; a value
// that is not a number takes the key's default. Allocates nothing.
[[nodiscard]] dsp::GuitarParams guitar_block_params(const core::FxParams& p) noexcept;

}  // namespace kv::audio
