// Loading CLAP files: descriptor choice, the module shared between
// instances, ports as declared and the error texts of each failing step.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "plugins/clap_instance.hpp"

namespace kv::plugins {
namespace {

using namespace clapabi;

// The tests that dlopen a fixture again build its path here too, so both opens name the same file:
// "gain" gives KV_TEST_CLAP_DIR plus "/kv-test-gain.clap".
std::string clap_fixture(const char* name) { return std::string(KV_TEST_CLAP_DIR) + "/kv-test-" + name + ".clap"; }

// An in-memory factory over a list of descriptors.
struct FakeFactory {
  clap_plugin_factory factory{};
  std::vector<clap_plugin_descriptor> descs;
};
// The factory callbacks are plain function pointers and carry no user data, so they find their
// descriptors through this pointer. It must be set before any call through a fake factory, as
// neither callback checks it for null, and set again for each new fake, since the fakes live on
// the stack.
FakeFactory* g_fake = nullptr;
std::uint32_t fake_count(const clap_plugin_factory*) { return static_cast<std::uint32_t>(g_fake->descs.size()); }
// The result points into the vector, so it holds only until descs is assigned again or the fake
// goes out of scope. An index past the end gives null, as a real factory would.
const clap_plugin_descriptor* fake_get(const clap_plugin_factory*, std::uint32_t i) {
  return i < g_fake->descs.size() ? &g_fake->descs[i] : nullptr;
}

// Feature lists end with a null pointer, which is how a reader finds their end. They are static
// because a descriptor stores only the pointer to its list.
const char* const kInstr[] = {"instrument", nullptr};
const char* const kFx[] = {"audio-effect", nullptr};
const char* const kSpacedInstr[] = {"stereo", " Instrument ", nullptr};
// Both strings contain the word but are not equal to it after trimming, so a search for a
// substring would wrongly accept them.
const char* const kNearMiss[] = {"instruments", "an instrument", nullptr};

// The id doubles as the name. A null id therefore gives a descriptor with neither, which the
// not-found test uses.
clap_plugin_descriptor desc(const char* id, const char* const* features) {
  return clap_plugin_descriptor{kHostClapVersion, id, id, "", "", "", "", "", "", features};
}

TEST(ClapDescriptorChoice, RoleIdAndFallbackRules) {
  struct Case {
    const char* what;
    std::vector<clap_plugin_descriptor> descs;
    // An empty string means that no id was asked for and the wanted role decides.
    const char* requested;
    bool want_instrument;
    const char* chosen;  // null: none
  };
  // The role only counts while no id is given. With an id, a miss gives no descriptor at all:
  // "A.FX" does not fall back to "a.fx", although that is the effect wanted.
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
    // Set on each round because every case has its own fake, which dies at the end of the round.
    g_fake = &fake;
    const auto* got = choose_clap_descriptor(fake.factory, c.requested, c.want_instrument);
    if (c.chosen == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      // Fatal, unlike the checks around it, because the next line reads through the pointer.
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
  // The middle descriptor has no id and is left out of the list: three descriptors, but the text
  // names two.
  fake.descs = {desc("a.synth", kInstr), desc(nullptr, kFx), desc("a.fx", kFx)};
  fake.factory = clap_plugin_factory{fake_count, fake_get, nullptr};
  g_fake = &fake;
  EXPECT_EQ(clap_plugin_not_found_error(fake.factory, "A.FX", "/p/x.clap"),
            "plugin id 'A.FX' not found in '/p/x.clap' (exports: a.synth, a.fx)");
  // A file whose descriptors all lack an id is reported like an empty one, so the text never shows
  // an empty list of exports.
  fake.descs = {desc(nullptr, kFx)};
  EXPECT_EQ(clap_plugin_not_found_error(fake.factory, "", "/p/x.clap"), "'/p/x.clap' exports no CLAP plugins");
  g_fake = nullptr;
}

TEST(ClapLoad, GainLoadsActiveAndProcessingWithItsDeclaredPorts) {
  // The empty id leaves the choice to the role, and false asks for an effect.
  auto loaded = load_clap(clap_fixture("gain"), "", 48000.0, false);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->plugin_id, "kv.test.gain");
  EXPECT_EQ(loaded->display_name, "Test Gain");
  EXPECT_EQ(loaded->latency->load(), 0u);
  EXPECT_TRUE(loaded->instance->active.load());
  EXPECT_TRUE(loaded->instance->processing.load());
  ASSERT_EQ(loaded->outputs.size(), 1u);
  EXPECT_EQ(loaded->outputs[0].name, "Main");
  EXPECT_EQ(loaded->outputs[0].channel_count, 2u);
  // The release also clears the pointer it was given, so the record cannot lead to the released
  // instance afterwards.
  release_clap(loaded->instance, false);
  EXPECT_EQ(loaded->instance, nullptr);
}

// The file exports its sine before its gain, as the error text in ErrorTextsOfEachFailingStep
// shows, so taking the first descriptor would give the effect request the instrument.
TEST(ClapLoad, MixedFileGivesEachRoleItsOwnDescriptor) {
  auto fx = load_clap(clap_fixture("mixed"), "", 48000.0, false);
  ASSERT_TRUE(fx.has_value()) << fx.error();
  EXPECT_EQ(fx->plugin_id, "kv.test.gain");
  auto synth = load_clap(clap_fixture("mixed"), "", 48000.0, true);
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
  auto a = load_clap(clap_fixture("latency"), "", 48000.0, false);
  ASSERT_TRUE(a.has_value()) << a.error();
  // A different sample rate still shares the module: the rate belongs to the instance, not to the
  // file. Both instances stay alive until the count is read.
  auto b = load_clap(clap_fixture("latency"), "", 44100.0, false);
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(a->latency->load(), 64u);
  // RTLD_NOLOAD returns a handle only if the library is already in the process, so the count read
  // below comes from the module the two loads share and not from a fresh copy. The handle adds a
  // reference, which dlclose gives back.
  void* lib = dlopen(clap_fixture("latency").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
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
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  // What follows the prefix is left open, and the full text is printed on failure.
  EXPECT_EQ(r.error().rfind("load '" + missing + "': the library cannot be loaded", 0), 0u) << r.error();

  // The C maths library loads without trouble but has no clap_entry, so this gets past the first
  // step and fails at the second.
  auto no_entry = load_clap("libm.so.6", "", 48000.0, false);
  ASSERT_FALSE(no_entry.has_value());
  EXPECT_EQ(no_entry.error(), "load 'libm.so.6': the symbol clap_entry cannot be resolved");

  // The explicit length keeps the zero byte inside the string. Built from the literal alone it
  // would end after "a", and a C call given this path would also see only "a".
  auto nul = load_clap(std::string("a\0b", 3), "", 48000.0, false);
  ASSERT_FALSE(nul.has_value());
  EXPECT_NE(nul.error().find("NUL"), std::string::npos);

  const std::string synth = clap_fixture("instrument");
  // With no effect in the file, the descriptor choice falls back to the instrument, as the
  // "only.synth" case shows. The refusal must therefore come after the choice, and it can name the
  // plug-in.
  auto on_insert = load_clap(synth, "", 48000.0, false);
  ASSERT_FALSE(on_insert.has_value());
  EXPECT_EQ(on_insert.error(),
            "'Test Sine' (CLAP) is an instrument, not an effect — load it in the track's instrument slot");

  auto wrong_case = load_clap(clap_fixture("mixed"), "KV.TEST.GAIN", 48000.0, false);
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_EQ(wrong_case.error(), "plugin id 'KV.TEST.GAIN' not found in '" + clap_fixture("mixed") +
                                    "' (exports: kv.test.sine, kv.test.gain, kv.test.latency)");
}

}  // namespace
}  // namespace kv::plugins

namespace kv::plugins {
namespace {

// 33 channels is one more than the limit, so this pins the boundary itself.
TEST(ClapLoad, PortsBeyondWhatWeHostFailTheLoadWithAClearText) {
  auto wide = load_clap(clap_fixture("faults"), "kv.test.wide", 48000.0, false);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), "'Test Wide' declares an audio output port of 33 channels (at most 32 are hosted)");
}

// The host callbacks a plug-in reaches through its host record.
struct HostCallbacks : ::testing::Test {
  // A fatal failure here keeps the test body from running, so the tests can use host and timers
  // unchecked. Both are taken after the move, from the instance that loaded now owns, and must not
  // be used once it is released.
  void SetUp() override {
    auto r = load_clap(clap_fixture("gain"), "", 48000.0, false);
    ASSERT_TRUE(r.has_value()) << r.error();
    loaded = std::move(*r);
    host = &loaded.instance->host;
    timers = static_cast<const clapabi::clap_host_timer_support*>(host->get_extension(host, "clap.timer-support"));
    ASSERT_NE(timers, nullptr);
  }
  LoadedClap loaded;
  const clapabi::clap_host* host = nullptr;
  const clapabi::clap_host_timer_support* timers = nullptr;
};

TEST_F(HostCallbacks, OnlyTimersLatencyAndGuiAreOffered) {
  for (const char* id : {"clap.params", "clap.log", "clap.state", "clap.thread-check", "clap.audio-ports"}) {
    EXPECT_EQ(host->get_extension(host, id), nullptr) << id;
  }
  EXPECT_NE(host->get_extension(host, "clap.latency"), nullptr);
  EXPECT_NE(host->get_extension(host, "clap.gui"), nullptr);
  // The function comes from the real host but is handed a blank record, which shows that the
  // callback finds its instance through its argument.
  const clapabi::clap_host stray{};
  EXPECT_EQ(host->get_extension(&stray, "clap.gui"), nullptr);  // no host data: nothing
}

TEST_F(HostCallbacks, TimerIdsPeriodsLimitAndFiring) {
  clapabi::clap_id id = 0;
  // A period of 0 is accepted but raised to 4 ms, as the check of period_ms shows.
  ASSERT_TRUE(timers->register_timer(host, 0, &id));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(loaded.instance->main.timers[0].period_ms, 4.0);
  // Seven more fill the eight places with ids 1 to 8. The next call fails and overwrites id with
  // the invalid value, so a plug-in does not keep a stale one.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(timers->register_timer(host, 10, &id));
  EXPECT_FALSE(timers->register_timer(host, 10, &id));
  EXPECT_EQ(id, clapabi::CLAP_INVALID_ID);
  EXPECT_FALSE(timers->unregister_timer(host, 77));
  // Removing timer 3 frees a place, and the next registration succeeds with id 9 rather than 3.
  EXPECT_TRUE(timers->unregister_timer(host, 3));
  ASSERT_TRUE(timers->register_timer(host, 10, &id));
  EXPECT_EQ(id, 9u);  // ids are not reused

  void* lib = dlopen(clap_fixture("gain").c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr);
  auto* fires = reinterpret_cast<int (*)()>(dlsym(lib, "kv_test_timer_fires"));
  ASSERT_NE(fires, nullptr);
  // The counter belongs to the module and not to this instance, so only differences from this
  // value are compared.
  const int before = fires();
  // Far past every due time: each timer fires once, then is due a period on.
  const double now = loaded.instance->main.timers[0].next_due_ms + 1000.0;
  const ClapTimerPass pass = run_clap_timers(*loaded.instance, now);
  EXPECT_TRUE(pass.has_timers);
  EXPECT_EQ(pass.smallest_period_ms, 4.0);
  // Eight timers, eight calls: the 4 ms timer missed some 250 ticks in that second, but they are
  // not made up for.
  EXPECT_EQ(fires() - before, 8);
  EXPECT_EQ(loaded.instance->main.timers[0].next_due_ms, now + 4.0);
  (void)run_clap_timers(*loaded.instance, now + 1.0);
  EXPECT_EQ(fires() - before, 8);
  // A pass 1 ms late keeps the cadence: the next tick is due on the period
  // grid, not a period after the late pass.
  (void)run_clap_timers(*loaded.instance, now + 5.0);
  // The 4 ms timer was due at now + 4 and the others are due at now + 10. Its next tick is 4 + 4 =
  // 8 ms after now, where counting from the late pass would give 9.
  EXPECT_EQ(fires() - before, 9);  // only the 4 ms timer was due
  EXPECT_EQ(loaded.instance->main.timers[0].next_due_ms, now + 8.0);
  dlclose(lib);
}

TEST_F(HostCallbacks, RequestsAreRecordedAndReportedInOrder) {
  const auto* gui = static_cast<const clapabi::clap_host_gui*>(host->get_extension(host, "clap.gui"));
  EXPECT_TRUE(gui->request_resize(host, 800, 600));
  // One atomic word holds the whole request, so width and height cannot be read from two different
  // ones. Bit 63 marks it as present, the width starts at bit 32 and the height fills the low
  // half.
  EXPECT_EQ(loaded.instance->shared.pending_resize.load(), (std::uint64_t{1} << 63) | (std::uint64_t{800} << 32) | 600);
  const auto* latency = static_cast<const clapabi::clap_host_latency*>(host->get_extension(host, "clap.latency"));
  latency->changed(host);
  host->request_restart(host);
  // The gain has no "clap.latency": the latency change is not reported, the
  // restart is, and the shared value stays.
  auto first = poll_clap_requests(*loaded.instance, *loaded.latency);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->kind, PluginFeedbackKind::RestartRequested);
  EXPECT_FALSE(poll_clap_requests(*loaded.instance, *loaded.latency).has_value());
  EXPECT_EQ(loaded.latency->load(), 0u);
}

// Each poll returns at most one record, so two requests take two polls, with the latency first.
// The third poll finds nothing because reporting a request also clears it.
TEST(ClapLatencyReports, LatencyChangeThenRestartGiveTwoRecords) {
  auto r = load_clap(clap_fixture("latency"), "", 48000.0, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  const clapabi::clap_host* host = &r->instance->host;
  static_cast<const clapabi::clap_host_latency*>(host->get_extension(host, "clap.latency"))->changed(host);
  host->request_restart(host);
  auto a = poll_clap_requests(*r->instance, *r->latency);
  auto b = poll_clap_requests(*r->instance, *r->latency);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->kind, PluginFeedbackKind::LatencyChanged);
  EXPECT_EQ(a->samples, 64u);
  EXPECT_EQ(b->kind, PluginFeedbackKind::RestartRequested);
  EXPECT_FALSE(poll_clap_requests(*r->instance, *r->latency).has_value());
}

}  // namespace
}  // namespace kv::plugins
