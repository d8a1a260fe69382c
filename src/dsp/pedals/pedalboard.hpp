// A guitar track's runtime pedal board: the input trim and noise gate, and
// four stages of pedals (0 before the amplifier, 1 in amp A's effects loop,
// 2 after the amplifiers in stereo, 3 in amp B's effects loop). Each pedal
// holds its kind's state and its own on/off level, so switching crossfades
// and time-based pedals ring out their tails after being switched off.
//
// build_pedalboard allocates (dispatcher's task only); set_pedal_params,
// apply_pedal_params and the stage processing allocate, lock and free
// nothing, so they also run on the audio thread between blocks or per sample.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "dsp/delay/pro_delay.hpp"
#include "dsp/dynamics/dynamics_kinds.hpp"
#include "dsp/dynamics/pro_comp.hpp"
#include "dsp/harm/harmonizer.hpp"
#include "dsp/modulation/lfo_kinds.hpp"
#include "dsp/modulation/sweep_kinds.hpp"
#include "dsp/pedals/basic_pedals.hpp"
#include "dsp/pedals/circuit_pedals.hpp"
#include "dsp/pedals/pedal_kinds.hpp"
#include "dsp/reverb/pro_reverb.hpp"
#include "dsp/saturation/saturator.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct DrivePedal {
  Saturator sat{};
  SaturatorParams settings{};
};

// A circuit pedal: one stage, or two (left and right) in the post stage.
struct CircuitPedal {
  CircuitStage first;
  std::optional<CircuitStage> second;
};

struct GatePedal {
  GateState state{};
  GateParams settings{};
};

// In dispatch order; the large states live apart so the variant stays small.
using PedalState =
    std::variant<BoostPedal, DrivePedal, std::unique_ptr<CircuitPedal>, std::unique_ptr<ProComp>, GatePedal, EqPedal, std::unique_ptr<ChorusState>,
                 std::unique_ptr<FlangerState>, PhaserState, TremoloState, std::unique_ptr<VibratoState>,
                 AutowahPedal, WahPedal, std::unique_ptr<ProDelay>, std::unique_ptr<SpringPedal>,
                 std::unique_ptr<ProReverb>, std::unique_ptr<Harmonizer>>;

struct Pedal {
  PedalState state;
  std::array<float, kPedalParams> params{};
  double output_level = 1.0;
  // The harmony map the harmonizer follows, linked by the chain before each
  // block; owned by whoever installed it.
  const HarmonyMap* harmony_map = nullptr;
  float level = 1.0F;             // on/off level 0..1
  float level_coef = 0.0F;        // 10 ms one-pole
  std::uint32_t tail_counter = 0;  // samples of tail left after switching off
  std::uint32_t tail_length = 0;
  float ramp_step = 0.0F;  // tail fade over its last 30 ms
  std::uint8_t on = 1;
  std::uint8_t fresh = 1;  // until set_pedal_params first applies values
  PedalKind kind = PedalKind::boost;
};

struct Pedalboard {
  std::array<std::vector<Pedal>, kBoardStages> stages;
  float trim = 0.0F;
  float gate_threshold = -55.0F;
  float gate_release = 120.0F;
  std::uint8_t gate_on = 0;
  GateParams gate_settings{};  // on: the gate switch
  GateState gate_state{};
  float sample_rate = 48000.0F;
  float trim_gain = 1.0F;
  std::uint8_t oversample = 4;
};

// One pedal at its kind's defaults. Allocates. `second`: a circuit pedal of
// the stereo (post) stage gets a second stage for the right channel.
[[nodiscard]] Pedal build_pedal(PedalKind kind, float sample_rate, bool second);

// One pedal per layout entry; the input section at its starting values.
// Allocates; the caller applies the real values with set_pedal_params.
[[nodiscard]] Pedalboard build_pedalboard(const BoardLayout& layout, float sample_rate);

// A clipping table solved off the audio thread for the circuit pedal at
// (stage, position), for the table resistance its new values give.
struct PrebuiltCircuitTable {
  std::uint8_t stage = 0;
  std::uint8_t position = 0;
  double resistance = 0.0;
  CircuitTable table{};
};

// The tables a parameter block's circuit pedals ask for (ts9, klon and
// fuzzface depend on a knob). Allocates; the dispatcher's task.
[[nodiscard]] std::vector<PrebuiltCircuitTable> prebuild_circuit_tables(const BoardLayout& layout,
                                                                        const BoardParams& params);

// Copies the input section, passes a changed oversampling factor to the
// circuit pedals, switches pedals with their level and tail bookkeeping and
// recomputes the pedals whose values changed (or that are fresh). A circuit
// table the new values ask for comes from `tables`; with `solve` false (the
// audio thread) a table missing there is never solved in place. Allocates
// nothing.
void set_pedal_params(Pedalboard& board, const BoardParams& params,
                      std::span<const PrebuiltCircuitTable> tables = {}, bool solve = true) noexcept;

// Back to rest with every setting kept: envelopes, lines, phases, filter
// memories and the on/off levels as built, tails cut. Real-time safe;
// allocates nothing.
void rest_pedalboard_rt(Pedalboard& board) noexcept;

// A part of rest_pedalboard_rt's clearing, for a rest spread over blocks:
// at most `budget` samples of the delay and reverb pedals' lines, taken from
// it (clear_delay_lines_part, clear_reverb_lines_part). The board must not
// run until its rest. True once those lines hold nothing. Allocates nothing.
bool clear_pedalboard_lines_part(Pedalboard& board, std::size_t& budget) noexcept;

// The pedal's eight values to its state's settings and coefficients.
void apply_pedal_params(Pedal& pedal, float sample_rate, const PrebuiltCircuitTable* table = nullptr,
                        bool solve = true) noexcept;

// Before each block: every harmonizer pedal follows `map` (or none) at
// `beat` (0 when not finite).
void link_board_harmony_rt(Pedalboard& board, const HarmonyMap* map, double beat) noexcept;

// Trim, input gate and stage 0 on the rig's mono input.
[[nodiscard]] float process_board_input_rt(Pedalboard& board, float x) noexcept;
// A mono stage: 0, 1 or 3.
[[nodiscard]] float process_pedal_stage_rt(Pedalboard& board, std::size_t stage, float x) noexcept;
// The stereo post stage (2).
[[nodiscard]] StereoSample process_post_stage_rt(Pedalboard& board, float left, float right) noexcept;

}  // namespace kv::dsp
