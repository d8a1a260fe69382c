/*
 * Checks what a render context holds when it is built for a new stream, what it carries over from
 * the stream before it, and the wave tables its synth reads. State outlives a context in the
 * handles: the observer holds the published transport, the command receivers hold what is still
 * queued. A rebuild therefore releases the handles from the old context and passes them to the
 * next build, and only then does playback resume. Note schedules do not travel that way and must
 * be installed again. The table tests stand apart and measure waveforms by projecting them onto
 * single harmonics.
 */
#include "audio/engine/render_context.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "audio/instruments/synth_tables.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "render_harness.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

// Without an observer the context gets a new one with nothing published, so it starts from
// defaults. A test that passes its own must write to it first, since the transport is read from it
// during the build.
std::unique_ptr<RenderContext> context_at(float sr, std::shared_ptr<core::ObserverState> obs = nullptr) {
  RenderHandles handles;
  handles.observer = obs ? std::move(obs) : core::new_observer_state();
  return build_render_context(StreamFacts{sr, 2, false}, std::move(handles));
}

TEST(RenderContext, RateDependentSizes) {
  struct Case {
    float sr;
    std::uint64_t viz_interval;
    std::size_t pluck;
    std::size_t grain;
  };
  for (const Case& c : {Case{48000.0F, 768, 2402, 192000}, Case{8000.0F, 128, 402, 32000},
                        Case{4000.0F, 64, 402, 32000}, Case{44100.0F, 705, 2207, 176400}}) {
    auto ctx = context_at(c.sr);
    EXPECT_EQ(ctx->viz.interval_frames, c.viz_interval) << c.sr;
    EXPECT_EQ(ctx->synth.voices[0].pluck_line.size(), c.pluck) << c.sr;
    EXPECT_EQ(ctx->synth.voices[31].pluck_line.size(), c.pluck) << c.sr;
    EXPECT_EQ(ctx->synth.grain_source.size(), c.grain) << c.sr;
  }
}

TEST(RenderContext, DefaultsOfANewStream) {
  auto ctx = context_at(48000.0F);
  // A full fade takes 1920 frames, 40 ms at 48 kHz.
  EXPECT_FLOAT_EQ(ctx->monitor.fade_step, 1.0F / 1920.0F);
  EXPECT_EQ(ctx->load.deadline_grace_blocks, 64U);
  EXPECT_EQ(ctx->load.deadline_debt_secs, 0.0);
  EXPECT_EQ(ctx->frame_secs.size(), kMixerMaxBlock);
  EXPECT_EQ(ctx->click_buffer.size(), kMixerMaxBlock);
  EXPECT_EQ(ctx->live_note_count, 0U);
  const Transport& t = ctx->transport;
  EXPECT_FALSE(t.playing);
  EXPECT_EQ(t.bpm, 120.0);
  EXPECT_EQ(t.loop_end_beats, 8.0);
  EXPECT_TRUE(t.loop_armed);
  EXPECT_FALSE(ctx->events.metronome_enabled);
  EXPECT_EQ(ctx->events.clicks_per_beat, 1U);
  EXPECT_EQ(ctx->events.beats_per_bar, 4.0);
  EXPECT_EQ(ctx->events.click_counter, -1);
  EXPECT_FALSE(ctx->events.click.active);
  EXPECT_EQ(ctx->events.click.frequency, 880.0F);
  // The tempo map has to agree with the bpm field: one second at 120 bpm is two beats.
  EXPECT_NEAR(core::seconds_to_beats(*t.tempo_map, 1.0), 2.0, 1e-12);
  for (const SynthVoice& v : ctx->synth.voices) {
    EXPECT_FALSE(v.active);
    EXPECT_EQ(v.envelope_stage, kEnvelopeStageOff);
  }
  EXPECT_EQ(ctx->synth.patch.filter_cutoff, 6000.0F);
  EXPECT_EQ(ctx->synth.patch.osc1_wave, 1);
  // A constant starting state, so the kick's random sequence begins at the same point in each new
  // stream.
  EXPECT_EQ(ctx->kick.random_state, 0x5EED1234U);
  EXPECT_EQ(ctx->kick.params.start_pitch, 200.0F);
  EXPECT_TRUE(ctx->kick.params.limiter_enabled);
  ASSERT_NE(ctx->limiter, nullptr);
  EXPECT_EQ(ctx->limiter->oversampling_factor, 1);
  EXPECT_EQ(ctx->limiter->lookahead_samples, 144U);  // 3 ms at 48 kHz, factor 1
  EXPECT_TRUE(ctx->int_scratch.empty());
}

