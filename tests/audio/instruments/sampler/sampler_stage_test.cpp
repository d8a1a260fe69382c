// The render context's samplers through the render entry (allocation guard
// on in guard builds): mounts that swap, append, remove and overflow while
// 64 voices sound, live notes with stealing and choking, routing to the
// track's strip, release on stop, and sample references freed on the
// collector.
#include "audio/instruments/sampler/sampler_stage.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "../../engine/render_harness.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/sampler/sampler_build.hpp"
#include "audio/mixer/mixer_topology.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

core::Track track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.name = t.id;
  t.kind = "sampler";
  t.fader = 1.0;
  return t;
}

void install_tracks(RenderHarness& h, std::vector<core::Track> tracks) {
  ASSERT_TRUE(h.senders().general.try_send(
      AudioCommand::InstallMixerTopology{build_mixer_topology(std::move(tracks), 48000).topology}));
  h.render(128);
}

SharedDecodedAudio sampler_stage_tone(std::size_t frames, std::uint16_t channels = 1) {
  std::vector<float> s(frames * channels);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5F * std::sin(0.03F * static_cast<float>(i / channels));
  return make_decoded_audio(std::move(s), 48000, channels);
}

// Zones over the whole keyboard: a looping one, two in one choke group, a
// reversed one with a filter and LFOs on the patch, so every road runs.
SharedSamplerPatch full_patch(SharedDecodedAudio sample) {
  auto p = std::make_shared<SamplerPatchData>();
  for (int i = 0; i < 4; ++i) {
    SamplerZone z;
    z.sample = sample;
    z.region_end = readable_frames(*sample);
    z.high_note = 127;
    z.root_note = 60;
    z.xfade_vel = i < 2 ? 1.0F : 0.0F;
    z.exclusive_group = i == 1 ? 2 : 0;
    z.group = i;
    if (i == 0) {
      z.loop_start = 100;
      z.loop_end = 4000;
      z.loop_xfade_frames = 50;
    }
    z.reverse = i == 3;
    p->zones.push_back(z);
  }
  p->filter.type = SamplerFilterType::BandPass;
  p->filter.cutoff = 2000.0F;
  p->filter.resonance = 2.0F;
  p->filter.drive = 0.5F;
  p->filter_env = SamplerFilterEnvelope{0.01F, 0.1F, 0.5F, 0.2F, 2.0F};
  p->pitch_env = SamplerPitchEnvelope{2.0F, 0.05F};
  p->lfo1 = {5.0F, 0.3F, SamplerLfoWave::Triangle, SamplerLfoTarget::Pan};
  p->lfo2 = {3.0F, 0.3F, SamplerLfoWave::Sine, SamplerLfoTarget::Pitch};
  p->drive = 0.3F;
  return p;
}

Owned<SamplerInstrument> instrument(std::string id, SharedSamplerPatch patch) {
  return std::move(*build_sampler_instrument(std::move(id), std::move(patch)));
}

AudioCommand live(std::string_view track, std::uint8_t note, bool on, std::uint8_t velocity = 100) {
  LiveNoteEvent e;
  e.is_on = on ? 1 : 0;
  e.note = note;
  e.velocity = velocity;
  e.track_id = inline_str64(track);
  if (on) return AudioCommand(AudioCommand::LiveNoteOn{e});
  return AudioCommand(AudioCommand::LiveNoteOff{-1.0, note, e.track_id});
}

std::size_t sounding(const RenderContext& ctx, std::string_view id) {
  for (const auto& s : ctx.samplers) {
    if (s && s->track_id == id) return s->active;
  }
  return 0;
}

TEST(SamplerStage, MountsAndNotesRunUnderTheGuard) {
  RenderHarness h(48000.0F, 2, /*playing=*/false, 512);
  std::vector<core::Track> tracks;
  for (int i = 0; i < 66; ++i) tracks.push_back(track("t" + std::to_string(i)));
  install_tracks(h, tracks);
  const SharedDecodedAudio stereo = sampler_stage_tone(8000, 2);
  auto send = [&](AudioCommand c) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(c))); };
  send(AudioCommand::MountSamplerPatch{"t0", instrument("t0", full_patch(sampler_stage_tone(8000)))});
  h.render(128);
  ASSERT_EQ(h.ctx->samplers.size(), 1U);
  EXPECT_EQ(h.ctx->samplers[0]->strip_index, 0);
  // 64 voices: two crossfade layers per note plus a round-robin choice.
  // 90 starts in one block: the quietest are stolen, and the voices choked
  // before they rose end at once.
  for (std::uint8_t n = 0; n < 30; ++n) send(live("t0", static_cast<std::uint8_t>(40 + n), true));
  h.render(128);
  const std::size_t before_swap = sounding(*h.ctx, "t0");
  EXPECT_GE(before_swap, 40U);
  EXPECT_LE(before_swap, 64U);
  // A new patch while they sound: the instrument and its voices stay.
  const SamplerInstrument* kept = h.ctx->samplers[0].get();
  send(AudioCommand::MountSamplerPatch{"t0", instrument("t0", full_patch(stereo))});
  h.render(128);
  EXPECT_EQ(h.ctx->samplers[0].get(), kept);
  EXPECT_EQ(h.ctx->samplers[0]->patch->zones[0].sample, stereo);
  EXPECT_GE(sounding(*h.ctx, "t0"), 30U);
  // Notes in their own blocks: every one chokes the last one's layer.
  for (std::uint8_t n = 0; n < 70; ++n) {
    send(live("t0", static_cast<std::uint8_t>(40 + n % 30), true, 30));
    h.render(128);
  }
  EXPECT_EQ(sounding(*h.ctx, "t0"), 64U);
  for (std::uint8_t n = 0; n < 30; ++n) send(live("t0", static_cast<std::uint8_t>(40 + n), false));
  // Fill the list: 63 more tracks, then one without room, then a removal.
  for (int i = 1; i < 65; ++i) {
    const std::string id = "t" + std::to_string(i);
    send(AudioCommand::MountSamplerPatch{id, instrument(id, full_patch(stereo))});
    send(live(id, 60, true));
  }
  for (int b = 0; b < 20; ++b) h.render(128);
  EXPECT_EQ(h.ctx->samplers.size(), 64U);
  EXPECT_EQ(sounding(*h.ctx, "t64"), 0U);
  send(AudioCommand::MountSamplerPatch{"t3", nullptr});
  h.render(128);
  EXPECT_EQ(h.ctx->samplers.size(), 63U);
  EXPECT_EQ(h.ctx->samplers[3]->track_id, "t63");
  EXPECT_EQ(h.ctx->samplers[3]->strip_index, 63);
  for (int b = 0; b < 100; ++b) h.render(128);
  for (float v : h.buffer) ASSERT_TRUE(std::isfinite(v));
  EXPECT_EQ(h.collector.link.gc_overflow_count->load(), 0U);
}

