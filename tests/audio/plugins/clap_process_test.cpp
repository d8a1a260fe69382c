// The audio-side CLAP objects against the test plug-ins: what reaches the
// mix for each kind of output, parameters, state, latency and notes. The
// call pool's clock is held in the tests that read a block's output: every
// call is waited for, so no block goes dry on a loaded machine (a dry block
// cannot simply be played again here: the latency and instrument plug-ins
// keep state that a late call has already advanced).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "audio/engine/rt_guard.hpp"
#include "plugins/clap_process.hpp"
#include "../support/plugin_call_fixture.hpp"
#include "../support/plugin_call_time.hpp"

namespace kv::audio {
namespace {

using testing::fixture;

// A failed load is reported but does not stop the test, since a fatal check cannot be used in a
// function that returns a value. The caller then gets an empty record, whose instance must be
// tested before use. The conditional in the message avoids asking a successful result for its
// error.
plugins::LoadedClap load(const char* file, const char* id, bool instrument) {
  auto loaded = plugins::load_clap(fixture(file), id, 48000.0, instrument);
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error());
  return loaded ? std::move(*loaded) : plugins::LoadedClap{};
}

struct StereoBlock {
  std::vector<float> l, r;
};
// Every frame differs and the sides differ in sign and size, so swapped channels, a shifted block
// or a doubled gain all show. Frame 0 is 0.001 and -0.002.
StereoBlock ramp(std::uint32_t n) {
  StereoBlock s{std::vector<float>(n), std::vector<float>(n)};
  for (std::uint32_t i = 0; i < n; ++i) {
    s.l[i] = 0.001F * static_cast<float>(i + 1);
    s.r[i] = -0.002F * static_cast<float>(i + 1);
  }
  return s;
}

TEST(ClapInsertOutput, WhatReachesTheMixForEachKindOfOutput) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  struct Case {
    const char* id;
    const char* what;
    // Each expectation gets both dry samples because one output side may depend on the other
    // input: with "leftonly" the right output is twice the left input, so frame 0 gives 0.002 on
    // both sides.
    float (*want_l)(float l, float r);
    float (*want_r)(float l, float r);
  };
  // 1e30 is a finite float, so the first case needs a limit on size as well as a test for NaN and
  // infinity.
  const std::vector<Case> cases = {
      {"kv.test.nonfinite", "NaN, ±inf and 1e30 become 0", [](float, float) { return 0.0F; },
       [](float, float) { return 0.0F; }},
      {"kv.test.silent", "nothing written passes dry", [](float l, float) { return l; },
       [](float, float r) { return r; }},
      {"kv.test.leftonly", "left only feeds both sides", [](float l, float) { return 2.0F * l; },
       [](float l, float) { return 2.0F * l; }},
      {"kv.test.six", "a 6-channel port gets 6 buffers, silent beyond left and right",
       [](float l, float) { return l; }, [](float, float r) { return r; }},
      {"kv.test.error", "a failed process passes dry", [](float l, float) { return l; },
       [](float, float r) { return r; }},
  };
  for (const Case& c : cases) {
    plugins::LoadedClap loaded = load("faults", c.id, false);
    ASSERT_TRUE(loaded.instance) << c.what;
    plugins::ClapInsert insert(loaded);
    const StereoBlock dry = ramp(256);
    // The insert works in place and overwrites its input, so the untouched block is kept for
    // comparison.
    StereoBlock s = dry;
    insert.process(s.l.data(), s.r.data(), 256);
    for (std::uint32_t i = 0; i < 256; ++i) {
      ASSERT_EQ(s.l[i], c.want_l(dry.l[i], dry.r[i])) << c.what << " frame " << i;
      ASSERT_EQ(s.r[i], c.want_r(dry.l[i], dry.r[i])) << c.what << " frame " << i;
    }
  }
}

TEST(ClapInsertParams, ValuesClampedNonFiniteDroppedNewestWins) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  plugins::LoadedClap loaded = load("gain", "", false);
  plugins::ClapInsert insert(loaded);
  // The input is constant, so one frame stands for the block. The inputs and gains used here are
  // exact in binary, which allows comparing floats for equality.
  auto run = [&] {
    StereoBlock s{std::vector<float>(64, 0.5F), std::vector<float>(64, -0.25F)};
    insert.process(s.l.data(), s.r.data(), 64);
    return std::pair{s.l[10], s.r[10]};
  };
  EXPECT_EQ(run(), (std::pair{0.5F, -0.25F}));
  plugins::set_clap_param(*loaded.instance, *loaded.params, 7, 0.5);
  EXPECT_EQ(run(), (std::pair{0.25F, -0.125F}));
  // The value is dropped before it can replace the 0.5 set earlier, so the output does not move.
  plugins::set_clap_param(*loaded.instance, *loaded.params, 7, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(run(), (std::pair{0.25F, -0.125F}));
  plugins::set_clap_param(*loaded.instance, *loaded.params, 7, 1e9);  // clamped to the range's 2
  EXPECT_EQ(run(), (std::pair{1.0F, -0.5F}));
  // A full queue drops its oldest change, so the last one arrives.
  for (int i = 0; i < 300; ++i) plugins::set_clap_param(*loaded.instance, *loaded.params, 7, i == 299 ? 0.0 : 1.0);
  // Negative zero equals zero in this comparison, so the sign of the silence is not tested.
  EXPECT_EQ(run(), (std::pair{0.0F, -0.0F}));
}

