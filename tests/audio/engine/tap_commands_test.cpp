// Analysis taps and the harmony map on the audio thread: mounts land on the
// named strip and what they replace is retired under its kind; the block's
// tap walk fills one frame per enabled tap from the first chain (zeros
// while the kind is off); a new map re-points every first chain and the old
// one goes to the collector; taps survive a topology reinstall.
#include "audio/engine/tap_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "audio/taps/analysis_tap.hpp"
#include "audio/taps/viz_tap.hpp"
#include "core/fxparams/fx_param_keys.hpp"
#include "dsp/harm/harm_telemetry.hpp"
#include "dsp/harm/harmony_map.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

std::vector<std::size_t> tap_commands_retired_kinds(CollectorReceiver& rx) {
  std::vector<std::size_t> kinds;
  while (auto obj = rx.try_recv()) kinds.push_back(obj->index());
  return kinds;
}

struct TapCommandsRig {
  explicit TapCommandsRig(bool harm_on = false) {
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks(), 48000).topology});
    core::FxParams params = core::fx_params_all_off();
    if (harm_on) core::set_fx_param(params, "harm.on", 1.0);
    send(AudioCommand::MountFxChain{"A", build_fx_chain(48000.0F, clone_fx_params(params))});
    h.render(64);
    (void)tap_commands_retired_kinds(h.collector.receiver);
  }
  // Two audio tracks at unity, "A" and "B".
  static std::vector<core::Track> tracks() {
    std::vector<core::Track> out(2);
    out[0].id = "A";
    out[1].id = "B";
    for (core::Track& t : out) {
      t.kind = "audio";
      t.fader = 1.0;
    }
    return out;
  }
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  TrackStrip& strip(const std::string& id) { return h.ctx->mixer->rows[row_of(*h.ctx->mixer, id)]; }
  testing::RenderHarness h;
};

std::vector<TapFrame> frames_of(AnalysisTap& tap) {
  std::vector<TapFrame> out;
  while (auto f = tap.frame_receiver.try_recv()) out.push_back(std::move(*f));
  return out;
}

TEST(TapCommands, MountsLandOnTheStripAndWhatTheyReplaceIsRetired) {
  TapCommandsRig rig;
  auto bass = new_analysis_tap(AnalysisTapKind::Bass);
  auto harm = new_analysis_tap(AnalysisTapKind::Harmonizer);
  auto viz = new_viz_tap("pre", std::nullopt, std::nullopt, 48000);
  rig.send(AudioCommand::TapMountBass{"A", bass});
  rig.send(AudioCommand::TapMountHarm{"A", harm});
  rig.send(AudioCommand::TapMountViz{"A", viz});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").bass_tap, bass);
  EXPECT_EQ(rig.strip("A").harm_tap, harm);
  EXPECT_EQ(rig.strip("A").viz_tap, viz);
  EXPECT_EQ(rig.strip("B").bass_tap, nullptr);
  EXPECT_TRUE(tap_commands_retired_kinds(rig.h.collector.receiver).empty());

  struct Case {
    const char* name;
    AudioCommand command;
    std::size_t kind;
  };
  std::vector<Case> cases;
  cases.push_back({"bass detach", AudioCommand::TapMountBass{"A", nullptr}, 22});
  cases.push_back({"harm detach", AudioCommand::TapMountHarm{"A", nullptr}, 23});
  cases.push_back({"viz detach", AudioCommand::TapMountViz{"A", nullptr}, 21});
  cases.push_back({"unknown track", AudioCommand::TapMountBass{"Z", new_analysis_tap(AnalysisTapKind::Bass)}, 22});
  for (Case& c : cases) {
    rig.send(std::move(c.command));
    rig.h.render(64);
    const std::vector<std::size_t> kinds = tap_commands_retired_kinds(rig.h.collector.receiver);
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), c.kind), kinds.end()) << c.name;
  }
  EXPECT_EQ(rig.strip("A").bass_tap, nullptr);
  EXPECT_EQ(rig.strip("A").harm_tap, nullptr);
  EXPECT_EQ(rig.strip("A").viz_tap, nullptr);
}

