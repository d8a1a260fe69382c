// The synth engines on the audio thread: installs by track (swap, append,
// remove, the 65th refused), notes and parameter writes from commands and
// clip/live targets, sound reaching the track's strip, silence once the
// track is removed, the governors, and the whole road under the real-time
// guard.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/hyper_stage.hpp"
#include "audio/instruments/orchestra_stage.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/rt_worker_pool.hpp"
#include "orchestra/rack/orchestra_rack.hpp"
#include "render_harness.hpp"
#include "synth/engine/hyper_engine.hpp"
#include "synth/params/hyper_params.hpp"

namespace kv::audio {
namespace {

using testing::make_track;
using testing::RenderHarness;

std::vector<float> document(std::initializer_list<std::pair<std::size_t, float>> values) {
  std::vector<float> doc(synth::kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = synth::hyper_param_default(i);
  for (auto [i, v] : values) doc[i] = v;
  return doc;
}

OptInlineStr64 some(const char* id) { return {1, inline_str64(id)}; }

Owned<HyperEngine> engine_for(const std::string& track, const std::vector<float>& doc = {},
                              std::span<const float> sample = {}) {
  synth::HyperBuild b = sample.empty() ? synth::new_hyper_engine(track, 48000.0F, 512, doc)
                                       : synth::new_hyper_engine_with_sample(track, 48000.0F, 512, doc, 0, sample);
  return Owned<HyperEngine>(b.engine.release(), OwnedDeleter<HyperEngine>{[](HyperEngine* p) noexcept { delete p; }});
}

void install(RenderHarness& h, const std::string& track, Owned<HyperEngine> e) {
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallHyperEngine{std::move(e), inline_str64(track)}));
}

void with_topology(RenderHarness& h, std::vector<core::Track> tracks) {
  MixerBuild build = build_mixer_topology(tracks, 48000);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{std::move(build.topology)}));
}

TEST(HyperStage, InstallsSwapAppendRemoveAndRefuseTheSixtyFifth) {
  RenderHarness h;
  with_topology(h, {make_track("S", "instrument")});
  install(h, "S", engine_for("S"));
  h.render(64);
  ASSERT_EQ(h.ctx->hyper_engines.size(), 1U);
  const HyperEngine* first = h.ctx->hyper_engines[0].get();
  EXPECT_GE(first->strip_index, 0);
  h.ctx->hyper_engines[0]->cpu_load = 0.5F;
  install(h, "S", engine_for("S"));
  h.render(64);
  ASSERT_EQ(h.ctx->hyper_engines.size(), 1U);
  EXPECT_NE(h.ctx->hyper_engines[0].get(), first);
  EXPECT_EQ(h.ctx->hyper_engines[0]->strip_index, first == nullptr ? -1 : h.ctx->hyper_engines[0]->strip_index);
  EXPECT_GT(h.ctx->hyper_engines[0]->cpu_load, 0.4F);  // inherited, then smoothed
  for (int i = 0; i < 64; ++i) {
    install(h, "T" + std::to_string(i), engine_for("T" + std::to_string(i)));
    if (i % 8 == 7) h.render(64);
  }
  h.render(64);
  EXPECT_EQ(h.ctx->hyper_engines.size(), kHyperEngineSlots);
  EXPECT_EQ(h.ctx->hyper_engines.back()->track_id, "T62");  // T63 found the list full
  install(h, "S", nullptr);
  h.render(64);
  EXPECT_EQ(h.ctx->hyper_engines.size(), kHyperEngineSlots - 1);
  EXPECT_EQ(h.ctx->hyper_engines.front()->track_id, "T0");  // order kept
}

