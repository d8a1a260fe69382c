// Drum pads that hold a sample, on the audio thread: DRUM_TRIGGER and
// scheduled hits play the pad's sampler with the hit's velocity, gain and
// gate, pads follow the topology, and swap and clear run under the guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "../../engine/render_harness.hpp"
#include "audio/engine/drum_commands.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

core::Track beats_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.name = t.id;
  t.kind = "beats";
  t.fader = 1.0;
  return t;
}

void install_pad_tracks(RenderHarness& h, std::vector<core::Track> tracks) {
  ASSERT_TRUE(h.senders().general.try_send(
      AudioCommand::InstallMixerTopology{build_mixer_topology(std::move(tracks), 48000).topology}));
  h.render(128);
}

Owned<SamplerInstrument> pad(std::string id, float value = 0.5F) {
  auto patch = std::make_shared<SamplerPatchData>();
  SamplerZone z;
  z.sample = make_decoded_audio(std::vector<float>(48000, value), 48000, 1);
  z.region_end = 48000;
  z.high_note = 127;
  z.root_note = 60;
  patch->zones.push_back(z);
  patch->attack = 0.0F;
  patch->vel_track = 1.0F;
  return std::move(*build_sampler_instrument(std::move(id), patch));
}

TEST(DrumSample, VelocityMapsToMidiVelocity) {
  struct Row {
    float v;
    std::uint8_t midi;
  };
  for (const Row r : {Row{0.001F, 1}, Row{0.0F, 1}, Row{1.0F, 127}, Row{0.5F, 64}, Row{0.503937F, 64},
                      Row{2.0F, 127}, Row{-1.0F, 1}, Row{std::nanf(""), 1},
                      Row{std::numeric_limits<float>::infinity(), 127}}) {
    EXPECT_EQ(drum_sample_velocity(r.v), r.midi) << r.v;
  }
}

TEST(DrumSample, TriggerPlaysThePadsSamplerWithTheHitsGainAndGate) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_pad_tracks(h, {beats_track("drums"), beats_track("pads")});
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{pad("pads"), 2}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{pad(""), 3}));
  h.render(128);
  SamplerInstrument& s2 = *h.ctx->drum_kit.slots[2].sampler;
  EXPECT_EQ(s2.strip_index, 1);
  // A pad without a track of its own falls back to the master strip.
  EXPECT_EQ(h.ctx->drum_kit.slots[3].sampler->strip_index, static_cast<std::int64_t>(h.ctx->mixer->master_row));

  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::DrumTrigger{0.001F, 2, 60, {}}));
  h.render(128);
  ASSERT_EQ(s2.active, 1U);
  EXPECT_NEAR(s2.voices[0].amplitude, std::max(1.0F / 127.0F, 0.0001F) * 0.95F, 1e-7F);
  for (const auto& v : h.ctx->drum_kit.slots[2].voices) EXPECT_FALSE(v.active);  // no synthesized voice

  // Scheduled hit with gain 2 and a gate of 480 frames.
  const DrumHit hit{.beat = 0.0, .slot = 2, .velocity = 1.0F, .gain = 2.0F, .length = 0.01F, .note = 60};
  drum_hit_target_rt(h.ctx.get(), hit, 0, 480, 48000.0F);
  ASSERT_EQ(s2.active, 2U);
  EXPECT_NEAR(s2.voices[1].amplitude, 2.0F * 0.95F, 1e-6F);
  EXPECT_EQ(s2.voices[1].gate_frames, 480U);

  // A new topology relinks the pads.
  install_pad_tracks(h, {beats_track("pads"), beats_track("drums")});
  EXPECT_EQ(h.ctx->drum_kit.slots[2].sampler->strip_index, 0);
}

TEST(DrumSample, SwapAndClearRunUnderTheGuardAndRetireTheOldPad) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_pad_tracks(h, {beats_track("pads")});
  for (std::uint8_t s = 0; s < 16; ++s) ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{pad("pads"), s}));
  h.render(128);
  for (std::uint8_t s = 0; s < 16; ++s) {
    for (int n = 0; n < 70; ++n) ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::DrumTrigger{0.8F, s, 60, {}}));
    h.render(128);
  }
  for (std::uint8_t s = 0; s < 16; ++s) EXPECT_EQ(h.ctx->drum_kit.slots[s].sampler->active, 64U);
  for (std::uint8_t s = 0; s < 16; ++s) {
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{s % 2 == 0 ? pad("pads", 0.2F) : nullptr, s}));
  }
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{pad("pads"), 200}));
  for (int b = 0; b < 10; ++b) h.render(128);
  for (std::uint8_t s = 0; s < 16; ++s) EXPECT_EQ(h.ctx->drum_kit.slots[s].sampler != nullptr, s % 2 == 0);
  std::size_t retired = 0;
  while (auto r = h.collector.receiver.try_recv()) retired += std::holds_alternative<Owned<SamplerInstrument>>(*r) ? 1 : 0;
  EXPECT_EQ(retired, 17U);  // 16 replaced or cleared, and the one for a pad beyond the kit
  for (float v : h.buffer) ASSERT_TRUE(std::isfinite(v));
}

}  // namespace
}  // namespace kv::audio
