/*
 * Queues note, clear and chain-mount commands on the general channel and reads back the held notes
 * in a track's harmonizer state. Queued commands take effect during a render, so the tests render
 * between sending and checking. The rig installs the mixer topology before mounting a chain on
 * each track; the last test reverses that order on a bare harness.
 */
#include "audio/engine/harmonizer_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/engine/inline_str64.hpp"
#include "audio/fxchain/fx_chain.hpp"
#include "audio/mixer/mixer_topology.hpp"
#include "render_harness.hpp"

namespace kv::audio {
namespace {

core::Track harmonizer_commands_audio_track(std::string id) {
  core::Track t;
  t.id = std::move(id);
  t.kind = "audio";
  t.fader = 1.0;
  return t;
}

struct HarmonizerCommandsRig {
  HarmonizerCommandsRig() {
    const std::vector<core::Track> tracks = {harmonizer_commands_audio_track("A"), harmonizer_commands_audio_track("B")};
    send(AudioCommand::InstallMixerTopology{build_mixer_topology(tracks, 48000).topology});
    for (const char* id : {"A", "B"}) {
      send(AudioCommand::MountFxChain{id, build_fx_chain(48000.0F, clone_fx_params(core::fx_params_all_off()))});
    }
    // Applies the queued topology and mounts. held() dereferences the mixer and a row's first
    // chain, so it needs this block to have run.
    h.render(64);
  }
  // A full queue fails the test, but ASSERT_TRUE returns only from this function, so the calling
  // test runs on.
  void send(AudioCommand c) { ASSERT_TRUE(h.senders().general.try_send(std::move(c))); }
  void note(const char* track, std::uint8_t n, bool on) {
    send(AudioCommand(AudioCommand::HarmonizerNote{on, inline_str64(track), n}));
  }
  // The reference points into the mounted chain; fetch it again after a render that may replace
  // that chain.
  const dsp::HeldNotes& held(const std::string& id) {
    return h.ctx->mixer->rows[row_of(*h.ctx->mixer, id)].chains.front()->harm.held_midi;
  }
  testing::RenderHarness h;
};

TEST(HarmonizerCommands, NotesReachTheirTracksHarmonizerOnly) {
  HarmonizerCommandsRig rig;
  rig.note("A", 67, true);
  rig.note("A", 60, true);
  rig.note("B", 64, true);
  rig.note("C", 62, true);  // no such track
  rig.h.render(64);
  ASSERT_EQ(rig.held("A").count, 2U);
  // 67 was pressed before 60 yet comes second, so the list is not in press order.
  EXPECT_EQ(rig.held("A").notes[0], 60);
  EXPECT_EQ(rig.held("A").notes[1], 67);
  ASSERT_EQ(rig.held("B").count, 1U);
  rig.note("A", 60, false);
  rig.h.render(64);
  ASSERT_EQ(rig.held("A").count, 1U);
  // Releasing 60 closes the gap: 67 moves from index 1 to 0.
  EXPECT_EQ(rig.held("A").notes[0], 67);
}

TEST(HarmonizerCommands, ClearEmptiesEveryTrack) {
  HarmonizerCommandsRig rig;
  rig.note("A", 60, true);
  rig.note("B", 64, true);
  rig.h.render(64);
  rig.send(AudioCommand::ClearHarmonizerNotes{});
  rig.h.render(64);
  EXPECT_EQ(rig.held("A").count, 0U);
  EXPECT_EQ(rig.held("B").count, 0U);
}

// Held keys belong to the track: a chain that replaces the track's chain
// takes them over, and a chain parked until a new stream's first mixer
// arrives hears the keys pressed meanwhile.
TEST(HarmonizerCommands, HeldKeysSurviveAReplacedAndAParkedChain) {
  HarmonizerCommandsRig rig;
  rig.note("A", 64, true);
  rig.h.render(64);
  rig.send(AudioCommand::MountFxChain{"A", build_fx_chain(48000.0F, clone_fx_params(core::fx_params_all_off()))});
  rig.h.render(64);
  ASSERT_EQ(rig.held("A").count, 1U);
  EXPECT_EQ(rig.held("A").notes[0], 64);

  // The rig's constructor would install a mixer, so this part starts from a bare harness.
  testing::RenderHarness fresh;
  auto send = [&](AudioCommand c) { ASSERT_TRUE(fresh.senders().general.try_send(std::move(c))); };
  send(AudioCommand::MountFxChain{"A", build_fx_chain(48000.0F, clone_fx_params(core::fx_params_all_off()))});
  send(AudioCommand(AudioCommand::HarmonizerNote{true, inline_str64("A"), 60}));
  fresh.render(64);
  // Shows that the mount and the note were rendered while no mixer existed, so the chain had no
  // row yet.
  ASSERT_FALSE(fresh.ctx->mixer);
  send(AudioCommand::InstallMixerTopology{build_mixer_topology(std::vector<core::Track>{harmonizer_commands_audio_track("A")}, 48000).topology});
  fresh.render(64);
  const auto& chains = fresh.ctx->mixer->rows[row_of(*fresh.ctx->mixer, "A")].chains;
  ASSERT_FALSE(chains.empty());
  ASSERT_EQ(chains.front()->harm.held_midi.count, 1U);
  EXPECT_EQ(chains.front()->harm.held_midi.notes[0], 60);
}

}  // namespace
}  // namespace kv::audio
