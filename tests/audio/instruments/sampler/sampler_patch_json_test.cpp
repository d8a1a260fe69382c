// The sampler patch reader: one row per case the patch format names, both
// record forms, every error text the mounts log.
#include "audio/instruments/sampler/sampler_patch_json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kv::audio {
namespace {

// A failed read is recorded with its input and error text, then a default patch is returned so
// that the calling test can go on.
SamplerPatchJson read_ok(const char* text) {
  auto r = read_sampler_patch_json(nlohmann::json::parse(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message);
  return r ? *r : SamplerPatchJson{};
}

TEST(SamplerPatchJson, ErrorTexts) {
  struct Row {
    const char* json;
    const char* message;
  };
  // Texts are compared whole. An i32 field refuses 60.0 as well as 60.5, and 3000000000 lies above
  // the largest i32, 2147483647. A zone given as an array has 13 fields, so the row with 14
  // elements is one too long.
  const Row rows[] = {
      {R"({"root_note":60.5})", "invalid type: floating point `60.5`, expected i32"},
      {R"({"root_note":60.0})", "invalid type: floating point `60.0`, expected i32"},
      {R"({"root_note":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"gain":null})", "invalid type: null, expected f32"},
      {R"({"release":"x"})", "invalid type: string \"x\", expected f32"},
      {R"({"asset_hash":5})", "invalid type: integer `5`, expected a string"},
      {R"({"reverse":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"zones":{}})", "invalid type: map, expected a sequence"},
      {R"({"zones":[{}]})", "missing field `asset_hash`"},
      {R"({"zones":[{"asset_hash":null}]})", "invalid type: null, expected a string"},
      {R"({"zones":[[]]})", "invalid length 0, expected struct ZoneJson with 13 elements"},
      {R"({"zones":[["a",60,0,127,1,127,null,null,null,null,null,null,null,0]]})",
       "invalid length 14, expected fewer elements in array"},
      {R"({"filter":{"type":null}})", "invalid type: null, expected a string"},
      {R"({"filter":5})", "invalid type: integer `5`, expected struct FilterJson"},
      {R"({"lfo":true})", "invalid type: boolean `true`, expected struct LfoJson"},
      {R"({"filter_env":[1,2,3,4,5,6]})", "invalid length 6, expected fewer elements in array"},
      {R"({"pitch_env":"x"})", "invalid type: string \"x\", expected struct PitchEnvJson"},
      {R"(5)", "invalid type: integer `5`, expected struct SamplerPatchJson"},
      {R"(null)", "invalid type: null, expected struct SamplerPatchJson"},
  };
  for (const Row& row : rows) {
    auto r = read_sampler_patch_json(nlohmann::json::parse(row.json));
    ASSERT_FALSE(r.has_value()) << row.json;
    EXPECT_EQ(r.error().message, row.message) << row.json;
  }
  // An array longer than the patch's 30 fields.
  auto long_array = read_sampler_patch_json(nlohmann::json::array_t(31, nullptr));
  // `gain` refuses a null, yet this array of nulls is reported by its length, so the length is
  // checked before the elements' types.
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message, "invalid length 31, expected fewer elements in array");
}

TEST(SamplerPatchJson, EmptyObjectHasEveryDefault) {
  // The reader itself gives release its 0.08, while attack stays empty and gets its 0.003 only in
  // build_sampler_patch.
  const SamplerPatchJson p = read_ok("{}");
  EXPECT_FALSE(p.asset_hash);
  EXPECT_EQ(p.root_note, 60);
  EXPECT_EQ(p.low_note, 0);
  EXPECT_EQ(p.high_note, 127);
  EXPECT_FLOAT_EQ(p.release, 0.08F);
  EXPECT_FALSE(p.attack || p.hold || p.decay || p.sustain);
  EXPECT_EQ(p.gain, 1.0F);
  EXPECT_FALSE(p.filter || p.lfo || p.lfo2 || p.filter_env || p.pitch_env);
  EXPECT_EQ(p.vel_to_cutoff, 0.0F);
  EXPECT_FALSE(p.zones);
  EXPECT_FALSE(p.loop_mode);
}

TEST(SamplerPatchJson, ValuesAndForms) {
  const SamplerPatchJson only = read_ok(R"({"asset_hash":"abc","root_note":48})");
  EXPECT_EQ(only.asset_hash, "abc");
  EXPECT_EQ(only.root_note, 48);

  // A null reads as an absent list, while [] stays a present but empty one.
  EXPECT_FALSE(read_ok(R"({"zones":null})").zones);
  ASSERT_TRUE(read_ok(R"({"zones":[]})").zones);
  EXPECT_TRUE(read_ok(R"({"zones":[]})").zones->empty());

  // An integer is accepted where a float is kept, null is allowed for an optional field such as
  // attack but not for gain, and an unknown key is skipped with all it holds.
  const SamplerPatchJson gain = read_ok(R"({"gain":2,"attack":null,"unknown":{"deep":[1,2]}})");
  EXPECT_EQ(gain.gain, 2.0F);
  EXPECT_FALSE(gain.attack);

  const SamplerPatchJson zone = read_ok(R"({"zones":[{"asset_hash":"z"}]})");
  ASSERT_EQ(zone.zones->size(), 1U);
  const ZoneJson& z = zone.zones->front();
  EXPECT_EQ(z.asset_hash, "z");
  EXPECT_EQ(z.root_note, 60);
  EXPECT_EQ(z.low_note, 0);
  EXPECT_EQ(z.high_note, 127);
  EXPECT_EQ(z.low_vel, 1);
  EXPECT_EQ(z.high_vel, 127);
  EXPECT_FALSE(z.gain || z.xfade_vel || z.group || z.exclusive_group || z.reverse);

  // An array fills a zone's fields in order and may stop early: these four set the hash, root, low
  // and high note, and the rest keep their defaults.
  const SamplerPatchJson four = read_ok(R"({"zones":[["h",60,0,127]]})");
  ASSERT_EQ(four.zones->size(), 1U);
  EXPECT_EQ(four.zones->front().asset_hash, "h");
  EXPECT_EQ(four.zones->front().high_note, 127);
  EXPECT_FALSE(four.zones->front().gain);

  // Strings are kept as written, without folding case or dropping empty ones. The builder depends
  // on this: a zone's own empty exclusive_group overrides the patch's, where an absent one
  // inherits it.
  const SamplerPatchJson nested = read_ok(
      R"({"filter":{"type":"HP"},"lfo":{},"loop_mode":"Forward","exclusive_group":"","zones":[{"asset_hash":"a","group":""}]})");
  EXPECT_EQ(nested.filter->type, "HP");
  EXPECT_EQ(nested.filter->cutoff, 8000.0F);
  EXPECT_FLOAT_EQ(nested.filter->resonance, 0.9F);
  EXPECT_EQ(nested.lfo->rate, 5.0F);
  EXPECT_EQ(nested.lfo->depth, 0.0F);
  EXPECT_EQ(nested.lfo->target, "");
  EXPECT_EQ(nested.loop_mode, "Forward");
  EXPECT_EQ(nested.exclusive_group, "");
  EXPECT_EQ(nested.zones->front().group, "");

  // The patch itself may be an array too, starting with hash, root, low note, high note and
  // release.
  const SamplerPatchJson arr = read_ok(R"(["a",48,10,20,0.5])");
  EXPECT_EQ(arr.asset_hash, "a");
  EXPECT_EQ(arr.root_note, 48);
  EXPECT_EQ(arr.low_note, 10);
  EXPECT_EQ(arr.high_note, 20);
  EXPECT_EQ(arr.release, 0.5F);
}

TEST(SamplerPatchJson, NumbersBeyondSinglePrecisionReadAsAbsent) {
  // The largest float is about 3.4e38, so 1e39 does not fit. The reader treats it as not given:
  // gain falls back to 1.0 and attack stays empty. A value such as 1e30 fits and is left for the
  // builder to limit.
  const SamplerPatchJson p = read_ok(
      R"({"gain":1e39,"release":1e39,"attack":-1e39,"tune_semitones":1e39,"lfo":{"rate":1e39,"depth":-1e40},
          "filter":{"cutoff":1e39},"zones":[{"asset_hash":"a","gain":1e39,"xfade_vel":1e39}]})");
  EXPECT_EQ(p.gain, 1.0F);
  EXPECT_FLOAT_EQ(p.release, 0.08F);
  EXPECT_FALSE(p.attack);
  EXPECT_FALSE(p.tune_semitones);
  EXPECT_EQ(p.lfo->rate, 5.0F);
  EXPECT_EQ(p.lfo->depth, 0.0F);
  EXPECT_EQ(p.filter->cutoff, 8000.0F);
  EXPECT_FALSE(p.zones->front().gain);
  EXPECT_FALSE(p.zones->front().xfade_vel);
}

}  // namespace
}  // namespace kv::audio
