// The EQ's linear-phase kernel for one chain: designed off the audio thread
// from the same inputs the chain's EQ rebuild uses (the record's first 24
// bands as the chain would run them, the quality, the rate) and handed to the
// chain by a constant-time swap. An 8192-tap design takes several blocks'
// worth of time, so the audio thread never designs: the chain plays the
// kernel it has until the next one is installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "audio/engine/owned.hpp"
#include "core/fxparams/fx_params.hpp"
#include "dsp/eq/eq_effect.hpp"
#include "dsp/eq/linear_phase.hpp"

namespace kv::audio {

struct FxChain;

// A finished design and the rate it was made for.
struct EqKernelDesign {
  float sample_rate = 0.0F;
  dsp::LinearPhaseDesign design;
};

// The runtime band records the chain's EQ runs for `resolved` under `mode`
// at `sample_rate` (frequencies held where every band design is usable at
// the rate the bands run at). Returns whether any of the first band_count
// bands is enabled. Pure; any thread.
bool eq_runtime_bands(const core::FxResolved& resolved, const dsp::EqModeChoice& mode, float sample_rate,
                      std::array<dsp::EqBandParams, dsp::kEqEffectBands>& out) noexcept;

// The path the record's EQ takes at `sample_rate`, as the chain chooses it.
[[nodiscard]] dsp::EqModeChoice eq_mode_of(const core::FxResolved& resolved, const core::EqState& settings,
                                           float sample_rate) noexcept;

// Designs the kernel `params` would have the chain play at `sample_rate`.
// Null when the record's EQ does not run linear phase (nothing to play) or
// when the design is not finite (the chain keeps the kernel it has).
// Allocates and takes milliseconds; never on the audio thread.
[[nodiscard]] Owned<EqKernelDesign> design_eq_kernel(const core::FxParams& params, float sample_rate);

// Swaps `design` into the chain's EQ; `design` then holds the chain's
// previous kernel, to be freed off the audio thread. A design made for
// another rate than the chain's, or invalid, changes nothing (false).
// Real-time safe: no allocation, no lock, no design.
bool install_eq_kernel_rt(FxChain& chain, EqKernelDesign& design) noexcept;

}  // namespace kv::audio
