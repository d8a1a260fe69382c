#include "audio/instruments/builtin_instruments.hpp"

#include "audio/instruments/synth_tables.hpp"

namespace kv::audio {

SynthInstrument new_synth_instrument(float sample_rate) {
  SynthInstrument synth;
  const std::size_t pluck = pluck_line_length(sample_rate);
  for (SynthVoice& voice : synth.voices) voice.pluck_line.assign(pluck, 0.0F);
  synth.tables = shared_synth_tables(sample_rate);
  synth.sine_table = synth.tables->sine;
  synth.timbre_table = synth.tables->timbre;
  synth.grain_source = synth.tables->grain;
  synth.sample_rate = sample_rate;
  return synth;
}

void init_drum_kit(DrumKit& kit, float sample_rate) {
  for (DrumSlot& slot : kit.slots) {
    for (dsp::DrumVoice& v : slot.voices) v = dsp::new_drum_voice(sample_rate);
    slot.params = dsp::default_drum_voice_params();
    slot.choke_group = 0;
    slot.alternate = 0;
  }
  kit.scheduled_hits_this_frame = 0;
}

}  // namespace kv::audio