TEST(TapCommands, TheWalkFillsOneFrameABlockWithZerosWhileTheKindIsOff) {
  TapCommandsRig rig;
  auto bass = new_analysis_tap(AnalysisTapKind::Bass);
  auto harm = new_analysis_tap(AnalysisTapKind::Harmonizer);
  rig.send(AudioCommand::TapMountBass{"A", bass});
  rig.send(AudioCommand::TapMountHarm{"B", harm});  // B has no chain at all
  rig.h.render(64);
  rig.h.render(64);
  const std::vector<TapFrame> b = frames_of(*bass);
  const std::vector<TapFrame> m = frames_of(*harm);
  ASSERT_EQ(b.size(), 2U);
  ASSERT_EQ(m.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(tap_counter_of(b[i][0]), i + 1);
    EXPECT_TRUE(std::all_of(b[i].begin() + 1, b[i].end(), [](float v) { return v == 0.0F; }));
    EXPECT_EQ(tap_counter_of(m[i].back()), i + 1);
    EXPECT_TRUE(std::all_of(m[i].begin(), m[i].end() - 1, [](float v) { return v == 0.0F; }));
  }
  // A disabled tap gets nothing and keeps its count.
  bass->enabled.store(0);
  rig.h.render(64);
  EXPECT_TRUE(frames_of(*bass).empty());
  EXPECT_EQ(bass->sequence, 2U);
}

TEST(TapCommands, AHarmTapCarriesTheChainsTelemetry) {
  TapCommandsRig rig(true);
  auto harm = new_analysis_tap(AnalysisTapKind::Harmonizer);
  rig.send(AudioCommand::TapMountHarm{"A", harm});
  rig.h.render(64);
  const std::vector<TapFrame> frames = frames_of(*harm);
  ASSERT_EQ(frames.size(), 1U);
  std::vector<float> expected(dsp::kHarmTelemetryValues);
  dsp::harm_telemetry(rig.strip("A").chains.front()->harm, expected);
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frames[0].begin()));
  EXPECT_EQ(frames[0][6], rig.strip("A").chains.front()->harm.settings[dsp::harm_setting::key_source]);
}

using PedalTap = AudioCommand::TapMountHarmonizerPedal;

// The first chain's two keyed slots: a known key takes the command's tap
// (none empties it), a new key the first empty slot; a third key finds no
// slot and its tap is retired, and none for an unknown key changes nothing.
TEST(TapCommands, PedalTapsFillTwoKeyedSlots) {
  TapCommandsRig rig;
  const auto t1 = new_analysis_tap(AnalysisTapKind::Harmonizer);
  const auto t2 = new_analysis_tap(AnalysisTapKind::Harmonizer);
  const auto t3 = new_analysis_tap(AnalysisTapKind::Harmonizer);
  const auto t4 = new_analysis_tap(AnalysisTapKind::Harmonizer);
  struct Step {
    const char* name;
    PedalTap command;
    std::shared_ptr<AnalysisTap> slot0;
    std::shared_ptr<AnalysisTap> slot1;
    bool retires;
  } steps[] = {
      {"first key", PedalTap{"A", 2, 1, t1}, t1, nullptr, false},
      {"second key", PedalTap{"A", 1, 0, t2}, t1, t2, false},
      {"third key, no slot", PedalTap{"A", 0, 0, t3}, t1, t2, true},
      {"none for an unknown key", PedalTap{"A", 3, 3, nullptr}, t1, t2, false},
      {"known key, new tap", PedalTap{"A", 1, 0, t4}, t1, t4, true},
      {"known key, none", PedalTap{"A", 2, 1, nullptr}, nullptr, t4, true},
      {"the freed slot", PedalTap{"A", 0, 0, t3}, t3, t4, false},
  };
  for (Step& s : steps) {
    rig.send(s.command);
    rig.h.render(64);
    const auto& slots = rig.strip("A").chains.front()->pedal_taps;
    EXPECT_EQ(slots[0].tap, s.slot0) << s.name;
    EXPECT_EQ(slots[1].tap, s.slot1) << s.name;
    const std::vector<std::size_t> kinds = tap_commands_retired_kinds(rig.h.collector.receiver);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::size_t{23}), s.retires ? 1 : 0) << s.name;
  }
  EXPECT_EQ(rig.strip("A").chains.front()->pedal_taps[0].key_hi, 0U);
  // A track without a chain keeps nothing: the tap is retired.
  rig.send(PedalTap{"B", 2, 1, new_analysis_tap(AnalysisTapKind::Harmonizer)});
  rig.h.render(64);
  const std::vector<std::size_t> kinds = tap_commands_retired_kinds(rig.h.collector.receiver);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), std::size_t{23}), 1);
}

