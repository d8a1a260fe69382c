// FxChain: the whole processing state of one effect chain (a track strip's
// or the master's) at one sample rate: the state of every kind, the
// gain-match meters, the per-kind routing tables, the kind order and the
// chain's own parameter record. Built off the audio thread with everything
// it will ever need; switching a kind on, reordering or changing a
// parameter allocates nothing. Run by the thread that renders it.
//
// The quantum-rhythm kind runs the chain's engine, which exists only while
// the record's switch was on when the chain was built, or since an engine
// command brought one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>

#include "audio/engine/chain_latency.hpp"
#include "audio/engine/owned.hpp"
#include "audio/engine/payload_types.hpp"
#include "core/fxparams/fx_kind.hpp"
#include "core/fxparams/fx_params.hpp"
#include "dsp/amp/guitar_rig.hpp"
#include "dsp/bass/bass_effect.hpp"
#include "dsp/colour/colour_kinds.hpp"
#include "dsp/harm/harmonizer.hpp"
#include "dsp/delay/delay_lines.hpp"
#include "dsp/delay/pro_delay.hpp"
#include "dsp/dynamics/dynamics_kinds.hpp"
#include "dsp/dynamics/maximizer.hpp"
#include "dsp/dynamics/multiband.hpp"
#include "dsp/dynamics/pro_comp.hpp"
#include "dsp/dynamics/transient_shaper.hpp"
#include "dsp/eq/biquad.hpp"
#include "dsp/eq/eq_effect.hpp"
#include "dsp/leveler/leveler.hpp"
#include "dsp/limiter/pro_limiter.hpp"
#include "dsp/modulation/lfo_kinds.hpp"
#include "dsp/modulation/rotary.hpp"
#include "dsp/modulation/sweep_kinds.hpp"
#include "dsp/pitch/pitch_fix.hpp"
#include "dsp/qrhythm/qr_engine.hpp"
#include "dsp/reverb/pro_reverb.hpp"
#include "dsp/saturation/saturator.hpp"
#include "dsp/stages/chain_stages.hpp"

namespace kv::audio {

struct PhaseAnalyzerTap;  // audio/taps/spatial_tap.hpp

inline constexpr std::size_t kFxKinds = core::kFxKindCount;
inline constexpr std::size_t kFxTelemetryValues = 43;
inline constexpr std::uint8_t kNoSlot = 0xFF;
inline constexpr float kNoGainMatch = 999.0F;

// One automatic gain-match meter: K-weighted levels before and after one
// kind, and the trim that brings the output back to the input's level.
struct GainMatchSlot {
  std::array<dsp::BiquadCoeffs, 2> coeffs{};            // high shelf, high-pass
  std::array<std::array<dsp::BiquadState, 2>, 4> states{};  // in L, in R, out L, out R
  float ms_in = 0.0F;
  float ms_out = 0.0F;
  float ms_coeff = 0.0F;
  float trim_rate = 0.0F;
  float gain_coeff = 0.0F;
  float trim_db = 0.0F;
  float gain = 1.0F;
  float target_gain = 1.0F;
  std::int32_t counter = 0;
};

// Readouts: one per kind, then the three multiband bands, the gate state
// and the limiter's peak reduction; -1 marks no value.
using FxTelemetry = std::array<float, kFxTelemetryValues>;

// What the per-sample processors read for one block.
struct FxBlockContext {
  dsp::SaturatorParams sat{};
  dsp::MaximizerParams maximizer{};
  dsp::EqEffectInputs eq{};
  dsp::BassParams bass{};
  dsp::GateParams gate{};
  dsp::ExpanderParams expander{};
  dsp::DeEsserParams deesser{};
  dsp::TransientShaperParams transient{};
  dsp::SubEnhancerParams subenh{};
  dsp::GuitarParams guitar{};
};

struct FxChain {
  float sample_rate = 48000.0F;