TEST(RenderContext, TransportResumesFromThePublishedBlock) {
  auto obs = core::new_observer_state();
  core::TransportBlock b{};
  b.position_secs = 97.3;
  // Beats and seconds describe the same point at 140 bpm, about beat 227.03. A context that kept
  // the default 120 bpm map would put 97.3 s at beat 194.6 and jump.
  b.position_beats = 97.3 * 140.0 / 60.0;
  b.bpm = 140.0;
  b.playing = 1;
  obs->transport.write(b);
  obs->playing_flag.store(1);
  auto ctx = context_at(44100.0F, obs);
  const Transport& t = ctx->transport;
  EXPECT_TRUE(t.playing);
  EXPECT_EQ(t.bpm, 140.0);
  EXPECT_EQ(t.position_secs, 97.3);
  // Seconds are what survives a change of rate; the sample position is worked out anew as 97.3 *
  // 44100.
  EXPECT_EQ(t.position_samples, 4290930U);  // 97.3 s at the new rate
  // The first block's beat is continuous with the published one.
  EXPECT_NEAR(core::seconds_to_beats(*t.tempo_map, 97.3), b.position_beats, 1e-9);

  auto fresh = core::new_observer_state();  // nothing published: bpm 0
  auto ctx2 = context_at(48000.0F, fresh);
  EXPECT_EQ(ctx2->transport.bpm, 120.0);
  EXPECT_FALSE(ctx2->transport.playing);
}

TEST(RenderContext, HandlesComeBackOutOfAContext) {
  auto channels = new_audio_command_channels();
  RenderHandles handles;
  handles.commands = std::move(channels.receivers);
  handles.observer = core::new_observer_state();
  auto ctx = build_render_context(StreamFacts{48000.0F, 2, true}, std::move(handles));
  // The third stream fact is true here and gives a scratch buffer for two channels of 16384
  // samples; with false, as in context_at, it stays empty.
  EXPECT_EQ(ctx->int_scratch.size(), 2U * 16384U);
  ASSERT_TRUE(try_send_cmd(channels.senders, AudioCommand::Play{}));
  // Release comes before the reset: the receivers must be moved out while the context still
  // exists, or the queued Play would go with it.
  RenderHandles back = release_render_handles(*ctx);
  ctx.reset();
  auto got = back.commands.priority.try_recv();
  ASSERT_TRUE(got);  // the queued command waits for the next stream
  EXPECT_EQ(got->number(), 0);
}

// A note held from beat 0.1 to beat 40 on the built-in synth.
AudioCommand held_note_schedule() {
  // The events are pushed in beat order and the chase index is built last, once both are in place.
  // The note-off at beat 40 lies far beyond what the tests render, so the note counts as held
  // throughout.
  auto s = make_owned<NoteSchedule>();
  for (const double beat : {0.1, 40.0}) {
    NoteEvent e;
    e.beat = beat;
    e.note = 69;
    e.note_on = beat < 1.0 ? 1 : 0;
    e.velocity = e.note_on != 0 ? 100 : 0;
    e.patch = SynthPatch{};
    s->events.push_back(e);
  }
  build_note_chase_index(*s);
  return AudioCommand::InstallNoteSchedule{std::move(s)};
}

// Renders `frames` frames in 512-frame blocks; the built-in synth's voices
// then sounding note 69.
long sounding_after(testing::RenderHarness& h, std::uint64_t frames) {
  // Whole blocks only, so the count rounds up: 24000 frames render as 47 blocks, 24064 frames. The
  // result is a number of voices, not a flag, so a note started twice shows as 2.
  for (std::uint64_t done = 0; done < frames; done += 512) h.render(512);
  return std::count_if(h.ctx->synth.voices.begin(), h.ctx->synth.voices.end(),
                       [](const SynthVoice& v) { return v.active && v.note == 69; });
}

// A stream rebuilt while a note is held starts without the schedule; the
// schedule the server installs again sounds the note where the transport
// stands, as a start of play would, once. A stopped transport chases
// nothing.
TEST(RenderContext, ARebuildWhilePlayingSoundsTheHeldNotesAgain) {
  for (const bool playing : {true, false}) {
    testing::RenderHarness h;
    ASSERT_TRUE(try_send_cmd(h.senders(), held_note_schedule()));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::Play{}));
    ASSERT_EQ(sounding_after(h, 24000), 1) << "the note sounds before the rebuild";
    if (!playing) {
      // Rendering on lets the context take the Pause and publish the stopped state, which the
      // rebuilt one then reads. The count is dropped because only the state after the rebuild
      // matters.
      ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::Pause{}));
      (void)sounding_after(h, 24000);
    }
    RenderHandles back = release_render_handles(*h.ctx);
    // The same senders still work after this, because their receivers moved across inside the
    // handles.
    h.ctx = build_render_context(StreamFacts{48000.0F, 2, false}, std::move(back));
    EXPECT_EQ(h.ctx->transport.playing, playing);
    // While playing, the transport is already past the note-on at beat 0.1, so reaching that event
    // again cannot sound the note later; only a chase from the current position can.
    EXPECT_EQ(sounding_after(h, 2048), 0) << "no schedule yet, nothing sounds";
    ASSERT_TRUE(try_send_cmd(h.senders(), held_note_schedule()));
    EXPECT_EQ(sounding_after(h, 4096), playing ? 1 : 0) << (playing ? "the held note sounds again" : "stopped");
    // Installed again, the schedule chases nothing more.
    ASSERT_TRUE(try_send_cmd(h.senders(), held_note_schedule()));
    EXPECT_EQ(sounding_after(h, 512), playing ? 1 : 0) << "the note is not started twice";
  }
}

