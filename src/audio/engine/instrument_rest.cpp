/*
 * Quiets the synth, kick, drum voices and samplers within one call, but only requests rest from
 * the hyper engines and orchestras. instrument_rest_owed carries that remainder to later
 * continue_instrument_rest_rt calls, which clear it once each of them reports done.
 */
#include "audio/engine/instrument_rest.hpp"

#include "audio/engine/render_context.hpp"
#include "audio/instruments/drum_kit.hpp"
#include "audio/instruments/kick_voice.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/instruments/synth_voice.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::audio {

void rest_instruments_rt(RenderContext& ctx) noexcept {
  synth_rest_rt(ctx.synth);
  rest_kick_voice_rt(ctx.kick);
  rest_drum_kit_voices_rt(ctx.drum_kit);
  const SampleRetirer retirer = sample_retirer_of(ctx);
  for (Owned<SamplerInstrument>& s : ctx.samplers) {
    if (s) sampler_rest_rt(*s, retirer);
  }
  for (DrumSlot& slot : ctx.drum_kit.slots) {
    if (slot.sampler) sampler_rest_rt(*slot.sampler, retirer);
  }
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    if (e) synth::request_hyper_engine_rest_rt(*e);
  }
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (r) orchestra::request_orchestra_rest_rt(*r);
  }
  // Set before the mixer check, so a context without a mixer still owes the rest.
  ctx.instrument_rest_owed = true;
  if (!ctx.mixer) return;
  for (TrackStrip& s : ctx.mixer->rows) s.midi.mpe_channel.fill(0);
}

bool continue_instrument_rest_rt(RenderContext& ctx, std::uint32_t budget) noexcept {
  if (!ctx.instrument_rest_owed) return true;
  bool done = true;
  for (Owned<HyperEngine>& e : ctx.hyper_engines) {
    // The call stands left of && so it runs even after an earlier engine reported unfinished; the
    // other way round, short-circuiting would skip it.
    if (e) done = synth::continue_hyper_engine_rest_rt(*e, budget) && done;
  }
  for (Owned<OrchestraRack>& r : ctx.orchestras) {
    if (r) done = orchestra::continue_orchestra_rest_rt(*r, budget) && done;
  }
  ctx.instrument_rest_owed = !done;
  return done;
}

}  // namespace kv::audio
