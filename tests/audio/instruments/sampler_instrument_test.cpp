/*
 * Builds sampler instruments from a patch with one zone, or from no patch at all, and checks the
 * state they start in: idle voices, empty lists with reserved room, the caller's track id and the
 * shared patch. The last test passes such instruments through a render harness and counts the
 * references to their patch, which shows where each instrument is let go. Results come back as
 * owning pointers, so a test checks for null before it looks inside.
 */
#include "audio/instruments/sampler_instrument.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../engine/render_harness.hpp"

namespace kv::audio {
namespace {

// The zone covers all 256 mono frames of a constant 0.25 and reaches up to note 127. Callers get
// shared ownership, so the use count of the returned pointer tells how many instruments still hold
// the patch.
SharedSamplerPatch one_zone_patch() {
  auto patch = std::make_shared<SamplerPatchData>();
  SamplerZone zone;
  zone.sample = make_decoded_audio(std::vector<float>(256, 0.25F), 48000, 1);
  zone.region_end = 256;
  zone.high_note = 127;
  patch->zones.push_back(std::move(zone));
  patch->release = 0.5F;
  return patch;
}

// A failed build is reported by the non-fatal EXPECT and comes back as null, so that callers can
// stop with their own ASSERT_NE before they dereference it.
Owned<SamplerInstrument> built(std::string track_id, SharedSamplerPatch patch) {
  auto result = build_sampler_instrument(std::move(track_id), std::move(patch));
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : nullptr;
}

// Everything the note-on path starts from: nothing sounding, no sample, the
// envelopes idle, and "none" in the filter type and both LFO targets.
void expect_idle(const SamplerVoice& v, std::size_t index) {
  SCOPED_TRACE(index);
  EXPECT_EQ(v.sample, nullptr);
  EXPECT_EQ(v.filter_type, SamplerFilterType::None);
  // The cast pins the stored number itself: the compare by name would still pass if the enumerator
  // were given another value.
  EXPECT_EQ(static_cast<unsigned>(v.filter_type), 255U);
  EXPECT_EQ(v.lfo1.target, SamplerLfoTarget::Off);
  EXPECT_EQ(v.lfo2.target, SamplerLfoTarget::Off);
  EXPECT_EQ(static_cast<unsigned>(v.lfo1.target), 255U);
  EXPECT_EQ(static_cast<unsigned>(v.lfo2.target), 255U);
  EXPECT_EQ(v.lfo1.wave, SamplerLfoWave::Sine);
  EXPECT_EQ(v.amp_env.stage, SamplerEnvStage::Idle);
  EXPECT_EQ(v.filter_env.stage, SamplerEnvStage::Idle);
  EXPECT_EQ(v.amp_env.level, 0.0F);
  EXPECT_EQ(v.amp_env.hold_frames, 0U);
  EXPECT_EQ(v.filter_l.ic1, 0.0F);
  EXPECT_EQ(v.filter_r.ic2, 0.0F);
  EXPECT_EQ(v.position, 0.0);
  EXPECT_EQ(v.frames_played, 0U);
  EXPECT_EQ(v.region_end, 0U);
  EXPECT_EQ(v.loop_end, 0U);
  EXPECT_EQ(v.ratio, 0.0F);
  EXPECT_EQ(v.amplitude, 0.0F);
  EXPECT_EQ(v.gain_left, 0.0F);
  EXPECT_EQ(v.exclusive_group, 0);
  EXPECT_EQ(v.gate_frames, 0U);
  EXPECT_EQ(v.note, 0U);
  EXPECT_EQ(v.direction, 0);
  EXPECT_FALSE(v.released || v.filter_on || v.filter_stereo || v.filter_env_on || v.reverse || v.pingpong ||
               v.done);
}

TEST(SamplerInstrument, FreshInstrumentHas64IdleVoicesAndEmptyListsWithTheirRoom) {
  const Owned<SamplerInstrument> s = built("keys", one_zone_patch());
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->voices.size(), 64U);
  for (std::size_t i = 0; i < s->voices.size(); ++i) expect_idle(s->voices[i], i);
  EXPECT_TRUE(s->round_robin.empty());
  // The compare is "at least" because a vector may reserve more than it was asked for.
  EXPECT_GE(s->round_robin.capacity(), 16U);
  EXPECT_TRUE(s->candidates.empty());
  EXPECT_GE(s->candidates.capacity(), 32U);
  EXPECT_EQ(s->strip_index, -1);
  EXPECT_EQ(s->active, 0U);
  EXPECT_EQ(s->control_countdown, 0U);
}

TEST(SamplerInstrument, ReservedRoomTakesAFullListWithoutReallocating) {
  Owned<SamplerInstrument> s = built("keys", one_zone_patch());
  ASSERT_NE(s, nullptr);
  // A push_back beyond the capacity would move the elements to a new block and change data(), so
  // equal pointers after both lists are filled to their limits show that no push allocated.
  const RoundRobinSlot* slots = s->round_robin.data();
  const std::size_t* candidates = s->candidates.data();
  for (std::size_t i = 0; i < kSamplerRoundRobinSlots; ++i) s->round_robin.push_back({static_cast<int>(i), 0});
  for (std::size_t i = 0; i < kSamplerCandidates; ++i) s->candidates.push_back(i);
  EXPECT_EQ(s->round_robin.data(), slots);
  EXPECT_EQ(s->candidates.data(), candidates);
}

TEST(SamplerInstrument, TrackIdAndPatchAreTheCallers) {
  const SharedSamplerPatch patch = one_zone_patch();
  std::string id = "drum pad 3 with an id longer than any inline string buffer";
  const std::string expected = id;
  const Owned<SamplerInstrument> s = built(std::move(id), patch);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->track_id, expected);
  EXPECT_EQ(s->patch, patch);  // the same shared patch, not a copy
  // The two owners are the local pointer and the instrument. A reference kept anywhere on the
  // build path would make it 3.
  EXPECT_EQ(patch.use_count(), 2);
  EXPECT_EQ(s->patch->zones.size(), 1U);
}

