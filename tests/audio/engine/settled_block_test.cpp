// Settled stages skip work whose result they know: the instruments' frame
// loop with nothing sounding, the control room's frames once its levels,
// filters and rings are at rest. A render with these paths must equal the
// full render bit for bit, in the device output and in what it publishes,
// through silence, sound, its tail and silence again.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "audio/engine/settled_frames.hpp"
#include "audio/engine/transport.hpp"
#include "audio/instruments/sampler/sampler_play.hpp"
#include "audio/instruments/sampler/sampler_stage.hpp"
#include "audio/instruments/sampler_instrument.hpp"
#include "audio/mixer/events/schedules.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"
#include "synth/engine/hyper_engine.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

core::Track settled_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.name = t.id;
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

// The same commands and blocks into a render with the settled paths and
// one without; every block's results are compared bit for bit.
struct Twins {
  RenderHarness fast;
  RenderHarness full;
  int settled_loops = 0;  // blocks after which `fast` would skip its frame loop

  Twins() {
    full.ctx->settled_fast_paths = false;
    for (RenderHarness* h : {&fast, &full}) h->observer->native_output_owned.store(1);
    send_each([] {
      return AudioCommand::InstallMixerTopology{build_mixer_topology(std::vector<core::Track>{settled_track("drums"), settled_track("kick")}, 48000).topology};
    });
  }

  template <class Make>
  void send_each(Make make) {
    for (RenderHarness* h : {&fast, &full}) EXPECT_TRUE(try_send_cmd(h->senders(), AudioCommand(make())));
  }

  static std::vector<std::uint8_t> viz_frames(RenderHarness& h) {
    std::vector<std::uint8_t> all;
    while (auto b = h.viz.pump.frames.try_recv()) {
      all.insert(all.end(), b->begin(), b->end());
      (void)h.viz.pump.free_buffers.try_send(std::move(*b));
    }
    return all;
  }

  static bool same_floats(const float* a, const float* b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(float)) == 0;
  }

  void block(std::uint64_t frames, const std::string& where) {
    fast.render(frames);
    full.render(frames);
    if (frame_loop_settled_rt(*fast.ctx)) ++settled_loops;
    const std::size_t samples = frames * fast.ctx->output_channels;
    ASSERT_TRUE(same_floats(fast.buffer.data(), full.buffer.data(), samples)) << where << ": device output";
    const std::size_t pass = std::min<std::uint64_t>(frames, kMixerMaxBlock);
    EXPECT_TRUE(same_floats(fast.ctx->master_l.data(), full.ctx->master_l.data(), pass)) << where;
    EXPECT_TRUE(same_floats(fast.ctx->master_r.data(), full.ctx->master_r.data(), pass)) << where;
    const core::SeqTable& a = fast.observer->meter_rows;
    const core::SeqTable& b = full.observer->meter_rows;
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(a.load_relaxed(i)), std::bit_cast<std::uint32_t>(b.load_relaxed(i)))
          << where << ": meter cell " << i;
    }
    EXPECT_EQ(viz_frames(fast), viz_frames(full)) << where << ": visualisation frames";
    const auto& sa = fast.ctx->viz.osc_scope;
    const auto& sb = full.ctx->viz.osc_scope;
    EXPECT_EQ(sa.write, sb.write) << where;
    EXPECT_TRUE(same_floats(sa.values.data(), sb.values.data(), sa.values.size())) << where << ": synth scope";
    EXPECT_TRUE(same_floats(fast.ctx->viz.filter_scope.values.data(), full.ctx->viz.filter_scope.values.data(),
                            sa.values.size()))
        << where;
    const ControlRoomStage& ca = fast.ctx->control_room;
    const ControlRoomStage& cb = full.ctx->control_room;
    EXPECT_EQ(ca.ring_write, cb.ring_write) << where;
    EXPECT_TRUE(same_floats(ca.mains_ring.data(), cb.mains_ring.data(), ca.mains_ring.size())) << where;
    EXPECT_TRUE(same_floats(ca.sub_ring.data(), cb.sub_ring.data(), ca.sub_ring.size())) << where;
    EXPECT_EQ(fast.ctx->synth.voice_outputs, full.ctx->synth.voice_outputs) << where;
    const auto& ma = fast.ctx->viz.master_scope;
    const auto& mb = full.ctx->viz.master_scope;
    EXPECT_EQ(ma.write, mb.write) << where;
    EXPECT_TRUE(same_floats(ma.values.data(), mb.values.data(), ma.values.size())) << where << ": master scope";
  }
};

