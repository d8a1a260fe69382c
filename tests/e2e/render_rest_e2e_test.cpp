// A render starts its hosted plug-ins and the engine's own instruments from
// rest: the same export three times in a row gives the same file, though
// each export's instrument or effect still rings when the next one begins
// (the sound reaching the export's end), and an export after live playing
// is the export of a fresh engine. Our own ringing CLAP and VST3 plug-ins show it exactly: the CLAP
// ones that clear in reset() and the ones that, as many real CLAP plug-ins
// do, clear only when activated. The mda collection and the CLAP example
// collection beside the checkout show it on plug-ins we did not write.
// Each wait takes the event it wants and lets others pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "test_plugin_dirs.hpp"
#include "e2e_support.hpp"

namespace kv::e2e {
namespace {

// Beat 1 at 120 bpm: where each ringing case's sound begins.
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

// The larger of the two sides' peaks over frames [from, to).
double stereo_peak(const Wav& w, std::size_t from, std::size_t to) {
    return std::max(peak(w, 0, from, to), peak(w, 1, from, to));
}

// SET_TRACK_INSTRUMENT_PLUGIN on `track`, waiting for its INSTRUMENT_LOADED.
void load_instrument(Client& ws, const std::string& track, const std::string& path, const std::string& plugin_id,
                     const std::string& format) {
    ws.send_json({{"action", "SET_TRACK_INSTRUMENT_PLUGIN"},
                  {"track_id", track},
                  {"path", path},
                  {"plugin_id", plugin_id},
                  {"format", format}});
    const Json loaded = ws.wait([&](const Json& e) {
        return e.value("event", "") == "INSTRUMENT_LOADED" && e.value("track_id", "") == track;
    });
    ASSERT_TRUE(loaded.is_object()) << "no INSTRUMENT_LOADED for " << plugin_id;
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
}

// LOAD_PLUGIN of an insert `instance` on `track`, waiting for its PLUGIN_LOADED.
void load_insert_plugin(Client& ws, const std::string& track, const std::string& instance, const std::string& path,
                        const std::string& plugin_id, const std::string& format) {
    ws.send_json({{"action", "LOAD_PLUGIN"},
                  {"path", path},
                  {"format", format},
                  {"plugin_id", plugin_id},
                  {"track_id", track},
                  {"instance_id", instance}});
    const Json loaded = ws.wait([&](const Json& e) {
        return e.value("event", "") == "PLUGIN_LOADED" && e.value("track_id", "") == track &&
               e.value("instance_id", "") == instance;
    });
    ASSERT_TRUE(loaded.is_object()) << "no PLUGIN_LOADED for " << plugin_id;
    ASSERT_EQ(loaded["ok"], true) << loaded.dump();
}

// On a loaded machine the live stream may switch an insert off for
// overrunning its time between two exports, and a render meeting it off
// fails instead: as a user would, each export switches it on first.
void switch_insert_on(Client& ws, const std::string& track, const std::string& instance) {
    ws.send_json(
        {{"action", "SET_PLUGIN_BYPASS"}, {"track_id", track}, {"instance_id", instance}, {"bypassed", false}});
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == track;
                  }).is_object())
        << "no TRACK_CHANGED for " << track;
}

// A MIDI track playing note 69 from beat 1 to 2 on the instrument.
void ring_instrument(Client& ws, const RingCase& c, const std::string& path) {
    add_track(ws, "ring", "midi");
    add_note69_clip(ws, "ring");
    load_instrument(ws, "ring", path, c.plugin_id, c.format);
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
    load_insert_plugin(ws, "ring", "echo", path, c.plugin_id, c.format);
}

class RestE2E : public EngineTest {
  protected:
    // Exports beats [0, end_beats) three times in a row, calling
    // `before_each` (when given) before each: every file must be silent on
    // both sides before `sound_frame` and equal the first sample for sample.
    // Returns the first.
    std::optional<Wav> export_thrice_alike(Client& ws, double end_beats, std::size_t sound_frame,
                                           const std::function<void()>& before_each = {}) {
        std::optional<Wav> first;
        for (std::uint32_t take = 1; take <= 3; ++take) {
            SCOPED_TRACE(::testing::Message() << "export " << take);
            if (before_each) before_each();
            if (HasFatalFailure()) return std::nullopt;
            auto wav = export_mix(ws, 0.0, end_beats, take);
            if (!wav) return std::nullopt;  // export_mix said why
            EXPECT_TRUE(all_finite(*wav));
            const double early = stereo_peak(*wav, 0, sound_frame);
            EXPECT_EQ(early, 0.0) << (take == 1 ? "it sounds before its first note or burst"
                                                : "the last export's tail opens this one")
                                  << ": peak " << early << " before " << static_cast<double>(sound_frame) / kRate
                                  << " s, the first sample above 0 at "
                                  << static_cast<double>(first_frame_above(*wav, 0.0F)) / kRate << " s";
            if (!first) {
                first = std::move(wav);
                continue;
            }
            EXPECT_EQ(worst_gap(*first, *wav), 0.0) << "export " << take << " differs from the first";
        }
        return first;
    }
};