TEST(ClapState, SaveRestoreAndParameterList) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  plugins::LoadedClap loaded = load("gain", "", false);
  plugins::ClapInsert insert(loaded);
  // This only queues the change. The block processed below carries it to the plug-in, so it has to
  // run before the state is saved.
  plugins::set_clap_param(*loaded.instance, *loaded.params, 7, 0.75);
  StereoBlock s = ramp(32);
  insert.process(s.l.data(), s.r.data(), 32);
  auto blob = plugins::save_clap_state(*loaded.instance);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->size(), 8u);  // written in pieces of 3, 0 and 5 bytes

  plugins::set_clap_param(*loaded.instance, *loaded.params, 7, 1.5);
  insert.process(s.l.data(), s.r.data(), 32);
  // Makes sure the gain really moved to 1.5, otherwise finding 0.75 after the restore would prove
  // nothing.
  ASSERT_EQ(plugins::list_clap_params(*loaded.instance).at(0).value, 1.5);
  ASSERT_TRUE(plugins::load_clap_state(*loaded.instance, *blob));
  const auto params = plugins::list_clap_params(*loaded.instance);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].id, 7u);
  EXPECT_EQ(params[0].name, "Gain");
  EXPECT_EQ(params[0].value, 0.75);
  EXPECT_EQ(params[0].min, 0.0);
  EXPECT_EQ(params[0].max, 2.0);
  EXPECT_EQ(params[0].default_value, 1.0);

  // Five of the eight bytes: a state that ends early must be reported as a failed load.
  std::vector<std::uint8_t> short_blob(blob->begin(), blob->begin() + 5);
  EXPECT_FALSE(plugins::load_clap_state(*loaded.instance, short_blob));
  // A plug-in without state or parameters gives an empty result or false from these calls, even
  // when handed a blob that another plug-in accepts.
  plugins::LoadedClap no_state = load("latency", "", false);
  EXPECT_FALSE(plugins::save_clap_state(*no_state.instance).has_value());
  EXPECT_FALSE(plugins::load_clap_state(*no_state.instance, *blob));
  EXPECT_TRUE(plugins::list_clap_params(*no_state.instance).empty());
}

TEST(ClapInsertLatency, ImpulseComesOutLateByTheReportedLatency) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  plugins::LoadedClap loaded = load("latency", "", false);
  plugins::ClapInsert insert(loaded);
  EXPECT_EQ(insert.latency_samples(), 64u);
  std::vector<float> out;
  for (int block = 0; block < 3; ++block) {
    StereoBlock s{std::vector<float>(50, 0.0F), std::vector<float>(50, 0.0F)};
    // The impulse enters at frame 5 and leaves at 5 + 64 = 69, which is frame 19 of the second
    // block. The blocks are shorter than the latency, so the delay has to carry over from one call
    // to the next.
    if (block == 0) s.l[5] = s.r[5] = 1.0F;
    insert.process(s.l.data(), s.r.data(), 50);
    out.insert(out.end(), s.l.begin(), s.l.end());
  }
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i == 69 ? 1.0F : 0.0F) << i;
}

TEST(ClapInsertLatency, RestartRequestTakesTheNewLatencyOnlyFromTheReactivation) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  plugins::LoadedClap loaded = load("latency", "", false);
  // Held by pointer so that the test can end the audio side's use of the instance before the
  // restart.
  auto insert = std::make_unique<plugins::ClapInsert>(loaded);
  // Goes straight into the queue that the next block empties. On receiving 100 the plug-in asks
  // for a restart, and that number becomes its latency once it is activated again.
  plugins::push_param_change(*loaded.params, plugins::PluginParamChange{1, 100.0});
  StereoBlock s = ramp(16);
  insert->process(s.l.data(), s.r.data(), 16);
  auto report = plugins::poll_clap_requests(*loaded.instance, *loaded.latency);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->kind, plugins::PluginFeedbackKind::RestartRequested);
  // The running insert still reports 64, because the new figure is not valid until the plug-in has
  // been reactivated.
  EXPECT_EQ(insert->latency_samples(), 64u);
  EXPECT_FALSE(plugins::poll_clap_requests(*loaded.instance, *loaded.latency).has_value());
  // While the audio side holds the instance it is not restarted under it.
  insert.reset();
  // Activates the plug-in again and publishes the latency it then reports, so the shared value
  // goes from 64 to 100 here and not at the request.
  ASSERT_TRUE(plugins::restart_clap(loaded));
  EXPECT_EQ(loaded.latency->load(), 100u);
  EXPECT_TRUE(loaded.instance->active.load());
}

