// The kick and drum-kit commands on the audio thread, and the drum schedule
// played by the transport, all through the render entry (its allocation
// guard is on in guard builds).
#include "audio/engine/drum_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include "audio/engine/command_apply.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/sampler_instrument.hpp"
#include "audio/instruments/synth_voices.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "dsp/drum/drum_voice_params.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

// The id doubles as the name, and the row lookups in the tests below go by this id.
core::Track track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.name = t.id;
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

// Queues a topology built for 48 kHz and renders one 128-frame block, because a sent command takes
// effect only when a block is rendered. A failed ASSERT_TRUE returns from this helper alone, so
// the calling test carries on.
void install_tracks(RenderHarness& h, std::vector<core::Track> tracks) {
  ASSERT_TRUE(h.senders().general.try_send(
      AudioCommand::InstallMixerTopology{build_mixer_topology(std::move(tracks), 48000).topology}));
  h.render(128);
}

// Every layer and every chain stage on.
DrumParamRequest everything_on() {
  DrumParamRequest r;
  // Starting from the flattened defaults keeps every index that the list below leaves out at a
  // valid value.
  r.values = dsp::flatten_drum_voice_params(dsp::default_drum_voice_params());
  for (const auto& [i, v] : std::initializer_list<std::pair<std::size_t, float>>{
           {11, 0.6F}, {24, 0.5F}, {29, 1.0F}, {30, 1}, {31, 6}, {35, 1}, {40, 1}, {41, -40}, {47, 3},
           {48, 1}, {51, 6}, {54, 1}, {59, 1}, {62, -3}, {65, 2}, {20, 3}}) {
    r.values[i] = v;
  }
  return r;
}

// The pad has an empty patch, so it adds no sound of its own. Its id comes back as track_id, which
// tells retired pads apart.
Owned<SamplerInstrument> pad(std::string id) {
  return std::move(*build_sampler_instrument(std::move(id), std::make_shared<const SamplerPatchData>()));
}

// Hit i lands on first_beat + spacing * i and on slot i % 16, so a spacing of 0 stacks every hit
// on one beat. Override k addresses parameter k * 9: with 8 overrides these are 0, 9, 18 and so on
// up to 63.
Owned<DrumSchedule> schedule(std::size_t hits, double first_beat, double spacing, std::uint8_t overrides) {
  auto s = make_owned<DrumSchedule>();
  for (std::size_t i = 0; i < hits; ++i) {
    DrumHit h;
    h.beat = first_beat + spacing * static_cast<double>(i);
    h.slot = static_cast<std::uint8_t>(i % 16);
    h.velocity = 0.8F;
    h.override_count = overrides;
    for (std::uint8_t k = 0; k < overrides; ++k) h.overrides[k] = {static_cast<std::uint16_t>(k * 9), 0.5F};
    s->hits.push_back(h);
  }
  return s;
}