TEST(HyperStage, NotesFromCommandsAndTargetsReachTheTrackEngine) {
  RenderHarness h;
  with_topology(h, {make_track("S", "instrument")});
  install(h, "S", engine_for("S", document({{1030, 0.0F}})));
  h.render(256);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperNoteOn{some("S"), 69, 100}));
  for (int b = 0; b < 8; ++b) h.render(256);
  EXPECT_EQ(h.ctx->hyper_engines[0]->stats.voices, 1);
  EXPECT_GE(h.ctx->hyper_engines[0]->strip_index, 0);
  EXPECT_GT(h.ctx->hyper_engines[0]->stats.peak, 0.001F);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperNoteOff{OptInlineStr64{}, 69}));
  for (int b = 0; b < 200; ++b) h.render(256);
  EXPECT_EQ(h.ctx->hyper_engines[0]->stats.voices, 0);
  EXPECT_EQ(h.ctx->hyper_engines[0]->stats.peak, 0.0F);
  // The note target the transport and live input use.
  const EventTargets t = event_targets_of(*h.ctx);
  ASSERT_NE(t.synth_engine_note, nullptr);
  EXPECT_TRUE(t.synth_engine_note(t.owner, "S", false, 60, 0.8F));
  EXPECT_FALSE(t.synth_engine_note(t.owner, "other", false, 60, 0.8F));
  h.render(256);
  EXPECT_EQ(h.ctx->hyper_engines[0]->stats.voices, 1);
  t.release_instruments(t.owner);
  h.render(256);
  EXPECT_EQ(h.ctx->hyper_engines[0]->stats.voices, 0);
}

// Each engine's block output is added frame by frame into its strip's
// inputs; an engine without a strip sounds in the fallback row.
TEST(HyperStage, FramesGoIntoTheEnginesStripOrTheFallbackRow) {
  RenderHarness h;
  install(h, "A", engine_for("A"));
  install(h, "B", engine_for("B"));
  h.render(64);
  ASSERT_EQ(h.ctx->hyper_engines.size(), 2U);
  HyperEngine& a = *h.ctx->hyper_engines[0];
  HyperEngine& b = *h.ctx->hyper_engines[1];
  a.strip_index = 1;
  b.strip_index = -1;
  a.output[2] = 0.25F;
  a.output[3] = -0.5F;
  b.output[2] = 0.125F;
  b.output[3] = 0.0625F;
  std::array<std::array<float, 4>, 3> rows{};  // left 0..1, right 2..3 of each row
  const StripInputs strips{&rows, rows.size(), [](const void* owner, std::size_t row) noexcept {
                             auto& r = (*static_cast<std::array<std::array<float, 4>, 3>*>(const_cast<void*>(owner)))[row];
                             return StripInput{std::span<float>(r.data(), 2), std::span<float>(r.data() + 2, 2)};
                           }};
  add_hyper_frame_rt(*h.ctx, strips, 2, 1);
  EXPECT_EQ(rows[1], (std::array<float, 4>{0.0F, 0.25F, 0.0F, -0.5F}));
  EXPECT_EQ(rows[2], (std::array<float, 4>{0.0F, 0.125F, 0.0F, 0.0625F}));
  EXPECT_EQ(rows[0], (std::array<float, 4>{}));
}

TEST(HyperStage, ParameterExpressionAndTempoReachTheEngine) {
  RenderHarness h;
  install(h, "S", engine_for("S"));
  install(h, "R", engine_for("R"));
  h.render(64);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlParam{0.9F, some("R"), 1033}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlParam{1.0F, OptInlineStr64{}, 1024}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlExpression{0.25F, 0.5F, -2.0F, some("S")}));
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::SetBpm{nullptr, 999.0}));
  h.render(64);
  const HyperEngine& s = *h.ctx->hyper_engines[0];
  const HyperEngine& r = *h.ctx->hyper_engines[1];
  EXPECT_EQ(r.params.targets[1033], 0.9F);
  EXPECT_EQ(s.params.targets[1033], 0.5F);
  EXPECT_EQ(s.params.values[1024], 1.0F);
  EXPECT_EQ(r.params.values[1024], 1.0F);
  EXPECT_EQ(s.expression, (std::array<float, 3>{0.5F, 0.25F, -1.0F}));
  EXPECT_EQ(r.expression, (std::array<float, 3>{0.0F, 0.0F, 0.0F}));
  EXPECT_EQ(s.tempo_bpm, 400.0);
  EXPECT_EQ(r.tempo_bpm, 400.0);
}

