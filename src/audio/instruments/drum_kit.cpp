#include "audio/instruments/drum_kit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>

#include "dsp/drum/drum_voice.hpp"
#include "dsp/drum/drum_voice_pair.hpp"
#include "dsp/drum/drum_voice_params.hpp"

namespace kv::audio {

// Copied on the audio thread: a voice must own no heap memory.
static_assert(std::is_trivially_copyable_v<dsp::DrumVoice>);

float drum_choke_step(float sample_rate) noexcept { return 1.0F / std::max(0.006F * sample_rate, 1.0F); }

void rest_drum_kit_voices_rt(DrumKit& kit) noexcept {
  for (DrumSlot& slot : kit.slots) {
    slot.voices.fill(kit.idle_voice);
    slot.alternate = 0;
  }
  kit.scheduled_hits_this_frame = 0;
}

void trigger_drum_slot_rt(DrumKit& kit, std::size_t slot_index, float velocity,
                          std::span<const DrumParamOverride> overrides, float /*gain*/,
                          std::uint32_t /*duration_samples*/, std::uint8_t /*note*/, float sample_rate) noexcept {
  if (slot_index >= kit.slots.size()) return;
  DrumSlot& slot = kit.slots[slot_index];
  // A sample pad plays through its sampler, which takes the hit's gain,
  // length and note; it neither chokes nor is choked here.
  if (slot.sampler) return;
  const float v = std::isnan(velocity) ? 0.0F : std::clamp(velocity, 0.0F, 1.0F);

  if (slot.choke_group != 0) {
    const float step = drum_choke_step(sample_rate);
    for (std::size_t i = 0; i < kit.slots.size(); ++i) {
      DrumSlot& other = kit.slots[i];
      if (i == slot_index || other.choke_group != slot.choke_group) continue;
      for (dsp::DrumVoice& voice : other.voices) {
        if (voice.active && !(voice.fade_step > 0.0F)) voice.fade_step = step;
      }
    }
  }

  std::size_t which;
  if (!slot.voices[0].active) {
    which = 0;
  } else if (!slot.voices[1].active) {
    which = 1;
  } else {
    // Both sound: the flag flips first, so the third hit takes voice 1, the
    // fourth voice 0, and so on.
    slot.alternate ^= 1U;
    which = static_cast<std::size_t>(slot.alternate & 1U);
  }

  dsp::DrumVoiceParams params = slot.params;
  if (!overrides.empty()) {
    std::array<float, dsp::kDrumParamCount> list = dsp::flatten_drum_voice_params(slot.params);
    for (const DrumParamOverride& o : overrides) {
      if (o.param_index < dsp::kDrumParamCount) list[o.param_index] = o.value;
    }
    params = dsp::build_drum_voice_params(list);
  }
  dsp::clamp_drum_voice_params(params);
  dsp::start_drum_voice(slot.voices[which], params, v);
}

void render_drum_kit_frame_rt(DrumKit& kit, const StripInputs& strips, std::int32_t output_strip,
                              std::size_t fallback_row, std::size_t frame) noexcept {
  kit.scheduled_hits_this_frame = 0;
  // Voices in order; while no voice with a running chain waits, each is
  // rendered and summed at once. From the first such voice on, samples are
  // kept and summed in voice order at the end, and voices whose chains run
  // are rendered two at a time (their chains overlap). Each voice's sample
  // is its own, whatever the order they are made in.
  float sum = 0.0F;
  std::array<float, kDrumKitSlots * 2> kept;
  std::array<dsp::DrumVoice*, kDrumKitSlots * 2> voices;
  std::size_t count = 0;
  std::size_t waiting = kept.size();  // a voice with a running chain, not yet paired
  for (DrumSlot& slot : kit.slots) {
    for (dsp::DrumVoice& voice : slot.voices) {
      if (!voice.active) continue;
      if (count == 0 && voice.chain_at_rest) {
        sum += dsp::render_drum_voice_sample(voice);
        continue;
      }
      const std::size_t i = count++;
      voices[i] = &voice;
      if (voice.chain_at_rest) {
        kept[i] = dsp::render_drum_voice_sample(voice);
      } else if (waiting == kept.size()) {
        waiting = i;
      } else {
        const dsp::DrumSamplePair pair = dsp::render_drum_voice_pair(*voices[waiting], voice);
        kept[waiting] = pair.first;
        kept[i] = pair.second;
        waiting = kept.size();
      }
    }
  }
  if (waiting != kept.size()) kept[waiting] = dsp::render_drum_voice_sample(*voices[waiting]);
  for (std::size_t i = 0; i < count; ++i) sum += kept[i];
  if (sum == 0.0F) return;
  const std::size_t row = output_strip >= 0 ? static_cast<std::size_t>(output_strip) : fallback_row;
  const StripInput in = strip_input_rt(strips, row);
  if (frame >= in.left.size()) return;
  in.left[frame] += sum;
  if (frame < in.right.size()) in.right[frame] += sum;
}

}  // namespace kv::audio
