// Reads a neural amplifier model file (JSON text) into a NamModel: four
// document shapes (keyed state, NAM, container, layer list) giving an LSTM,
// GRU or WaveNet network, its training rate and its loudness.
//
// Every failure gives no model, silently: bad or too deeply nested JSON
// (the command scanner's limits: 128 levels, a bounded number of values),
// a missing or mistyped key, an unknown architecture, a shape or weight
// count that does not fit, a non-finite weight, a configuration the runtime
// cannot step, sizes that overflow or a model beyond 256 MiB. Server
// threads; allocates; never on the audio thread.
#pragma once

#include <memory>
#include <string_view>

#include "dsp/amp/nam_model.hpp"

namespace kv::dsp {

[[nodiscard]] std::unique_ptr<NamModel> read_nam_model(std::string_view text);

}  // namespace kv::dsp
