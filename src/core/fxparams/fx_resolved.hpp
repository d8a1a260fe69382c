// The fixed-size form of the parts of an effect parameter record that a
// running chain reads every block but that live in lists, maps and texts:
// the EQ's checksum and its first 24 bands as numbers and codes, the
// gain-match stages, the per-kind mix and stereo-mode tables and the kind
// order. The server resolves a record when it copies it for the audio
// thread, so a block's preparation compares and copies fixed-size values
// however long the lists are.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/fxparams/fx_kind.hpp"

namespace kv::core {

struct FxParams;

inline constexpr std::size_t kResolvedEqBands = 24;
inline constexpr std::size_t kGainMatchSlots = 4;
inline constexpr std::uint8_t kNoKind = 0xFF;

// One EQ band as the processor runs it. Numbers that are not finite have
// already taken the band defaults; the frequency is clamped by the chain,
// which knows its rate.
struct ResolvedEqBand {
    float freq = 1000.0F;
    float gain = 0.0F;
    float q = 1.0F;
    float slope = 12.0F;
    float dyn_threshold = -24.0F;
    float dyn_range = 0.0F;
    float dyn_attack = 20.0F;
    float dyn_release = 120.0F;
    std::uint8_t type = 0;      // 0 bell, 1 lowshelf, 2 highshelf, 3 lowcut, 4 highcut, 5 notch,
                                // 6 bandpass, 7 tiltshelf, 8 allpass
    std::uint8_t dyn = 0;       // 0 off, 1 down, 2 up
    std::uint8_t channel = 0;   // 0 both, 1 left, 2 right, 3 mid, 4 side
    std::uint8_t apply_to = 0;  // 0 both, 1 tonal, 2 transient
    std::uint8_t enabled = 0;   // enabled, and soloed when any enabled band is soloed
};

struct FxResolved {
    bool valid = false;
    // EQ: present when the record holds an EQ state.
    bool has_eq = false;
    bool eq_on = false;          // the state's own switch
    double eq_checksum = 0.0;    // without the sample-rate term
    std::uint32_t band_count = 0;  // bands in use, at most 24
    std::array<ResolvedEqBand, kResolvedEqBands> bands{};
    float output_gain = 0.0F;    // dB, 0 when not finite
    float output_pan = 0.0F;     // clamped to -1..1, 0 when not finite
    bool auto_gain = false;
    bool phase_align_on = false;
    float phase_align_depth = 0.0F;
    float phase_align_sensitivity = 0.5F;
    // Gain matching: the kind following each slot and the stored trim under
    // the name that put it there (NaN: none).
    std::array<std::uint8_t, kGainMatchSlots> slot_kinds{kNoKind, kNoKind, kNoKind, kNoKind};
    std::array<float, kGainMatchSlots> slot_trims{};
    // Routing per kind.
    std::array<float, kFxKindCount> mix{};
    std::array<std::uint8_t, kFxKindCount> mode{};
    bool routing_active = false;
    FxKindOrder order{};
};

// Fills `out` from `params`. Allocates nothing, so the audio thread may use
// it for a record that arrives unresolved. Any thread.
void resolve_fx_params(const FxParams& params, FxResolved& out) noexcept;

}  // namespace kv::core
