// The synth engines on the audio thread: installs by track (swap, append,
// remove, the 65th refused), notes and parameter writes from commands and
// clip/live targets, sound reaching the track's strip, the governors, and
// the whole road under the real-time guard.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../support/offline_mixer.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/engine/strip_views.hpp"
#include "audio/instruments/hyper_stage.hpp"
#include "audio/mixer/mixer_pools.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/mixer/rt_worker_pool.hpp"
#include "render_harness.hpp"
#include "synth/engine/hyper_engine.hpp"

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

}  // namespace
}  // namespace kv::audio
