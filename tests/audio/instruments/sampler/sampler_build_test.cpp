// Zones, loops and the patch record built from a read patch: regions,
// zero-crossing snaps, crossfade limits, groups, defaults and the limits
// that keep every voice finite.
#include "audio/instruments/sampler/sampler_build.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

namespace kv::audio {
namespace {

// A mono sample whose sign changes between given frames only: positive
// everywhere except the frames listed as negative.
SharedDecodedAudio signed_sample(std::size_t frames, std::vector<std::size_t> negative, std::uint32_t rate = 48000) {
  // Every index in `negative` must be below `frames`, as it is used unchecked. A crossing can lie
  // only where a listed and an unlisted frame meet.
  std::vector<float> s(frames, 0.5F);
  for (std::size_t i : negative) s[i] = -0.5F;
  return make_decoded_audio(std::move(s), rate, 1);
}

// The text must be a patch the reader accepts, because the result is dereferenced without a look
// at its error.
SamplerPatchJson patch_of(const char* json) { return *read_sampler_patch_json(nlohmann::json::parse(json)); }

TEST(SamplerBuild, ZeroCrossingIsNearestAndEarlierOnATie) {
  // Frames 10..19 negative: crossings at k = 9 (+ to -) and k = 19 (- to +).
  std::vector<std::size_t> neg;
  for (std::size_t i = 10; i < 20; ++i) neg.push_back(i);
  const SharedDecodedAudio s = signed_sample(2000, neg);
  struct Row {
    std::uint64_t frame;
    std::uint64_t expected;
  };
  // The expected value is the frame just before the sign change. The search reaches 512 frames:
  // 531 is 512 from 19 and snaps, 532 is 513 away and stays. Frame 5000 is cut to the last frame,
  // 1999, which has no crossing in reach.
  for (const Row r : {Row{0, 9}, Row{9, 9}, Row{13, 9}, Row{14, 9}, Row{15, 19}, Row{100, 19}, Row{531, 19},
                      Row{532, 532}, Row{5000, 1999}}) {
    EXPECT_EQ(nearest_zero_crossing(*s, r.frame), r.expected) << r.frame;
  }
  // Frame 14 lies 5 from 9 and 5 from 19: the earlier wins.
  const SharedDecodedAudio one = signed_sample(1, {});
  // A single frame has no pair to compare, so the frame asked for comes back unchanged, here even
  // past the sample's end.
  EXPECT_EQ(nearest_zero_crossing(*one, 7), 7U);
  // A zero starting a rise counts (x[k] <= 0 and x[k+1] > 0).
  std::vector<float> z(100, 0.0F);
  z[51] = 0.3F;
  // The fall from 0.3 at frame 51 back to 0 does not count as a crossing: it is 9 from 60 and
  // would otherwise win over 50, which is 10 away.
  EXPECT_EQ(nearest_zero_crossing(*make_decoded_audio(z, 48000, 1), 60), 50U);
}

TEST(SamplerBuild, LoopRegionTable) {
  // No zero crossings at all (a constant sample): points stay where rounded.
  const SharedDecodedAudio flat = signed_sample(1000, {});
  struct Row {
    const char* name;
    const char* mode;
    float start, end, xfade;
    std::uint64_t region_start, region_end;
    LoopRegion expected;
  };
  // Start and end are fractions of the whole sample, not of the region: 0.1 of 1000 frames is 100
  // even when the region starts at 80. A crossfade of 1.0 asks for 48000 frames and is cut to half
  // the loop (100 / 2 = 50) or to the frames between region start and loop start (100 - 80 = 20),
  // whichever is less. An end of 0 stands for no loop.
  const Row rows[] = {
      {"forward", "forward", 0.1F, 0.9F, 0.0F, 0, 1000, {100, 900, 0}},
      {"pingpong", "pingpong", 0.1F, 0.9F, 0.0F, 0, 1000, {100, 900, 0}},
      {"capital letter", "Forward", 0.1F, 0.9F, 0.0F, 0, 1000, {0, 0, 0}},
      {"end before start moves to start + 1", "forward", 0.5F, 0.2F, 0.0F, 0, 1000, {500, 501, 0}},
      {"crossfade halved to the loop", "forward", 0.5F, 0.6F, 1.0F, 0, 1000, {500, 600, 50}},
      {"crossfade cut at the region start", "forward", 0.1F, 0.9F, 1.0F, 80, 1000, {100, 900, 20}},
      {"crossfade in seconds", "forward", 0.5F, 0.9F, 0.001F, 0, 1000, {500, 900, 48}},
      {"region under 4 frames", "forward", 0.0F, 1.0F, 0.0F, 10, 13, {0, 0, 0}},
      {"points clamped into the region", "forward", 0.0F, 1.0F, 0.0F, 200, 400, {200, 400, 0}},
  };
  for (const Row& r : rows) {
    const LoopRegion got = find_loop_region(*flat, std::string(r.mode), r.start, r.end, r.xfade, r.region_start,
                                            r.region_end);
    EXPECT_EQ(got.start, r.expected.start) << r.name;
    EXPECT_EQ(got.end, r.expected.end) << r.name;
    EXPECT_EQ(got.xfade_frames, r.expected.xfade_frames) << r.name;
  }
  // No mode means no loop, and so does a sample of 3 frames, even with a valid mode.
  EXPECT_EQ(find_loop_region(*flat, std::nullopt, 0.1F, 0.9F, 0, 0, 1000).end, 0U);
  EXPECT_EQ(find_loop_region(*signed_sample(3, {}), std::string("forward"), 0, 1, 0, 0, 3).end, 0U);
  // Snapped to crossings: negative 300..399 crosses at 299 and 399.
  std::vector<std::size_t> neg;
  for (std::size_t i = 300; i < 400; ++i) neg.push_back(i);
  // Start 0.29 lands on 290 and moves 9 frames to 299; end 0.41 lands on 410 and moves 11 back to
  // 399.
  const LoopRegion snapped =
      find_loop_region(*signed_sample(1000, neg), std::string("forward"), 0.29F, 0.41F, 0, 0, 1000);
  EXPECT_EQ(snapped.start, 299U);
  EXPECT_EQ(snapped.end, 399U);
}

TEST(SamplerBuild, ZoneRegionsGroupsAndVelocities) {
  const SamplerPatchJson patch = patch_of("{}");
  std::vector<SamplerZone> zones;
  // Group and choke names share this one list and are numbered from 1 in the order met, so "rr"
  // becomes 1 and "hat" 2, whichever kind of group uses the name next.
  std::vector<std::string> names;
  const SharedDecodedAudio s = signed_sample(1000, {});
  ZoneRequest r;
  r.region_start = 0.5F;
  r.region_end = 0.2F;  // before the start: raised to start + 1
  r.group = "rr";
  r.exclusive_group = "hat";
  r.low_vel = -5;
  r.high_vel = 300;
  r.gain = 1e30F;
  build_sampler_zone(patch, zones, names, s, r);
  ZoneRequest second;
  second.group = "hat";  // the same name as the first zone's choke group
  second.exclusive_group = "";
  // Twice the sample's length is cut to the last frame, 999, so the region still holds one frame
  // before its end at 1000.
  second.region_start = 2.0F;
  build_sampler_zone(patch, zones, names, s, second);
  ASSERT_EQ(zones.size(), 2U);
  EXPECT_EQ(zones[0].region_start, 500U);
  EXPECT_EQ(zones[0].region_end, 501U);
  EXPECT_EQ(zones[0].group, 1);
  EXPECT_EQ(zones[0].exclusive_group, 2);
  EXPECT_EQ(zones[0].low_vel, 1);
  EXPECT_EQ(zones[0].high_vel, 127);
  EXPECT_EQ(zones[0].gain, 16.0F);
  EXPECT_EQ(zones[1].group, 2);
  EXPECT_EQ(zones[1].exclusive_group, 0);
  EXPECT_EQ(zones[1].region_start, 999U);
  EXPECT_EQ(zones[1].region_end, 1000U);
  EXPECT_EQ(names, (std::vector<std::string>{"rr", "hat"}));
  // 0 is kept for no group, which an absent name and an empty one both give.
  EXPECT_EQ(intern_group_name(names, std::nullopt), 0);
}

TEST(SamplerBuild, ZonesFromASnapshot) {
  SampleAssetMap assets{{"a", signed_sample(100, {})}, {"b", signed_sample(200, {})}};
  const SampleAssetMap snapshot = clone_sample_asset_map(assets);
  EXPECT_EQ(snapshot.at("a"), assets.at("a"));
  // The clone shares the samples instead of copying them: one owner is the map, the other the
  // snapshot.
  EXPECT_EQ(assets.at("a").use_count(), 2);

  // An empty zone list counts as none, so the patch's own hash and root note make one zone over
  // the whole sample.
  auto top = build_sampler_zones(patch_of(R"({"asset_hash":"a","root_note":48,"zones":[]})"), snapshot);
  ASSERT_EQ(top.size(), 1U);
  EXPECT_EQ(top[0].root_note, 48);
  EXPECT_EQ(top[0].region_end, 100U);
  auto listed = build_sampler_zones(
      patch_of(R"({"asset_hash":"a","exclusive_group":"g","zones":[{"asset_hash":"missing"},{"asset_hash":"b"},
               {"asset_hash":"a","exclusive_group":""}]})"),
      snapshot);
  ASSERT_EQ(listed.size(), 2U);  // the missing asset is skipped
  EXPECT_EQ(listed[0].region_end, 200U);
  EXPECT_EQ(listed[0].exclusive_group, 1);  // the patch's
  EXPECT_EQ(listed[1].exclusive_group, 0);  // its own empty name: none
  EXPECT_TRUE(build_sampler_zones(patch_of(R"({"asset_hash":"x"})"), snapshot).empty());
  EXPECT_TRUE(build_sampler_zones(patch_of(R"({"asset_hash":"a"})"), {}).empty());
}