// Projection of one 2048-sample cycle onto harmonic k (amplitude of sin(k·x)).
double harmonic(const float* cycle, std::size_t k) {
  // Sines of different whole harmonics cancel over a full cycle, so only harmonic k is left in the
  // sum. A unit sine sums to half the cycle length, 1024 of 2048, hence the factor of 2 / length.
  // Cosine parts do not show up.
  double s = 0.0;
  for (std::size_t i = 0; i < kTimbreCycleLen; ++i) {
    s += cycle[i] * std::sin(2.0 * std::numbers::pi * static_cast<double>(k * i) / kTimbreCycleLen);
  }
  return s * 2.0 / kTimbreCycleLen;
}

TEST(SynthTables, SineAndTimbreTables) {
  const auto sine = build_sine_table();
  ASSERT_EQ(sine.size(), kSineTableLen);
  EXPECT_EQ(sine[0], 0.0F);
  // A quarter of the 2048-sample cycle, the sine's crest; 1536 is three quarters, its trough.
  EXPECT_FLOAT_EQ(sine[512], 1.0F);
  EXPECT_NEAR(sine[1536], -1.0F, 1e-7);

  const auto table = build_timbre_table(sine);
  ASSERT_EQ(table.size(), kTimbreRows * kTimbreColumns * kTimbreCycleLen);
  auto column = [&](std::size_t row, std::size_t col) {
    // Cycles lie row by row, with the columns of a row next to each other.
    return table.data() + (row * kTimbreColumns + col) * kTimbreCycleLen;
  };
  // Row 0 is a pure sine in every column.
  for (std::size_t c = 0; c < kTimbreColumns; ++c) {
    // A step of 97 shares no factor with 2048, so the samples fall at uneven phases instead of
    // repeating the same few.
    for (std::size_t i = 0; i < kTimbreCycleLen; i += 97) EXPECT_NEAR(column(0, c)[i], sine[i], 1e-6);
  }
  struct Case {
    std::size_t row, col;
    std::vector<std::size_t> present, absent;
  };
  const std::vector<Case> cases{
      {3, 8, {1, 2}, {3, 4}},            // top fundamental 10240 Hz: H = 2
      {4, 7, {1, 3}, {2, 4, 5}},         // H = 4, odd only
      {3, 9, {1}, {2, 3}},               // 20480 Hz: the fundamental alone
      {4, 9, {1}, {2, 3}},
      {1, 0, {1, 2, 8}, {9, 10, 16}},    // highest harmonic 8
  };
  for (const Case& c : cases) {
    // The magnitude is compared because a harmonic may have a negative sign. The gap between 1e-3
    // and 1e-5 keeps rounding residue from passing for a harmonic.
    for (std::size_t k : c.present) EXPECT_GT(std::abs(harmonic(column(c.row, c.col), k)), 1e-3) << c.row << "/" << c.col << " k=" << k;
    for (std::size_t k : c.absent) EXPECT_LT(std::abs(harmonic(column(c.row, c.col), k)), 1e-5) << c.row << "/" << c.col << " k=" << k;
  }
  // Column 0 of every row peaks at 1; band-limited columns keep the row gain.
  for (std::size_t r = 0; r < kTimbreRows; ++r) {
    float peak = 0.0F;
    for (std::size_t i = 0; i < kTimbreCycleLen; ++i) peak = std::max(peak, std::abs(column(r, 0)[i]));
    EXPECT_NEAR(peak, 1.0F, 1e-6) << r;
  }
  // Column 9 holds the fundamental alone, so scaling it to its own peak would make it a full-level
  // sine. Matching column 0's fundamental shows that one gain serves the row, and a note does not
  // change level between columns.
  EXPECT_NEAR(harmonic(column(3, 9), 1), harmonic(column(3, 0), 1), 1e-5);
}

TEST(SynthTables, GrainSourceIsNormalisedAndDeterministic) {
  const auto a = build_grain_source(48000.0F);
  const auto b = build_grain_source(48000.0F);
  ASSERT_EQ(a.size(), 192000U);
  // Exact equality, sample by sample: the content may depend on the rate but on nothing that
  // differs between two calls.
  EXPECT_EQ(a, b);
  double mean = 0.0;
  float peak = 0.0F;
  for (float v : a) {
    mean += v;
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_NEAR(peak, 0.9F, 1e-6);
  // A mean near zero means the source adds no constant offset to the grains cut from it.
  EXPECT_NEAR(mean / a.size(), 0.0, 1e-4);
}

}  // namespace
}  // namespace kv::audio