  // Kind states.
  dsp::EqEffectState eq{};
  dsp::ProComp comp{};
  dsp::Saturator sat{};
  dsp::Maximizer maximizer{};
  dsp::GainStage input{};
  dsp::Multiband multiband{};
  dsp::GainStage gain{};
  dsp::NotchStage notch{};
  dsp::PreampStage preamp{};
  dsp::BassEffectState bass{};
  dsp::Harmonizer harm{};
  // The harmony map in force, owned by whoever installed it (the chain only
  // reads it); null: the harmonizer uses its settings' key.
  const dsp::HarmonyMap* harmony_map = nullptr;
  dsp::ProDelay delay{};
  dsp::ProReverb reverb{};
  dsp::PitchShifter pitch{};
  dsp::GateState gate{};
  dsp::ExpanderState expander{};
  dsp::DeEsserState deesser{};
  dsp::TransientShaper transient{};
  dsp::SubEnhancer subenh{};
  dsp::SubBoost subboost{};
  dsp::Leveler leveler{};
  dsp::GuitarState guitar{};
  dsp::ProLimiter limiter{};  // runs after every kind while "limiter.on" is set
  // The track's phase-analyser tap (the first chain of a strip carries it):
  // the EQ feeds it its input while phase alignment or a view is on, and
  // takes the worker's phase corrections from it.
  std::shared_ptr<PhaseAnalyzerTap> phase_tap;
  bool phase_tap_feed = false;  // this block: push the EQ's input pairs
  // Harmonizer-pedal taps: each names a pedal of the board by its key
  // (stage, position); an empty slot has no tap.
  struct PedalTapSlot {
    std::shared_ptr<AnalysisTap> tap;
    std::uint64_t key_hi = 0;
    std::uint64_t key_lo = 0;
  };
  std::array<PedalTapSlot, 2> pedal_taps{};
  // Colour and modulation kinds.
  dsp::Lofi lofi{};
  dsp::Autofilter autofilter{};
  dsp::Exciter exciter{};
  dsp::Bitcrush bitcrush{};
  dsp::Imager imager{};
  dsp::TremoloState tremolo{};
  dsp::AutopanState autopan{};
  dsp::VibratoState vibrato{};
  dsp::RingmodState ringmod{};
  dsp::ResonatorState resonator{};
  dsp::PitchFix pitchfix{};
  dsp::ChorusState chorus{};
  dsp::FlangerState flanger{};
  dsp::PhaserState phaser{};
  dsp::RotaryState rotary{};

  // Transport, written by a track strip before each preparation.
  double song_position = 0.0;
  double tempo = 120.0;
  bool playing = false;

  // The quantum-rhythm engine, or none; replaced only by an engine command
  // (the replaced one is retired, never freed on the audio thread).
  Owned<dsp::QrEngine> qr_engine;
  // The guitar kind's pedal board, or none; replaced only by an engine
  // command (the replaced one is retired).
  Owned<PedalBoard> pedal_board;

  std::array<GainMatchSlot, core::kGainMatchSlots> slots{};
  std::array<float, kFxKinds> readouts{};
  std::array<float, kFxKinds> mix{};
  FxTelemetry telemetry{};
  std::array<std::uint8_t, core::kGainMatchSlots> slot_owner{};
  float mono_coeff = 0.0F;
  float mono_state = 0.0F;
  std::array<std::uint8_t, kFxKinds> previous_on{};
  std::array<std::uint8_t, kFxKinds> active{};
  std::array<std::uint8_t, kFxKinds> slot_of{};
  std::array<std::uint8_t, kFxKinds> mode{};
  core::FxKindOrder order{};
  bool gain_match_active = false;
  bool routing_active = false;
  bool prepared_once = false;
  // What ran since the chain's last rest (set by each preparation), so a
  // rest touches only the kinds that can have moved from it.
  std::array<std::uint8_t, kFxKinds> ran_since_rest{};
  // Kinds that only stepped while off since their rest (no audio through
  // them): the rest leaves them be and they are rested when switched on,
  // so what they hold then is their rest either way.
  std::array<std::uint8_t, kFxKinds> rest_deferred{};
  bool ran_any_since_rest = false;
  bool limiter_ran_since_rest = true;
  // A render's rest is owed (owe_fx_chain_rest_rt): the strip or master
  // that runs the chain is silent until a block's share brings it to rest.
  bool rest_owed = false;
  // The stop's clear of the delay's and the reverb's tails is owed
  // (owe_fx_chain_tail_clear_rt): silent the same way until a block's share
  // has cleared them.
  bool tails_owed = false;
  // A render's set-up holds the chain from then until the render's first
  // frame (or its end): it does not run, and its strip or the master is
  // silent, so nothing moves it from rest (no phase runs on, no glide
  // steps) and the first frame's rest finds nothing to undo.
  bool held_for_render = false;
  bool bass_on = false;  // telemetry copies
  bool harm_on = false;

  // The EQ rebuild's checksum; NaN until the first preparation.
  double eq_signature = std::numeric_limits<double>::quiet_NaN();
  std::uint8_t eq_any_band_enabled = 0;