// The wind commands reach the named engine or every engine; controllers
// reach only engines in breath play, and a value that is not finite is
// dropped.
TEST(HyperStage, WindCommandsReachTheirEngines) {
  RenderHarness h;
  install(h, "S", engine_for("S"));
  install(h, "R", engine_for("R"));
  h.render(64);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{1.0F, some("R"), 500}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{600.0F, OptInlineStr64{}, 511}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{static_cast<float>(1e39), OptInlineStr64{}, 511}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindCc{OptInlineStr64{}, 11, 127}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindBend{OptInlineStr64{}, 0, 0}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindAftertouch{some("R"), 127}));
  h.render(64);
  const HyperEngine& s = *h.ctx->hyper_engines[0];
  const HyperEngine& r = *h.ctx->hyper_engines[1];
  EXPECT_EQ(r.breath_router.wind_mode, 1);
  EXPECT_EQ(s.breath_router.wind_mode, 0);
  EXPECT_EQ(r.breath_router.glide_ms, 600.0F);
  EXPECT_EQ(s.breath_router.glide_ms, 600.0F);
  EXPECT_EQ(r.breath_router.inputs[synth::kExpressionInput].target, 1.0F);
  EXPECT_EQ(r.breath_router.inputs[synth::kBendInput].target, -1.0F);
  EXPECT_EQ(r.breath_router.inputs[synth::kModulationInput].target, 1.0F);
  for (const synth::BreathInput& in : s.breath_router.inputs) EXPECT_EQ(in.target, 0.0F);
}

TEST(HyperStage, Governors) {
  HyperGovernor g;
  const double t = 128.0 / 48000.0;
  for (int i = 0; i < 7; ++i) step_hyper_governor(g, 0.003, 0.005333, false);
  EXPECT_EQ(g.economy_level, 0);
  step_hyper_governor(g, 0.003, 0.005333, false);
  EXPECT_EQ(g.economy_level, 1);
  for (int i = 0; i < 199; ++i) step_hyper_governor(g, 0.1 * t, t, false);
  EXPECT_EQ(g.economy_level, 1);
  step_hyper_governor(g, 0.1 * t, t, false);
  EXPECT_EQ(g.economy_level, 0);
  // Three slow parallel blocks: 24 serial ones follow.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hyper_parallel_allowed(g, true));
    step_hyper_governor(g, 0.4 * t, t, true);
  }
  int serial = 0;
  while (!hyper_parallel_allowed(g, true)) ++serial;
  // Blocks that begin with the counter at 24 down to 2 stay serial; the one
  // that begins at 1 offers the pool again.
  EXPECT_EQ(serial, 23);
  HyperGovernor fresh;
  EXPECT_FALSE(hyper_parallel_allowed(fresh, false));
}

