// Effect chains start every export from rest: one case per kind of state
// (envelopes, LFO phases, lines, resonators, modulated tails, the amp, the
// pedal board, the rhythm effect), each on an audio track fed a decaying
// burst at beat 1 with settings that hold state past the export's end.
// Three exports in a row give one file, silent before the burst; an export
// after live playing gives the file of the fresh engine's first export.
// And an export sent at once after a burst of set-up commands equals the
// same export sent later. The kinds that follow a tone (the EQ in its
// forms, pitch correction, the harmonizers) are fed one from the first
// frame, and exported while it plays live as well. Each wait takes the event it wants and lets
// others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

// Beat 1 at 120 bpm: where the burst begins; it lasts 0.6 s.
constexpr std::size_t kBurstFrame = 24000;
constexpr std::size_t kBurstFrames = 28800;
// Exports cover beats [0, 4): two seconds.
constexpr double kEndBeats = 4.0;

enum class Rig : std::uint8_t { none, board, rhythm };

struct KindCase {
    const char* name;
    std::vector<std::pair<const char*, double>> settings;
    Rig rig = Rig::none;
    // The amp sounds on silence (its own noise floor): for it the exports
    // must match before the burst as well, but need not be silent there.
    bool silent_on_silence = true;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

double gap(const Wav& a, const Wav& b) {
    if (a.samples.size() != b.samples.size()) return INFINITY;
    double worst = 0.0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        worst = std::max(worst, static_cast<double>(std::fabs(a.samples[i] - b.samples[i])));
    }
    return worst;
}

// Where two exports part: the first and last frames that differ.
std::string where_they_differ(const Wav& a, const Wav& b) {
    if (a.samples.size() != b.samples.size() || a.channels == 0) return "in length";
    std::size_t first = a.samples.size();
    std::size_t last = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        if (a.samples[i] == b.samples[i]) continue;
        first = std::min(first, i);
        last = i;
    }
    if (first == a.samples.size()) return "nowhere";
    return "from frame " + std::to_string(first / a.channels) + " to " + std::to_string(last / a.channels);
}

double both_peak(const Wav& w, std::size_t from, std::size_t to) {
    return std::max(peak(w, 0, from, to), peak(w, 1, from, to));
}

// Noise under a falling ramp, the right side partly a tone.
float burst_sample(std::size_t k, bool right) {
    if (k < kBurstFrame || k >= kBurstFrame + kBurstFrames) return 0.0F;
    std::uint32_t x = static_cast<std::uint32_t>(k) * 2654435761U;
    x ^= x >> 15;
    x *= 2246822519U;
    x ^= x >> 13;
    const float noise = static_cast<float>(x >> 8) / static_cast<float>(1U << 24) * 2.0F - 1.0F;
    const float env = 0.4F * static_cast<float>(kBurstFrame + kBurstFrames - k) / static_cast<float>(kBurstFrames);
    return right ? env * (0.6F * noise + 0.4F * tone(220.0, 1.0, k)) : env * noise;
}

// A lane of three steps at four per beat that gates at random, repeats and
// crushes.
Json rest_lane() {
    std::vector<double> steps(224, 0.0);
    for (std::size_t k = 0; k < 3; ++k) {
        const double step[7] = {1, 3.0 * static_cast<double>(k), 0.6, k == 0 ? 8.0 : 0.0, 0, 0.4, 1};
        std::copy(std::begin(step), std::end(step), steps.begin() + static_cast<std::ptrdiff_t>(7 * k));
    }
    return {{"enabled", true}, {"length", 3}, {"stepsPerBeat", 4}, {"steps", steps}};
}

class FxRestE2E : public EngineTest, public ::testing::WithParamInterface<KindCase> {
  protected:
    void set_up_case(Client& ws, const KindCase& c) {
        const Asset a = make_asset(
            "fx-rest-burst", 2.0, [](std::size_t k) { return burst_sample(k, false); },
            [](std::size_t k) { return burst_sample(k, true); });
        upload(ws, a);
        add_track_with_clip(ws, TrackMix{.id = "fx", .asset = &a, .clip_start_beats = 0.0, .clip_length_beats = 4.0});
        for (const auto& [key, value] : c.settings) {
            ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "fx"}, {"key", key}, {"value", value}});
        }
        if (c.rig == Rig::board) {
            ws.send_json({{"action", "SET_GUITAR_BOARD"},
                          {"track_id", "fx"},
                          {"board",
                           {{"pre", {{{"type", "compressor"}}, {{"type", "phaser"}, {"params", {{"rate", 0.1}}}}}},
                            {"post",
                             {{{"type", "chorus"}, {"params", {{"rate", 0.1}}}},
                              {{"type", "spring"}},
                              {{"type", "delay"}, {"params", {{"time", 700}}}}}}}}});
        } else if (c.rig == Rig::rhythm) {
            const Json lane = rest_lane();
            ws.send_json({{"action", "SET_TRACK_QRHYTHM"},
                          {"track_id", "fx"},
                          {"patch", {{"on", true}, {"seed", 9}, {"lanes", Json::array({lane, lane, lane})}}}});
        }
        // The edits that do not go through the schedule builder are in
        // force before the first export either way; the render waits only
        // for what was sent before it.
        await_rendered(ws, 0.2);
    }
};

