#include "audio/engine/live_notes.hpp"

#include <gtest/gtest.h>

#include "../support/offline_mixer.hpp"
#include "audio/engine/command_apply.hpp"
#include "audio/engine/render_context.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/synth_voices.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

std::unique_ptr<RenderContext> context_48k() {
  RenderHandles handles;
  handles.observer = core::new_observer_state();
  return build_render_context(StreamFacts{48000.0F, 2, false}, std::move(handles));
}

LiveNoteEvent note(bool on, std::uint8_t key, double arrival_ms, std::string_view track = "") {
  LiveNoteEvent e;
  e.is_on = on ? 1 : 0;
  e.note = key;
  e.velocity = on ? 100 : 0;
  e.arrival_ms = arrival_ms;
  e.track_id = inline_str64(track);
  return e;
}

std::size_t sounding(const RenderContext& ctx) {
  std::size_t n = 0;
  for (const SynthVoice& v : ctx.synth.voices) n += v.active ? 1 : 0;
  return n;
}

TEST(LiveNotes, PlacementInTheBlock) {
  struct Case {
    const char* name;
    double arrival_from_now;
    std::uint32_t block_frames;
    bool in_this_block;
    std::uint32_t offset;  // in this block, or in the next one 256 frames on
  };
  const Case cases[] = {
      {"2 ms old", -2.0, 256, true, 192},
      {"just played", 0.0, 256, false, 32},
      {"far ahead plays at once", 100.0, 256, true, 0},
      {"long past", -50.0, 256, true, 0},
      {"last frame", -0.67, 256, true, 255},
  };
  const double now = 1000.0;
  for (const Case& c : cases) {
    auto ctx = context_48k();
    queue_live_note_rt(*ctx, note(true, 60, now + c.arrival_from_now));
    run_live_note_queue_rt(*ctx, now, c.block_frames);
    if (!c.in_this_block) {
      EXPECT_EQ(ctx->live_notes_due_count, 0U) << c.name;
      EXPECT_EQ(ctx->live_note_count, 1U) << c.name;
      run_live_note_queue_rt(*ctx, now + 256.0 * 1000.0 / 48000.0, c.block_frames);
    }
    ASSERT_EQ(ctx->live_notes_due_count, 1U) << c.name;
    EXPECT_EQ(ctx->live_note_count, 0U) << c.name;
    EXPECT_EQ(ctx->live_notes_due[0].frame_offset, c.offset) << c.name;
    // Nothing sounds before its frame; at its frame it does.
    if (c.offset > 0) play_due_live_notes_rt(*ctx, c.offset - 1);
    EXPECT_EQ(sounding(*ctx), 0U) << c.name;
    play_due_live_notes_rt(*ctx, c.offset);
    EXPECT_EQ(sounding(*ctx), 1U) << c.name;
  }
}

TEST(LiveNotes, ReleaseNeverBeforeItsAttack) {
  const double now = 1000.0;
  {
    // A note-off stamped before the waiting note-on of its key waits for it.
    auto ctx = context_48k();
    queue_live_note_rt(*ctx, note(true, 60, now + 10.0, "t"));
    queue_live_note_rt(*ctx, note(false, 60, now + 1.0, "t"));
    queue_live_note_rt(*ctx, note(false, 61, now + 1.0, "t"));  // another key keeps its time
    ASSERT_EQ(ctx->live_note_count, 3U);
    EXPECT_EQ(ctx->live_notes[1].arrival_ms, now + 10.0);
    EXPECT_EQ(ctx->live_notes[2].arrival_ms, now + 1.0);
  }
  {
    // A note-on played before a waiting release of its key moves in front.
    auto ctx = context_48k();
    queue_live_note_rt(*ctx, note(false, 60, now + 20.0, "t"));
    queue_live_note_rt(*ctx, note(false, 62, now + 20.0, "t"));
    queue_live_note_rt(*ctx, note(true, 60, now + 10.0, "t"));
    queue_live_note_rt(*ctx, note(true, 62, now + 10.0, "u"));  // another track: behind
    ASSERT_EQ(ctx->live_note_count, 4U);
    EXPECT_EQ(ctx->live_notes[0].is_on, 1);
    EXPECT_EQ(ctx->live_notes[0].note, 60);
    EXPECT_EQ(ctx->live_notes[1].is_on, 0);
    EXPECT_EQ(ctx->live_notes[3].is_on, 1);
    EXPECT_EQ(ctx->live_notes[3].note, 62);
  }
}

