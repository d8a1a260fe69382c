#include "audio/engine/chain_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/fxchain/fx_chain.hpp"
#include "audio/engine/transport_chain_rest.hpp"
#include "audio/fxchain/fx_pedalboard.hpp"
#include "audio/fxchain/fx_eq_kernel.hpp"
#include "audio/taps/spatial_tap.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

using testing::RenderHarness;

core::Track chain_audio_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

struct Rig {
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  void install(const std::vector<core::Track>& tracks) {
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
  }
  const TrackStrip& strip(const std::string& id) { return h.ctx->mixer->rows[row_of(*h.ctx->mixer, id)]; }
  // Retired objects by kind; texts by content.
  std::vector<std::size_t> drain(std::vector<std::string>* texts = nullptr) {
    std::vector<std::size_t> kinds;
    while (auto obj = h.collector.receiver.try_recv()) {
      kinds.push_back(obj->index());
      if (texts != nullptr && obj->index() == 29) texts->push_back(std::get<29>(*obj));
    }
    return kinds;
  }
  RenderHarness h;
};

Owned<FxChain> real_chain() { return build_fx_chain(48000.0F, clone_fx_params(core::fx_params_all_off())); }

std::string long_id(int i) { return "track-with-a-long-identifier-" + std::to_string(i); }

TEST(ChainCommands, MountForATrackCreatedLaterLandsWithItsTopology) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  auto chain = real_chain();
  FxChain* raw = chain.get();
  rig.send(AudioCommand::MountFxChain{"B", std::move(chain)});
  rig.h.render(64);
  EXPECT_EQ(rig.h.ctx->pending_chain_mounts.count, 1U);
  rig.install({chain_audio_track("A"), chain_audio_track("B")});
  rig.h.render(64);
  EXPECT_EQ(rig.h.ctx->pending_chain_mounts.count, 0U);
  ASSERT_EQ(rig.strip("B").chains.size(), 1U);
  EXPECT_EQ(rig.strip("B").chains[0].get(), raw);
  EXPECT_TRUE(rig.strip("A").chains.empty());
}

TEST(ChainCommands, MountReplacesTheStripsChainAndRetiresTheOldOne) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  rig.send(AudioCommand::MountFxChain{"A", real_chain()});
  rig.h.render(64);
  (void)rig.drain();
  rig.send(AudioCommand::MountFxChain{"A", real_chain()});
  rig.h.render(64);
  const auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 2U), 1);
  EXPECT_EQ(rig.strip("A").chains.size(), 1U);
  // Parameters "none" remove every chain.
  rig.send(AudioCommand::SetTrackFxParams{"A", nullptr});
  rig.h.render(64);
  EXPECT_TRUE(rig.strip("A").chains.empty());
}

TEST(ChainCommands, The33rdPendingMountEvictsTheOldest) {
  Rig rig;
  rig.install({});
  for (int i = 0; i < 33; ++i) rig.send(AudioCommand::MountFxChain{long_id(i), real_chain()});
  for (int b = 0; b < 2; ++b) rig.h.render(64);  // 32 general commands per block
  std::vector<std::string> texts;
  const auto kinds = rig.drain(&texts);
  EXPECT_EQ(rig.h.ctx->pending_chain_mounts.count, 32U);
  EXPECT_EQ(rig.h.ctx->pending_chain_mounts.entries[0].track_id, long_id(1));
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 2U), 1);
  EXPECT_NE(std::find(texts.begin(), texts.end(), long_id(0)), texts.end());
}

// Settings sent while a new stream's chains wait for their strips reach the
// parked chains: the chain mounted later plays the latest record, and
// "none" gives the parked chain up.
TEST(ChainCommands, ARecordForAParkedChainGoesIntoIt) {
  Rig rig;
  rig.send(AudioCommand::MountFxChain{"B", real_chain()});
  rig.send(AudioCommand::MountFxChain{"C", real_chain()});
  core::FxParams gain = core::fx_params_all_off();
  gain.gain_on = 1;
  rig.send(AudioCommand::SetTrackFxParams{"B", make_owned<core::FxParams>(clone_fx_params(gain))});
  rig.send(AudioCommand::SetTrackFxParams{"C", nullptr});
  rig.h.render(64);
  ASSERT_FALSE(rig.h.ctx->mixer);
  ASSERT_EQ(rig.h.ctx->pending_chain_mounts.count, 1U);
  const auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 2U), 1) << "C's chain is retired";
  rig.install({chain_audio_track("B"), chain_audio_track("C")});
  rig.h.render(64);
  ASSERT_EQ(rig.strip("B").chains.size(), 1U);
  EXPECT_EQ(rig.strip("B").chains[0]->params->gain_on, 1);
  EXPECT_TRUE(rig.strip("C").chains.empty());
  EXPECT_EQ(rig.h.observer->rt_refused.load(), 0U);
}

