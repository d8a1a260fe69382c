// The guitar kind without a pedal board: pickup and cable model, one or two
// amplifiers (the built-in amp stage), a cabinet per amplifier (an
// impulse-response pair through the partitioned convolver, or a fixed
// cabinet filter while none is loaded), the blend of two amplifiers, the
// output level and a soft ceiling that never lets a sample past 0.99.
//
// GuitarState is built with its chain off the audio thread; processing,
// parameter changes and installing a cabinet pair allocate and free nothing
// (replaced convolvers travel back inside the pair for release elsewhere).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "dsp/amp/amp_stage.hpp"
#include "dsp/amp/nam_model.hpp"
#include "dsp/convolution/ir_convolver.hpp"
#include "dsp/stereo_sample.hpp"

namespace kv::dsp {

struct Pedalboard;  // dsp/pedals

// Longest impulse response a cabinet uses, and the convolver block length.
inline constexpr std::size_t kCabIrMaxSamples = 24576;
inline constexpr std::size_t kCabIrBlock = 128;

// Settings of the whole kind for one block, every float finite.
struct GuitarParams {
    std::uint8_t on = 0;
    std::uint8_t dual = 0;
    std::uint8_t rig_invert_b = 0;
    std::uint8_t pickup = 0;
    std::uint8_t oversample = 4;
    AmpParams amp_a{};
    AmpParams amp_b{0.45f, 2.0f, 0.0f, 3.0f, 2.0f, 0.0f, 0.55f, 0.0f, 1.0f, 3};
    float rig_blend = 0.5f;
    float rig_pan_a = -0.6f;
    float rig_pan_b = 0.6f;
    float cable_ft = 15.0f;
    float load_kohm = 1000.0f;
    float output = -6.0f;
};

struct CabSlot {
    std::unique_ptr<IrConvolver> current;   // response in use; none: the fixed filter
    std::unique_ptr<IrConvolver> previous;  // response being faded out
    float fade = 1.0f;                      // 1: settled
    float fade_step = 1.0f / 960.0f;        // a 20 ms crossfade
};

// A left and a right cabinet response, each possibly empty.
struct CabIrPair {
    std::unique_ptr<IrConvolver> left;
    std::unique_ptr<IrConvolver> right;
};

struct AmpSlot {
    AmpStage amp{};
    std::unique_ptr<NamModel> model;  // when present it replaces the built-in amp
    CabSlot cab_left{};
    CabSlot cab_right{};
    std::array<float, 256> align_ring{};  // delays the amp with the smaller model latency
    unsigned align_write = 0;
    unsigned align_delay = 0;  // 0: no delay
    std::array<BiquadState, 3> fallback_left{};
    std::array<BiquadState, 3> fallback_right{};
};

struct PickupFilter {
    float s1 = 0.0f;
    float s2 = 0.0f;
    float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float gain = 1.0f;
    std::int32_t cable_tenths = 0;
    std::int32_t load_whole = 0;
    std::uint8_t pickup_seen = 255;
    std::uint32_t rate_seen = 0;
    std::uint8_t active = 0;
};

struct GuitarState {
    AmpSlot amp_a{};
    AmpSlot amp_b{};
    PickupFilter pickup{};
    std::uint8_t dual_seen = 0;
    std::uint8_t alignment_dirty = 0;  // a model was installed since the last alignment
    float rate_seen = 48000.0f;
};

// Both amplifiers from new_amp_stage, empty cabinets with a 20 ms fade.
// Allocates nothing; call where the chain is built.
[[nodiscard]] GuitarState new_guitar_state(float rate) noexcept;

// Back to rest with models and responses kept: both amplifiers as built,
// their models' networks and bridges as loaded, cabinet histories cleared
// and any crossfade finished, alignment rings, fallback cabinets and the
// pickup's memory emptied. Real-time safe.
void rest_guitar_state_rt(GuitarState& state, float rate) noexcept;

// Builds both convolvers of a pair (block 128, at most 24576 samples each);
// an empty side stays empty. Allocates: set-up threads only.
[[nodiscard]] core::Result<CabIrPair> load_cab_ir(std::span<const float> left, std::span<const float> right);

// Installs a pair into amp A (rig 0) or amp B (any other rig). Per side the
// slot's previous response is handed back in `pair`, previous takes current,
// current takes the pair's response; the fade restarts when something is
// fading out, else settles at once. Real-time safe.
void install_cab_ir_rt(GuitarState& state, CabIrPair& pair, std::uint8_t rig) noexcept;

// Puts `model` (or none) into amp A's (rig 0) or amp B's slot; the model it
// replaces is handed back in `model` for release elsewhere. Real-time safe.
void install_nam_model_rt(GuitarState& state, std::unique_ptr<NamModel>& model, std::uint8_t rig) noexcept;

// Recomputes both slots' alignment delays: the amp whose model converts
// rates with less latency is delayed to match the other (amp B counts only
// with "guitar.dual" on).
void update_amp_alignment(GuitarState& state, float rate) noexcept;

// The training rates of the models in use (amp B's only when `dual`), 0 for
// an empty slot; for the chain's latency report.
[[nodiscard]] std::array<float, 2> guitar_model_rates(const GuitarState& state, bool dual) noexcept;

// Reconfigures the pickup model when an input changed.
void update_pickup_filter(PickupFilter& f, std::uint8_t pickup, float cable_ft, float load_kohm, float rate) noexcept;

// One sample of one cabinet channel.
[[nodiscard]] float process_cab_sample(CabSlot& slot, float x, const AmpFilterBlock& filters,
                                       std::array<BiquadState, 3>& fallback) noexcept;

// The soft output ceiling: |v| <= 0.97 passes, beyond it approaches 0.99.
[[nodiscard]] float guitar_soft_ceiling(float v) noexcept;

// One stereo sample without a pedal board. Real-time safe.
[[nodiscard]] StereoSample process_guitar_rig_sample(GuitarState& state, const GuitarParams& params, float left,
                                                     float right, float rate) noexcept;

// A block without a pedal board, in place: sample for sample what
// process_guitar_rig_sample gives (the two may be mixed on one state), with
// each model's bridge converting up to 128 samples at once. Real-time safe.
void process_guitar_rig_block(GuitarState& state, const GuitarParams& params, std::span<float> left,
                              std::span<float> right, float rate) noexcept;

// One stereo sample with a pedal board: trim, input gate and the pre stage
// ahead of the amps, the effects loops inside them (amp A stage 1, amp B
// stage 3) and the stereo post stage ahead of the output level and ceiling.
// Real-time safe.
[[nodiscard]] StereoSample process_guitar_sample(GuitarState& state, float left, float right,
                                                 const GuitarParams& params, float rate, Pedalboard& board) noexcept;

}  // namespace kv::dsp
