// The mixer end to end: the offline harness over a matrix of rates and
// block splits, topology installation through the engine command, state
// carried across a rebuild, and the allocation guard over a long render.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "../engine/render_harness.hpp"
#include "../support/offline_mixer.hpp"
#include "audio/engine/rt_guard.hpp"
#include "audio/mixer/clips/clip_playback.hpp"
#include "audio/mixer/decoded_audio.hpp"
#include "audio/mixer/render_stages.hpp"
#include "audio/mixer/strip_commands.hpp"
#include "core/observer/observer_state.hpp"

namespace kv::audio {
namespace {

using testing::latency_slot;
using testing::make_track;
using testing::OfflineMixer;

std::vector<core::Track> session_with_buses() {
  core::Track a = make_track("A", "audio", "G");
  a.native_sends = {{"Rev", 0.5, false, -0.3, false}};
  core::Track b = make_track("B");
  b.pan = 0.4;
  b.native_sends = {{"Rev", 0.7, true, 0.0, false}};
  core::Track c = make_track("C", "audio", "G");
  c.fader = 0.6;
  c.extra["time_offset_ms"] = 1.0;
  return {a, make_track("G", "group"), b, c, make_track("Rev", "return")};
}

TEST(MixerRender, BlockSplitsDoNotChangeTheMixAtAnyRate) {
  const std::vector<std::vector<std::uint32_t>> plans{{64}, {128}, {512}, {37, 101, 256, 1}};
  for (float rate : {44100.0F, 48000.0F, 96000.0F}) {
    std::vector<testing::StereoBuffer> outs;
    for (const auto& plan : plans) {
      OfflineMixer mix(session_with_buses(), rate);
      mix.strip("B").inserts.push_back(latency_slot(48));
      outs.push_back(mix.render(6000, plan, testing::sine_source(440.0, rate)));
    }
    float peak = 0.0F;
    for (float v : outs[0].left) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1F) << rate;
    for (std::size_t p = 1; p < plans.size(); ++p) {
      float worst = 0.0F;
      for (std::size_t i = 0; i < outs[0].left.size(); ++i) {
        worst = std::max(worst, std::fabs(outs[p].left[i] - outs[0].left[i]));
        worst = std::max(worst, std::fabs(outs[p].right[i] - outs[0].right[i]));
      }
      EXPECT_LT(worst, 1e-6F) << "rate " << rate << " plan " << p;
    }
  }
}

TEST(MixerRender, RebuildCarriesRampsRingsAndInsertsOverByTrackId) {
  MixerBuild first = build_mixer_topology(session_with_buses(), 48000);
  MixerTopology& old = *first.topology;
  TrackStrip& a = old.rows[row_of(old, "A")];
  a.current.gain = 0.3F;
  a.output_ring.write = 17;
  a.output_ring.left[5] = 0.25F;
  a.sends[0].current_left = 0.125F;
  a.inserts.push_back(latency_slot(8));
  old.rows[old.master_row].fader = 0.5F;

  std::vector<core::Track> tracks = session_with_buses();
  tracks.push_back(make_track("New"));
  MixerBuild second = build_mixer_topology(tracks, 48000);
  MixerTopology& next = *second.topology;
  carry_over_topology_rt(next, old);
  const TrackStrip& moved = next.rows[row_of(next, "A")];
  EXPECT_EQ(moved.current.gain, 0.3F);
  EXPECT_EQ(moved.output_ring.write, 17U);
  EXPECT_EQ(moved.output_ring.left[5], 0.25F);
  EXPECT_EQ(moved.sends[0].current_left, 0.125F);
  ASSERT_EQ(moved.inserts.size(), 1U);
  EXPECT_EQ(next.rows[next.master_row].fader, 0.5F);
  EXPECT_TRUE(next.dc_dirty);
  EXPECT_EQ(next.rows[row_of(next, "New")].output_ring.write, 0U);
  EXPECT_EQ(old.rows[row_of(old, "A")].output_ring.left.size(), kRingLength);  // spare buffers retire with it
}

// A rebuild keeps the fader, pan and mute an automation lane set last on
// each surviving track, and only those: a value an ordinary command set,
// or set after the lane's, gives way to the one built from the session.
TEST(MixerRender, RebuildKeepsOnlyTheLaneSetFaderPanAndMute) {
  enum class Kind { Fader, Pan, Mute };
  struct Set {
    Kind kind;
    float value;  // a mute is on when not 0
    bool lane;
    bool snap = false;
  };
  const auto command = [](const Set& s) -> AudioCommand {
    switch (s.kind) {
      case Kind::Fader: return {AudioCommand::SetFader{.track_id = "B", .gain = s.value, .snap = s.snap, .lane = s.lane}};
      case Kind::Pan: return {AudioCommand::SetPan{.track_id = "B", .pan = s.value, .snap = s.snap, .lane = s.lane}};
      case Kind::Mute:
        return {AudioCommand::SetMute{.track_id = "B", .on = s.value != 0.0F, .snap = s.snap, .lane = s.lane}};
    }
    return {};
  };
  struct Case {
    const char* what;
    std::vector<Set> sets;  // applied to track "B" in order
    float fader;            // what the new strip plays
    float pan;
    bool mute;
  };
  // B is stored at fader 1, pan 0.4, not muted.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<Case> cases = {
      {"lane values", {{Kind::Fader, 0.1F, true}, {Kind::Pan, -1.0F, true}, {Kind::Mute, 1.0F, true}}, 0.1F, -1.0F,
       true},
      {"lane values snapped at a start",
       {{Kind::Fader, 0.2F, true, true}, {Kind::Pan, 1.0F, true, true}, {Kind::Mute, 1.0F, true, true}}, 0.2F, 1.0F,
       true},
      {"ordinary values", {{Kind::Fader, 0.3F, false}, {Kind::Pan, -0.5F, false}, {Kind::Mute, 1.0F, false}}, 1.0F,
       0.4F, false},
      {"an ordinary value after the lane's (the lane went)",
       {{Kind::Fader, 0.1F, true}, {Kind::Fader, 0.7F, false}, {Kind::Pan, -1.0F, true}, {Kind::Pan, 0.0F, false},
        {Kind::Mute, 1.0F, true}, {Kind::Mute, 0.0F, false}},
       1.0F, 0.4F, false},
      {"a non-finite lane gain keeps the ordinary one in force", {{Kind::Fader, 0.3F, false}, {Kind::Fader, nan, true}},
       1.0F, 0.4F, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MixerBuild first = build_mixer_topology(session_with_buses(), 48000);
    MixerTopology& old = *first.topology;
    bool latency_dirty = false;
    for (const Set& set : c.sets) {
      AudioCommand cmd = command(set);
      ASSERT_TRUE(apply_strip_command_rt(&old, cmd, latency_dirty));
    }
    MixerBuild second = build_mixer_topology(session_with_buses(), 48000);
    MixerTopology& next = *second.topology;
    carry_over_topology_rt(next, old);
    const TrackStrip& b = next.rows[row_of(next, "B")];
    EXPECT_EQ(b.fader, c.fader);
    EXPECT_EQ(b.pan, c.pan);
    EXPECT_EQ(b.mute, c.mute);
    // The next rebuild keeps them again, until an ordinary value comes.
    MixerBuild third = build_mixer_topology(session_with_buses(), 48000);
    carry_over_topology_rt(*third.topology, next);
    const TrackStrip& again = third.topology->rows[row_of(*third.topology, "B")];
    EXPECT_EQ(again.fader, c.fader);
    EXPECT_EQ(again.pan, c.pan);
    EXPECT_EQ(again.mute, c.mute);
    // The other tracks keep what the session gives them.
    EXPECT_EQ(next.rows[row_of(next, "C")].fader, 0.6F);
  }
}

// A fresh render context drops a master fader command that comes before its
// first topology; that topology read the session before the command, so
// the next build carries the session's value and must win over the live one.
TEST(MixerRender, ABuildFromTheSessionsMasterFaderReplacesTheLiveOne) {
  MixerBuild first = build_mixer_topology(session_with_buses(), 48000);
  MixerTopology& old = *first.topology;
  old.rows[old.master_row].fader = 1.0F;
  MixerBuild second = build_mixer_topology(session_with_buses(), 48000);
  MixerTopology& next = *second.topology;
  next.rows[next.master_row].fader = 0.5F;
  next.master_fader_given = true;
  carry_over_topology_rt(next, old);
  EXPECT_EQ(next.rows[next.master_row].fader, 0.5F);
}

TEST(MixerRender, InstallThroughTheEngineCommandRetiresTheOldTopology) {
  testing::RenderHarness h;
  auto send = [&](std::uint32_t rate) {
    ASSERT_TRUE(try_send_general(h.senders(),
                                 AudioCommand::InstallMixerTopology{build_mixer_topology(session_with_buses(), rate)
                                                                        .topology}));
  };
  send(48000);
  h.render(128);
  ASSERT_TRUE(h.ctx->mixer);
  EXPECT_EQ(meter_strip_count_rt(*h.ctx), 6U);
  EXPECT_EQ(h.observer->meter_row_count.load(), 6U);
  const std::uint32_t generation = h.ctx->mixer->generation;
  send(48000);
  h.render(128);
  EXPECT_GT(h.ctx->mixer->generation, generation);
  std::size_t retired_topologies = 0;
  while (auto obj = h.collector.receiver.try_recv()) retired_topologies += obj->index() == 5 ? 1 : 0;
  EXPECT_EQ(retired_topologies, 1U);
}

TEST(MixerRender, AllocationGuardStaysQuietOverTenThousandBlocksOfSixtyFourTracks) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  std::vector<core::Track> tracks{make_track("Rev", "return"), make_track("Bus", "bus")};
  for (int i = 0; i < 64; ++i) {
    core::Track t = make_track("T" + std::to_string(i), "audio", i % 2 == 0 ? std::optional<std::string>("Bus")
                                                                           : std::nullopt);
    t.native_sends = {{"Rev", 0.2, i % 3 == 0, 0.1, false}};
    tracks.push_back(t);
  }
  testing::RenderHarness h;
  auto pools = std::make_shared<MixerPools>();
  pools->resident = std::make_unique<RtWorkerPool>(2);
  h.ctx->mixer_pools = pools;
  MixerBuild build = build_mixer_topology(tracks, 48000);
  build.topology->rows[row_of(*build.topology, "T5")].inserts.push_back(latency_slot(32));
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{std::move(build.topology)}));
  // Every block runs inside the guard: an allocation or free aborts.
  for (int block = 0; block < 10000; ++block) h.render(64);
  ASSERT_TRUE(h.ctx->mixer);
  EXPECT_EQ(h.ctx->mixer->rows.size(), 67U);
  EXPECT_GT(h.ctx->mixer->parallel_dispatches + h.observer->mixer_single_threaded_blocks.load(), 0U);
  EXPECT_EQ(h.observer->pdc_needed_samples.load(), 32U);
  h.ctx.reset();  // the pools outlive no context
}