  // The chain's own record (none until build_fx_chain or an install).
  Owned<core::FxParams> params;
  bool ready = false;
  // The latency of that record at this chain's rate, for delay
  // compensation; kept with the record so the mixer reads fixed values.
  ChainLatencyTerms latency{};
};

// Every kind at its starting values for `sample_rate`, the order the
// default one, no parameter record. Allocates; never on the audio thread.
[[nodiscard]] Owned<FxChain> build_fx_state(float sample_rate);

// build_fx_state, then the record's order and the record itself; with the
// record's quantum-rhythm switch on, a new engine synchronised from its
// stored patch.
[[nodiscard]] Owned<FxChain> build_fx_chain(float sample_rate, core::FxParams params);

// A new quantum-rhythm engine at `sample_rate`, boxed for a chain or an
// engine command. Allocates; never on the audio thread.
[[nodiscard]] Owned<dsp::QrEngine> new_chain_qr_engine(float sample_rate);

// Brings the chain's engine in line with its record: the stored patch is
// applied when the record holds one. `require_on`: only while the record's
// switch is on (a record install); an engine install applies it either way.
// Audio thread or chain build; allocates nothing.
void sync_qr_engine(FxChain& chain, bool require_on) noexcept;

// A deep copy of `params` with its fixed-size form resolved, ready for a
// chain. Allocates.
[[nodiscard]] core::FxParams clone_fx_params(const core::FxParams& params);

// Per-block preparation: EQ rebuild on a checksum change, per-kind refresh,
// gain-match slots, routing tables, mono bass, the block context and the
// active kinds. Audio thread or mixer worker; allocates nothing.
void prepare_fx_chain(FxBlockContext& context, FxChain& chain, const core::FxParams& params,
                      float sample_rate) noexcept;

// One kind over a block in place. The side-chain buffers are read only while
// `sidechain` is set; past their end the key is silence.
void fx_dispatch_block(FxChain& chain, core::FxKind kind, std::span<float> left, std::span<float> right,
                       std::span<const float> sc_left, std::span<const float> sc_right, bool sidechain,
                       const core::FxParams& params, const FxBlockContext& context, float sample_rate) noexcept;

// One kind for one stereo sample.
[[nodiscard]] dsp::StereoSample fx_dispatch_sample(FxChain& chain, core::FxKind kind, float left, float right,
                                                   float sc_left, float sc_right, bool sidechain,
                                                   const core::FxParams& params, const FxBlockContext& context,
                                                   float sample_rate) noexcept;

// Fills the telemetry and the gain-match readouts from the kinds' states.
void collect_fx_readouts(FxChain& chain, const core::FxParams& params) noexcept;

// Mono-bass stage over a block.
void run_mono_bass(FxChain& chain, std::span<float> left, std::span<float> right) noexcept;

// The chain limiter over a block while "limiter.on" is set (its settings
// come from the chain's preparation).
void run_fx_limiter(FxChain& chain, std::span<float> left, std::span<float> right) noexcept;

// Clears the delay and reverb tails (transport stop). Audio thread or mixer
// worker; allocates nothing.
void reset_fx_chain_tails_rt(FxChain& chain) noexcept;

// The chain's input and gain stages at the levels of `params` at once,
// without their glide (a record that must be heard from the next frame on).
// Audio thread or mixer worker; allocates nothing.
void snap_fx_chain_levels_rt(FxChain& chain, const core::FxParams& params) noexcept;

// The chain's rest (rest_fx_chain_rt and the render's debt of it) is in
// fx_chain_rest.hpp.

// Writes the gain-match readouts (a slot's trim, 999 without one).
void publish_gain_match(FxChain& chain) noexcept;

// prepare, mono bass, every active kind in order, readouts of the gain match.
void process_fx_chain(FxChain& chain, std::span<float> left, std::span<float> right, const core::FxParams& params,
                      float sample_rate) noexcept;

// The record arriving for a running chain: swapped in (the previous one is
// handed back through `params` for retirement), ready set, order rebuilt,
// the quantum-rhythm engine re-synchronised while the switch is on.
// Audio thread; allocates nothing.
void install_fx_params_in_chain(FxChain& chain, Owned<core::FxParams>& params) noexcept;

// Recomputes the chain's latency terms from its record and the rates of the
// amplifier models in its guitar kind (amp B's only with the dual rig).
// Audio thread; allocates nothing.
void refresh_fx_chain_latency(FxChain& chain) noexcept;

// The samples of delay the chain adds to a strip: the EQ's path, the
// limiter while it runs (a strip with an insert layout runs no chain
// limiter), the amp models' resampling. Zero without a record.
[[nodiscard]] std::uint32_t fx_chain_latency_samples(const FxChain& chain, bool limiter_runs) noexcept;

// The kind's on switch in `params`.
[[nodiscard]] bool fx_kind_on(const core::FxParams& params, core::FxKind kind) noexcept;

}  // namespace kv::audio