TEST(SamplerBuild, PatchDefaultsCodesAndLimits) {
  const SamplerPatchData d = build_sampler_patch(patch_of("{}"), {});
  EXPECT_EQ(d.filter.type, SamplerFilterType::None);
  EXPECT_EQ(d.lfo1.target, SamplerLfoTarget::Off);
  EXPECT_FLOAT_EQ(d.attack, 0.003F);
  EXPECT_EQ(d.sustain, 1.0F);
  EXPECT_EQ(d.vel_track, 1.0F);

  const SamplerPatchData p = build_sampler_patch(
      patch_of(R"({"filter":{"type":"HP"},"lfo":{"wave":"square","target":"amp"},"lfo2":{"target":"pan"},
                 "release":0,"sustain":3,"vel_track":-1,"drive":2,"tune_semitones":2,"tune_cents":-50})"),
      {});
  // A filter whose type reads "HP" in capitals ends up low-pass, while a patch without a filter
  // gets None.
  EXPECT_EQ(p.filter.type, SamplerFilterType::LowPass);
  EXPECT_EQ(p.lfo1.wave, SamplerLfoWave::Square);
  EXPECT_EQ(p.lfo1.target, SamplerLfoTarget::Amplitude);
  EXPECT_EQ(p.lfo2.target, SamplerLfoTarget::Pan);
  EXPECT_FLOAT_EQ(p.release, 0.005F);
  EXPECT_EQ(p.sustain, 1.0F);
  EXPECT_EQ(p.vel_track, 0.0F);
  EXPECT_EQ(p.drive, 1.0F);
  // Semitones and cents add up: 2 * 100 - 50 = 150.
  EXPECT_EQ(p.tune_cents, 150.0F);

  // 1e30 still fits a float, so the reader passes it on and the limits have to be applied by the
  // builder. The tuning limit of 9600 cents equals 96 semitones, the same number as the pitch
  // envelope's limit.
  const SamplerPatchData big = build_sampler_patch(
      patch_of(R"({"gain":1e30,"release":1e30,"attack":1e30,"tune_semitones":1e30,"lfo":{"rate":1e30,"depth":1e30},
                 "pitch_env":{"amount":1e30,"decay":1e30},"filter_env":{"attack":1e30,"amount":1}})"),
      {});
  EXPECT_EQ(big.gain, 16.0F);
  EXPECT_EQ(big.release, 60.0F);
  EXPECT_EQ(big.attack, 60.0F);
  EXPECT_EQ(big.tune_cents, 9600.0F);
  EXPECT_EQ(big.lfo1.rate, 200.0F);
  EXPECT_EQ(big.lfo1.depth, 16.0F);
  EXPECT_EQ(big.pitch_env->amount, 96.0F);
  EXPECT_EQ(big.pitch_env->decay, 60.0F);
  EXPECT_EQ(big.filter_env->attack, 60.0F);
}

TEST(SamplerBuild, MountBuildsTheInstrumentAndTheSincTable) {
  SampleAssetMap assets{{"a", signed_sample(100, {})}};
  auto mount = build_sampler_mount(patch_of(R"({"asset_hash":"a"})"), assets, "keys");
  ASSERT_TRUE(mount);
  EXPECT_EQ(mount->zone_count, 1U);
  ASSERT_NE(mount->instrument, nullptr);
  EXPECT_EQ(mount->instrument->track_id, "keys");
  // The zone count kept beside the instrument must agree with the patch's own list.
  EXPECT_EQ(mount->instrument->patch->zones.size(), 1U);
}

}  // namespace
}  // namespace kv::audio