// A send level beyond the 32-bit range counts as 0: the master stays
// finite and equal to the mix without that send.
TEST(MixerRender, ASendLevelBeyondTheFloatRangeCountsAsZero) {
  const auto mix_with = [](std::optional<double> level) {
    std::vector<core::Track> tracks = session_with_buses();
    tracks[0].native_sends.clear();
    if (level) tracks[0].native_sends = {{"Rev", *level, false, 0.0, false}};
    OfflineMixer mix(tracks, 48000.0F);
    return mix.render(4800, {256}, testing::sine_source(440.0, 48000.0F));
  };
  const testing::StereoBuffer huge = mix_with(1e39);
  const testing::StereoBuffer none = mix_with(std::nullopt);
  ASSERT_EQ(huge.left.size(), none.left.size());
  float worst = 0.0F;
  for (std::size_t i = 0; i < huge.left.size(); ++i) {
    ASSERT_TRUE(std::isfinite(huge.left[i]) && std::isfinite(huge.right[i])) << i;
    worst = std::max({worst, std::fabs(huge.left[i] - none.left[i]), std::fabs(huge.right[i] - none.right[i])});
  }
  EXPECT_LT(worst, 1e-6F);
  const MixerBuild build = build_mixer_topology(std::vector<core::Track>{[] {
    core::Track t = make_track("A");
    t.native_sends = {{"Rev", -1e300, true, 0.0, false}};
    return t;
  }(), make_track("Rev", "return")}, 48000);
  const TrackStrip& a = build.topology->rows[row_of(*build.topology, "A")];
  ASSERT_EQ(a.sends.size(), 1U);
  EXPECT_EQ(a.sends[0].level, 0.0F);
}