TEST(DrumCommands, EveryDrumCommandRunsUnderTheGuard) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_tracks(h, {track("drums"), track("kick")});
  auto send = [&](AudioCommand c) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(c))); };
  for (std::uint8_t s = 0; s < 16; ++s) {
    send(AudioCommand::SetDrumParams{everything_on(), s});
    send(AudioCommand::SetDrumChokeGroup{s, static_cast<std::uint8_t>(s % 3)});
  }
  h.render(128);
  // Each round is rendered before the next is sent, so the second trigger of a slot meets a voice
  // already started by the first. That gives the check below a slot with both voices active.
  for (int round = 0; round < 2; ++round) {
    for (std::uint8_t s = 0; s < 16; ++s) send(AudioCommand::DrumTrigger{1.0F, s, 60, inline_str64("drums")});
    h.render(256);
  }
  send(AudioCommand::KickTrigger{0.9F, inline_str64("kick")});
  send(AudioCommand::SetKickParam{KickParams{}});
  send(AudioCommand::MountDrumSample{pad("pad-a"), 3});
  send(AudioCommand::MountDrumSample{pad("pad-b"), 3});  // swap: pad-a retired
  send(AudioCommand::MountDrumSample{nullptr, 3});       // clear: pad-b retired
  send(AudioCommand::MountDrumSample{pad("pad-c"), 40});  // no such slot: retired at once
  // At 120 BPM and 48 kHz a beat is 24,000 frames, so these hits come 240 frames apart. The 40
  // blocks of 512 below cover 20,480 frames, about 85 of the 400 hits.
  send(AudioCommand::InstallDrumSchedule{schedule(400, 0.0, 0.01, 8), inline_str64("drums")});
  send(AudioCommand::Play{});
  bool voices = false;
  float peak = 0.0F;
  for (int b = 0; b < 40; ++b) {
    h.render(512);
    // What reaches the master strip.
    const TrackStrip& master = h.ctx->mixer->rows[h.ctx->mixer->master_row];
    for (std::size_t i = 0; i < 512; ++i) {
      // This has to be checked sample by sample: std::max(peak, NaN) returns peak, so a NaN would
      // leave no trace in the peak.
      ASSERT_TRUE(std::isfinite(master.post_l[i]));
      peak = std::max(peak, std::fabs(master.post_l[i]));
    }
    // The flag gathers over all blocks, since the voices may have ended by the last one.
    for (const DrumSlot& s : h.ctx->drum_kit.slots) voices = voices || (s.voices[0].active && s.voices[1].active);
  }
  EXPECT_TRUE(voices);
  EXPECT_GT(peak, 0.01F);
  std::vector<std::string> retired;
  // The collector also receives other retired kinds, so only alternative 27, the pad samplers, is
  // kept. The queue order is the order of retirement, which the comparison below relies on.
  while (auto r = h.collector.receiver.try_recv()) {
    if (auto* s = std::get_if<27>(&*r)) retired.push_back((*s)->track_id);
  }
  EXPECT_EQ(retired, (std::vector<std::string>{"pad-a", "pad-b", "pad-c"}));
  EXPECT_FALSE(h.ctx->drum_kit.slots[3].sampler);
  EXPECT_EQ(h.observer->instrument_events_dropped.load(), 0U);
}