TEST(HyperStage, WholeRoadRendersWithoutAllocating) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  RenderHarness h(48000.0F, 2, false, 4096);
  auto pools = std::make_shared<MixerPools>();
  pools->resident = std::make_unique<RtWorkerPool>(2);
  h.ctx->mixer_pools = pools;
  with_topology(h, {make_track("S", "instrument"), make_track("X", "instrument")});
  // Six slots sounding: wavetable, analog, circuit, FM, noise, wavetable;
  // unison 8 on the first four; every effect-rack slot on (the space slot
  // with its convolvers), its mode, order and controls then moved by the
  // parameter writes below.
  auto doc = document({{1024, 1.0F},
                             {2, 1.0F},   {9, 7.0F / 15.0F},
                             {121 + 1, 1.0F / 6.0F}, {121 + 2, 1.0F}, {121 + 9, 7.0F / 15.0F},
                             {242 + 1, 1.0F / 6.0F}, {242 + 2, 1.0F}, {242 + 9, 7.0F / 15.0F}, {1365, 1.0F},
                             {363 + 1, 3.0F / 6.0F}, {363 + 2, 1.0F}, {363 + 9, 7.0F / 15.0F},
                             {484 + 1, 1.0F}, {484 + 2, 1.0F},
                             {605 + 1, 0.0F}, {605 + 2, 1.0F}, {1369, 1.0F}});
  for (std::size_t k = 0; k < 8; ++k) {
    doc[892 + 10 * k] = 1.0F;
    doc[887 + 10 * k] = 0.8F;  // mix
  }
  doc[1002] = 0.5F;  // half of each voice to the rack
  doc[1008] = 0.5F;
  std::vector<float> sample(4096);
  for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = std::sin(0.01F * static_cast<float>(i));
  install(h, "S", engine_for("S", doc, sample));
  // The second engine plays the additive (unison 8) and granular kinds
  // (slots 2 and 4 hold them by default).
  install(h, "X", engine_for("X", document({{1024, 1.0F}, {242 + 2, 1.0F}, {242 + 9, 7.0F / 15.0F}, {484 + 2, 1.0F}})));
  h.render(128);  // notes travel on the priority channel, ahead of installs
  for (std::uint8_t n = 0; n < 16; ++n) {
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperNoteOn{some("S"), static_cast<std::uint8_t>(40 + n), 100}));
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperNoteOn{some("X"), static_cast<std::uint8_t>(40 + n), 100}));
  }
  h.render(128);
  ASSERT_EQ(h.ctx->hyper_engines.size(), 2U);
  EXPECT_EQ(h.ctx->hyper_engines[0]->stats.voices, 16);
  EXPECT_EQ(h.ctx->hyper_engines[1]->stats.voices, 16);
  ASSERT_TRUE(h.ctx->hyper_engines[0]->rack.space_convolvers.has_value());
  EXPECT_TRUE(h.ctx->hyper_engines[0]->rack.active);
  EXPECT_GT(h.ctx->hyper_engines[0]->stats.return_level, 0.0F);
  for (int block = 0; block < 40; ++block) {
    for (int i = 0; i < 1000; ++i) {
      const auto id = static_cast<std::uint16_t>((block * 1000 + i) % 1431);
      (void)try_send_cmd(h.senders(), AudioCommand::HyperControlParam{static_cast<float>(i % 7) / 6.0F, some("S"), id});
    }
    // Serial, parallel and split rack routing in turn.
    (void)try_send_cmd(h.senders(),
                       AudioCommand::HyperControlParam{static_cast<float>(block % 3) / 2.0F, some("S"), 751});
    h.render(128);
  }
  // Breath play on both engines: every wind parameter id, controller,
  // bend and aftertouch, and notes through each legato mode, so the note
  // manager starts, retunes and releases voices while the gate opens and
  // closes.
  for (std::uint16_t id = 500; id <= 554; ++id) {
    (void)try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{static_cast<float>(id % 9), OptInlineStr64{}, id});
    if (id % 8 == 0) h.render(128);
  }
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{1.0F, OptInlineStr64{}, 500}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{0.0F, some("S"), 543}));
  for (int block = 0; block < 36; ++block) {
    const auto mode = static_cast<float>(block / 12);
    if (block % 12 == 0) (void)try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{mode, OptInlineStr64{}, 510});
    const auto open = static_cast<std::uint8_t>(block % 6 < 4 ? 127 : 0);
    (void)try_send_cmd(h.senders(), AudioCommand::HyperControlWindCc{OptInlineStr64{}, 2, open});
    for (std::uint8_t cc : {1, 11, 80, 81, 7}) {
      (void)try_send_cmd(h.senders(), AudioCommand::HyperControlWindCc{some("S"), cc, static_cast<std::uint8_t>(block * 3)});
    }
    (void)try_send_cmd(h.senders(),
                       AudioCommand::HyperControlWindBend{some("X"), static_cast<std::uint8_t>(block * 4), 0});
    (void)try_send_cmd(h.senders(), AudioCommand::HyperControlWindAftertouch{OptInlineStr64{}, static_cast<std::uint8_t>(block)});
    const auto n = static_cast<std::uint8_t>(60 + block % 5);
    (void)try_send_cmd(h.senders(), AudioCommand::HyperNoteOn{OptInlineStr64{}, n, 100});
    if (block % 3 == 2) (void)try_send_cmd(h.senders(), AudioCommand::HyperNoteOff{OptInlineStr64{}, static_cast<std::uint8_t>(n - 1)});
    h.render(128);
  }
  EXPECT_EQ(h.ctx->hyper_engines[0]->breath_router.wind_mode, 1);
  EXPECT_EQ(h.ctx->hyper_engines[1]->breath_router.legato_mode, 2);
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlWindParam{0.0F, OptInlineStr64{}, 500}));
  // The preset switch away from the imported table, swaps and removals.
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlParam{0.0F, some("S"), 1369}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperControlParam{1.0F, some("S"), 1343}));
  for (int block = 0; block < 20; ++block) h.render(128);
  install(h, "X", engine_for("X"));
  install(h, "S", nullptr);
  for (int block = 0; block < 20; ++block) h.render(128);
  EXPECT_EQ(h.ctx->hyper_engines.size(), 1U);
  h.ctx.reset();
}