// A record that snaps puts the chain's input and gain stages at its levels
// before the block plays; a plain one glides there over about 5 ms.
TEST(ChainCommands, ASnappedRecordsLevelsLandBeforeTheBlock) {
  for (const bool snap : {false, true}) {
    SCOPED_TRACE(snap ? "snapped" : "plain");
    Rig rig;
    rig.install({chain_audio_track("A")});
    rig.send(AudioCommand::MountFxChain{"A", real_chain()});
    rig.h.render(64);
    core::FxParams next = core::fx_params_all_off();
    next.gain_on = 1;
    next.gain_gain = -20.0F;
    next.input_on = 1;
    next.input_gain = 6.0F;
    rig.send(AudioCommand::SetTrackFxParams{"A", make_owned<core::FxParams>(clone_fx_params(next)), nullptr, snap});
    rig.h.render(64);
    const FxChain& chain = *rig.strip("A").chains.at(0);
    if (snap) {
      EXPECT_FLOAT_EQ(chain.gain.current, 0.1F);
      EXPECT_FLOAT_EQ(chain.input.current, static_cast<float>(std::pow(10.0, 6.0 / 20.0)));
    } else {
      EXPECT_GT(chain.gain.current, 0.5F);
    }
  }
}

TEST(ChainCommands, ParametersForAStripWithoutAChainAreRefusedOncePerCommand) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  for (int i = 0; i < 3; ++i) rig.send(AudioCommand::SetTrackFxParams{"A", make_owned<core::FxParams>()});
  rig.send(AudioCommand::SetTrackFxParams{"nobody", make_owned<core::FxParams>()});
  rig.h.render(64);
  EXPECT_EQ(rig.h.observer->rt_refused.load(), 3U);
}

// A lanes' record was copied before a command on another parameter of its
// chain was handled, and lands after it: it sets the parameters its lanes
// drive and leaves the command's in force, on a strip's chain, a parked
// one and the master's. A record that names no lane parameters sets the
// whole chain.
TEST(ChainCommands, ALanesRecordSetsOnlyTheParametersItsLanesDrive) {
  enum class Target { Strip, Parked, Master };
  for (const Target target : {Target::Strip, Target::Parked, Target::Master}) {
    SCOPED_TRACE(target == Target::Strip ? "strip" : target == Target::Parked ? "parked" : "master");
    Rig rig;
    if (target == Target::Strip) rig.install({chain_audio_track("A")});
    if (target != Target::Master) rig.send(AudioCommand::MountFxChain{"A", real_chain()});
    const auto record = [&](std::uint8_t on, float db, LaneParamSet lanes) {
      core::FxParams p = core::fx_params_all_off();
      p.gain_on = on;
      p.gain_gain = db;
      auto owned = make_owned<core::FxParams>(clone_fx_params(p));
      if (target == Target::Master) {
        rig.send(AudioCommand::SetMasterFxParams{.params = std::move(owned), .lane_params = lanes});
      } else {
        rig.send(AudioCommand::SetTrackFxParams{.track_id = "A", .params = std::move(owned), .lane_params = lanes});
      }
    };
    const auto params = [&]() -> const core::FxParams& {
      if (target == Target::Master) return *rig.h.ctx->master_fx_params;
      if (target == Target::Parked) return *rig.h.ctx->pending_chain_mounts.entries[0].chain->params;
      return *rig.strip("A").chains.at(0)->params;
    };
    LaneParamSet gain_lane;
    gain_lane.set(lane_param_index("gain.gain").value());
    record(1, -10.0F, {});
    record(0, -10.0F, {});         // a command switches the gain off
    record(1, -5.0F, gain_lane);   // the lanes' record, copied before it
    rig.h.render(64);
    EXPECT_EQ(params().gain_on, 0) << "the command's value stands";
    EXPECT_FLOAT_EQ(params().gain_gain, -5.0F) << "the lane's value plays";
    record(1, -3.0F, {});
    rig.h.render(64);
    EXPECT_EQ(params().gain_on, 1) << "a whole record";
    EXPECT_FLOAT_EQ(params().gain_gain, -3.0F);
  }
}

}  // namespace
}  // namespace kv::audio

