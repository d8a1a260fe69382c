// A render starts its hosted plug-ins from rest: the same export twice in a
// row gives the same file, though the first one's instrument or effect still
// rings when the second begins (beats [0, 2) with the sound reaching the
// export's end). Our own ringing CLAP and VST3 plug-ins show it exactly;
// the mda collection beside the checkout shows it on a plug-in we did not
// write. Each wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <ostream>
#include <string>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

// Beat 1 at 120 bpm: where each case's sound begins.
constexpr std::size_t kSoundFrame = 24000;

struct RingCase {
    const char* name;
    const char* format;  // "CLAP" or "VST3"
    const char* plugin_id;
    bool instrument;  // else an insert fed a short burst at beat 1
};

void PrintTo(const RingCase& c, std::ostream* os) { *os << c.name; }

std::string ring_path(const RingCase& c) {
    return std::string(c.format) == "CLAP" ? std::string(KV_TEST_CLAP_DIR) + "/kv-test-ring.clap"
                                           : std::string(KV_TEST_VST3_DIR) + "/KvRing.vst3";
}

double worst_gap(const Wav& a, const Wav& b) {
    if (a.samples.size() != b.samples.size()) return INFINITY;
    double worst = 0.0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(a.samples[i] - b.samples[i])));
    }
    return worst;
}

// A MIDI track playing note 69 from beat 1 to 2 on the instrument.
void ring_instrument(Client& ws, const RingCase& c, const std::string& path) {
    add_track(ws, "ring", "midi");
    add_note69_clip(ws, "ring");
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", "ring"},
                  {"path", path},
                  {"plugin_id", c.plugin_id},
                  {"format", c.format}});
    const Json loaded = ws.wait_event("INSTRUMENT_LOADED");
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
}

// An audio track whose clip is silent but for a tenth of a second of tone
// at beat 1, through the effect.
void ring_insert(Client& ws, const RingCase& c, const std::string& path) {
    const Asset burst = make_asset(
        std::string("ring-burst-") + c.format, 1.5,
        [](std::size_t k) { return k >= kSoundFrame && k < kSoundFrame + 4800 ? tone(1000.0, 0.25, k) : 0.0F; },
        [](std::size_t k) { return k >= kSoundFrame && k < kSoundFrame + 4800 ? tone(1000.0, 0.25, k) : 0.0F; });
    upload(ws, burst);
    add_track_with_clip(ws, TrackMix{.id = "ring", .asset = &burst, .clip_start_beats = 0.0, .clip_length_beats = 3.0});
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", path},
                  {"format", c.format},
                  {"plugin_id", c.plugin_id},
                  {"track_id", "ring"},
                  {"instance_id", "echo"}});
    const Json loaded = ws.wait([](const Json& e) { return e.value("event", "") == "PLUGIN_LOADED"; });
    ASSERT_TRUE(loaded.is_object());
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
    // On a loaded machine the live stream may have switched the effect off
    // for overrunning its time; a render meeting it off fails instead.
    command(ws, {{"action", "SET_PLUGIN_BYPASS"}, {"track_id", "ring"}, {"instance_id", "echo"}, {"bypassed", false}},
            "TRACK_CHANGED");
}

class RenderRestE2E : public EngineTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RenderRestE2E, TheSameExportTwiceGivesTheSameFile) {
    const RingCase& c = GetParam();
    Client ws;
    claim_output(ws);
    if (c.instrument) {
        ring_instrument(ws, c, ring_path(c));
    } else {
        ring_insert(ws, c, ring_path(c));
    }
    if (HasFatalFailure()) return;
    const auto first = export_mix(ws, 0.0, 2.0, 1);
    ASSERT_TRUE(first.has_value());
    const auto second = export_mix(ws, 0.0, 2.0, 2);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(peak(*first, 0, 0, kSoundFrame), 0.0);
    EXPECT_GT(peak(*first, 0, kSoundFrame, first->frames()), 0.1) << "the case does not sound";
    // Still ringing at the export's end: the second render begins while it
    // would, were the plug-in not reset.
    EXPECT_GT(peak(*first, 0, first->frames() - 2400, first->frames()), 0.01);
    EXPECT_EQ(peak(*second, 0, 0, kSoundFrame), 0.0) << "the first export's tail opens the second";
    EXPECT_EQ(worst_gap(*first, *second), 0.0);
}

INSTANTIATE_TEST_SUITE_P(Ringing, RenderRestE2E,
                         ::testing::Values(RingCase{"ClapInstrument", "CLAP", "kv.test.ring", true},
                                           RingCase{"Vst3Instrument", "VST3", "KV Ring", true},
                                           RingCase{"ClapInsert", "CLAP", "kv.test.echo", false},
                                           RingCase{"Vst3Insert", "VST3", "KV Echo", false}),
                         [](const ::testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

class ThirdPartyRestE2E : public EngineTest {};

// "mda JX10" plays note 69 from beat 1 to 2 in both exports; its release
// rings past the first one's end. Its LFO runs on through a reset, so the
// two files may differ in the note's vibrato; neither may sound before it.
TEST_F(ThirdPartyRestE2E, AnMdaInstrumentStartsEachExportSilent) {
    const std::string mda = std::string(KV_TEST_SHARED_PLUGINS_DIR) + "/mda-vst3.vst3";
    if (!std::filesystem::exists(mda)) {
        GTEST_SKIP() << "no third-party VST3 bundle at " << mda << " (../shared/plugins is absent)";
    }
    Client ws;
    claim_output(ws);
    ring_instrument(ws, RingCase{"MdaJx10", "VST3", "mda JX10", true}, mda);
    if (HasFatalFailure()) return;
    for (std::uint32_t take = 1; take <= 2; ++take) {
        SCOPED_TRACE(take);
        const auto wav = export_mix(ws, 0.0, 2.0, take);
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        EXPECT_EQ(peak(*wav, 0, 0, kSoundFrame), 0.0) << "a tail of the last export opens this one";
        EXPECT_EQ(peak(*wav, 1, 0, kSoundFrame), 0.0) << "a tail of the last export opens this one";
        EXPECT_GT(peak(*wav, 0, kSoundFrame, wav->frames()), 0.01) << "the note never sounds";
    }
}

}  // namespace
}  // namespace kv::e2e
