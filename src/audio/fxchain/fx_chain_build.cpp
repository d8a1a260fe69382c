/*
 * Builds an effect chain, swaps new parameter records into it and reports its delay in samples.
 * build_fx_chain starts from build_fx_state, then adds the resolved record, the optional QR
 * engine, the latency terms and the EQ kernel before it rests the chain.
 * install_fx_params_in_chain later replaces the record and refreshes what depends on it: order,
 * latency and the QR patch. Both keep one rule: a record is resolved before the chain holds it,
 * because the order is read from its resolved part.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_chain_rest.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"

namespace kv::audio {

Owned<FxChain> build_fx_state(float sample_rate) {
  Owned<FxChain> owned = make_owned<FxChain>();
  FxChain& c = *owned;
  const double r = sample_rate;
  c.sample_rate = sample_rate;
  // The kinds with buffers of their own get them here; every kind's state
  // is then the rest's (fx_chain_rest.cpp), so a chain is built as it is
  // rested.
  c.eq = dsp::new_eq_effect_state();
  c.comp = dsp::new_pro_comp(r);
  c.multiband = dsp::new_multiband(r);
  c.bass = dsp::new_bass_effect(sample_rate);
  c.harm = dsp::new_harmonizer(sample_rate);
  c.delay = dsp::new_pro_delay(r);
  c.reverb = dsp::new_pro_reverb(r);
  // 120.0 is also the upper limit refresh_kinds puts on pitch_window, so change the two together.
  c.pitch = dsp::new_pitch_shifter(r, 120.0);
  c.guitar = dsp::new_guitar_state(sample_rate);
  // With a rate of 0 the limiter is built for a rate of 1 instead.
  c.limiter = dsp::new_pro_limiter(std::max(r, 1.0));
  c.vibrato = dsp::new_vibrato(r);
  c.resonator = dsp::new_resonator(r);
  c.pitchfix = dsp::new_pitch_fix(r);
  c.chorus = dsp::new_bbd_pair(r);
  c.flanger = dsp::new_short_mod_delay(r);
  c.rotary = dsp::new_mod_delay_state(r);
  for (std::size_t k = 0; k < kFxKinds; ++k) detail::return_kind_to_built_state_rt(c, static_cast<core::FxKind>(k));
  for (GainMatchSlot& s : c.slots) s = detail::built_gain_match_slot(sample_rate);
  c.readouts.fill(kNoGainMatch);
  // Full mix, mode 0 and no slot are the neutral values: with them needs_sample_path is false and
  // a kind takes its block path.
  c.mix.fill(1.0F);
  c.telemetry.fill(-1.0F);
  c.slot_owner.fill(kNoSlot);
  c.previous_on.fill(0);
  c.active.fill(1);
  c.slot_of.fill(kNoSlot);
  c.mode.fill(0);
  c.order = core::default_fx_kind_order();
  return owned;
}

Owned<dsp::QrEngine> new_chain_qr_engine(float sample_rate) {
  return make_owned<dsp::QrEngine>(dsp::new_qrhythm_engine(sample_rate));
}

void sync_qr_engine(FxChain& chain, bool require_on) noexcept {
  if (!chain.qr_engine || !chain.params || !chain.params->qr_state) return;
  if (require_on && chain.params->qr_on == 0) return;
  dsp::apply_qr_patch(*chain.qr_engine, *chain.params->qr_state);
}

Owned<FxChain> build_fx_chain(float sample_rate, core::FxParams params) {
  Owned<FxChain> chain = build_fx_state(sample_rate);
  if (!params.resolved.valid) core::resolve_fx_params(params, params.resolved);
  chain->order = params.resolved.order;
  // The engine is made only for a record that has QR on; while there is none, sync_qr_engine does
  // nothing and the kind passes its input through.
  if (params.qr_on != 0) chain->qr_engine = new_chain_qr_engine(sample_rate);
  chain->params = make_owned<core::FxParams>(std::move(params));
  sync_qr_engine(*chain, true);
  chain->latency = chain_latency_terms(*chain->params, {}, sample_rate);
  // Built off the audio thread: the kernel is designed and installed here.
  if (Owned<EqKernelDesign> kernel = design_eq_kernel(*chain->params, sample_rate)) {
    (void)install_eq_kernel_rt(*chain, *kernel);
  }
  chain->ready = true;
  // A new chain plays its settings from its first frame: no glide from the
  // construction values.
  chain->ran_any_since_rest = true;
  rest_fx_chain_rt(*chain, nullptr);
  return chain;
}

core::FxParams clone_fx_params(const core::FxParams& params) {
  core::FxParams copy = params;
  core::resolve_fx_params(copy, copy.resolved);
  return copy;
}

void reset_fx_chain_tails_rt(FxChain& chain) noexcept {
  dsp::reset_delay(chain.delay);
  dsp::reset_pro_reverb(chain.reverb);
}

void snap_fx_chain_levels_rt(FxChain& chain, const core::FxParams& params) noexcept {
  dsp::snap_gain_stage(chain.input, params.input_gain);
  dsp::snap_gain_stage(chain.gain, params.gain_gain);
}

// Ownership is exchanged, not released: after the swap the caller's pointer holds the chain's
// former record, or null if it had none, and the caller decides where that is freed. A null record
// changes nothing.
void install_fx_params_in_chain(FxChain& chain, Owned<core::FxParams>& params) noexcept {
  if (!params) return;
  // A record that was not resolved when copied is resolved here; that walks
  // its lists but allocates nothing.
  if (!params->resolved.valid) core::resolve_fx_params(*params, params->resolved);
  std::swap(chain.params, params);
  chain.order = chain.params->resolved.order;
  // Must follow the swap, as it reads the chain's own record.
  refresh_fx_chain_latency(chain);
  chain.ready = true;
  sync_qr_engine(chain, true);
}

void refresh_fx_chain_latency(FxChain& chain) noexcept {
  if (!chain.params) return;
  const std::array<float, 2> rates = dsp::guitar_model_rates(chain.guitar, chain.params->guitar_dual != 0);
  chain.latency = chain_latency_terms(*chain.params, rates, chain.sample_rate);
}

std::uint32_t fx_chain_latency_samples(const FxChain& chain, bool limiter_runs) noexcept {
  if (!chain.ready || !chain.params) return 0;
  // The first term is widened so the whole sum is 64-bit, then capped at UINT32_MAX rather than
  // wrapping. Terms of 100, 144 and 20 give 264, or 120 when the limiter does not run.
  const std::uint64_t sum = std::uint64_t{chain.latency.eq} + (limiter_runs ? chain.latency.limiter : 0U) +
                            chain.latency.resampling;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, UINT32_MAX));
}

}  // namespace kv::audio
