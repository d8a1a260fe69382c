/*
 * Brings the synth and the drum kit to their idle starting state for one sample rate. The synth is
 * built afresh and returned, while the kit is reset in place.
 */
#include "audio/instruments/builtin_instruments.hpp"

#include "audio/instruments/synth_tables.hpp"

namespace kv::audio {

SynthInstrument new_synth_instrument(float sample_rate) {
  SynthInstrument synth;
  const std::size_t pluck = pluck_line_length(sample_rate);
  for (SynthVoice& voice : synth.voices) voice.pluck_line.assign(pluck, 0.0F);
  // Copies of the rate's tables: a copy costs far less than building them.
  const std::shared_ptr<const SynthTables> tables = shared_synth_tables(sample_rate);
  synth.sine_table = tables->sine;
  synth.timbre_table = tables->timbre;
  synth.grain_source = tables->grain;
  synth.sample_rate = sample_rate;
  return synth;
}

// Samplers held by the slots are left alone; the voices, parameters, choke group and alternation
// go back to their starting values.
void init_drum_kit(DrumKit& kit, float sample_rate) {
  kit.idle_voice = dsp::new_drum_voice(sample_rate);
  for (DrumSlot& slot : kit.slots) {
    for (dsp::DrumVoice& v : slot.voices) v = kit.idle_voice;
    slot.params = dsp::default_drum_voice_params();
    slot.choke_group = 0;
    slot.alternate = 0;
  }
  kit.scheduled_hits_this_frame = 0;
}

}  // namespace kv::audio
