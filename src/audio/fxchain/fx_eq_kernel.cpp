/*
 * Turns an EQ record into the band settings and the path its EQ runs, and for the linear-phase
 * path into a finished kernel. The path is chosen before the bands are filled, since their
 * frequency ceiling depends on it. Design and hand-over are separate calls: design_eq_kernel
 * allocates and touches no chain, and install_eq_kernel_rt then puts the result into a chain
 * running at the same rate.
 */
#include "audio/fxchain/fx_eq_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "audio/fxchain/fx_chain.hpp"

namespace kv::audio {

bool eq_runtime_bands(const core::FxResolved& rs, const dsp::EqModeChoice& mode, float sr,
                      std::array<dsp::EqBandParams, dsp::kEqEffectBands>& out) noexcept {
  // Linear phase works at the plain rate, the other path at the oversampled one: at 48000 with
  // factor 2 the ceiling is 0.49 * 96000 = 47040 Hz, against 23520 Hz in linear mode.
  const float band_rate = sr * static_cast<float>(mode.linear ? 1 : mode.factor);
  const float top = std::isfinite(band_rate) && band_rate > 0.0F ? 0.49F * band_rate : 10.0F;
  bool any = false;
  for (std::size_t i = 0; i < dsp::kEqEffectBands; ++i) {
    const core::ResolvedEqBand& b = rs.bands[i];
    dsp::EqBandParams& p = out[i];
    // The inner max keeps the upper bound from falling below 10, as std::clamp needs its bounds in
    // order.
    p.freq = std::clamp(b.freq, 10.0F, std::max(top, 10.0F));
    p.gain = b.gain;
    p.q = b.q;
    p.slope = b.slope;
    p.dyn_threshold = b.dyn_threshold;
    p.dyn_range = b.dyn_range;
    p.dyn_attack = b.dyn_attack;
    p.dyn_release = b.dyn_release;
    p.type = b.type;
    p.dyn = b.dyn;
    p.channel = b.channel;
    p.apply_to = b.apply_to;
    p.enabled = i < rs.band_count ? b.enabled : 0;
    if (p.enabled != 0) any = true;
  }
  return any;
}

dsp::EqModeChoice eq_mode_of(const core::FxResolved& rs, const core::EqState& settings, float sr) noexcept {
  const dsp::EqPathSettings path{
      .linear = settings.phase_mode == "linear", .oversample = settings.oversample, .quality = settings.linear_quality};
  return dsp::choose_eq_mode(rs, path, sr);
}

Owned<EqKernelDesign> design_eq_kernel(const core::FxParams& params, float sample_rate) {
  core::FxResolved local;
  const core::FxResolved* rs = &params.resolved;
  // The record is const, so a missing resolution is worked out into a local that rs points at
  // until the return.
  if (!rs->valid) {
    core::resolve_fx_params(params, local);
    rs = &local;
  }
  if (!params.eq_state || params.eq_on == 0 || !rs->has_eq || !rs->eq_on) return {};
  const dsp::EqModeChoice mode = eq_mode_of(*rs, *params.eq_state, sample_rate);
  if (!mode.linear) return {};
  std::array<dsp::EqBandParams, dsp::kEqEffectBands> bands{};
  (void)eq_runtime_bands(*rs, mode, sample_rate, bands);
  const std::size_t n = std::min<std::size_t>(rs->band_count, dsp::kEqEffectBands);
  dsp::LinearPhaseDesigner designer = dsp::new_linear_phase_designer();
  auto out = make_owned<EqKernelDesign>();
  out->sample_rate = sample_rate;
  out->design = dsp::design_linear_phase_offline(designer, mode.quality, bands, n, sample_rate);
  if (!out->design.valid) return {};
  return out;
}

bool install_eq_kernel_rt(FxChain& chain, EqKernelDesign& design) noexcept {
  if (design.sample_rate != chain.sample_rate) return false;
  return dsp::install_linear_phase_design(chain.eq.linear_block, design.design);
}

}  // namespace kv::audio