TEST(SamplerInstrument, MissingPatchIsTheEmptyDefaultPatch) {
  const Owned<SamplerInstrument> s = built("keys", nullptr);
  ASSERT_NE(s, nullptr);
  // A null patch is replaced at build time, so code that reads s->patch finds a real object with
  // the defaults below.
  ASSERT_NE(s->patch, nullptr);
  const SamplerPatchData& p = *s->patch;
  EXPECT_TRUE(p.zones.empty());
  EXPECT_EQ(p.filter.type, SamplerFilterType::None);
  EXPECT_FALSE(p.filter_env.has_value());
  EXPECT_FALSE(p.pitch_env.has_value());
  EXPECT_EQ(p.lfo1.target, SamplerLfoTarget::Off);
  EXPECT_EQ(p.lfo2.target, SamplerLfoTarget::Off);
  EXPECT_FLOAT_EQ(p.attack, 0.003F);
  EXPECT_EQ(p.hold, 0.0F);
  EXPECT_EQ(p.decay, 0.0F);
  EXPECT_EQ(p.sustain, 1.0F);
  EXPECT_FLOAT_EQ(p.release, 0.08F);
  EXPECT_EQ(p.gain, 1.0F);
  EXPECT_EQ(p.vel_to_cutoff, 0.0F);
  EXPECT_EQ(p.tune_cents, 0.0F);
  EXPECT_EQ(p.vel_track, 1.0F);
  EXPECT_EQ(p.drive, 0.0F);
}

// Both mount commands carry a real instrument through the channels and onto
// the audio thread (allocation guard on where built with it), followed by
// the removal of what they mounted. Each instrument reaches the collector
// whole, and its patch is released only there.
TEST(SamplerInstrument, MountedAndRemovedInstrumentsReachTheCollectorWhole) {
  testing::RenderHarness h(48000.0F, 2, /*playing=*/true);
  const SharedSamplerPatch patch = one_zone_patch();
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountSamplerPatch{"keys", built("keys", patch)}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{built("pad-2", patch), 2}));
  // A null instrument with the same id or pad number is the removal. All four commands are queued
  // before the first render, so each mount has to be handled ahead of its removal.
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountSamplerPatch{"keys", nullptr}));
  ASSERT_TRUE(try_send_cmd(h.senders(), AudioCommand::MountDrumSample{nullptr, 2}));
  // Three owners: the local pointer and the two instruments still waiting in their commands.
  EXPECT_EQ(patch.use_count(), 3);
  h.render(256);
  std::vector<std::string> arrived;
  // Each retired item is destroyed at the end of its turn of the loop, which is what lowers the
  // use count to 1 by the check below. The variant is read by position, so index 27 must follow if
  // its alternatives are reordered; items of other kinds are passed over.
  while (auto retired = h.collector.receiver.try_recv()) {
    if (auto* s = std::get_if<27>(&*retired)) {
      ASSERT_NE(*s, nullptr);
      EXPECT_EQ((*s)->patch, patch);
      arrived.push_back((*s)->track_id);
    }
  }
  EXPECT_EQ(arrived, (std::vector<std::string>{"keys", "pad-2"}));
  EXPECT_EQ(patch.use_count(), 1);  // dropped here, off the audio thread
  EXPECT_EQ(h.collector.link.gc_overflow_count->load(), 0U);
}

}  // namespace
}  // namespace kv::audio
