// The synth engine's effect rack: eight fixed slots (drive, multiband,
// chorus, delay, reverb, EQ, space, rotary) whose order, on flags and eight
// controls come from the engine's parameters, routed serially, as two
// parallel chains or as three frequency bands, each slot followed by its
// output strip (low cut, tilt, width, gain) with energy meters, and asleep
// after four silent seconds.
//
// Built whole off the audio thread (`new_effect_rack`, `build_space_convolvers`);
// the per-block update and the per-frame process run on the thread that
// renders the engine and never allocate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dsp/convolution/ir_convolver.hpp"
#include "dsp/delay/pro_delay.hpp"
#include "dsp/dynamics/multiband.hpp"
#include "dsp/eq/eq_band.hpp"
#include "dsp/modulation/rotary.hpp"
#include "dsp/modulation/sweep_kinds.hpp"
#include "dsp/reverb/pro_reverb.hpp"
#include "dsp/saturation/saturator.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::synth {

inline constexpr std::size_t kRackSlots = 8;
inline constexpr std::size_t kRackModeParam = 751;
inline constexpr std::size_t kRackSlotBase = 884;  // slot k: controls 884+10k.., on 892+10k, position 893+10k
inline constexpr std::size_t kSpaceIrLength = 28800;

enum class RackSlotKind : std::uint8_t { Drive = 0, Multiband, Chorus, Delay, Reverb, Eq, Space, Rotary };

struct SlotStripState {
  std::array<float, 2> tilt{};     // tilt low-pass, L R
  std::array<float, 2> low_cut{};  // low-cut low-pass, L R
};

struct SlotStripSettings {
  float low_cut_coeff = 0.0F;
  float tilt = 0.0F;  // -1..1
  float tilt_coeff = 0.0F;
  float width = 1.0F;
  float gain = 1.0F;  // linear
};

// The rack's four EQ bands, each on both channels.
struct RackEqBank {
  std::array<dsp::EqBandParams, 4> bands{};
  std::array<std::array<dsp::EqBandState, 2>, 4> states{};
};

struct SpaceConvolvers {
  dsp::IrConvolver left;
  dsp::IrConvolver right;
};

struct EffectRack {
  std::optional<std::uint8_t> send_target;  // a position
  dsp::Multiband multiband;
  dsp::ChorusState chorus;
  dsp::ProDelay delay;
  dsp::ProReverb reverb;
  RackEqBank eq_bank;
  dsp::RotaryState rotary;
  std::vector<float> space_delay_left;
  std::vector<float> space_delay_right;
  std::optional<SpaceConvolvers> space_convolvers;
  std::array<std::uint8_t, kRackSlots> bypass{};
  dsp::SaturatorParams drive_settings{1.0F, 12000.0F, 0.4F, 5, 1};
  dsp::Saturator drive_state;
  std::array<SlotStripState, kRackSlots> strip_states{};
  std::array<SlotStripSettings, kRackSlots> strip_settings{};
  std::uint64_t space_write = 0;
  std::array<float, 4> dc_state{};  // x1 L, y1 L, x1 R, y1 R
  std::array<std::array<float, 8>, kRackSlots> cached_slot_params{};
  std::array<std::array<float, 2>, kRackSlots> slot_energy{};  // squared change, squared output
  float sample_rate = 48000.0F;
  std::array<float, 2> space_damp_state{};
  float space_damp_coeff = 1.0F;
  std::array<std::array<float, 2>, 4> split_states{};
  std::array<float, 2> split_coeffs{};
  float split_rate = 0.0F;
  std::uint32_t silence_count = 0;
  std::uint32_t silence_limit = 0;
  float dc_coeff = 1.0F;
  std::uint32_t sample_count = 0;
  bool configured = false;
  bool asleep = false;
  bool active = false;
  std::array<bool, kRackSlots> enabled{true, true, true, true, true, true, true, true};
  std::array<std::array<float, 8>, kRackSlots> slot_params{};
  std::array<std::uint64_t, kRackSlots> order{0, 1, 2, 3, 4, 5, 6, 7};
};

// Every processor and ring for the rate (at least 8000). Allocates: off the
// audio thread.
[[nodiscard]] EffectRack new_effect_rack(float sample_rate);

// The space slot's two convolvers over the generated response, when slot 6
// is on in `params` and they are absent. Allocates: off the audio thread.
void build_space_convolvers(EffectRack& rack, std::span<const float> params);
// The generated space response (28,800 samples) at the rate.
[[nodiscard]] std::vector<float> space_impulse_response(float sample_rate);

// The slot order from the position parameters (first come in slot order
// wins a position; the rest fill the gaps in slot order). Any thread.
[[nodiscard]] std::array<std::uint64_t, kRackSlots> rack_order(std::span<const float> params) noexcept;

// Once per block, before its frames: order, flags, send target, controls
// (parameter plus engine-level offset) and the changed slots' settings.
// `params` and `offsets` hold at least the engine's 1431 values.
void update_effect_rack_rt(EffectRack& rack, std::span<const float> params, std::span<const float> offsets) noexcept;

// The rack as new_effect_rack left it, apart from its settings: the delay,
// reverb, chorus, rotary, space line and convolvers and the small filter
// memories between the slots silenced, the rack idle (neither active nor
// asleep) and every slot configured afresh by the next update. Clears long
// lines: audio thread, but only where the whole instrument starts from rest.
void rest_effect_rack_rt(EffectRack& rack) noexcept;

// (some slot enabled, a send target present): what voices may produce.
[[nodiscard]] std::pair<bool, bool> rack_voice_flags(const EffectRack& rack) noexcept;

// One frame: `in` the voices' rack-bound sum, `send` their send sum, mode
// 0 serial, 1 parallel, 2 split.
[[nodiscard]] dsp::StereoSample process_effect_rack_rt(EffectRack& rack, dsp::StereoSample in, dsp::StereoSample send,
                                                       std::uint32_t mode) noexcept;
[[nodiscard]] dsp::StereoSample process_rack_slot_rt(EffectRack& rack, std::size_t slot, dsp::StereoSample in) noexcept;
[[nodiscard]] dsp::StereoSample apply_slot_strip_rt(EffectRack& rack, std::size_t slot, dsp::StereoSample dry,
                                                    dsp::StereoSample wet) noexcept;

// Per slot RMS of the two energy sums since the last read, then cleared:
// (change, output).
struct RackMeters {
  std::array<float, kRackSlots> wet{};
  std::array<float, kRackSlots> thru{};
};
[[nodiscard]] RackMeters read_rack_meters_rt(EffectRack& rack) noexcept;

}  // namespace kv::synth
