// The kick voice's parameter block, replaced whole by
// AudioCommand::SetKickParam. Defaults are those of a new render context.
#pragma once

#include <cstdint>

namespace kv::audio {

struct KickParams {
  float start_pitch = 200.0F;  // Hz
  float end_pitch = 50.0F;     // Hz
  float pitch_decay = 0.06F;   // s
  float pitch_curve = 2.0F;
  float attack = 0.002F;
  float decay = 0.4F;
  float sustain = 0.0F;
  float release = 0.1F;
  float punch = 0.7F;
  float click_level = 0.5F;
  float click_decay = 0.008F;
  float drive = 0.3F;
  float noise = 0.1F;
  float sub_level = 1.0F;
  float sub_harmonic = 0.0F;
  float drift_amount = 0.0F;
  float drift_rate = 0.5F;
  float gain = 0.8F;
  float velocity_to_gain = 0.5F;
  float velocity_to_drive = 0.0F;
  std::uint8_t waveform = 0;  // 0 sine, 1 triangle, 2 square, 3 soft sine
  std::uint8_t sat_type = 0;
  bool limiter_enabled = true;
};

}  // namespace kv::audio