LiveNoteEvent note(std::uint8_t pitch, bool on) {
  LiveNoteEvent e;
  e.is_on = on ? 1 : 0;
  e.note = pitch;
  e.velocity = on ? 100 : 0;
  return e;
}

// Block lengths that are not multiples of each other, a single frame and
// one longer than a pass.
constexpr std::array<std::uint64_t, 6> kBlocks{128, 64, 1, 300, 512, 2000};

void run_phase(Twins& t, const char* what, int blocks) {
  for (int b = 0; b < blocks; ++b) t.block(kBlocks[static_cast<std::size_t>(b) % kBlocks.size()], what);
}

TEST(SettledBlock, MatchesTheFullRenderThroughSoundTailAndSilence) {
  Twins t;
  run_phase(t, "start: the output fades in", 12);
  ASSERT_GT(t.settled_loops, 0) << "the silent start never took the settled path";
  // The output has faded in and its rings hold only +0: the control room
  // copies its frames from here on.
  EXPECT_GE(t.fast.ctx->control_room.zero_run, kAlignmentRingFrames) << "the control room never settled";

  // The synth on the master bus, a drum slot and the kick on their strips.
  t.send_each([] { return AudioCommand::LiveNoteOn{note(60, true)}; });
  t.send_each([] { return AudioCommand::DrumTrigger{0.9F, 0, 60, inline_str64("drums")}; });
  t.send_each([] { return AudioCommand::KickTrigger{0.8F, inline_str64("kick")}; });
  const int before_sound = t.settled_loops;
  run_phase(t, "sound", 12);
  EXPECT_EQ(t.settled_loops, before_sound) << "a sounding block took the settled path";
  float peak = 0.0F;
  t.block(128, "sound, measured");
  for (std::size_t i = 0; i < 256; ++i) peak = std::max(peak, std::abs(t.fast.buffer[i]));
  EXPECT_GT(peak, 0.001F) << "nothing sounded: the test would compare silence only";

  t.send_each([] {
    return AudioCommand::LiveNoteOff{-1.0, 60, {}};
  });
  run_phase(t, "tail", 60);
  // A late hit while the rings still hold the tail, then silence until
  // everything settles again.
  t.send_each([] { return AudioCommand::KickTrigger{0.5F, inline_str64("kick")}; });
  run_phase(t, "second tail", 200);
  const int before_end = t.settled_loops;
  run_phase(t, "silent again", 12);
  EXPECT_GT(t.settled_loops, before_end) << "the silence after the tail never took the settled path";
  // The crossover came to rest at exact zero after the sound, so the
  // control room copies its frames again.
  EXPECT_GE(t.fast.ctx->control_room.zero_run, kAlignmentRingFrames) << "the control room never settled again";
}

// A synth engine's note on a stopped transport: the engine renders its block
// before the frame loop, so the loop must run to hand that block to the
// strips while the engine sounds, and may be skipped again after it.
TEST(SettledBlock, ASoundingSynthEngineKeepsTheFrameLoop) {
  Twins t;
  t.send_each([] {
    synth::HyperBuild b = synth::new_hyper_engine("drums", 48000.0F, 512, {});
    return AudioCommand::InstallHyperEngine{
        Owned<HyperEngine>(b.engine.release(), OwnedDeleter<HyperEngine>{[](HyperEngine* p) noexcept { delete p; }}),
        inline_str64("drums")};
  });
  run_phase(t, "start", 12);
  ASSERT_GT(t.settled_loops, 0);
  t.send_each([] { return AudioCommand::HyperNoteOn{{1, inline_str64("drums")}, 69, 100}; });
  const int before_sound = t.settled_loops;
  run_phase(t, "engine sounding", 12);
  EXPECT_EQ(t.settled_loops, before_sound) << "a block with a sounding engine took the settled path";
  float peak = 0.0F;
  t.block(128, "engine, measured");
  for (std::size_t i = 0; i < 256; ++i) peak = std::max(peak, std::abs(t.fast.buffer[i]));
  EXPECT_GT(peak, 0.001F) << "the engine's note never reached the output";
  t.send_each([] { return AudioCommand::HyperNoteOff{{1, inline_str64("drums")}, 69}; });
  run_phase(t, "engine tail", 400);
  const int before_end = t.settled_loops;
  run_phase(t, "silent again", 12);
  EXPECT_GT(t.settled_loops, before_end) << "the silence after the engine's tail never took the settled path";
}