TEST_P(FxRestE2E, ExportsStartFromRestAfterExportsAndAfterLivePlaying) {
    const KindCase& c = GetParam();
    Client ws;
    claim_output(ws);
    set_up_case(ws, c);
    if (HasFatalFailure()) return;
    std::optional<Wav> first;
    for (std::uint32_t take = 1; take <= 3; ++take) {
        SCOPED_TRACE(::testing::Message() << "export " << take);
        auto wav = export_mix(ws, 0.0, kEndBeats, take);
        ASSERT_TRUE(wav.has_value());
        ASSERT_TRUE(all_finite(*wav));
        if (c.silent_on_silence) {
            EXPECT_EQ(both_peak(*wav, 0, kBurstFrame), 0.0)
                << (take == 1 ? "it sounds before the burst" : "the last export's tail or state opens this one");
        }
        if (!first) {
            first = std::move(wav);
            continue;
        }
        EXPECT_EQ(gap(*first, *wav), 0.0) << "export " << take << " differs from the first";
    }
    EXPECT_GT(both_peak(*first, kBurstFrame, first->frames()), 0.01) << "the case does not sound";

    // A second and a half of live playing moves every phase and fills every
    // line; the export after the stop is the fresh engine's first.
    ws.send_json({{"action", "SEEK"}, {"position_beats", 0.0}});
    ws.send_json({{"action", "PLAY"}});
    await_played(ws, 1.5);
    if (HasFatalFailure()) return;
    ws.send_json({{"action", "STOP"}});
    const auto after_live = export_mix(ws, 0.0, kEndBeats, 4);
    ASSERT_TRUE(after_live.has_value());
    if (c.silent_on_silence) {
        EXPECT_EQ(both_peak(*after_live, 0, kBurstFrame), 0.0) << "the live playing's tail opens the export";
    }
    EXPECT_EQ(gap(*first, *after_live), 0.0) << "the export after live playing is not a fresh engine's";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FxRestE2E,
    ::testing::Values(
        KindCase{"Compressor", {{"comp.on", 1}, {"comp.threshold", -40}, {"comp.release", 1}, {"comp.adaptive", 1}}},
        KindCase{"Gate", {{"gate.on", 1}, {"gate.threshold", -30}, {"gate.hold", 0.5}, {"gate.release", 2}}},
        KindCase{"Chorus", {{"chorus.on", 1}, {"chorus.rate", 0.1}, {"chorus.mix", 0.5}}},
        KindCase{"Tremolo", {{"tremolo.on", 1}, {"tremolo.rate", 0.1}, {"tremolo.depth", 1}}},
        KindCase{"Resonator", {{"resonator.on", 1}, {"resonator.feedback", 0.99}, {"resonator.mix", 1}}},
        KindCase{"ModulatedReverb",
                 {{"reverb.on", 1}, {"reverb.mod_depth", 1}, {"reverb.shimmer", 0.5}, {"reverb.bloom", 1},
                  {"reverb.decay", 0.9}, {"reverb.mix", 0.5}}},
        KindCase{"DelayWithWow",
                 {{"delay.on", 1}, {"delay.wow", 1}, {"delay.flutter", 1}, {"delay.feedback", 0.8}, {"delay.time", 0.7},
                  {"delay.mix", 0.5}}},
        KindCase{"Amp", {{"guitar.on", 1}, {"guitar.drive", 0.8}, {"guitar.dual", 1}}, Rig::none, false},
        KindCase{"Board", {{"guitar.on", 1}, {"guitar.drive", 0.3}}, Rig::board, false},
        KindCase{"Rhythm", {}, Rig::rhythm}),
    [](const ::testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// ---- Kinds that follow a tone: the export sent while the track plays ----

// A 220 Hz tone at -12 dBFS under the whole clip.
constexpr double kToneHz = 220.0;
constexpr double kToneAmp = 0.25;

enum class Place : std::uint8_t { track, master };

struct ToneCase {
    const char* name;
    const char* params;  // SET_TRACK_FX / SET_MASTER_FX
    Place place = Place::track;
    const char* board = nullptr;  // SET_GUITAR_BOARD's board, on the track, the amp on
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class FxToneRestE2E : public EngineTest, public ::testing::WithParamInterface<ToneCase> {
  protected:
    // The track and its tone, waited for; the effect's settings sent with
    // no wait, so the export that follows at once meets them just mounted.
    void set_up_case(Client& ws, const ToneCase& c) {
        const Asset a = make_asset(
            "fx-rest-tone", 2.0, [](std::size_t k) { return tone(kToneHz, kToneAmp, k); },
            [](std::size_t k) { return tone(kToneHz, kToneAmp, k); });
        upload(ws, a);
        add_track_with_clip(ws, TrackMix{.id = "tone", .asset = &a, .clip_start_beats = 0.0, .clip_length_beats = 4.0});
        if (c.place == Place::master) {
            ws.send_json({{"action", "SET_MASTER_FX"}, {"params", Json::parse(c.params)}});
        } else {
            ws.send_json({{"action", "SET_TRACK_FX"}, {"track_id", "tone"}, {"params", Json::parse(c.params)}});
        }
        if (c.board != nullptr) {
            ws.send_json({{"action", "SET_TRACK_FX_PARAM"}, {"track_id", "tone"}, {"key", "guitar.on"}, {"value", 1}});
            ws.send_json({{"action", "SET_GUITAR_BOARD"}, {"track_id", "tone"}, {"board", Json::parse(c.board)}});
        }
    }
};

// Set in one burst with the first export, exported again once mounted, a
// third time right after, and once more sent while the track plays the
// tone live: the four files are one, sample for sample.
TEST_P(FxToneRestE2E, ExportsSentAtOnceAfterAnotherAndWhilePlayingAreAFreshEnginesExport) {
    const ToneCase& c = GetParam();
    Client ws;
    claim_output(ws);
    set_up_case(ws, c);
    if (HasFatalFailure()) return;
    const auto at_once = export_mix(ws, 0.0, kEndBeats, 1);
    ASSERT_TRUE(at_once.has_value());
    ASSERT_TRUE(all_finite(*at_once));
    await_rendered(ws, 0.5);
    if (HasFatalFailure()) return;
    const auto settled = export_mix(ws, 0.0, kEndBeats, 2);
    ASSERT_TRUE(settled.has_value());
    EXPECT_GT(both_peak(*settled, 0, settled->frames()), 0.01) << "the case does not sound";
    const auto again = export_mix(ws, 0.0, kEndBeats, 3);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(gap(*settled, *again), 0.0) << "the second of two exports differs by " << db_of(gap(*settled, *again))
                                          << " dBFS";
    EXPECT_EQ(gap(*settled, *at_once), 0.0) << "the export set in one burst with its settings differs by "
                                            << db_of(gap(*settled, *at_once)) << " dBFS, "
                                            << where_they_differ(*settled, *at_once);

    // The tone sounding through the effect when the export is asked for.
    ws.send_json({{"action", "SEEK"}, {"position_beats", 0.0}});
    ws.send_json({{"action", "PLAY"}});
    await_played(ws, 1.2);
    if (HasFatalFailure()) return;
    const auto while_playing = export_mix(ws, 0.0, kEndBeats, 4);
    ASSERT_TRUE(while_playing.has_value());
    EXPECT_EQ(gap(*settled, *while_playing), 0.0)
        << "the export sent while the track plays differs by " << db_of(gap(*settled, *while_playing)) << " dBFS";
}

constexpr const char* kThreeBandEq = R"({"eqOn":true,"eqLow":9,"eqMid":-9,"eqMidFreq":300,"eqHigh":9})";
constexpr const char* kBellEq = R"({"eqOn":true,"eq":{"on":true,"bands":[{"type":"bell","freq":220,"gain":6,"q":1}]}})";
constexpr const char* kLinearEq =
    R"({"eqOn":true,"eq":{"on":true,"phaseMode":"linear","linearQuality":1,)"
    R"("bands":[{"type":"lowshelf","freq":300,"gain":9,"q":1}]}})";
constexpr const char* kDynamicEq =
    R"({"eqOn":true,"eq":{"on":true,"bands":[{"type":"bell","freq":220,"gain":0,"q":1,)"
    R"("dyn":"down","dynThreshold":-30,"dynRange":-12,"dynRelease":500}]}})";
constexpr const char* kPitchFix =
    R"({"pitchFixOn":true,"pitchFixSpeed":500,"pitchFixAmount":1,"pitchFixRoot":1,"pitchFixScale":1})";
constexpr const char* kHarmonizer =
    R"({"harmOn":true,"harmMix":1,"harmDry":0.5,"harmGlide":300,"harmV1Level":0,"harmV1Delay":40,)"
    R"("harmTune":1,"harmKeySource":0,"harmScaleMask":2741})";

INSTANTIATE_TEST_SUITE_P(
    Kinds, FxToneRestE2E,
    ::testing::Values(ToneCase{"ThreeBandEq", kThreeBandEq}, ToneCase{"BellEq", kBellEq},
                      ToneCase{"LinearPhaseEq", kLinearEq}, ToneCase{"DynamicEq", kDynamicEq},
                      ToneCase{"PitchFix", kPitchFix}, ToneCase{"Harmonizer", kHarmonizer},
                      ToneCase{"MasterThreeBandEq", kThreeBandEq, Place::master},
                      ToneCase{"MasterPitchFix", kPitchFix, Place::master},
                      ToneCase{"MasterHarmonizer", kHarmonizer, Place::master},
                      ToneCase{"HarmonizerPedal", "{}", Place::track,
                               R"({"post":[{"type":"harmonizer","params":{"v1":4,"v1Level":1,"mix":0.7}}]})"}),
    [](const ::testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

// ---- An export sent at once after its set-up ----

struct BurstCase {
    const char* name;
    bool send_to_return;  // the reverb on a return fed by a send, else comp and delay on the track
};

void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.name; }

// An instrument track playing "synth-fm" notes over beats 0..4, sent in
// one burst with the effects, no event awaited.
void send_burst(Client& ws, const BurstCase& c) {
    if (c.send_to_return) {
        ws.send_json({{"action", "ADD_RETURN_TRACK"}, {"name", "Verb"}, {"track_id", "r1"}});
        ws.send_json({{"action", "SET_TRACK_FX"},
                      {"track_id", "r1"},
                      {"params", {{"reverbOn", true}, {"reverbDecay", 0.85}, {"reverbMix", 1.0}, {"reverbSize", 0.9}}}});
    }
    ws.send_json({{"action", "ADD_TRACK"}, {"kind", "instrument"}, {"name", "fm"}, {"track_id", "fm"}});
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", "fm"}, {"preset", "synth-fm"}});
    Json notes = Json::array();
    for (int i = 0; i < 6; ++i) {
        notes.push_back({{"id", "n" + std::to_string(i)},
                         {"start_beats", 0.5 * i},
                         {"length_beats", 0.4},
                         {"note", 57 + 3 * i},
                         {"velocity", 100},
                         {"channel", 0}});
    }
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", "fm"},
                  {"clip_id", "fm-notes"},
                  {"name", "notes"},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", kEndBeats},
                  {"midi_notes", notes}});
    if (c.send_to_return) {
        ws.send_json({{"action", "SET_TRACK_SEND"}, {"track_id", "fm"}, {"target_id", "r1"}, {"level", 0.3},
                      {"pre_fader", false}});
    } else {
        ws.send_json({{"action", "SET_TRACK_FX"},
                      {"track_id", "fm"},
                      {"params",
                       {{"compOn", true}, {"compThreshold", -30}, {"compRatio", 8}, {"compRelease", 1},
                        {"delayOn", true}, {"delayTime", 0.6}, {"delayFeedback", 0.6}, {"delayMix", 0.5}}}});
    }
}

class FxBurstE2E : public EngineTest, public ::testing::WithParamInterface<BurstCase> {};

// Sent right behind its set-up, the export meets chains mounted a moment
// before its first frame, their settings still where they were built; sent
// two seconds later, chains that have run for a while. Both must give the
// file the settings ask for.
TEST_P(FxBurstE2E, AnExportSentAtOnceEqualsOneSentLater) {
    const BurstCase& c = GetParam();
    Client ws;
    claim_output(ws);
    send_burst(ws, c);
    const auto at_once = export_mix(ws, 0.0, kEndBeats, 1);
    ASSERT_TRUE(at_once.has_value());
    ASSERT_TRUE(all_finite(*at_once));
    await_rendered(ws, 2.0);
    if (HasFatalFailure()) return;
    const auto later = export_mix(ws, 0.0, kEndBeats, 2);
    ASSERT_TRUE(later.has_value());
    EXPECT_GT(both_peak(*later, 0, later->frames()), 0.01) << "the case does not sound";
    const double worst = gap(*at_once, *later);
    EXPECT_LT(worst, 1e-5) << "the export sent at once differs by " << db_of(worst) << " dBFS";
}

INSTANTIATE_TEST_SUITE_P(Burst, FxBurstE2E,
                         ::testing::Values(BurstCase{"ReturnReverbFedByASend", true},
                                           BurstCase{"TrackCompressorAndDelay", false}),
                         [](const ::testing::TestParamInfo<BurstCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kv::e2e
