// The asset audition: one decoded asset played into the master strip's
// input, independent of the transport, with 3 ms fades at start and stop,
// an optional loop region whose boundaries crossfade, and a rate.
#pragma once

#include <cstdint>
#include <memory>

#include "audio/mixer/decoded_audio.hpp"

namespace kv::audio {

// What the server asks to hear (all times in seconds of the asset).
struct AuditionRequest {
  SharedDecodedAudio audio;
  double rate = 1.0;
  double loop_secs = 0.0;  // end of the played region; 0: the asset's end
  double start_secs = 0.0;
  double loop_start_secs = 0.0;
  float gain = 1.0F;
  bool loop = false;
};

struct AuditionPlayer {
  SharedDecodedAudio source;  // none: idle
  double position = 0.0;      // source frames
  double step = 1.0;          // source frames per output frame
  double loop_end = 0.0;
  double loop_start = 0.0;
  double crossfade = 0.0;     // source frames
  float gain = 1.0F;
  float fade_gain = 0.0F;
  float fade_step = 1.0F;
  bool looping = false;
  bool stopping = false;
  bool wrapped = false;
  SharedDecodedAudio finished;  // a source that ended this block, to retire
};

// Restarts the player from `request` at the output rate; the asset it
// played before is handed back for retirement. Audio thread.
[[nodiscard]] SharedDecodedAudio start_audition_rt(AuditionPlayer& player, AuditionRequest& request,
                                                   float output_rate) noexcept;

// Fades a playing audition out (3 ms), after which it ends.
void stop_audition_rt(AuditionPlayer& player) noexcept;

// Adds up to `frames` frames into the pair. A source that ends is moved to
// `finished`. Audio thread.
void render_audition_rt(AuditionPlayer& player, float* left, float* right, std::uint32_t frames) noexcept;

}  // namespace kv::audio