TEST(SamplerStage, LiveNotesPlayTheTracksStripAndStopReleasesThem) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_tracks(h, {track("keys"), track("other")});
  auto patch = std::make_shared<SamplerPatchData>();
  SamplerZone z;
  z.sample = make_decoded_audio(std::vector<float>(48000, 0.25F), 48000, 1);
  z.region_end = 48000;
  z.high_note = 127;
  z.root_note = 60;
  patch->zones.push_back(z);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountSamplerPatch{"keys", instrument("keys", patch)}));
  h.render(128);
  ASSERT_TRUE(try_send_cmd(h.senders(), live("keys", 60, true)));
  h.render(512);
  EXPECT_EQ(sounding(*h.ctx, "keys"), 1U);
  const TrackStrip& strip = h.ctx->mixer->rows[0];
  EXPECT_NEAR(strip.in_l[400], 0.25F * 0.95F * (1.0F - (1.0F - 100.0F / 127.0F)), 1e-3F);
  for (const SynthVoice& v : h.ctx->synth.voices) EXPECT_FALSE(v.active);  // the sampler took it
  EXPECT_EQ(h.ctx->mixer->rows[1].in_l[400], 0.0F);
  // A note for a track without a sampler is not taken by it.
  EXPECT_FALSE(sampler_note_target_rt(h.ctx.get(), "other", 60, 100, true));
  EXPECT_TRUE(sampler_note_target_rt(h.ctx.get(), "keys", 61, 100, true));
  // Stop: everything released.
  EventTargets t = event_targets_of(*h.ctx);
  t.release_instruments(t.owner);
  for (std::size_t i = 0; i < h.ctx->samplers[0]->active; ++i) EXPECT_TRUE(h.ctx->samplers[0]->voices[i].released);
  // A topology without the track unlinks the sampler.
  install_tracks(h, {track("other")});
  EXPECT_EQ(h.ctx->samplers[0]->strip_index, -1);
}

TEST(SamplerStage, ReplacedSamplesAreFreedOnTheCollector) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_tracks(h, {track("keys")});
  std::weak_ptr<const DecodedAudio> watched;
  {
    auto patch = std::make_shared<SamplerPatchData>();
    SamplerZone z;
    z.sample = make_decoded_audio(std::vector<float>(4800, 0.25F), 48000, 1);
    watched = z.sample;
    z.region_end = 4800;
    z.high_note = 127;
    z.root_note = 60;
    patch->zones.push_back(z);
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountSamplerPatch{"keys", instrument("keys", patch)}));
  }
  h.render(128);
  ASSERT_TRUE(try_send_cmd(h.senders(), live("keys", 60, true)));
  h.render(128);
  // The new patch comes in; the old one leaves with the newcomer and is
  // dropped here, so the sounding voice holds the last reference.
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountSamplerPatch{
                                            "keys", instrument("keys", std::make_shared<SamplerPatchData>())}));
  h.render(128);
  while (auto retired = h.collector.receiver.try_recv()) {
  }
  ASSERT_FALSE(watched.expired());
  EXPECT_EQ(watched.use_count(), 1);
  // The voice ends with the sample (4800 frames): its reference travels to
  // the collector instead of being freed in the block.
  for (int b = 0; b < 60; ++b) h.render(128);
  EXPECT_EQ(sounding(*h.ctx, "keys"), 0U);
  ASSERT_FALSE(watched.expired());
  bool arrived = false;
  while (auto retired = h.collector.receiver.try_recv()) {
    if (auto* s = std::get_if<26>(&*retired); s && *s == watched.lock()) arrived = true;
  }
  EXPECT_TRUE(arrived);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace kv::audio
