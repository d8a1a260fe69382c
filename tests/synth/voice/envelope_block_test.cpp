// Envelopes moved a block at a time give the state of the same number of
// single ticks, to the bit: every stage, the ends of stages inside a block,
// sustain fade, loops back to the attack and the release to idle.
#include <bit>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "synth/voice/envelope.hpp"

namespace kv::synth {
namespace {

// Steps copies of one triggered envelope tick by tick and in blocks, then compares their states
// after each block. The comparison returns an empty string when stage and fields agree, so a
// failed assertion prints what differs. Floats are compared by their bits: 0.0 and -0.0 differ,
// while NaNs with the same bits agree. Two values can therefore print alike, to six decimals, and
// still be reported.
std::string differences(const VoiceEnvelope& a, const VoiceEnvelope& b) {
  std::string out;
  const auto field = [&](const char* name, float x, float y) {
    if (std::bit_cast<std::uint32_t>(x) != std::bit_cast<std::uint32_t>(y)) {
      out += std::string(name) + " " + std::to_string(x) + " vs " + std::to_string(y) + "; ";
    }
  };
  field("time", a.time, b.time);
  field("level", a.level, b.level);
  field("start_level", a.start_level, b.start_level);
  field("fade_gain", a.fade_gain, b.fade_gain);
  if (a.stage != b.stage) out += "stage " + std::to_string(a.stage) + " vs " + std::to_string(b.stage);
  return out;
}

TEST(EnvelopeBlocks, ManyTicksAtOnceEqualSingleTicks) {
  struct Case {
    const char* name;
    float attack, hold, decay, sustain, fade, release, loop;
    std::uint32_t release_after;  // ticks before the release, 0: never
  };
  const Case cases[] = {
      {"plain", 0.002F, 0.0F, 0.004F, 0.5F, 0.0F, 0.003F, 0.0F, 900},
      {"held with hold", 0.001F, 0.002F, 0.003F, 0.7F, 0.0F, 0.002F, 0.0F, 0},
      {"sustain fade", 0.001F, 0.0F, 0.001F, 0.6F, 0.8F, 0.002F, 0.0F, 2000},
      {"looping", 0.0005F, 0.0F, 0.0008F, 0.4F, 0.3F, 0.001F, 0.99F, 0},
      {"release in the attack", 0.05F, 0.0F, 0.01F, 0.5F, 0.0F, 0.001F, 0.0F, 300},
      {"tiny times", 0.0F, 0.0F, 0.0F, 0.2F, 0.0F, 0.0F, 0.0F, 37},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t block : {1U, 7U, 64U, 128U, 480U}) {
      VoiceEnvelope e = new_voice_envelope(1, 48000.0F);
      e.attack = c.attack;
      e.hold = c.hold;
      e.decay = c.decay;
      e.sustain = c.sustain;
      e.sustain_fade = c.fade;
      e.release = c.release;
      e.loop_amount = c.loop;
      e.attack_shape = 0.3F;
      e.decay_shape = 0.7F;
      e.release_shape = 0.2F;
      // The copies below are taken after the trigger, so all four start from one state. The timing
      // pair is compared only with itself, never with the fully ticked pair.
      trigger_voice_envelope(e, 0.8F, 64.0F);
      VoiceEnvelope single = e;
      VoiceEnvelope blocked = e;
      VoiceEnvelope timing_single = e;
      VoiceEnvelope timing_blocked = e;
      std::uint32_t ticks = 0;
      // Forty blocks make 40 ticks at size 1 and 280 at size 7, so those sizes reach only the
      // release at 37; from size 64 (2560 ticks) every release is reached.
      for (int b = 0; b < 40; ++b) {
        std::uint32_t n = block;
        // With a release at 900 and blocks of 64, the block starting at tick 896 is cut to 4
        // ticks.
        if (c.release_after != 0 && ticks < c.release_after && ticks + n >= c.release_after) {
          n = c.release_after - ticks;  // blocks end where events happen
        }
        for (std::uint32_t i = 0; i < n; ++i) {
          (void)tick_voice_envelope(single);
          advance_envelope_timing(timing_single);
        }
        tick_voice_envelope_times(blocked, n);
        advance_envelope_timing_times(timing_blocked, n);
        ticks += n;
        ASSERT_EQ(differences(single, blocked), "") << c.name << ", blocks of " << block << ", tick " << ticks;
        ASSERT_EQ(differences(timing_single, timing_blocked), "")
            << c.name << " (timing only), blocks of " << block << ", tick " << ticks;
        // The cut block makes ticks land exactly on the release count, once. A count of 0 never
        // matches, since ticks is at least 1 here.
        if (ticks == c.release_after) {
          release_voice_envelope(single);
          release_voice_envelope(blocked);
          release_voice_envelope(timing_single);
          release_voice_envelope(timing_blocked);
        }
      }
    }
  }
}

}  // namespace
}  // namespace kv::synth