TEST(LiveNotes, TheFullQueueFlushes) {
  auto ctx = context_48k();
  const double now = 1000.0;
  for (int i = 0; i < 64; ++i) {
    queue_live_note_rt(*ctx, note(true, static_cast<std::uint8_t>(i % 20), now + 30.0));
    queue_live_note_rt(*ctx, note(false, static_cast<std::uint8_t>(i % 20), now + 30.0));
  }
  ASSERT_EQ(ctx->live_note_count, 128U);
  EXPECT_EQ(ctx->synth.note_counter, 0U);
  queue_live_note_rt(*ctx, note(true, 100, now + 30.0));
  // The 129th event played the 128 waiting ones (64 note pairs) and waits alone.
  EXPECT_EQ(ctx->live_note_count, 1U);
  EXPECT_EQ(ctx->synth.note_counter, 64U);
  EXPECT_EQ(ctx->live_notes[0].is_on, 1);
}

TEST(LiveNotes, RoutingToTheBuiltInSynth) {
  auto ctx = context_48k();
  // No patch, a track: no instrument of the track took it, silence.
  play_live_note_rt(*ctx, note(true, 60, -1.0, "no-such-track"), 0);
  EXPECT_EQ(sounding(*ctx), 0U);
  // No patch, no track: the global patch on the synth bus.
  play_live_note_rt(*ctx, note(true, 60, -1.0), 0);
  ASSERT_EQ(sounding(*ctx), 1U);
  EXPECT_EQ(ctx->synth.voices[0].owner.row, -1);
  EXPECT_EQ(ctx->synth.voices[0].has_patch, 0U);
  // With a patch the voice plays it.
  LiveNoteEvent with_patch = note(true, 64, -1.0);
  with_patch.has_voice_patch = 1;
  with_patch.voice_patch = synth_patch_for_voice("synth-fm");
  play_live_note_rt(*ctx, with_patch, 0);
  EXPECT_EQ(ctx->synth.voices[1].has_patch, 1U);
  EXPECT_EQ(ctx->synth.voices[1].patch.timbre, 1);
  // A note above 127 is no note.
  play_live_note_rt(*ctx, note(true, 200, -1.0), 0);
  EXPECT_EQ(sounding(*ctx), 2U);
  // The note-off releases the bus voice of its key only.
  play_live_note_rt(*ctx, note(false, 60, -1.0), 0);
  EXPECT_EQ(ctx->synth.voices[0].envelope_stage, 3);
  EXPECT_NE(ctx->synth.voices[1].envelope_stage, 3);
}

struct NoteLog final : plugins::PluginInstrument {
  void process(float*, float*, std::uint32_t, const plugins::PluginMidiEvent*, std::size_t) noexcept override {}
  [[nodiscard]] std::uint32_t latency_samples() const noexcept override { return 0; }
  [[nodiscard]] std::optional<plugins::AuxOutput> aux_output(std::uint32_t, std::uint32_t) noexcept override {
    return std::nullopt;
  }
  void all_notes_off() noexcept override { ++offs; }
  void set_transport(const plugins::PluginTransport&) noexcept override {}
  int offs = 0;
};

