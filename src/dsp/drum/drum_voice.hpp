// One synthesized drum voice: a pitched tone (sweep and FM), a coloured and
// filtered noise and a body of ten modal resonators struck and excited by a
// noise burst, summed, driven, scaled by the hit's gain and run through a
// fixed chain (transient shaper, saturator, compressor, two EQ bands) before
// a soft clip and the choke fade. The drum kit owns two per slot, starts
// them (start_drum_voice) and sums them (render_drum_voice_sample).
//
// Built off the audio thread (new_drum_voice); starting and rendering never
// allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/drum/drum_voice_params.hpp"
#include "dsp/dynamics/channel_comp.hpp"
#include "dsp/dynamics/transient_shaper.hpp"
#include "dsp/eq/biquad.hpp"
#include "dsp/eq/eq_band.hpp"
#include "dsp/saturation/saturator.hpp"

namespace kv::dsp {

inline constexpr std::size_t kDrumModes = 10;
// The resonators run in lanes of four; the two spare lanes stay silent.
inline constexpr std::size_t kDrumModeLanes = 12;

// Frequency ratios of the ten body modes.
inline constexpr std::array<float, kDrumModes> kDrumModeRatios{1.0f,  1.594f, 2.136f, 2.296f, 2.653f,
                                                               2.918f, 3.6f,  4.45f,  5.83f,  7.25f};

inline constexpr std::uint32_t kDrumNoiseSeed = 2654435769u;
inline constexpr std::uint32_t kDrumBurstSeed = 625341585u;

// Which drive a hit's amount and type call for: none (amount 0.0001 or
// less), the soft shape (type 0 and above 3), or one of the other three.
enum class DrumDriveShape : std::uint8_t { none, soft, other };

struct DrumVoice {
    bool active = false;
    float sample_rate = 48000.0f;
    DrumVoiceParams params;
    float hit_gain = 0.0f;
    float fade_level = 1.0f;
    float fade_step = 0.0f;  // 0: not fading
    DrumDriveShape drive_shape = DrumDriveShape::none;  // set when the hit starts
    float soft_drive_factor = 0.0f;                     // 6 x the drive amount

    float sample_period = 1.0f / 48000.0f;  // 1 / sample_rate

    bool tone_on = false;
    float carrier_phase = 0.0f;  // radians, not wrapped
    float modulator_phase = 0.0f;
    float tone_time = 0.0f;
    // Once the sweep has ended the phase step no longer changes.
    bool tone_swept = false;
    float tone_step = 0.0f;

    bool noise_on = false;
    std::uint32_t noise_rng = 0x12345678u;
    std::array<float, 3> pink{};
    float previous_white = 0.0f;
    BiquadCoeffs noise_filter = kPassThroughBiquad;  // designed when the hit starts
    BiquadState noise_state;
    float noise_time = 0.0f;

    bool modal_on = false;
    // Two-pole resonators, one lane each: y = a1 y1 - a2 y2 + g e.
    alignas(16) std::array<float, kDrumModeLanes> mode_a1{};
    alignas(16) std::array<float, kDrumModeLanes> mode_a2{};
    alignas(16) std::array<float, kDrumModeLanes> mode_y1{};
    alignas(16) std::array<float, kDrumModeLanes> mode_y2{};
    alignas(16) std::array<float, kDrumModeLanes> mode_g{};
    std::uint32_t burst_rng = 0x12345678u;
    std::uint32_t burst_left = 0;

    // The chain's states run on from hit to hit. A stage switched off
    // clears its memory once (the `_used` flags say it has some).
    TransientShaper shaper;
    bool shaper_used = false;
    Saturator saturator;
    bool saturator_used = false;
    ChannelComp comp;
    bool comp_used = false;
    EqBandState eq_a;
    EqBandState eq_b;
    // Seen during the hit (cleared when it starts), and true until the next:
    // the band keeps its settled path; every stage is off and cleared and
    // both bands are at rest, so the chain passes its input untouched.
    bool eq_a_settled = false;
    bool eq_b_settled = false;
    bool chain_at_rest = false;
    // The stages' settings, made from `params` when the hit starts.
    TransientShaperParams shaper_params;
    SaturatorParams saturator_params;
    ChannelCompParams comp_params;
    EqBandParams eq_a_params;
    EqBandParams eq_b_params;
    float saturator_wet_share = 0.0f;  // saturator_wet_share(saturator_params.mix)
};

// An idle voice for the rate with the default parameters. Off the audio
// thread by convention.
[[nodiscard]] DrumVoice new_drum_voice(float sample_rate);

// Starts a hit with `params` (already clamped) at `velocity` (0..1): layers
// restarted, generators reseeded, resonators struck. The chain's states carry
// over from the voice's previous hit.
void start_drum_voice(DrumVoice& voice, const DrumVoiceParams& params, float velocity) noexcept;

// One output sample of an active voice, advancing it; clears `active` on the
// sample at which the voice ends (that sample still counts). 0 when idle.
// The layers' and stages' exp, sin, tanh, log10 and powers run in the fast
// forms of dsp/fast_math.hpp: each within a float step of the library's,
// the whole voice within 1e-6 (-120 dBFS) of the exact rendering.
[[nodiscard]] float render_drum_voice_sample(DrumVoice& voice) noexcept;

// The same sample with every function the library's: the formulas as
// written, the reference the fast rendering is held to. A voice is rendered
// by one of the two throughout.
[[nodiscard]] float render_drum_voice_sample_exact(DrumVoice& voice) noexcept;

// One draw of a xorshift32 generator: -1 <= r < 1 (before rounding to f32).
[[nodiscard]] float drum_noise_draw(std::uint32_t& state) noexcept;

// The drive stage of a drum voice: amount above 0.0001 shapes by `type`.
[[nodiscard]] float drum_drive(float x, float amount, std::uint8_t type) noexcept;

// The output soft clip above 0.7.
[[nodiscard]] float drum_soft_clip(float x) noexcept;

}  // namespace kv::dsp
