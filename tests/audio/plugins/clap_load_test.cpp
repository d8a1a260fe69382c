// Loading CLAP files: descriptor choice, the module shared between
// instances, ports as declared and the error texts of each failing step.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio/plugins/clap_instance.hpp"

namespace kv::audio {
namespace {

using namespace clapabi;

std::string fixture(const char* name) { return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap"; }

// An in-memory factory over a list of descriptors.
struct FakeFactory {
  clap_plugin_factory factory{};
  std::vector<clap_plugin_descriptor> descs;
};
FakeFactory* g_fake = nullptr;
std::uint32_t fake_count(const clap_plugin_factory*) { return static_cast<std::uint32_t>(g_fake->descs.size()); }
const clap_plugin_descriptor* fake_get(const clap_plugin_factory*, std::uint32_t i) {
  return i < g_fake->descs.size() ? &g_fake->descs[i] : nullptr;
}

const char* const kInstr[] = {"instrument", nullptr};
const char* const kFx[] = {"audio-effect", nullptr};
const char* const kSpacedInstr[] = {"stereo", " Instrument ", nullptr};
const char* const kNearMiss[] = {"instruments", "an instrument", nullptr};

clap_plugin_descriptor desc(const char* id, const char* const* features) {
  return clap_plugin_descriptor{kHostClapVersion, id, id, "", "", "", "", "", "", features};
}

TEST(ClapDescriptorChoice, RoleIdAndFallbackRules) {
  struct Case {
    const char* what;
    std::vector<clap_plugin_descriptor> descs;
    const char* requested;
    bool want_instrument;
    const char* chosen;  // null: none
  };
  const std::vector<Case> cases = {
      {"effect wanted, instrument listed first", {desc("a.synth", kInstr), desc("a.fx", kFx)}, "", false, "a.fx"},
      {"instrument wanted", {desc("a.synth", kInstr), desc("a.fx", kFx)}, "", true, "a.synth"},
      {"no effect: first descriptor at all", {desc("only.synth", kInstr)}, "", false, "only.synth"},
      {"id chosen whatever the role", {desc("a.synth", kInstr), desc("a.fx", kFx)}, "a.synth", false, "a.synth"},
      {"id differs in case only", {desc("a.synth", kInstr), desc("a.fx", kFx)}, "A.FX", false, nullptr},
      {"id missing", {desc("a.fx", kFx)}, "b.fx", false, nullptr},
      {"no descriptors", {}, "", false, nullptr},
  };
  for (const Case& c : cases) {
    FakeFactory fake;
    fake.descs = c.descs;
    fake.factory = clap_plugin_factory{fake_count, fake_get, nullptr};
    g_fake = &fake;
    const auto* got = choose_clap_descriptor(fake.factory, c.requested, c.want_instrument);
    if (c.chosen == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_STREQ(got->id, c.chosen) << c.what;
    }
  }
  g_fake = nullptr;
}

TEST(ClapDescriptorChoice, InstrumentFeatureIsTrimmedAndCaseBlindButWhole) {
  EXPECT_TRUE(clap_features_include_instrument(kInstr));
  EXPECT_TRUE(clap_features_include_instrument(kSpacedInstr));
  EXPECT_FALSE(clap_features_include_instrument(kNearMiss));
  EXPECT_FALSE(clap_features_include_instrument(kFx));
  EXPECT_FALSE(clap_features_include_instrument(nullptr));
}

TEST(ClapDescriptorChoice, NotFoundTextListsTheIdsThatExist) {
  FakeFactory fake;
  fake.descs = {desc("a.synth", kInstr), desc(nullptr, kFx), desc("a.fx", kFx)};
  fake.factory = clap_plugin_factory{fake_count, fake_get, nullptr};
  g_fake = &fake;
  EXPECT_EQ(clap_plugin_not_found_error(fake.factory, "A.FX", "/p/x.clap"),
            "plugin id 'A.FX' not found in '/p/x.clap' (exports: a.synth, a.fx)");
  fake.descs = {desc(nullptr, kFx)};
  EXPECT_EQ(clap_plugin_not_found_error(fake.factory, "", "/p/x.clap"), "'/p/x.clap' exports no CLAP plugins");
  g_fake = nullptr;
}

TEST(ClapLoad, GainLoadsActiveAndProcessingWithItsDeclaredPorts) {
  auto loaded = load_clap(fixture("gain"), "", 48000.0, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->plugin_id, "kv.test.gain");
  EXPECT_EQ(loaded->display_name, "Test Gain");
  EXPECT_EQ(loaded->latency->load(), 0u);
  EXPECT_TRUE(loaded->instance->active.load());
  EXPECT_TRUE(loaded->instance->processing.load());
  ASSERT_EQ(loaded->outputs.size(), 1u);
  EXPECT_EQ(loaded->outputs[0].name, "Main");
  EXPECT_EQ(loaded->outputs[0].channel_count, 2u);
  release_clap(loaded->instance, false);
  EXPECT_EQ(loaded->instance, nullptr);
}

TEST(ClapLoad, MixedFileGivesEachRoleItsOwnDescriptor) {
  auto fx = load_clap(fixture("mixed"), "", 48000.0, false);
  ASSERT_TRUE(fx.has_value()) << fx.error();
  EXPECT_EQ(fx->plugin_id, "kv.test.gain");
  auto synth = load_clap(fixture("mixed"), "", 48000.0, true);
  ASSERT_TRUE(synth.has_value()) << synth.error();
  EXPECT_EQ(synth->plugin_id, "kv.test.sine");
  // No input port declared: the instrument gets none; two outputs, the
  // second mono.
  EXPECT_TRUE(synth->inputs.empty());
  ASSERT_EQ(synth->outputs.size(), 2u);
  EXPECT_EQ(synth->outputs[1].name, "Aux");
  EXPECT_EQ(synth->outputs[1].channel_count, 1u);
}

TEST(ClapLoad, SameFileTwiceInitialisesTheModuleOnce) {
  auto a = load_clap(fixture("latency"), "", 48000.0, false);
  ASSERT_TRUE(a.has_value()) << a.error();
  auto b = load_clap(fixture("latency"), "", 44100.0, false);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->latency->load(), 64u);
  void* lib = dlopen(fixture("latency").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto* count = reinterpret_cast<int (*)()>(dlsym(lib, "kv_test_init_count"));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count(), 1);
  dlclose(lib);
}

TEST(ClapLoad, ErrorTextsOfEachFailingStep) {
  const std::string missing = std::string(KV_TEST_CLAP_DIR) + "/absent.clap";
  auto r = load_clap(missing, "", 48000.0, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("load '" + missing + "': the library cannot be loaded", 0), 0u) << r.error();

  auto no_entry = load_clap("libm.so.6", "", 48000.0, false);
  ASSERT_FALSE(no_entry.has_value());
  EXPECT_EQ(no_entry.error(), "load 'libm.so.6': the symbol clap_entry cannot be resolved");

  auto nul = load_clap(std::string("a\0b", 3), "", 48000.0, false);
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().find("NUL"), std::string::npos);

  const std::string synth = fixture("instrument");
  auto on_insert = load_clap(synth, "", 48000.0, false);
  ASSERT_FALSE(on_insert.has_value());
  EXPECT_EQ(on_insert.error(),
            "'Test Sine' (CLAP) is an instrument, not an effect — load it in the track's instrument slot");

  auto wrong_case = load_clap(fixture("mixed"), "KV.TEST.GAIN", 48000.0, false);
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error(), "plugin id 'KV.TEST.GAIN' not found in '" + fixture("mixed") +
                                    "' (exports: kv.test.sine, kv.test.gain, kv.test.latency)");
}

}  // namespace
}  // namespace kv::audio