TEST(LiveNotes, APluginInstrumentTakesItsTracksNotesAndSwallowsThemWhileLoading) {
  auto ctx = context_48k();
  ctx->mixer = build_mixer_topology(std::vector<core::Track>{testing::make_track("P")}, 48000).topology;
  TrackStrip& strip = ctx->mixer->rows[row_of(*ctx->mixer, "P")];

  // Neither installed nor loading: not the plug-in's (the track's built-in
  // instruments decide; without a patch nothing sounds).
  play_live_note_rt(*ctx, note(true, 60, -1.0, "P"), 0);
  EXPECT_EQ(strip.midi.count, 0U);
  const std::size_t before = sounding(*ctx);

  // Loading: swallowed, nobody plays it.
  strip.midi.instrument_pending = true;
  play_live_note_rt(*ctx, note(true, 62, -1.0, "P"), 7);
  EXPECT_EQ(sounding(*ctx), before);
  EXPECT_EQ(strip.midi.count, 0U);

  // Installed: queued at its frame for the instrument's next block.
  strip.instrument = plugins::make_owned_as<plugins::PluginInstrument, NoteLog>();
  play_live_note_rt(*ctx, note(true, 64, -1.0, "P"), 9);
  play_live_note_rt(*ctx, note(false, 64, -1.0, "P"), 11);
  EXPECT_EQ(sounding(*ctx), before);
  ASSERT_EQ(strip.midi.count, 2U);
  EXPECT_EQ(strip.midi.events[0].note, 64);
  EXPECT_EQ(strip.midi.events[0].note_on, 1);
  EXPECT_EQ(strip.midi.events[0].frame_offset, 9U);
  EXPECT_EQ(strip.midi.events[1].note_on, 0);

  // A stop tells the instrument all notes off.
  event_targets_of(*ctx).release_instruments(ctx.get());
  EXPECT_EQ(static_cast<NoteLog*>(strip.instrument.get())->offs, 1);
}

TEST(LiveNotes, CommandsQueueAndSetThePatch) {
  auto ctx = context_48k();
  SynthParams params;
  params.filter_cutoff = 1234.0F;
  params.lfo_dest = 2;
  EXPECT_TRUE(apply_live_note_cmd_rt(*ctx, AudioCommand(AudioCommand::SetSynthPatch{params})));
  EXPECT_EQ(ctx->synth.patch.filter_cutoff, 1234.0F);
  EXPECT_EQ(ctx->synth.patch.lfo_dest, 2);
  EXPECT_TRUE(apply_live_note_cmd_rt(*ctx, AudioCommand(AudioCommand::LiveNoteOn{note(true, 60, 5000.0)})));
  EXPECT_TRUE(apply_live_note_cmd_rt(*ctx, AudioCommand(AudioCommand::LiveNoteOff{4000.0, 60, inline_str64("")})));
  ASSERT_EQ(ctx->live_note_count, 2U);
  EXPECT_EQ(ctx->live_notes[1].is_on, 0);
  EXPECT_EQ(ctx->live_notes[1].arrival_ms, 5000.0);
  EXPECT_FALSE(apply_live_note_cmd_rt(*ctx, AudioCommand(AudioCommand::Stop{})));
}

// A mixer install (a clip removed rebuilds the mixer) applied right after
// live note-offs, before the block that plays them: the instrument moves to
// the new strip and the note-offs with it, so the notes end.
TEST(LiveNotes, NoteOffsQueuedBeforeAMixerInstallReachTheInstrument) {
  auto ctx = context_48k();
  const std::vector<core::Track> tracks{testing::make_track("P")};
  ctx->mixer = build_mixer_topology(tracks, 48000).topology;
  TrackStrip& before = ctx->mixer->rows[row_of(*ctx->mixer, "P")];
  before.instrument = plugins::make_owned_as<plugins::PluginInstrument, NoteLog>();
  play_live_note_rt(*ctx, note(true, 60, -1.0, "P"), 0);
  play_live_note_rt(*ctx, note(true, 64, -1.0, "P"), 0);
  before.midi.count = 0;  // the block played them
  play_live_note_rt(*ctx, note(false, 60, -1.0, "P"), 0);
  play_live_note_rt(*ctx, note(false, 64, -1.0, "P"), 0);

  apply_audio_cmd_rt(*ctx, AudioCommand(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  const TrackStrip& after = ctx->mixer->rows[row_of(*ctx->mixer, "P")];
  ASSERT_TRUE(after.instrument) << "the instrument moves with its track";
  ASSERT_EQ(after.midi.count, 2U) << "the note-offs were left behind on the old strip";
  EXPECT_EQ(after.midi.events[0].note, 60);
  EXPECT_EQ(after.midi.events[0].note_on, 0);
  EXPECT_EQ(after.midi.events[1].note, 64);
  EXPECT_EQ(after.midi.events[1].note_on, 0);
}

}  // namespace
}  // namespace kv::audio
