// SET_SAMPLER and SET_DRUM_SAMPLE through the dispatcher: the mount reads
// what the command stored, builds the zones its assets allow and sends one
// engine command; a patch that does not read sends nothing; removals,
// duplicates and uploads mount again.
#include <string>
#include <vector>

#include "audio/instruments/sampler_instrument.hpp"
#include "dispatch_fixture.hpp"
#include "server/assets/asset_mount.hpp"
#include "server/assets/asset_table.hpp"
#include "server/jobs/sampler_mounts.hpp"

namespace kv::server {
namespace {

using test_support::DispatchTest;
using SamplerArms = DispatchTest;

// 4800 samples at 48000 Hz are 0.1 s of mono audio. The step of 0.05 radians per sample gives a
// tone of about 382 Hz.
audio::SharedDecodedAudio sine_asset() {
  std::vector<float> s(4800);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.5F * std::sin(0.05F * static_cast<float>(i));
  return audio::make_decoded_audio(std::move(s), 48000, 1);
}

TEST_F(SamplerArms, SetSamplerMountsRemovesAndKeepsTheOldOnABadPatch) {
  add_track("t", "Keys", "sampler");
  // The asset has to be in the table before the frame is sent, because the mount builds its zones
  // from what is there at that moment.
  insert_asset(*app().assets, "h1", sine_asset());
  (void)commands();
  send(R"({"action":"SET_SAMPLER","track_id":"t","sampler":{"asset_hash":"h1","zones":[{"asset_hash":"h1"},{"asset_hash":"gone"}]}})");
  auto mount = only_command<audio::AudioCommand::MountSamplerPatch>();
  EXPECT_EQ(mount.track_id, "t");
  ASSERT_TRUE(mount.sampler);
  EXPECT_EQ(mount.sampler->track_id, "t");
  // Two zones were asked for, but "gone" is not in the table. That zone is dropped and the rest of
  // the patch is still mounted.
  EXPECT_EQ(mount.sampler->patch->zones.size(), 1U);

  (void)events();
  // A root note must be a whole number, so 60.5 makes the entire patch unreadable.
  send(R"({"action":"SET_SAMPLER","track_id":"t","sampler":{"root_note":60.5}})");
  EXPECT_TRUE(commands().empty()) << "a patch that does not read must leave the mounted one";

  // A null patch is stored as sent and does not read either.
  send(R"({"action":"SET_SAMPLER","track_id":"t","sampler":null})");
  EXPECT_TRUE(commands().empty());
}

TEST_F(SamplerArms, UploadsRemountTracksAndPadsThatWaitForTheirAsset) {
  add_track("t", "Keys", "sampler");
  send(R"({"action":"SET_SAMPLER","track_id":"t","sampler":{"asset_hash":"late"}})");
  auto mount = only_command<audio::AudioCommand::MountSamplerPatch>();
  ASSERT_TRUE(mount.sampler);
  // The asset is not there yet, but the mount is sent all the same: a sampler with no zones, not a
  // null one. Null means removal.
  EXPECT_TRUE(mount.sampler->patch->zones.empty());
  send(R"({"action":"SET_DRUM_SAMPLE","slot":3,"track_id":"t","sampler":{"asset_hash":"late"}})");
  auto pad = only_command<audio::AudioCommand::MountDrumSample>();
  EXPECT_EQ(pad.slot, 3);
  ASSERT_TRUE(pad.sampler);
  EXPECT_EQ(pad.sampler->track_id, "t");

  // The 1 comes before the rate here, while make_decoded_audio takes the rate first.
  mount_uploaded_asset(app(), "late", 1, 48000, std::vector<float>(4800, 0.25F));
  bool track_mounted = false;
  bool pad_mounted = false;
  // The upload may send the two mounts in either order, so the loop picks them out by type. Each
  // flag keeps the result of the last matching command.
  for (auto& c : commands()) {
    if (auto* m = std::get_if<audio::AudioCommand::MountSamplerPatch>(&c.payload); m && m->sampler) {
      track_mounted = m->track_id == "t" && m->sampler->patch->zones.size() == 1;
    }
    if (auto* m = std::get_if<audio::AudioCommand::MountDrumSample>(&c.payload); m && m->sampler) {
      pad_mounted = m->slot == 3 && m->sampler->patch->zones.size() == 1;
    }
  }
  EXPECT_TRUE(track_mounted);
  EXPECT_TRUE(pad_mounted);

  // Without a sampler the pad is cleared.
  send(R"({"action":"SET_DRUM_SAMPLE","slot":3})");
  pad = only_command<audio::AudioCommand::MountDrumSample>();
  EXPECT_EQ(pad.slot, 3);
  // A null sampler is what tells the engine to clear the slot. The stored slot entry goes as well.
  EXPECT_FALSE(pad.sampler);
  EXPECT_TRUE(drum_sample_slots(app()).value.empty());

  // A removed track takes its sampler along.
  send(R"({"action":"REMOVE_TRACK","track_id":"t"})");
  bool removed = false;
  for (auto& c : commands()) {
    if (auto* m = std::get_if<audio::AudioCommand::MountSamplerPatch>(&c.payload)) {
      // Removing the track sends the same kind of command as mounting, with no sampler in it.
      removed = m->track_id == "t" && !m->sampler;
    }
  }
  EXPECT_TRUE(removed);
}

TEST_F(SamplerArms, BadDrumPatchSendsNothing) {
  send(R"({"action":"SET_DRUM_SAMPLE","slot":1,"sampler":{"zones":[[]]}})");
  EXPECT_TRUE(commands().empty());
  // The zone is an array instead of an object, so nothing is mounted, yet the patch stays stored
  // for its slot.
  ASSERT_EQ(drum_sample_slots(app()).value.size(), 1U);
}

}  // namespace
}  // namespace kv::server
