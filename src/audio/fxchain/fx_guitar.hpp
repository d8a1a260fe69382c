// The guitar kind's side of the chain: its settings for one block, and the
// cabinet impulse-response pair that SET_GUITAR_IR carries to the audio
// thread.
#pragma once

#include "core/fxparams/fx_params.hpp"
#include "dsp/amp/guitar_rig.hpp"

namespace kv::audio {

// The payload of AudioCommand::SetGuitarIr: built by the dispatcher, its
// responses swapped into the chain on the audio thread; it then holds the
// responses that were replaced and is released off the audio thread.
struct CabinetIr {
  dsp::CabIrPair pair;
};

// The "guitar.*" values of the record, each within its key's range; a value
// that is not a number takes the key's default. Allocates nothing.
[[nodiscard]] dsp::GuitarParams guitar_block_params(const core::FxParams& p) noexcept;

}  // namespace kv::audio