// The sampler's control countdown after n silent frames, advanced at once,
// equals n calls of the per-frame render.
TEST(SettledBlock, ASilentSamplersCountdownAdvancesAsFrameByFrame) {
  const std::array<std::uint64_t, 8> counts{0, 1, 5, 127, 128, 129, 300, 1000};
  const std::array<std::uint64_t, 4> starts{0, 1, 64, 127};
  RenderHarness h;
  const StripInputs no_strips{};
  for (std::uint64_t start : starts) {
    for (std::uint64_t n : counts) {
      auto a = std::move(*build_sampler_instrument("a", std::make_shared<const SamplerPatchData>()));
      auto b = std::move(*build_sampler_instrument("b", std::make_shared<const SamplerPatchData>()));
      a->strip_index = b->strip_index = 0;
      a->control_countdown = b->control_countdown = start;
      for (std::uint64_t f = 0; f < n; ++f) render_sampler_rt(*a, no_strips, 0, 48000.0F, sample_retirer_of(*h.ctx));
      advance_silent_sampler_rt(*b, n);
      EXPECT_EQ(b->control_countdown, a->control_countdown) << "start " << start << ", " << n << " frames";
    }
  }
}

// With the transport playing, frames whose built-in synth and drum voices
// are silent skip those voices until a scheduled hit, a loop wrap or a live
// note may start one: hits that fall inside blocks, a loop that wraps
// within a block, live notes and the tails between them must leave the same
// output, scopes and meters as the full loop.
TEST(SettledBlock, PlayingFramesWithSilentVoicesMatchTheFullLoop) {
  Twins t;
  t.send_each([] {
    auto s = make_owned<DrumSchedule>();
    // Hits every 0.61 beats (about 15 000 frames at 120 bpm), each on its
    // own slot, the first a little into the play.
    for (std::size_t i = 0; i < 6; ++i) {
      DrumHit h;
      h.beat = 0.3 + 0.61 * static_cast<double>(i);
      h.slot = static_cast<std::uint8_t>(i % 16);
      h.velocity = 0.8F;
      s->hits.push_back(h);
    }
    return AudioCommand::InstallDrumSchedule{std::move(s), inline_str64("drums")};
  });
  t.send_each([] { return AudioCommand::SetLooping{0.0, 3.9, true}; });
  t.send_each([] { return AudioCommand::Play{}; });
  int silent_starts = 0;
  int wraps = 0;
  float peak = 0.0F;
  for (int b = 0; b < 700; ++b) {
    const double beats_before = t.fast.ctx->transport.position_beats;
    // A live note now and then, between the hits' tails.
    if (b == 90) t.send_each([] { return AudioCommand::LiveNoteOn{note(64, true)}; });
    if (b == 110) t.send_each([] { return AudioCommand::LiveNoteOff{-1.0, 64, {}}; });
    if (builtin_voices_silent_rt(*t.fast.ctx)) ++silent_starts;
    t.block(kBlocks[static_cast<std::size_t>(b) % kBlocks.size()], "playing, block " + std::to_string(b));
    if (::testing::Test::HasFatalFailure()) return;
    for (std::size_t i = 0; i < 256; ++i) peak = std::max(peak, std::abs(t.fast.buffer[i]));
    if (t.fast.ctx->transport.position_beats < beats_before) ++wraps;
  }
  EXPECT_GT(silent_starts, 5) << "the silent-voice frames were never taken";
  EXPECT_GT(peak, 0.001F) << "nothing sounded: the test would compare silence only";
  EXPECT_GT(wraps, 1) << "the loop never wrapped";
}

// Scheduled synth notes, metronome clicks and a loop around quiet stretches:
// the passes between them skip the frame loop, and the whole play must
// leave what the full loop leaves, down to the transport and the click
// count.
TEST(SettledBlock, QuietPlayingPassesMatchTheFullLoopAroundNotesAndClicks) {
  Twins t;
  t.send_each([] {
    auto s = make_owned<NoteSchedule>();
    for (const auto& [on, off] : {std::pair{1.0, 1.2}, std::pair{2.3, 2.4}}) {
      for (const double beat : {on, off}) {
        NoteEvent e;
        e.beat = beat;
        e.note = 67;
        e.note_on = beat == on ? 1 : 0;
        e.velocity = e.note_on != 0 ? 90 : 0;
        e.patch = SynthPatch{};
        s->events.push_back(e);
      }
    }
    return AudioCommand::InstallNoteSchedule{std::move(s)};
  });
  t.send_each([] { return AudioCommand::SetMetronome{4.0, 2, 0.5F, true}; });
  t.send_each([] { return AudioCommand::SetLooping{0.0, 2.9, true}; });
  t.send_each([] { return AudioCommand::Play{}; });
  int wraps = 0;
  float peak = 0.0F;
  for (int b = 0; b < 600; ++b) {
    const double beats_before = t.fast.ctx->transport.position_beats;
    t.block(kBlocks[static_cast<std::size_t>(b) % kBlocks.size()], "playing, block " + std::to_string(b));
    if (::testing::Test::HasFatalFailure()) return;
    for (std::size_t i = 0; i < 256; ++i) peak = std::max(peak, std::abs(t.fast.buffer[i]));
    const Transport& a = t.fast.ctx->transport;
    const Transport& c = t.full.ctx->transport;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(a.position_beats), std::bit_cast<std::uint64_t>(c.position_beats)) << b;
    ASSERT_EQ(a.steps_since_origin, c.steps_since_origin) << b;
    ASSERT_EQ(t.fast.ctx->events.click_counter, t.full.ctx->events.click_counter) << b;
    ASSERT_EQ(t.fast.ctx->events.note_cursor, t.full.ctx->events.note_cursor) << b;
    if (a.position_beats < beats_before) ++wraps;
  }
  EXPECT_GT(peak, 0.001F) << "nothing sounded: the test would compare silence only";
  EXPECT_GT(wraps, 1) << "the loop never wrapped";
}