// A topology with sends and a VCA offset, installed while playing, renders
// inside the allocation guard.
TEST(MixerRender, InstallingSendsAndVcaWhilePlayingStaysInsideTheGuard) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  std::vector<core::Track> tracks{make_track("Rev", "return"), make_track("A"), make_track("B")};
  core::Track vca = make_track("V", "vca");
  vca.extra["vca_targets"] = nlohmann::json{"A", "B"};
  vca.extra["vca_offset_db"] = -6.0;
  testing::RenderHarness h;
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  for (int block = 0; block < 50; ++block) h.render(64);
  tracks[1].native_sends = {{"Rev", 0.5, true, 1.0, false}};
  tracks[2].native_sends = {{"Rev", 0.25, false, -1.0, true}};
  tracks.push_back(vca);
  ASSERT_TRUE(try_send_general(h.senders(), AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology}));
  for (int block = 0; block < 200; ++block) h.render(64);
  ASSERT_TRUE(h.ctx->mixer);
  const MixerTopology& m = *h.ctx->mixer;
  ASSERT_EQ(m.rows.size(), 4U);  // a VCA has no strip of its own
  EXPECT_NEAR(m.rows[row_of(m, "A")].fader, std::pow(10.0F, -6.0F / 20.0F), 1e-6F);
  EXPECT_EQ(m.rows[row_of(m, "A")].sends.size(), 1U);
}