// A pedal tap carries the telemetry of the harmonizer pedal it names; one
// naming another kind, a stage past the board's four or a position past a
// stage's end delivers zeros.
TEST(TapCommands, APedalTapCarriesItsHarmonizerPedalsTelemetry) {
  TapCommandsRig rig;
  dsp::BoardLayout layout;
  layout.kinds[2][0] = dsp::PedalKind::eq;
  layout.kinds[2][1] = dsp::PedalKind::harmonizer;
  layout.counts[2] = 2;
  auto board = make_owned<PedalBoard>(dsp::build_pedalboard(layout, 48000.0F));
  dsp::BoardParams params;
  params.counts = layout.counts;
  params.slots[2][0].values = dsp::pedal_kind_info(dsp::PedalKind::eq).defaults;
  params.slots[2][1].values = dsp::pedal_kind_info(dsp::PedalKind::harmonizer).defaults;
  params.slots[2][1].values[6] = 3.0F;  // its key from the harmony map: a non-zero reading
  dsp::set_pedal_params(board->board, params);
  rig.send(AudioCommand::SetGuitarBoardReplace{"A", std::move(board)});
  rig.h.render(64);
  ASSERT_TRUE(rig.strip("A").chains.front()->pedal_board);
  const auto* pedal = std::get_if<std::unique_ptr<dsp::Harmonizer>>(
      &rig.strip("A").chains.front()->pedal_board->board.stages[2][1].state);
  ASSERT_NE(pedal, nullptr);
  std::vector<float> expected(dsp::kHarmTelemetryValues);
  dsp::harm_telemetry(**pedal, expected);
  ASSERT_TRUE(std::any_of(expected.begin(), expected.end(), [](float v) { return v != 0.0F; }));

  struct Case {
    std::uint64_t stage;
    std::uint64_t position;
    bool telemetry;
  } const cases[] = {{2, 1, true}, {2, 0, false}, {4, 1, false}, {2, 2, false}};
  for (const Case& c : cases) {
    auto tap = new_analysis_tap(AnalysisTapKind::Harmonizer);
    rig.send(PedalTap{"A", c.stage, c.position, tap});
    rig.h.render(64);
    const std::vector<TapFrame> frames = frames_of(*tap);
    ASSERT_EQ(frames.size(), 1U) << c.stage << "/" << c.position;
    EXPECT_EQ(tap_counter_of(frames[0].back()), 1U);
    if (c.telemetry) {
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), frames[0].begin())) << c.stage << "/" << c.position;
    } else {
      EXPECT_TRUE(std::all_of(frames[0].begin(), frames[0].end() - 1, [](float v) { return v == 0.0F; }))
          << c.stage << "/" << c.position;
    }
    rig.send(PedalTap{"A", c.stage, c.position, nullptr});
    rig.h.render(64);
  }
}

// A chain mounted anew keeps the track's pedal taps with its board.
TEST(TapCommands, PedalTapsMoveToTheTracksNextChain) {
  TapCommandsRig rig;
  const auto tap = new_analysis_tap(AnalysisTapKind::Harmonizer);
  rig.send(PedalTap{"A", 2, 1, tap});
  rig.send(AudioCommand::MountFxChain{"A", build_fx_chain(48000.0F, clone_fx_params(core::fx_params_all_off()))});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").chains.front()->pedal_taps[0].tap, tap);
  EXPECT_EQ(rig.strip("A").chains.front()->pedal_taps[0].key_lo, 1U);
}