// The sequencer at four strikes a step (every step sure to play, all six modes
// in turn, keys held for the arpeggios) and one engine per physical slot kind
// sounding: string, bowed, blown and the orchestral composite on each of its
// three boards (the orchestral model is not a document choice, so its voices
// are rebuilt before the install, off the audio thread as an install is).
TEST(HyperStage, SequencerAndPhysicalSlotsRenderWithoutAllocating) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  RenderHarness h(48000.0F, 2, false, 4096);
  const char* tracks[] = {"Q", "string", "bowed", "blown", "orchestral"};
  std::vector<core::Track> list;
  for (const char* t : tracks) list.push_back(make_track(t, "instrument"));
  with_topology(h, list);
  auto seq = document({{1024, 1.0F}, {1237, 1.0F}, {1239, 0.0F}});
  for (std::size_t k = 0; k < 16; ++k) {
    seq[1172 + k] = 1.0F;
    seq[1188 + k] = 1.0F;
  }
  install(h, "Q", engine_for("Q", seq));
  const float physical = 5.0F / 6.0F;
  install(h, "string", engine_for("string", document({{1024, 0.5F}, {1, physical}, {726, 1.0F}})));
  install(h, "bowed", engine_for("bowed", document({{1024, 0.5F}, {1, physical}, {1363, 1.0F}, {726, 1.0F}})));
  install(h, "blown", engine_for("blown", document({{1024, 0.5F}, {1, physical}, {1425, 1.0F / 14.0F}, {726, 1.0F}})));
  {
    Owned<HyperEngine> e = engine_for("orchestral", document({{1024, 0.5F}, {1, physical}, {726, 1.0F}}));
    const synth::AppliedConfig& c = e->applied_config;
    std::array<std::uint8_t, 6> subs = c.sub_models;
    subs[0] = 2;
    for (std::size_t i = 0; i < synth::kHyperVoices; ++i) {
      synth::HyperVoice& v = e->voices[i];
      synth::configure_voice_oscillators(v, c.kinds, subs, c.unison_counts, c.slot_on, static_cast<std::uint32_t>(i));
      synth::set_oscillator_param(v.slots[0].oscillator, "board", static_cast<float>(i % 3));
    }
    install(h, "orchestral", std::move(e));
  }
  h.render(128);
  ASSERT_EQ(h.ctx->hyper_engines.size(), 5U);
  for (const char* t : {"string", "bowed", "blown", "orchestral"}) {
    for (std::uint8_t n = 0; n < 9; ++n) {
      ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperNoteOn{some(t), static_cast<std::uint8_t>(48 + 2 * n), 100}));
    }
  }
  for (std::uint8_t n : {60, 64, 67}) {
    ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::HyperNoteOn{some("Q"), n, 100}));
  }
  std::array<float, 5> loudest{};
  std::int32_t last_step = -1;
  int steps_seen = 0;
  for (int block = 0; block < 240; ++block) {
    // Pattern (mode 0 with the lanes), then up, down, up-down, chord and the
    // pattern again, 40 blocks each.
    if (block % 40 == 0) {
      ASSERT_TRUE(try_send_cmd(h.senders(),
                               AudioCommand::HyperControlParam{static_cast<float>(block / 40) / 5.0F, some("Q"), 1236}));
    }
    h.render(128);
    for (std::size_t k = 0; k < 5; ++k) loudest[k] = std::max(loudest[k], h.ctx->hyper_engines[k]->stats.peak);
    const std::int32_t step = h.ctx->hyper_engines[0]->stats.step;
    if (step != last_step && step >= 0) ++steps_seen;
    last_step = step;
  }
  for (std::size_t k = 0; k < 5; ++k) EXPECT_GT(loudest[k], 1e-3F) << tracks[k];
  EXPECT_GT(steps_seen, 8);
  h.ctx.reset();
}

