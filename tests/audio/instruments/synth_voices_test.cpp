/*
 * Checks how a voice name turns into a synth patch and how a map of named overrides then changes
 * it. The name alone picks the base values, and the overrides are limited to their ranges before
 * they replace single fields of that base. Most checks read fields one at a time; where two
 * patches must agree completely, they are compared as tuples of their fields.
 */
#include "audio/instruments/synth_voices.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace kv::audio {
namespace {

// Field by field: the record has padding that a byte compare would read.
auto fields(const SynthPatch& p) {
    // The tuple holds references into p, so it must not outlive the patch. A field added to
    // SynthPatch has to be listed here too, or same() would call patches equal that differ in it.
    return std::tie(p.osc1_octave, p.osc1_level, p.osc2_octave, p.osc2_detune, p.osc2_level,
                    p.cutoff, p.resonance, p.attack, p.decay, p.sustain, p.release,
                    p.filter_env_start, p.filter_env_peak, p.filter_env_sustain, p.filter_attack,
                    p.filter_decay, p.fm_ratio, p.fm_index, p.fm_feedback, p.morph, p.unison_detune,
                    p.damping, p.stretch, p.noise, p.sub_level, p.drive, p.drive_in, p.grain_ms,
                    p.grain_density, p.grain_spread, p.grain_scatter, p.grain_position,
                    p.grain_scan, p.grain_spray, p.grain_window, p.grain_reverse, p.grain_pitch,
                    p.grain_level_rnd, p.level_ref, p.osc1_wave, p.osc2_wave, p.timbre);
}
bool same(const SynthPatch& a, const SynthPatch& b) { return fields(a) == fields(b); }

TEST(SynthVoices, NamedVoicesSelectTheirPatch) {
    const SynthPatch fm = synth_patch_for_voice("synth-fm");
    EXPECT_EQ(fm.timbre, 1);
    EXPECT_EQ(fm.fm_index, 3.2F);
    EXPECT_EQ(fm.osc2_octave, 1);
    EXPECT_EQ(fm.cutoff, 14000.0F);
    EXPECT_EQ(fm.osc1_wave, 0);

    const SynthPatch pluck = synth_patch_for_voice("lab-ks");
    EXPECT_EQ(pluck.timbre, 3);
    EXPECT_EQ(pluck.decay, 8.0F);
    EXPECT_EQ(pluck.noise, 1.0F);
    EXPECT_EQ(pluck.stretch, 0.1F);
    EXPECT_EQ(pluck.level_ref, 4.47F);

    const SynthPatch gran = synth_patch_for_voice("synth-granular");
    EXPECT_EQ(gran.timbre, 4);
    EXPECT_EQ(gran.grain_density, 12.0F);
    EXPECT_EQ(gran.grain_spray, 0.1F);
    EXPECT_EQ(gran.osc2_octave, -1);

    const SynthPatch va = synth_patch_for_voice("synth-va");
    EXPECT_EQ(va.drive, 0.2F);
    EXPECT_EQ(va.drive_in, 1.333F);
    EXPECT_EQ(va.level_ref, 0.824F);

    // The kick and drum voices differ only in timbre.
    const SynthPatch kick = synth_patch_for_voice("synth-kick");
    SynthPatch drum = synth_patch_for_voice("synth-drum");
    EXPECT_EQ(kick.timbre, 5);
    EXPECT_EQ(drum.timbre, 0);
    drum.timbre = 5;
    EXPECT_TRUE(same(kick, drum));

    // Fields shared by every voice.
    for (const char* name : {"synth", "synth-wt", "synth-additive", "anything"}) {
        const SynthPatch p = synth_patch_for_voice(name);
        EXPECT_EQ(p.filter_env_start, 1.0F) << name;
        EXPECT_EQ(p.filter_attack, 0.001F) << name;
        EXPECT_EQ(p.fm_ratio, 1.0F) << name;
        EXPECT_EQ(p.grain_ms, 60.0F) << name;
        EXPECT_EQ(p.grain_scan, 1.0F) << name;
        EXPECT_EQ(p.grain_window, 0.5F) << name;
    }
}

TEST(SynthVoices, SuffixesAndUnknownNames) {
    const SynthPatch fm = synth_patch_for_voice("synth-fm");
    // The name is matched without the colon and what follows it, so this selects the same patch as
    // "synth-fm".
    const SynthPatch suffixed = synth_patch_for_voice("synth-fm:Bright Bell");
    EXPECT_TRUE(same(fm, suffixed));

    const SynthPatch fallback = synth_patch_for_voice("no-such-voice");
    EXPECT_EQ(fallback.osc2_detune, 8.0F);
    EXPECT_EQ(fallback.cutoff, 4000.0F);
    EXPECT_EQ(fallback.resonance, 0.9F);
    EXPECT_EQ(fallback.osc2_wave, 1);
    // Matching is case-sensitive, and an empty name is treated like any unknown one.
    for (const char* name : {"", "Synth-fm", "SYNTH"}) {
        const SynthPatch p = synth_patch_for_voice(name);
        EXPECT_TRUE(same(p, fallback)) << name;
    }
}

TEST(SynthVoices, OverridesAreAppliedAndClamped) {
    const double inf = std::numeric_limits<double>::infinity();
    // Covers each way a value can miss its range: above it, below it, fractional for a
    // whole-number field, not finite, and under a key that cannot be overridden or does not exist.
    const std::map<std::string, double> overrides{
        {"osc1_octave", 9.0}, {"osc2_octave", -7.9}, {"timbre", 7.0},
        {"osc1_wave", 3.9},   {"osc2_wave", -2.0},   {"cutoff", 1e9},
        {"resonance", 0.0},   {"attack", 0.5},       {"morph", std::nan("")},
        {"decay", inf},       {"fm_feedback", 2.0},  {"grain_pitch", -100.0},
        {"level_ref", 9.0},   {"unknown", 1.0},
    };
    const SynthPatch base = synth_patch_for_voice("synth");
    const SynthPatch p = synth_patch_with_params("synth", overrides);
    EXPECT_EQ(p.osc1_octave, 4);
    EXPECT_EQ(p.osc2_octave, -4);
    // An unknown timbre is not pulled to the nearest valid number: 7 ends as 0, while 5 is still
    // accepted below.
    EXPECT_EQ(p.timbre, 0);
    // Wave numbers are limited at both ends, so 3.9 ends at 2 and -2.0 at 0.
    EXPECT_EQ(p.osc1_wave, 2);
    EXPECT_EQ(p.osc2_wave, 0);
    EXPECT_EQ(p.cutoff, 20000.0F);
    EXPECT_EQ(p.resonance, 0.1F);
    EXPECT_EQ(p.attack, 0.5F);
    EXPECT_EQ(p.morph, base.morph);  // not finite: ignored
    // Infinity is dropped like NaN and not cut to the upper limit, so the base value stays.
    EXPECT_EQ(p.decay, base.decay);
    EXPECT_EQ(p.fm_feedback, 0.95F);
    EXPECT_EQ(p.grain_pitch, -48.0F);
    EXPECT_EQ(p.level_ref, base.level_ref);  // never overridden

    EXPECT_EQ(synth_patch_with_params("synth", {{"timbre", 5.0}}).timbre, 5);
    // Fractions are cut toward zero: -2.7 gives -2, where rounding down would give -3. The -7.9
    // above cannot show this, as it ends at the limit of -4 either way.
    EXPECT_EQ(synth_patch_with_params("synth", {{"osc1_octave", -2.7}}).osc1_octave, -2);
    // With no overrides the result must be the base patch of the named voice, unchanged in every
    // listed field.
    const SynthPatch none = synth_patch_with_params("synth-wt", {});
    const SynthPatch wt = synth_patch_for_voice("synth-wt");
    EXPECT_TRUE(same(none, wt));
}

}  // namespace
}  // namespace kv::audio
