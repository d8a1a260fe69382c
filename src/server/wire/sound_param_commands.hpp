// Records of the commands that set sound parameters: one synth or effect
// parameter, the master chain's EQ state, a track's quantum-rhythm patch,
// the harmony map and the three parts of a track's guitar rig. Values
// arrive unclamped; the engine limits them where it applies them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/fxparams/effect_patches.hpp"
#include "core/fxparams/eq_state.hpp"

namespace kv::server::action {

struct SetSynthParam {
    std::string key;  // a synth parameter name ("filter.cutoff")
    double value = 0.0;
};
struct SetFxParam {
    std::string key;  // a dotted effect parameter key ("comp.threshold")
    double value = 0.0;
};
struct SetTrackFxParam {
    std::string track_id;
    std::string key;
    double value = 0.0;
};
// A cabinet impulse response: JSON arrays of numbers only, one per sample.
struct SetGuitarIr {
    std::string track_id;
    std::vector<float> ir_pcm;    // left (or only) channel
    std::vector<float> ir_pcm_r;  // right channel; empty for one channel
    std::uint32_t sr = 0;         // Hz; 0: taken as the engine's rate
    std::uint8_t rig = 0;
};
struct SetGuitarNam {
    std::string track_id;
    std::string nam_json;  // the whole model file text; blank clears the model
    std::uint8_t rig = 0;
};
// Six numbers per row: beat, root, scale mask, second root, second scale
// mask, chord mask.
struct SetHarmonyMap {
    std::vector<float> rows;
};
struct SetGuitarBoard {
    std::string track_id;
    core::GuitarBoardPatch board;
};
struct SetEqState {
    core::EqState eq;
};
struct SetTrackQrhythm {
    std::string track_id;
    core::QrPatch patch;
};

}  // namespace kv::server::action