// A take group's clip players as the clip-player job hands them over (the
// muted take left out), installed in place of the other take's set while
// playing: the swap renders inside the allocation guard and only the active
// take is heard afterwards.
TEST(MixerRender, SwappingTheActiveTakeWhilePlayingStaysInsideTheGuard) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "built without the real-time allocation guard";
  testing::RenderHarness h;
  h.observer->native_output_owned.store(1);
  const auto take = [](float amp) {
    std::vector<float> tone(2 * 96000);
    for (std::size_t k = 0; k < 96000; ++k) {
      tone[2 * k] = tone[2 * k + 1] =
          amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / 48000.0));
    }
    auto list = make_owned<ClipPlayerList>();
    AudioClipPlayer clip;
    clip.track_id = "T";
    clip.source = make_decoded_audio(std::move(tone), 48000, 2);
    clip.start_beats = 0.0;
    clip.length_beats = 4.0;
    list->players.push_back(std::move(clip));
    auto active = make_active_clip_storage(*list);
    return AudioCommand::InstallClipPlayers{std::move(list), std::move(active)};
  };
  const auto block_peak = [&h] {
    float p = 0.0F;
    for (std::size_t i = 0; i < 2 * 256; ++i) p = std::max(p, std::abs(h.buffer[i]));
    return p;
  };
  ASSERT_TRUE(try_send_general(
      h.senders(), AudioCommand::InstallMixerTopology{build_mixer_topology(std::vector<core::Track>{make_track("T")}, 48000).topology}));
  ASSERT_TRUE(try_send_general(h.senders(), take(0.25F)));
  for (int block = 0; block < 8; ++block) h.render(256);
  ASSERT_TRUE(h.senders().priority.try_send(AudioCommand::Play{}));
  for (int block = 0; block < 40; ++block) h.render(256);
  const float before = block_peak();
  ASSERT_GT(before, 0.1F);
  ASSERT_TRUE(try_send_general(h.senders(), take(0.5F)));
  for (int block = 0; block < 40; ++block) h.render(256);
  EXPECT_NEAR(block_peak() / before, 2.0F, 0.02F);
}

}  // namespace
}  // namespace kv::audio