// Commands are applied directly to the context here, with no queue and no block rendered, so each
// expectation sees the state right after its command.
TEST(DrumCommands, SettingsReachTheKitAndTheKick) {
  RenderHarness h;
  install_tracks(h, {track("a"), track("b")});
  RenderContext& ctx = *h.ctx;
  DrumParamRequest low;  // zeros: the tone starts at 20 Hz
  apply_audio_cmd_rt(ctx, AudioCommand::SetDrumParams{low, 5});
  apply_audio_cmd_rt(ctx, AudioCommand::SetDrumParams{everything_on(), 16});  // no such slot
  // Parameter 2 was sent as 0 and reads back as its lower bound, 20. Slot 4 was never set and
  // still has the default 180, so the change stayed within slot 5.
  EXPECT_EQ(dsp::drum_number<2>(ctx.drum_kit.slots[5].params), 20.0F);
  EXPECT_EQ(dsp::drum_number<2>(ctx.drum_kit.slots[4].params), 180.0F);
  apply_audio_cmd_rt(ctx, AudioCommand::SetDrumChokeGroup{5, 3});
  apply_audio_cmd_rt(ctx, AudioCommand::SetDrumChokeGroup{200, 3});
  EXPECT_EQ(ctx.drum_kit.slots[5].choke_group, 3);

  const EventTargets t = event_targets_of(ctx);
  const std::int32_t row_a = t.strip_of(t.owner, "a");
  const std::int32_t row_b = t.strip_of(t.owner, "b");
  ASSERT_GE(row_a, 0);
  // Without two different rows, the checks below could not tell a move of the output from no move.
  ASSERT_NE(row_a, row_b);
  // A named track becomes the kit's output even when the slot does not exist.
  apply_audio_cmd_rt(ctx, AudioCommand::DrumTrigger{0.5F, 200, 60, inline_str64("b")});
  for (const DrumSlot& s : ctx.drum_kit.slots) EXPECT_FALSE(s.voices[0].active);
  EXPECT_EQ(ctx.events.drum_track_strip, row_b);
  apply_audio_cmd_rt(ctx, AudioCommand::DrumTrigger{0.5F, 2, 60, {}});  // no id: the output stays
  EXPECT_EQ(ctx.events.drum_track_strip, row_b);
  EXPECT_TRUE(ctx.drum_kit.slots[2].voices[0].active);
  // An id that no strip carries differs from an empty one: it unlinks the output instead of
  // leaving it at row_b.
  apply_audio_cmd_rt(ctx, AudioCommand::DrumTrigger{0.5F, 2, 60, inline_str64("nobody")});
  EXPECT_EQ(ctx.events.drum_track_strip, -1);

  KickParams loud;
  loud.gain = 1.2F;
  apply_audio_cmd_rt(ctx, AudioCommand::SetKickParam{loud});
  EXPECT_EQ(ctx.kick.params.gain, 1.2F);
  apply_audio_cmd_rt(ctx, AudioCommand::KickTrigger{std::numeric_limits<float>::infinity(), inline_str64("a")});
  EXPECT_EQ(ctx.events.kick_owner_strip, row_a);
  EXPECT_TRUE(ctx.kick.active);
  EXPECT_FLOAT_EQ(ctx.kick.level, 1.2F);  // velocity held to 1
  // Unlike a drum trigger, a kick without an id does not keep the previous track: the owner goes
  // from row_a to -1.
  apply_audio_cmd_rt(ctx, AudioCommand::KickTrigger{0.5F, {}});
  EXPECT_EQ(ctx.events.kick_owner_strip, -1);
}