TEST(ClapInstrumentProcess, SinePerNoteOnMainAndMonoSecondPort) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  plugins::LoadedClap loaded = load("instrument", "", true);
  plugins::ClapInstrument synth(loaded);
  std::vector<float> l(256, 0.0F), r(256, 0.0F);
  EXPECT_FALSE(synth.aux_output(1, 256).has_value());  // nothing rendered yet
  // The note starts at frame 100, inside the block, so its timing is visible: the frames before it
  // must stay exactly zero. Note 69 is the A at 440 Hz.
  const plugins::PluginMidiEvent on{100, 0.0F, 69, 127, 0, 1};
  synth.process(l.data(), r.data(), 256, &on, 1);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(l[i], 0.0F) << i;
  // Frame 100 is phase 0; 440 Hz at 48 kHz from there on, left equal right.
  for (int i = 100; i < 256; ++i) {
    // Time counts from the note's start, so frame 100 gives 0 and the peak is 0.25. This is
    // computed in double precision while the output is float, hence the small tolerance.
    const double want = 0.25 * std::sin(2.0 * 3.141592653589793 * 440.0 * (i - 100) / 48000.0);
    ASSERT_NEAR(l[i], want, 1e-6) << i;
    ASSERT_EQ(l[i], r[i]) << i;
  }
  // Index 0 is the main output, which process has already delivered, and 2 is past the last port.
  // Only 1 names a further output.
  EXPECT_FALSE(synth.aux_output(0, 256).has_value());
  EXPECT_FALSE(synth.aux_output(2, 256).has_value());
  auto aux = synth.aux_output(1, 256);
  ASSERT_TRUE(aux.has_value());
  EXPECT_EQ(aux->left, aux->right);  // a mono port feeds both sides
  EXPECT_NEAR(aux->left[200], 0.5F * l[200], 1e-7F);
}

TEST(ClapRealTime, BlocksAllocateNothingOnTheAudioSide) {
  if (!rt_guard_enabled()) GTEST_SKIP() << "allocation guard not built";
  // Loading and building the audio objects allocates, so all of it happens before the guard
  // starts. The clock is not held in this test, since no output is compared.
  plugins::LoadedClap gain = load("gain", "", false);
  plugins::LoadedClap synth_loaded = load("instrument", "", true);
  plugins::ClapInsert insert(gain);
  plugins::ClapInstrument synth(synth_loaded);
  std::vector<float> l(128, 0.1F), r(128, 0.1F);
  const plugins::PluginMidiEvent notes[2] = {{3, 0.0F, 60, 100, 0, 1}, {90, 25.0F, 64, 100, 2, 1}};
  plugins::set_clap_param(*gain.instance, *gain.params, 7, 0.5);
  {
    // The inner block ends the guard before the plug-ins are released, so only the calls inside it
    // are checked.
    RtGuardScope guard;
    for (int block = 0; block < 1000; ++block) {
      insert.set_midi_events(notes, 2);
      insert.process(l.data(), r.data(), 128);
      // The synth gets its notes in the first block alone and holds them until the all-notes-off
      // at block 500, while the insert is given events every time. The pointer stays valid when
      // the count is 0.
      synth.process(l.data(), r.data(), 128, notes, block == 0 ? 2 : 0);
      if (block == 500) synth.all_notes_off();
    }
  }
  SUCCEED();
}

}  // namespace
}  // namespace kv::audio

namespace kv::audio {
namespace {

TEST(ClapInstrumentProcess, UncheckedSamplesBecomeSilenceOnMainAndAuxPorts) {
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  plugins::LoadedClap loaded = load("faults", "kv.test.badsynth", true);
  plugins::ClapInstrument synth(loaded);
  std::vector<float> l(64, 0.0F), r(64, 0.0F);
  // No events at all: a null list is accepted with a count of 0.
  synth.process(l.data(), r.data(), 64, nullptr, 0);
  auto aux = synth.aux_output(1, 64);
  ASSERT_TRUE(aux.has_value());
  for (int i = 0; i < 64; ++i) {
    // Frames 3, 7, 11 and so on carry a good 0.5 and must survive, so bad samples are replaced one
    // by one and the block is not silenced as a whole.
    const float want = i % 4 == 3 ? 0.5F : 0.0F;
    ASSERT_EQ(l[i], want) << i;
    ASSERT_EQ(r[i], want) << i;
    ASSERT_EQ(aux->left[i], want) << i;
  }
  // Bypassing withdraws the extra output at once, although the block rendered above was available
  // a moment before.
  synth.set_bypassed(true);
  EXPECT_FALSE(synth.aux_output(1, 64).has_value());
}

}  // namespace
}  // namespace kv::audio