namespace kv::audio {
namespace {

TEST(ChainCommands, ARecordForAMountedChainReplacesItsOwnAndReordersIt) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  rig.send(AudioCommand::MountFxChain{"A", real_chain()});
  rig.h.render(64);
  (void)rig.drain();
  core::FxParams next = core::fx_params_all_off();
  next.gain_on = 1;
  next.fx_order = {"gain", "eq"};
  rig.send(AudioCommand::SetTrackFxParams{"A", make_owned<core::FxParams>(clone_fx_params(next))});
  rig.h.render(64);
  const FxChain& chain = *rig.strip("A").chains.at(0);
  EXPECT_TRUE(chain.ready);
  EXPECT_EQ(chain.params->gain_on, 1);
  EXPECT_EQ(chain.order[0], core::FxKind::gain);
  EXPECT_EQ(chain.order[1], core::FxKind::eq);
  const auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kRetiredFxParams), 1) << "the replaced record is retired";
  EXPECT_EQ(rig.h.observer->rt_refused.load(), 0U);
}

// A record's linear-phase kernel rides in its command: the chain takes it
// by swap and the kernel it played goes to the collector with the command.
TEST(ChainCommands, ARecordsEqKernelIsInstalledAndThePreviousOneRetired) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  rig.send(AudioCommand::MountFxChain{"A", real_chain()});
  rig.h.render(64);
  (void)rig.drain();
  core::FxParams next = core::fx_params_all_off();
  next.eq_on = 1;
  core::EqState eq;
  eq.on = true;
  eq.phase_mode = "linear";
  eq.linear_quality = 2;
  core::EqBand bell;
  bell.type = "bell";
  bell.freq = 2000.0F;
  bell.gain = 5.0F;
  bell.q = 1.0F;
  eq.bands.push_back(bell);
  next.eq_state = std::move(eq);
  const core::FxParams copy = clone_fx_params(next);
  Owned<EqKernelDesign> kernel = design_eq_kernel(copy, 48000.0F);
  ASSERT_TRUE(kernel);
  const std::vector<float> taps = kernel->design.kernel;
  rig.send(AudioCommand::SetTrackFxParams{"A", make_owned<core::FxParams>(copy), std::move(kernel)});
  rig.h.render(64);
  const FxChain& chain = *rig.strip("A").chains.at(0);
  EXPECT_EQ(chain.eq.linear_block.kernel_length, 4096U);
  EXPECT_EQ(chain.eq.linear_block.kernel, taps);
  const auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kRetiredOwned), 1) << "the previous kernel is retired";
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), kRetiredFxParams), 1);
}

// The phase analyser mounts on the strip's first chain, stays with the
// track when the chain is replaced, and leaves with a detach.
TEST(ChainCommands, ThePhaseAnalyzerRidesOnTheFirstChain) {
  Rig rig;
  rig.install({chain_audio_track("A"), chain_audio_track("B")});
  rig.send(AudioCommand::MountFxChain{"A", real_chain()});
  auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
  rig.send(AudioCommand::TapMountPhaseAnalyzer{"A", tap});
  rig.send(AudioCommand::TapMountPhaseAnalyzer{"B", std::make_shared<PhaseAnalyzerTap>(48000.0F)});  // no chain
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").chains.at(0)->phase_tap, tap);
  const auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 17), 1) << "B has no chain: its tap goes back";
  rig.send(AudioCommand::MountFxChain{"A", real_chain()});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").chains.at(0)->phase_tap, tap);
  rig.send(AudioCommand::TapMountPhaseAnalyzer{"A", nullptr});
  rig.h.render(64);
  EXPECT_EQ(rig.strip("A").chains.at(0)->phase_tap, nullptr);
  EXPECT_EQ(tap.use_count(), 2) << "the detached tap waits in the collector's channel";
}

// A chain mounted over one whose pedal board has played takes the board
// over, and with it what the board played: a render's set-up owes the new
// chain's rest, which clears the board as the old chain's would have.
TEST(ChainCommands, ABoardTakenOverByANewChainIsRestedWithIt) {
  constexpr auto kGuitar = static_cast<std::size_t>(core::FxKind::guitar);
  for (const bool played : {true, false}) {
    SCOPED_TRACE(played ? "the board played" : "the board is as built");
    Rig rig;
    rig.install({chain_audio_track("A")});
    auto first = real_chain();
    dsp::BoardLayout layout;
    layout.kinds[2][0] = dsp::PedalKind::delay;
    layout.counts[2] = 1;
    first->pedal_board = make_owned<PedalBoard>(PedalBoard{dsp::build_pedalboard(layout, 48000.0F)});
    const PedalBoard* board = first->pedal_board.get();
    first->ran_since_rest[kGuitar] = played ? 1 : 0;  // as live play with the amp on leaves it
    first->ran_any_since_rest = played;
    rig.send(AudioCommand::MountFxChain{"A", std::move(first)});
    rig.h.render(64);
    rig.send(AudioCommand::MountFxChain{"A", real_chain()});
    rig.h.render(64);
    FxChain& now = *rig.strip("A").chains.at(0);
    ASSERT_EQ(now.pedal_board.get(), board) << "the board stays with the track";
    owe_chain_rests_rt(*rig.h.ctx);
    if (played) {
      EXPECT_TRUE(now.rest_owed);
    }
    EXPECT_EQ(now.ran_since_rest[kGuitar] != 0, played) << "the rest clears the board only when it played";
  }
}