class RenderRestE2E : public RestE2E, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RenderRestE2E, ThreeExportsInARowGiveTheSameFile) {
    const RingCase& c = GetParam();
    Client ws;
    claim_output(ws);
    if (c.instrument) {
        ring_instrument(ws, c, ring_path(c));
    } else {
        ring_insert(ws, c, ring_path(c));
    }
    if (HasFatalFailure()) return;
    const std::function<void()> before_each = c.instrument ? std::function<void()>{}
                                                           : [&ws] { switch_insert_on(ws, "ring", "echo"); };
    const auto first = export_thrice_alike(ws, 2.0, kSoundFrame, before_each);
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(peak(*first, 0, kSoundFrame, first->frames()), 0.1) << "the case does not sound";
    // Still ringing at the export's end: the next render begins while it
    // would, were the plug-in not brought back to rest.
    EXPECT_GT(peak(*first, 0, first->frames() - 2400, first->frames()), 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    Ringing, RenderRestE2E,
    ::testing::Values(RingCase{"ClapInstrument", "CLAP", "kv.test.ring", true},
                      RingCase{"Vst3Instrument", "VST3", "KV Ring", true},
                      RingCase{"ClapInsert", "CLAP", "kv.test.echo", false},
                      RingCase{"Vst3Insert", "VST3", "KV Echo", false},
                      // reset() leaves these ringing: only activation clears them.
                      RingCase{"ClapActivationInstrument", "CLAP", "kv.test.activation-ring", true},
                      RingCase{"ClapActivationInsert", "CLAP", "kv.test.activation-echo", false}),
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

// ---- The CLAP example collection: reset() leaves it as it is ----

struct ParamValue {
    std::uint32_t id;
    double value;
};

// Every export covers beats [0, 4) at 120 bpm: two seconds.
constexpr double kExampleEndBeats = 4.0;
constexpr double kExampleSecs = 2.0;

// SET_PLUGIN_PARAM has no answer, goes to the plug-in host thread (which an
// export's fence does not wait for) and reaches a CLAP plug-in only in its
// next `process` call. The host answers GET_PLUGIN_PARAMS after every
// command sent to it before, with what the plug-in itself reports: asked
// again after each tenth of a second of rendered audio until it reports
// every value, the changes are in force before the first export, however
// slowly the machine renders. `before_each_ask` switches an insert on again:
// a switched-off insert is not called and takes nothing.
void set_params_in_force(Client& ws, const std::string& track, const std::string& instance,
                         const std::vector<ParamValue>& params, const std::function<void()>& before_each_ask) {
    for (const ParamValue& p : params) {
        ws.send_json({{"action", "SET_PLUGIN_PARAM"},
                      {"track_id", track},
                      {"instance_id", instance},
                      {"param_id", p.id},
                      {"value", p.value}});
    }
    std::string last;
    for (int ask = 0; ask < 50; ++ask) {
        if (before_each_ask) before_each_ask();
        if (::testing::Test::HasFatalFailure()) return;
        ws.send_json({{"action", "GET_PLUGIN_PARAMS"}, {"track_id", track}, {"instance_id", instance}});
        const Json got = ws.wait([&](const Json& e) {
            return e.value("event", "") == "PLUGIN_PARAMS" && e.value("track_id", "") == track &&
                   e.value("instance_id", "") == instance;
        });
        ASSERT_TRUE(got.is_object()) << "no PLUGIN_PARAMS for " << track;
        last = got.dump();
        bool all_in_force = true;
        for (const ParamValue& p : params) {
            const auto& list = got["params"];
            const auto it = std::find_if(list.begin(), list.end(),
                                         [&](const Json& q) { return q.value("id", std::uint32_t{0}) == p.id; });
            ASSERT_NE(it, list.end()) << "the plug-in has no parameter " << p.id << ": " << last;
            all_in_force = all_in_force && std::fabs(it->value("value", -1.0) - p.value) < 1e-9;
        }
        if (all_in_force) return;
        await_rendered(ws, 0.1);
        if (::testing::Test::HasFatalFailure()) return;
    }
    FAIL() << "the plug-in never reported the values set: " << last;
}

// The collection's filter, cut-off all the way down and resonance near
// self-oscillation: the burst sets it ringing well past the export's end.
// It clears on activation. (The collection's synth is not here: it keeps
// a releasing voice through reset(), deactivation and activation, a choke
// and a state reload alike, so no call a host can make brings it to rest.)
TEST_F(RestE2E, TheClapExampleFilterStartsEachExportFromRest) {
    const std::string file = std::string(KV_TEST_SHARED_PLUGINS_DIR) + "/clap-plugins.clap";
    if (!std::filesystem::exists(file)) {
        GTEST_SKIP() << "no third-party CLAP file at " << file << " (../shared/plugins is absent)";
    }
    Client ws;
    claim_output(ws);
    const std::string track = "example";
    const std::string instance = "filter";
    // An impulse at 0.5 s, and a low burst just before the export's end.
    const std::size_t impulse = frame_at(0.5);
    const std::size_t burst_from = frame_at(1.85);
    const std::size_t burst_to = frame_at(1.95);
    const auto side = [=](std::size_t k) {
        if (k == impulse) return 0.5F;
        return k >= burst_from && k < burst_to ? tone(20.0, 0.05, k) : 0.0F;
    };
    const Asset clip = make_asset("impulse-and-burst", kExampleSecs, side, side);
    upload(ws, clip);
    add_track_with_clip(
        ws, TrackMix{.id = track, .asset = &clip, .clip_start_beats = 0.0, .clip_length_beats = kExampleEndBeats});
    load_insert_plugin(ws, track, instance, file, "com.github.free-audio.clap.svf", "CLAP");
    const std::function<void()> switch_on = [&ws, &track, &instance] { switch_insert_on(ws, track, instance); };
    if (HasFatalFailure()) return;
    set_params_in_force(ws, track, instance, {{1024, 0.0}, {1025, 0.98}}, switch_on);
    if (HasFatalFailure()) return;

    const auto first = export_thrice_alike(ws, kExampleEndBeats, impulse, switch_on);
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(stereo_peak(*first, impulse, first->frames()), 0.01) << "the filter does not sound";
    // Still sounding at the export's end: the next render begins while it
    // would, were the plug-in not brought back to rest.
    EXPECT_GT(stereo_peak(*first, first->frames() - 2400, first->frames()), 0.01);
}

// ---- The engine's own instruments ----

enum class Builtin : std::uint8_t { Synth, Sampler, Kick };

struct BuiltinCase {
    const char* name;
    Builtin kind;
};

void PrintTo(const BuiltinCase& c, std::ostream* os) { *os << c.name; }

// Beats [0, 4): two seconds, the note from beat 1 held to 3.9.
constexpr double kHeldEndBeats = 4.0;

// A MIDI clip over beats 0..4 holding `note` from beat 1 to 3.9.
void add_held_note(Client& ws, const std::string& track, int note) {
    ws.send_json({{"action", "ADD_CLIP"},
                  {"track_id", track},
                  {"clip_id", "held"},
                  {"name", "held"},
                  {"kind", "midi"},
                  {"start_beats", 0.0},
                  {"length_beats", kHeldEndBeats},
                  {"midi_notes",
                   {{{"id", "n"}, {"start_beats", 1.0}, {"length_beats", 2.9}, {"note", note}, {"velocity", 100},
                     {"channel", 0}}}}});
    ASSERT_TRUE(ws.wait([](const Json& e) {
                      return e.value("event", "") == "CLIP_ADDED" && e["clip"].value("id", "") == "held";
                  }).is_object())
        << "no CLIP_ADDED on " << track;
}

// An instrument track playing the built-in `preset` with the voice overrides.
void add_preset_track(Client& ws, const std::string& track, const std::string& preset, const Json& voice) {
    add_track(ws, track, "instrument");
    Json frame = {{"action", "SET_TRACK_INSTRUMENT_PRESET"}, {"track_id", track}, {"preset", preset}};
    if (!voice.is_null()) frame["voice"] = voice;
    ws.send_json(frame);
    ASSERT_TRUE(ws.wait([&](const Json& e) {
                      return e.value("event", "") == "TRACK_CHANGED" && e["track"].value("id", "") == track &&
                             e["track"].value("instrument_preset", "") == preset;
                  }).is_object())
        << "the preset " << preset << " was not taken";
}

struct KickSetting {
    const char* key;
    double value;
};

class BuiltinRestE2E : public RestE2E, public ::testing::WithParamInterface<BuiltinCase> {
  protected:
    // Each case rings for seconds after its note ends, well past the
    // export's end.
    void set_up(Client& ws, Builtin kind) {
        switch (kind) {
            case Builtin::Synth:
                add_preset_track(ws, "lead", "synth", {{"release", 10}});
                if (HasFatalFailure()) return;
                add_held_note(ws, "lead", 69);
                return;
            case Builtin::Sampler: {
                // A 10 s tone under an 8 s release.
                const auto sine = [](std::size_t k) { return tone(440.0, 0.5, k); };
                upload(ws, make_asset("rest-tone", 10.0, sine, sine));
                add_track(ws, "smp", "sampler");
                const Json patch = {{"asset_hash", "rest-tone"}, {"root_note", 69}, {"attack", 0}, {"release", 8}};
                ws.send_json({{"action", "SET_SAMPLER"}, {"track_id", "smp"}, {"sampler", patch}});
                ASSERT_TRUE(engine_->wait_for_line("Sampler mounted on smp", std::chrono::seconds(60)));
                add_held_note(ws, "smp", 69);
                return;
            }
            case Builtin::Kick:
                // Full level for 4 s after the hit, then a 4 s release; its
                // noise layer draws from the voice's generator every sample.
                add_preset_track(ws, "kick", "synth-kick", nullptr);
                if (HasFatalFailure()) return;
                for (const KickSetting& p : {KickSetting{"sustain", 1.0}, {"decay", 4.0}, {"release", 4.0}}) {
                    ws.send_json({{"action", "SET_KICK_PARAM"}, {"key", p.key}, {"value", p.value}});
                }
                add_held_note(ws, "kick", 36);
                return;
        }
    }
};

TEST_P(BuiltinRestE2E, ExportsStartFromRestAfterExportsAndAfterLivePlaying) {
    Client ws;
    claim_output(ws);
    set_up(ws, GetParam().kind);
    if (HasFatalFailure()) return;
    // The first export is a fresh engine's.
    const auto fresh = export_thrice_alike(ws, kHeldEndBeats, kSoundFrame);
    ASSERT_TRUE(fresh.has_value());
    EXPECT_GT(stereo_peak(*fresh, kSoundFrame, fresh->frames()), 0.05) << "the case does not sound";
    EXPECT_GT(stereo_peak(*fresh, fresh->frames() - 2400, fresh->frames()), 0.01)
        << "the case no longer rings when the export ends";

    // Three seconds of live playing leave the note releasing at the stop.
    ws.send_json({{"action", "SEEK"}, {"position_beats", 0.0}});
    ws.send_json({{"action", "PLAY"}});
    await_played(ws, 3.0);
    if (HasFatalFailure()) return;
    ws.send_json({{"action", "STOP"}});
    const auto after_live = export_mix(ws, 0.0, kHeldEndBeats, 4);
    ASSERT_TRUE(after_live.has_value());
    const double early = stereo_peak(*after_live, 0, kSoundFrame);
    EXPECT_EQ(early, 0.0) << "the live playing's tail opens the export: peak " << early;
    EXPECT_EQ(worst_gap(*fresh, *after_live), 0.0) << "the export after live playing is not a fresh engine's";
}

INSTANTIATE_TEST_SUITE_P(Ringing, BuiltinRestE2E,
                         ::testing::Values(BuiltinCase{"Synth", Builtin::Synth},
                                           BuiltinCase{"Sampler", Builtin::Sampler},
                                           BuiltinCase{"Kick", Builtin::Kick}),
                         [](const ::testing::TestParamInfo<BuiltinCase>& info) {
                             return std::string(info.param.name);
                         });

// The built-in synth's tail into a resonant CLAP filter: the plug-in is
// reset before each export, and the synth, silent from the export's set-up
// on, never excites it again before the first note.
TEST_F(RestE2E, ASynthTailNeverExcitesTheResetClapFilterAgain) {
    const std::string file = std::string(KV_TEST_SHARED_PLUGINS_DIR) + "/clap-plugins.clap";
    if (!std::filesystem::exists(file)) {
        GTEST_SKIP() << "no third-party CLAP file at " << file << " (../shared/plugins is absent)";
    }
    Client ws;
    claim_output(ws);
    add_preset_track(ws, "lead", "synth", {{"release", 10}});
    if (HasFatalFailure()) return;
    add_held_note(ws, "lead", 69);
    if (HasFatalFailure()) return;
    load_insert_plugin(ws, "lead", "filter", file, "com.github.free-audio.clap.svf", "CLAP");
    const std::function<void()> switch_on = [&ws] { switch_insert_on(ws, "lead", "filter"); };
    if (HasFatalFailure()) return;
    set_params_in_force(ws, "lead", "filter", {{1024, 0.35}, {1025, 0.98}}, switch_on);
    if (HasFatalFailure()) return;
    const auto first = export_thrice_alike(ws, kHeldEndBeats, kSoundFrame, switch_on);
    ASSERT_TRUE(first.has_value());
    EXPECT_GT(stereo_peak(*first, kSoundFrame, first->frames()), 0.01) << "the synth does not sound";
}

}  // namespace
}  // namespace kv::e2e