// The quiet pass itself: taken when nothing falls due, with the frame
// positions and the transport exactly as transport_step_rt leaves them;
// refused, with the transport untouched, when a note, a click or the loop
// end falls inside the pass.
TEST(SettledBlock, AQuietPlayingPassStepsTheTransportAsTheFrameLoop) {
  RenderHarness quiet;
  RenderHarness stepped;
  for (RenderHarness* h : {&quiet, &stepped}) {
    ASSERT_TRUE(try_send_cmd(h->senders(), AudioCommand::Play{}));
    h->render(700);
    transport_at_block_start_rt(*h->ctx);
  }
  constexpr std::uint32_t kFrames = 300;
  ASSERT_TRUE(run_quiet_playing_frames_rt(*quiet.ctx, kFrames));
  for (std::uint32_t f = 0; f < kFrames; ++f) transport_step_rt(*stepped.ctx, f);
  EXPECT_EQ(std::memcmp(quiet.ctx->frame_secs.data(), stepped.ctx->frame_secs.data(), kFrames * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(quiet.ctx->frame_beats.data(), stepped.ctx->frame_beats.data(), kFrames * sizeof(double)), 0);
  const Transport& q = quiet.ctx->transport;
  const Transport& s = stepped.ctx->transport;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(q.position_secs), std::bit_cast<std::uint64_t>(s.position_secs));
  EXPECT_EQ(std::bit_cast<std::uint64_t>(q.position_beats), std::bit_cast<std::uint64_t>(s.position_beats));
  EXPECT_EQ(q.steps_since_origin, s.steps_since_origin);
  EXPECT_EQ(q.tempo_cursor.secs_index, s.tempo_cursor.secs_index);

  struct Refusal {
    const char* what;
    std::function<AudioCommand(double beats)> command;
  };
  // 300 frames at 120 bpm are 0.0125 beats.
  const std::vector<Refusal> refusals = {
      {"a note inside the pass",
       [](double beats) {
         auto sch = make_owned<NoteSchedule>();
         NoteEvent e;
         e.beat = beats + 0.01;
         e.note = 60;
         e.note_on = 1;
         e.velocity = 100;
         e.patch = SynthPatch{};
         sch->events.push_back(e);
         return AudioCommand(AudioCommand::InstallNoteSchedule{std::move(sch)});
       }},
      {"the loop end inside the pass",
       [](double beats) { return AudioCommand(AudioCommand::SetLooping{0.0, beats + 0.01, true}); }},
      {"a click inside the pass",
       [](double beats) {
         // 80 clicks per beat: one every 0.0125 beats, so one falls inside.
         (void)beats;
         return AudioCommand(AudioCommand::SetMetronome{4.0, 80, 0.5F, true});
       }},
  };
  for (const Refusal& r : refusals) {
    RenderHarness h;
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::Play{}));
    h.render(700);
    ASSERT_TRUE(try_send_cmd(h.senders(), r.command(h.ctx->transport.position_beats)));
    h.render(0);
    transport_at_block_start_rt(*h.ctx);
    const Transport before = h.ctx->transport;
    EXPECT_FALSE(run_quiet_playing_frames_rt(*h.ctx, kFrames)) << r.what;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(h.ctx->transport.position_beats),
              std::bit_cast<std::uint64_t>(before.position_beats))
        << r.what;
    EXPECT_EQ(h.ctx->transport.steps_since_origin, before.steps_since_origin) << r.what;
  }
}

}  // namespace
}  // namespace kv::audio
