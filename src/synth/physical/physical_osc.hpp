// The physical-model oscillators (string, bowed, blown and the orchestral
// composite of the three) behind the oscillator slot's dispatch.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "synth/osc/oscillator.hpp"
#include "synth/physical/blown_model.hpp"
#include "synth/physical/bowed_model.hpp"
#include "synth/physical/string_model.hpp"

namespace kv::synth {

// The three parts side by side; `board` selects the one that sounds, hears
// the pitch and the note start and takes the parameters (0 string, 1 bowed,
// 2 blown). The others keep their state untouched.
struct OrchestralModel {
  BlownModel blown;
  StringModel string;
  BowedModel bowed;
  std::uint8_t board = 0;
};

struct PhysicalModel {
  std::variant<StringModel, BowedModel, BlownModel, OrchestralModel> model;
};

// Builds the model of a physical tag (off the audio thread); null for any
// other tag.
[[nodiscard]] PhysicalOsc new_physical_osc(OscillatorModel tag);
void set_physical_osc_param(PhysicalOsc& osc, std::string_view name, float value) noexcept;
void set_physical_osc_frequency(PhysicalOsc& osc, float hz) noexcept;
[[nodiscard]] float render_physical_osc_sample(PhysicalOsc& osc, float sample_rate) noexcept;
void reset_physical_osc_for_note(PhysicalOsc& osc) noexcept;
// Every part back at its construction values, before the seed (settings,
// pushed every block, and the note's pitch and board come again).
void rest_physical_osc(PhysicalOsc& osc) noexcept;

}  // namespace kv::synth
