// A VST3 instrument we did not write (the mda collection kept beside the
// checkout in ../shared/plugins) played through this host's load and audio
// side: a note must sound from its frame, at its pitch. Skips, saying why,
// where the bundle is absent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "plugins/vst3_instance.hpp"
#include "../support/plugin_call_time.hpp"
#include "../../support/fundamental.hpp"

namespace kv::audio {
namespace {

constexpr double kMdaRate = 48000.0;

std::string mda_bundle() { return std::string(KV_TEST_SHARED_PLUGINS_DIR) + "/mda-vst3.vst3"; }

struct MdaCase {
  const char* plugin_id;  // "" is the bundle's default instrument
  const char* name;
};

// Note 69 from frame 24000 (beat 1 at 120 bpm) in blocks of 256, the note
// in the middle of its block: silence before it, sound from that frame, at
// 440 Hz.
TEST(Vst3RealInstrument, MdaInstrumentsSoundAtTheNotesPitchFromItsFrame) {
  if (!std::filesystem::exists(mda_bundle())) {
    GTEST_SKIP() << "no third-party VST3 bundle at " << mda_bundle() << " (../shared/plugins is absent)";
  }
  // Every call is waited for: no block of the take goes without its call.
  testing::TestCallTime time(plugins::ensure_plugin_call_pool());
  for (const MdaCase c : {MdaCase{"", "mda DX10"}, MdaCase{"mda Piano", "mda Piano"}}) {
    SCOPED_TRACE(c.name);
    auto loaded = plugins::load_vst3(mda_bundle(), c.plugin_id, kMdaRate, true);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(loaded->name, c.name);
    ASSERT_EQ(loaded->outputs.size(), 1U);
    EXPECT_EQ(loaded->outputs[0].channel_count, 2U);
    auto synth = plugins::make_vst3_instrument(*loaded);
    constexpr std::uint32_t kBlock = 256;
    constexpr std::size_t kNoteFrame = 24000;
    constexpr std::size_t kFrames = 188 * kBlock;  // a second, in whole blocks
    std::vector<float> left(kFrames, 0.0F), right(kFrames, 0.0F);
    plugins::PluginTransport transport;
    transport.playing = 1;
    for (std::size_t at = 0; at < kFrames; at += kBlock) {
      transport.position_samples = at;
      transport.position_beats = static_cast<double>(at) / kMdaRate * 2.0;
      synth->set_transport(transport);
      const bool note_here = kNoteFrame >= at && kNoteFrame < at + kBlock;
      const plugins::PluginMidiEvent on{static_cast<std::uint32_t>(kNoteFrame - at), 0.0F, 69, 100, 0, 1};
      synth->process(left.data() + at, right.data() + at, kBlock, note_here ? &on : nullptr, note_here ? 1 : 0);
    }
    const auto first = static_cast<std::size_t>(
        std::find_if(left.begin(), left.end(), [](float v) { return std::fabs(v) > 1e-5F; }) - left.begin());
    EXPECT_GE(first, kNoteFrame) << "sound before the note";
    EXPECT_LE(first, kNoteFrame + 32) << "the note starts late or never";
    if (first >= kFrames) continue;
    EXPECT_NEAR(kv::test::fundamental_hz(left.data(), 1, kNoteFrame + 2400, 4096, kMdaRate), 440.0, 4.4);
    EXPECT_NEAR(kv::test::fundamental_hz(right.data(), 1, kNoteFrame + 9600, 4096, kMdaRate), 440.0, 4.4);
    synth.reset();
    plugins::release_vst3(loaded->instance, true);
  }
}

}  // namespace
}  // namespace kv::audio