// A track's first mount and its analyser sent before the mixer that brings
// its strip: the analyser waits on the parked chain and arrives with it.
TEST(ChainCommands, AnAnalyzerSentBeforeItsStripWaitsOnTheParkedChain) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  rig.send(AudioCommand::MountFxChain{"B", real_chain()});
  auto tap = std::make_shared<PhaseAnalyzerTap>(48000.0F);
  rig.send(AudioCommand::TapMountPhaseAnalyzer{"B", tap});
  rig.h.render(64);
  const auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 17), 0) << "the tap was let go";
  rig.install({chain_audio_track("A"), chain_audio_track("B")});
  rig.h.render(64);
  ASSERT_EQ(rig.strip("B").chains.size(), 1U);
  EXPECT_EQ(rig.strip("B").chains[0]->phase_tap, tap);
}

}  // namespace
}  // namespace kv::audio

namespace kv::audio {
namespace {

// A record with a stored patch: lane 1 enabled, 224 step values.
core::FxParams qr_record(bool on, std::uint32_t seed) {
  core::FxParams p = core::fx_params_all_off();
  p.qr_on = on ? 1 : 0;
  p.qr_state.emplace();
  p.qr_state->seed = seed;
  core::QrLaneState lane;
  lane.enabled = true;
  lane.length = 8;
  lane.steps_per_beat = 2.0F;
  lane.steps.assign(224, 0.0F);
  p.qr_state->lanes = {core::QrLaneState{}, lane};
  return p;
}

TEST(ChainCommands, AnEngineTakesTheChainsPlaceAndIsSynchronisedFromItsRecord) {
  Rig rig;
  rig.install({chain_audio_track("A")});
  // Switched off in the record: the chain is built without an engine.
  rig.send(AudioCommand::MountFxChain{"A", build_fx_chain(48000.0F, clone_fx_params(qr_record(false, 5)))});
  rig.h.render(64);
  (void)rig.drain();
  EXPECT_FALSE(rig.strip("A").chains.at(0)->qr_engine);

  rig.send(AudioCommand::SetTrackQrhythm{"A", new_chain_qr_engine(48000.0F)});
  rig.h.render(64);
  const FxChain& chain = *rig.strip("A").chains.at(0);
  ASSERT_TRUE(chain.qr_engine);
  EXPECT_EQ(chain.qr_engine->current_seed, 5U);
  EXPECT_EQ(chain.qr_engine->lane_active[1], 1);
  EXPECT_EQ(chain.qr_engine->sequencer.lanes[1].params.length, 8);
  EXPECT_TRUE(rig.drain().empty());

  // A record install with the switch on re-synchronises the engine.
  rig.send(AudioCommand::SetTrackFxParams{"A", make_owned<core::FxParams>(clone_fx_params(qr_record(true, 9)))});
  rig.h.render(64);
  EXPECT_EQ(chain.qr_engine->current_seed, 9U);

  // A second engine replaces the first, which is retired whole; none removes it.
  rig.send(AudioCommand::SetTrackQrhythm{"A", new_chain_qr_engine(48000.0F)});
  rig.send(AudioCommand::SetTrackQrhythm{"A", nullptr});
  rig.h.render(64);
  EXPECT_FALSE(chain.qr_engine);
  auto kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 14U), 2);

  // Without the track, or without its chain, the engine is retired too.
  rig.send(AudioCommand::SetTrackQrhythm{"nobody", new_chain_qr_engine(48000.0F)});
  rig.send(AudioCommand::SetTrackFxParams{"A", nullptr});
  rig.send(AudioCommand::SetTrackQrhythm{"A", new_chain_qr_engine(48000.0F)});
  rig.h.render(64);
  kinds = rig.drain();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), 14U), 2);
}

}  // namespace
}  // namespace kv::audio