TEST(TapCommands, TapsSurviveATopologyReinstall) {
  TapCommandsRig rig;
  auto bass = new_analysis_tap(AnalysisTapKind::Bass);
  rig.send(AudioCommand::TapMountBass{"A", bass});
  rig.h.render(64);
  rig.send(AudioCommand::InstallMixerTopology{build_mixer_topology(TapCommandsRig::tracks(), 48000).topology});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").bass_tap, bass);
}

TEST(TapCommands, AHarmonyMapReachesEveryFirstChainAndTheOldOneIsRetired) {
  TapCommandsRig rig;
  auto first = std::make_shared<dsp::HarmonyMap>(dsp::new_harmony_map());
  const dsp::HarmonyMap* first_raw = first.get();
  rig.send(AudioCommand::SetHarmonyMap{std::move(first)});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").chains.front()->harmony_map, first_raw);
  EXPECT_TRUE(tap_commands_retired_kinds(rig.h.collector.receiver).empty());

  // A chain mounted later reads the map in force.
  rig.send(AudioCommand::MountFxChain{"B", build_fx_chain(48000.0F, clone_fx_params(core::fx_params_all_off()))});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("B").chains.front()->harmony_map, first_raw);
  (void)tap_commands_retired_kinds(rig.h.collector.receiver);

  // "rows": [] : no map; the previous one goes to the collector (kind 6).
  rig.send(AudioCommand::SetHarmonyMap{nullptr});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").chains.front()->harmony_map, nullptr);
  EXPECT_EQ(rig.strip("B").chains.front()->harmony_map, nullptr);
  EXPECT_EQ(tap_commands_retired_kinds(rig.h.collector.receiver), std::vector<std::size_t>{6});
}

// A board's harmonizer pedals borrow the chain's map: the one counted
// reference on the rendering side is the context's, so a replaced map
// leaves through the collector, never freed in the callback, and the
// pedals read the new map (or none) from the next block on.
TEST(TapCommands, HarmonizerPedalsFollowTheMapAndTheOldOneLeavesThroughTheCollector) {
  TapCommandsRig rig;
  dsp::BoardLayout layout;
  layout.kinds[2][0] = dsp::PedalKind::harmonizer;
  layout.counts[2] = 1;
  auto board = make_owned<PedalBoard>(dsp::build_pedalboard(layout, 48000.0F));
  dsp::BoardParams params;
  params.counts = layout.counts;
  params.slots[2][0].values = dsp::pedal_kind_info(dsp::PedalKind::harmonizer).defaults;
  dsp::set_pedal_params(board->board, params);
  rig.send(AudioCommand::SetGuitarBoardReplace{"A", std::move(board)});
  auto first = std::make_shared<dsp::HarmonyMap>(dsp::new_harmony_map());
  const std::weak_ptr<dsp::HarmonyMap> first_weak = first;
  rig.send(AudioCommand::SetHarmonyMap{std::move(first)});
  rig.h.render(64);
  ASSERT_TRUE(rig.strip("A").chains.front()->pedal_board);
  const dsp::Pedal& pedal = rig.strip("A").chains.front()->pedal_board->board.stages[2][0];
  EXPECT_EQ(pedal.harmony_map, first_weak.lock().get());
  (void)tap_commands_retired_kinds(rig.h.collector.receiver);

  auto second = std::make_shared<dsp::HarmonyMap>(dsp::new_harmony_map());
  const dsp::HarmonyMap* second_raw = second.get();
  rig.send(AudioCommand::SetHarmonyMap{std::move(second)});
  rig.h.render(64);
  EXPECT_EQ(pedal.harmony_map, second_raw);
  // Rendering gave the old map up without freeing it: the collector holds it.
  EXPECT_FALSE(first_weak.expired());
  EXPECT_EQ(tap_commands_retired_kinds(rig.h.collector.receiver), std::vector<std::size_t>{6});
  EXPECT_TRUE(first_weak.expired());

  rig.send(AudioCommand::SetHarmonyMap{nullptr});
  rig.h.render(64);
  EXPECT_EQ(pedal.harmony_map, nullptr);
  EXPECT_EQ(tap_commands_retired_kinds(rig.h.collector.receiver), std::vector<std::size_t>{6});
}

}  // namespace
}  // namespace kv::audio