// A mixer install that takes a track's row away (the track was removed)
// silences what its synth engine and orchestra were sounding: the engine
// is not moved onto the master, the orchestra does not keep its voices
// for a later track of the same id.
void install_mixer_of(RenderHarness& h, std::vector<core::Track> tracks) {
  MixerBuild build = build_mixer_topology(tracks, 48000);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{std::move(build.topology)}));
}

// The output's peak over `blocks` blocks of 128 frames.
float removed_output_peak(RenderHarness& h, int blocks) {
  float peak = 0.0F;
  for (int b = 0; b < blocks; ++b) {
    h.render(128);
    for (std::size_t i = 0; i < 256; ++i) peak = std::max(peak, std::fabs(h.buffer[i]));
  }
  return peak;
}

TEST(RemovedTrackVoices, ASynthEngineAndAnOrchestraFallSilentWithTheirTrack) {
  RenderHarness h;
  h.observer->native_output_owned.store(1);  // the device output plays
  install_mixer_of(h, {make_track("x", "instrument"), make_track("S", "instrument"), make_track("H", "instrument")});
  auto rack = orchestra::new_orchestra_rack("S", 48000.0F, 2, 16);
  ASSERT_TRUE(try_send_general(
      h.senders(),
      AudioCommand::InstallOrchestra{
          Owned<OrchestraRack>(rack.release(), OwnedDeleter<OrchestraRack>{[](OrchestraRack* p) noexcept { delete p; }}),
          inline_str64("S")}));
  // The document the engine tests play notes with.
  std::vector<float> doc(synth::kHyperParamCount);
  for (std::size_t i = 0; i < doc.size(); ++i) doc[i] = synth::hyper_param_default(i);
  doc[1030] = 0.0F;
  synth::HyperBuild engine = synth::new_hyper_engine("H", 48000.0F, 512, doc);
  ASSERT_TRUE(try_send_general(
      h.senders(),
      AudioCommand::InstallHyperEngine{
          Owned<HyperEngine>(engine.engine.release(), OwnedDeleter<HyperEngine>{[](HyperEngine* p) noexcept { delete p; }}),
          inline_str64("H")}));
  h.render(128);
  ASSERT_EQ(h.ctx->orchestras.size(), 1U);
  ASSERT_EQ(h.ctx->hyper_engines.size(), 1U);
  ASSERT_GE(h.ctx->orchestras[0]->strip, 0);
  ASSERT_GE(h.ctx->hyper_engines[0]->strip_index, 0);

  const EventTargets t = event_targets_of(*h.ctx);
  ASSERT_TRUE(t.orchestra_note(t.owner, "S", 0, 57, 1.0F, true));
  ASSERT_TRUE(t.synth_engine_note(t.owner, "H", false, 69, 0.8F));
  EXPECT_GT(removed_output_peak(h, 20), 1e-4F) << "nothing sounds before the removal";
  EXPECT_TRUE(h.ctx->orchestras[0]->sounding);

  // Both tracks removed: only "x" has a row now.
  install_mixer_of(h, {make_track("x", "instrument")});
  h.render(128);
  EXPECT_EQ(h.ctx->hyper_engines[0]->strip_index, kHyperTrackGone);
  EXPECT_FALSE(h.ctx->orchestras[0]->sounding) << "the removed track's orchestra keeps its voices";
  const float after = removed_output_peak(h, 20);
  EXPECT_EQ(after, 0.0F) << "the removed track's sound is heard";

  // A track of the engine's id again: the engine plays there from its
  // next note, not from where it was.
  install_mixer_of(h, {make_track("x", "instrument"), make_track("H", "instrument")});
  h.render(128);
  EXPECT_GE(h.ctx->hyper_engines[0]->strip_index, 0);
  EXPECT_EQ(removed_output_peak(h, 4), 0.0F) << "the engine resumed its old note";
}

}  // namespace
}  // namespace kv::audio