// What sounds for a track keeps the track's id and finds its row again in
// every new mixer: the drum track (and the pad samplers that follow it),
// the kick's track and each built-in synth voice. A schedule that names a
// track before its strip exists links once the strip comes.
TEST(DrumCommands, TrackRowsFollowTheirTracksThroughMixerInstalls) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_tracks(h, {track("a"), track("k"), track("s")});
  RenderContext& ctx = *h.ctx;
  auto send = [&](AudioCommand c) { ASSERT_TRUE(try_send_cmd(h.senders(), std::move(c))); };
  // The row is looked up in the current mixer on each call, because a number kept from before an
  // install may belong to another track afterwards.
  auto row = [&](const char* id) {
    const EventTargets t = event_targets_of(ctx);
    return t.strip_of(t.owner, id);
  };
  send(AudioCommand::InstallDrumSchedule{schedule(1, 0.0, 0.0, 0), inline_str64("d")});  // no strip yet
  send(AudioCommand::MountDrumSample{pad("pad"), 0});
  send(AudioCommand::KickTrigger{0.5F, inline_str64("k")});
  LiveNoteEvent on;
  on.is_on = 1;
  on.note = 60;
  on.velocity = 100;
  on.has_voice_patch = 1;
  on.voice_patch = synth_patch_for_voice("synth");
  on.track_id = inline_str64("s");
  send(AudioCommand::LiveNoteOn{on});
  h.render(128);
  EXPECT_EQ(ctx.events.drum_track_strip, -1);
  EXPECT_EQ(ctx.drum_kit.slots[0].sampler->strip_index, static_cast<std::int64_t>(ctx.mixer->master_row));
  EXPECT_EQ(ctx.events.kick_owner_strip, row("k"));
  // kSynthVoices stands for "none found", one past the last valid index, so the assertion after
  // the loop guards the indexing that follows.
  std::size_t voice = kSynthVoices;
  for (std::size_t i = 0; i < kSynthVoices; ++i) {
    if (ctx.synth.voices[i].active) voice = i;
  }
  ASSERT_LT(voice, kSynthVoices);
  EXPECT_EQ(ctx.synth.voices[voice].owner.row, row("s"));

  struct Step {
    const char* what;
    std::vector<const char*> tracks;
  };
  // Each step shifts list positions: "k" goes from 1 to 2, 1 and 1, and "s" from 2 to 3, 2 and 0.
  for (const Step& step : {Step{"the drum track added in front", {"d", "a", "k", "s"}},
                           Step{"a track before them removed", {"d", "k", "s"}},
                           Step{"reordered", {"s", "k", "d"}}}) {
    std::vector<core::Track> tracks;
    for (const char* id : step.tracks) tracks.push_back(track(id));
    install_tracks(h, std::move(tracks));
    // This must stop the test on a missing row: otherwise -1 would equal -1 and the checks below
    // would pass with nothing linked.
    ASSERT_GE(row("d"), 0) << step.what;
    EXPECT_EQ(ctx.events.drum_track_strip, row("d")) << step.what;
    EXPECT_EQ(ctx.drum_kit.slots[0].sampler->strip_index, row("d")) << step.what;
    EXPECT_EQ(ctx.events.kick_owner_strip, row("k")) << step.what;
    EXPECT_EQ(ctx.synth.voices[voice].owner.row, row("s")) << step.what;
  }
  // The note-off finds its voice by the track, whatever the rows did.
  send(AudioCommand::LiveNoteOff{-1.0, 60, inline_str64("s")});
  h.render(128);
  // The voice index found before the installs is still used, so this also shows that the note
  // stayed in its voice while its row changed.
  EXPECT_EQ(ctx.synth.voices[voice].envelope_stage, 3);

  // Tracks no strip has any more: -1 (the pads go to the fallback strip).
  install_tracks(h, {track("a")});
  EXPECT_EQ(ctx.events.drum_track_strip, -1);
  EXPECT_EQ(ctx.events.kick_owner_strip, -1);
  EXPECT_EQ(ctx.drum_kit.slots[0].sampler->strip_index, static_cast<std::int64_t>(ctx.mixer->master_row));
  EXPECT_EQ(ctx.synth.voices[voice].owner.row, -1);
}

// All 10,000 hits share beat 0.5 and so fall due in one frame. The 64 allowed ones fire, and the
// other 9,936 must be counted as dropped, not put off to later frames.
TEST(DrumCommands, OneFrameFiresAtMostSixtyFourHits) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_tracks(h, {});
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallDrumSchedule{schedule(10000, 0.5, 0.0, 0), {}}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::Play{}));
  for (int b = 0; b < 100; ++b) h.render(256);  // past beat 0.5 (12,000 frames)
  EXPECT_EQ(h.observer->instrument_events_dropped.load(), 10000U - 64U);
  std::size_t sounding = 0;
  for (const DrumSlot& s : h.ctx->drum_kit.slots) {
    for (const auto& v : s.voices) sounding += v.active ? 1 : 0;
  }
  // The 64 hits spread over 16 slots, four to each, but a slot has two voices, so 16 * 2 = 32
  // remain sounding.
  EXPECT_EQ(sounding, 32U);
}

TEST(DrumCommands, AHundredThousandHitsInstallAndPlay) {
  RenderHarness h(48000.0F, 2, /*playing=*/false);
  install_tracks(h, {});
  // One hit every 6 frames at 120 BPM.
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::InstallDrumSchedule{schedule(100000, 0.0, 0.00025, 2), {}}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::Play{}));
  // These 10,240 frames at one hit every 6 frames pass about 1,706 hits, which leaves a margin
  // over the 1,500 expected. No frame gets more than one hit, so the limit per frame is never
  // reached and nothing is dropped.
  for (int b = 0; b < 20; ++b) h.render(512);
  EXPECT_GT(h.ctx->events.drum_cursor, 1500U);
  EXPECT_EQ(h.observer->instrument_events_dropped.load(), 0U);
}

}  // namespace
}  // namespace kv::audio
