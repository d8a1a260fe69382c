/*
 * Checks the table that maps dotted text keys to members of FxParams, the conversion applied on
 * each write, and the camelCase names that lead to the same keys. Most tests walk the whole table,
 * writing through set_fx_param and reading the member back through the row's own pointer, so the
 * setter is not used to verify itself. Hand-written cases then pin particular keys, defaults and
 * row positions, which a purely table-driven check would accept even if the table changed.
 */
#include "core/fxparams/fx_param_keys.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fxparams/legacy_names.hpp"

namespace kv::core {
namespace {

using enum FxParamConversion;

// NaN compares unequal to itself, so tests that expect it must ask isnan instead of using
// EXPECT_EQ.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The stored value of a keyed member (a macro reads its qr_state element).
double stored(const FxParams& p, const FxParamSpec& s) {
    if (s.real != nullptr) return p.*(s.real);
    if (s.byte != nullptr) return p.*(s.byte);
    // A macro without a list, or with one too short for its index, reads as NaN rather than out of
    // bounds.
    if (p.qr_state && p.qr_state->params.size() > s.macro_index) return p.qr_state->params[s.macro_index];
    return kNaN;
}

double value_of(const FxParams& p, std::string_view key) {
    const FxParamSpec* s = find_fx_param(key);
    EXPECT_NE(s, nullptr) << key;
    // An unknown key has already failed the test above; returning NaN avoids dereferencing null.
    return s == nullptr ? kNaN : stored(p, *s);
}

// Every stored member, by key, so a test can see what else a write touched.
std::map<std::string_view, double> snapshot(const FxParams& p) {
    std::map<std::string_view, double> out;
    for (const FxParamSpec& s : fx_param_specs()) out[s.key] = stored(p, s);
    return out;
}

// Gives the macros a list of full length to write into. The fill of 0.25 differs from the 0.75 and
// the clamped values that tests write, so a change is visible.
FxParams with_complete_qr_state() {
    FxParams p;
    p.qr_state.emplace();
    p.qr_state->params.assign(kFxQrParamCount, 0.25F);
    return p;
}

TEST(FxParamKeys, CountsOfEachConversion) {
    std::map<FxParamConversion, int> counts;
    // Any start above the longest key works; 100 is replaced by the first row.
    std::size_t shortest = 100;
    std::size_t longest = 0;
    for (const FxParamSpec& s : fx_param_specs()) {
        ++counts[s.conversion];
        shortest = std::min(shortest, s.key.size());
        longest = std::max(longest, s.key.size());
    }
    // The conversion counts below add up to this total: 356 + 4 + 48 + 14 + 8 + 2 + 4 = 436.
    EXPECT_EQ(fx_param_specs().size(), 436U);
    EXPECT_EQ(counts[Clamped], 356);
    EXPECT_EQ(counts[Unclamped], 4);
    EXPECT_EQ(counts[Switch], 48);
    EXPECT_EQ(counts[Rounded], 14);
    EXPECT_EQ(counts[IntegerPart], 8);
    EXPECT_EQ(counts[Oversample], 2);
    EXPECT_EQ(counts[Macro], 4);
    EXPECT_EQ(shortest, 5U);
    EXPECT_EQ(longest, 24U);
}

// Each key reaches its own member and no other: a write of a value that
// differs from every default changes exactly the addressed key.
TEST(FxParamKeys, EveryKeyWritesItsOwnMemberOnly) {
    std::set<const void*> members;
    for (const FxParamSpec& s : fx_param_specs()) {
        // A fresh record for each key keeps one write from hiding the effect of another.
        FxParams p = with_complete_qr_state();
        const auto before = snapshot(p);
        // Compares addresses, so the lookup must return this very row, not merely one with an
        // equal key.
        ASSERT_EQ(find_fx_param(s.key), &s) << s.key;
        // Inside every range, away from every default, and a non-integer.
        const double edge = s.default_value == s.hi ? s.lo : s.hi;
        // The value must change what is stored, or the check that the key was written proves
        // nothing. A switch is flipped with 1 - stored, 2 differs from both oversampling defaults
        // (4 and 1), and the ranged kinds use whichever end is not the default.
        const double probe = s.conversion == Oversample ? 2.0
                           : s.conversion == Switch    ? 1.0 - stored(p, s)
                           : s.conversion == Macro     ? 0.75
                           : s.conversion == Unclamped ? 7.5
                                                       : edge;
        set_fx_param(p, s.key, probe);
        const auto after = snapshot(p);
        for (const auto& [key, value] : after) {
            if (key == s.key) continue;
            const double old = before.at(key);
            EXPECT_TRUE(value == old || (std::isnan(value) && std::isnan(old))) << s.key << " changed " << key;
        }
        EXPECT_NE(after.at(s.key), before.at(s.key)) << s.key << " was not written";
        if (s.real != nullptr) {
            // The insert reports false for an address already in the set, which would mean two
            // keys reached one member.
            EXPECT_TRUE(members.insert(&(p.*(s.real))).second) << s.key;
        }
        if (s.byte != nullptr) {
            EXPECT_TRUE(members.insert(&(p.*(s.byte))).second) << s.key;
        }
    }
    // The four macros live in the qr_state list and add no member pointer: 436 - 4 = 432.
    EXPECT_EQ(members.size(), 432U);
}

// Every key's conversion at and beyond its range and on NaN.
TEST(FxParamKeys, EveryKeyConvertsAsItsTypeSays) {
    for (const FxParamSpec& s : fx_param_specs()) {
        FxParams p = with_complete_qr_state();
        // Returns what was stored, not what was passed in, so each expectation below sees the
        // finished conversion.
        const auto set = [&](double v) {
            set_fx_param(p, s.key, v);
            return stored(p, s);
        };
        SCOPED_TRACE(std::string(s.key));
        switch (s.conversion) {
            case Clamped:
            case Macro:
                EXPECT_EQ(set(static_cast<double>(s.lo) - 1000.0), s.lo);
                EXPECT_EQ(set(static_cast<double>(s.hi) + 1000.0), s.hi);
                // 1e40 is beyond the range of a float, yet a clamped key must end at its limit and
                // not at infinity. NaN is passed through instead of being clamped.
                EXPECT_EQ(set(1e40), s.hi);
                EXPECT_EQ(set(-1e40), s.lo);
                EXPECT_TRUE(std::isnan(set(kNaN)));
                break;
            case Unclamped:
                EXPECT_EQ(set(1e9), 1e9F);
                // With no range to stop it, the value overflows to infinity when narrowed to
                // float.
                EXPECT_EQ(set(1e40), kInf);
                EXPECT_TRUE(std::isnan(set(kNaN)));
                break;
            case Switch:
                EXPECT_EQ(set(0.7), 1);
                // The threshold is strict: exactly 0.5 is off and 0.7 is on. NaN also counts as
                // off.
                EXPECT_EQ(set(0.5), 0);
                EXPECT_EQ(set(2.0), 1);
                EXPECT_EQ(set(kNaN), 0);
                break;
            case Rounded:
                EXPECT_EQ(set(kNaN), s.lo);
                EXPECT_EQ(set(-5.0), s.lo);
                EXPECT_EQ(set(100.0), s.hi);
                // 0.5 rounds up to 1, and a key whose range starts higher is then lifted to its
                // lower limit. NaN lands on the lower limit as well.
                EXPECT_EQ(set(0.5), std::max(1.0, static_cast<double>(s.lo)));
                break;
            case IntegerPart:
                EXPECT_EQ(set(kNaN), 0);
                EXPECT_EQ(set(-3.0), 0);
                // The fraction is dropped rather than rounded, so 0.99 stays 0 and 1.5 gives 1;
                // negative values and NaN become 0.
                EXPECT_EQ(set(0.99), 0);
                EXPECT_EQ(set(1.5), 1);
                EXPECT_EQ(set(1e40), s.hi);
                break;
            case Oversample:
                EXPECT_EQ(set(kNaN), 1);
                EXPECT_EQ(set(1.99), 1);
                // Values snap down to a factor of 1, 2 or 4: 3.9 gives 2, and anything from 4 up
                // gives 4.
                EXPECT_EQ(set(3.9), 2);
                EXPECT_EQ(set(4.0), 4);
                EXPECT_EQ(set(100.0), 4);
                break;
        }
    }
}

TEST(FxParamKeys, WrittenValuesFollowTheConversions) {
    struct Case {
        const char* key;
        double value;
        double expected;  // NaN: NaN stored
    };
    // Pairs here sit on both sides of a boundary. 0.50000006 becomes the first float above 0.5 and
    // turns a switch on, while 0.5 leaves it off. delay.type rounds 2.5 to 3, whereas guitar.model
    // cuts 1.99 to 1. comp.threshold takes -100 as given, but multiband.low_threshold stops at
    // -60.
    const std::vector<Case> cases = {
        {"comp.threshold", -100.0, -100.0},
        {"eq.low_gain", 1e9, 1e9F},
        {"eq.low_gain", 1e40, kInf},
        {"eq.mid_gain", -1e40, -kInf},
        {"multiband.low_threshold", -100.0, -60.0},
        {"comp.ratio", kNaN, kNaN},
        {"comp.on", kNaN, 0.0},
        {"comp.character", kNaN, 0.0},
        {"delay.taps", kNaN, 1.0},
        {"eq.on", 0.5, 0.0},
        {"eq.on", 0.50000006, 1.0},
        {"delay.type", 2.5, 3.0},
        {"delay.type", 100.0, 8.0},
        {"delay.taps", 0.0, 1.0},
        {"guitar.model", 1.99, 1.0},
        {"guitar.model", -3.0, 0.0},
        {"flanger.mode", 0.99, 0.0},
        {"flanger.mode", 1.0, 1.0},
        {"guitar.oversample", 3.9, 2.0},
        {"guitar.oversample", 4.0, 4.0},
        {"guitar.oversample", 0.0, 1.0},
        {"limiter.oversample", 2.0, 2.0},
        {"harm.ceiling", 0.7, 1.0},
        {"comp.ratio", 1e40, 20.0},
        {"comp.attack", 0.1, 0.1F},  // rounded to f32 first
        {"preamp.ceiling", 0.0, -0.01F},
        {"harm.v8.amount", -30.0, -24.0},
        {"limiter.character", 1.5, 2.0},
    };
    for (const Case& c : cases) {
        FxParams p;
        set_fx_param(p, c.key, c.value);
        // Reading a float back as double is exact, so expected values such as 0.1F can be compared
        // for equality; a plain 0.1 would not match.
        const double got = value_of(p, c.key);
        if (std::isnan(c.expected)) {
            EXPECT_TRUE(std::isnan(got)) << c.key;
        } else {
            EXPECT_EQ(got, c.expected) << c.key << " set to " << c.value;
        }
    }
}

TEST(FxParamKeys, UnknownKeysChangeNothing) {
    // Near misses of real keys: the camelCase form, stray spaces, wrong case, a bare prefix,
    // numbers outside the macros and voices, and one letter too many. The last entry has 25
    // characters, one more than the longest key.
    for (const char* key : {"compThreshold", "comp.threshold ", "Comp.threshold", " comp.threshold", "comp.",
                            "qr.macro5", "qr.macro0", "", "comp.thresholdx", "harm.v9.kind", "limiter.character_amountx"}) {
        // The complete list matters for the comparison below: without it the macros would read as
        // NaN, and two snapshots holding NaN never compare equal.
        FxParams p = with_complete_qr_state();
        const auto before = snapshot(p);
        set_fx_param(p, key, -100.0);
        EXPECT_EQ(snapshot(p), before) << '"' << key << '"';
        EXPECT_EQ(find_fx_param(key), nullptr) << key;
    }
}

TEST(FxParamKeys, MacrosWriteOnlyIntoACompleteParameterList) {
    FxParams full = with_complete_qr_state();
    set_fx_param(full, "qr.macro2", 2.0);
    // Macro n is stored at index 80 + n, so macro2 lands at 82, with 2.0 clamped to 1. Its
    // neighbour at 81 keeps the fill value.
    EXPECT_EQ(full.qr_state->params[82], 1.0F);
    EXPECT_EQ(full.qr_state->params[81], 0.25F);
    set_fx_param(full, "qr.macro1", -1.0);
    set_fx_param(full, "qr.macro4", 0.5);
    EXPECT_EQ(full.qr_state->params[81], 0.0F);
    EXPECT_EQ(full.qr_state->params[84], 0.5F);

    FxParams short_list;
    short_list.qr_state.emplace();
    // 124 entries already include index 82, yet the write must be refused: what counts is the full
    // length, not whether the index exists.
    short_list.qr_state->params.assign(124, 0.25F);
    set_fx_param(short_list, "qr.macro2", 1.0);
    EXPECT_EQ(short_list.qr_state->params, std::vector<float>(124, 0.25F));

    FxParams none;
    set_fx_param(none, "qr.macro3", 1.0);
    // Writing a macro does not create the missing state.
    EXPECT_FALSE(none.qr_state.has_value());
}

// Spot checks of defaults, written out independently of the key table.
TEST(FxParamKeys, DefaultsOfARecord) {
    // Fractions carry an F suffix because the members hold floats; 0.375F is exact either way, but
    // -0.6F differs from the double -0.6.
    const std::vector<std::pair<const char*, double>> defaults = {
        {"eq.on", 1},           {"comp.on", 1},            {"delay.on", 1},          {"reverb.on", 0},
        {"comp.threshold", -24}, {"comp.knee", 0},         {"comp.sidechain", 20},   {"delay.taps", 3},
        {"delay.time", 0.375F}, {"dist.character", 1},     {"guitar.model", 1},      {"guitar.b_model", 3},
        {"guitar.oversample", 4}, {"guitar.rig_pan_a", -0.6F}, {"bass.live", 1},      {"bass.sub", -120},
        {"bass.compCharacter", 1}, {"harm.scaleMask", 2741}, {"harm.v1.level", -3},  {"harm.v2.level", -60},
        {"harm.v1.amount", 2},  {"harm.v4.amount", -7},    {"harm.v8.amount", -12},  {"harm.v5.lfoRate", 5.5},
        {"limiter.dc_removal", 1}, {"limiter.oversample", 1}, {"limiter.lookahead", 0.003F},
        {"preamp.ceiling", -0.18F}, {"reverb.shimmer_pitch", 12}, {"input.on", 0}, {"flanger.buckets", 1024},
    };
    const FxParams p = fx_params_default();
    for (const auto& [key, value] : defaults) EXPECT_EQ(value_of(p, key), value) << key;
    for (const FxParamSpec& s : fx_param_specs()) {
        // Macros are left out because their values come from the qr_state list, not from a member
        // with a default of its own.
        if (s.conversion != Macro) {
            EXPECT_EQ(stored(p, s), s.default_value) << s.key;
        }
    }
}

// The camelCase form of a dotted key: split at '.' and '_', first piece as
// is, the others with their first letter in upper case.
std::string camel_by_rule(std::string_view key) {
    std::string out;
    // Set by a separator and used by the next letter: harm.v1.lfoTarget becomes harmV1LfoTarget,
    // with the capital already inside the last piece kept.
    bool upper = false;
    for (char c : key) {
        if (c == '.' || c == '_') {
            upper = true;
            continue;
        }
        // The cast to unsigned char is required because toupper is undefined for negative values
        // other than EOF.
        out += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return out;
}

TEST(LegacyNames, TableRowsFollowTheRuleButForTheListedNames) {
    // Names that the rule would get wrong, such as eq.low_gain, which it would turn into
    // eqLowGain. multiband.on is absent because it does follow the rule, unlike the other
    // multiband keys.
    const std::map<std::string_view, std::string_view> exceptions = {
        {"preamp.trim", "preampTrimDb"},   {"preamp.ceiling", "preampCeilingDb"}, {"eq.low_gain", "eqLow"},
        {"eq.mid_gain", "eqMid"},          {"eq.high_gain", "eqHigh"},          {"comp.sidechain", "compSidechainHz"},
        {"reverb.gatetime", "reverbGateTime"}, {"rotary.micdist", "rotaryMicDist"},
        {"multiband.cross_low", "mbCrossLow"}, {"multiband.cross_high", "mbCrossHigh"},
        {"multiband.low_threshold", "mbLowThreshold"}, {"multiband.mid_threshold", "mbMidThreshold"},
        {"multiband.high_threshold", "mbHighThreshold"}, {"multiband.ratio", "mbRatio"},
        {"multiband.makeup", "mbMakeup"},  {"multiband.mix", "mbMix"},          {"pitchfix.on", "pitchFixOn"},
        {"pitchfix.speed", "pitchFixSpeed"}, {"pitchfix.amount", "pitchFixAmount"},
        {"pitchfix.root", "pitchFixRoot"}, {"pitchfix.scale", "pitchFixScale"}, {"pitchfix.mix", "pitchFixMix"},
        {"gain.gain", "gainDb"},
    };
    ASSERT_EQ(legacy_name_table().size(), 398U);
    int by_rule = 0;
    std::set<std::string_view> camels;
    std::set<std::string_view> keys;
    for (const FxParamSpec& row : legacy_name_table()) {
        const auto ex = exceptions.find(row.key);
        if (ex == exceptions.end()) {
            EXPECT_EQ(row.camel_name, camel_by_rule(row.key)) << row.key;
            ++by_rule;
        } else {
            EXPECT_EQ(row.camel_name, ex->second);
        }
        // Both columns must be free of duplicates, or the lookup two lines down could not lead
        // from each camelCase name back to one key.
        EXPECT_TRUE(camels.insert(row.camel_name).second) << row.camel_name;
        EXPECT_TRUE(keys.insert(row.key).second) << row.key;
        EXPECT_EQ(dotted_key_for_camel_name(row.camel_name), row.key);
    }
    // 398 rows less the 23 exceptions. An exception that matched no row would raise this count.
    EXPECT_EQ(by_rule, 375);
}

TEST(LegacyNames, RowsAndOrder) {
    const auto table = legacy_name_table();
    // Pins the row numbers themselves, mostly at the first key of a group, so inserting or
    // reordering rows is caught even when every name stays valid.
    const std::vector<std::pair<std::size_t, std::string_view>> rows = {
        {0, "preamp.on"},   {4, "eq.low_gain"},   {9, "comp.on"},        {22, "delay.on"},   {37, "reverb.on"},
        {56, "dist.on"},    {61, "gate.on"},      {69, "deesser.on"},    {94, "bass.on"},    {144, "bass.satBalance"},
        {145, "maximizer.on"}, {159, "limiter.on"}, {174, "limiter.dc_removal"}, {219, "multiband.on"},
        {251, "harm.on"},   {276, "harm.v1.kind"}, {363, "harm.v8.lfoTarget"}, {364, "leveler.on"},
        {374, "gain.on"},   {397, "imager.mix"},
    };
    for (const auto& [row, key] : rows) EXPECT_EQ(table[row].key, key) << row;
    // Not in the table: the guitar and input keys, the macros, the shimmer pitch.
    for (const FxParamSpec& s : fx_param_specs().subspan(kLegacyNameCount)) {
        EXPECT_TRUE(s.key.starts_with("guitar.") || s.key.starts_with("input.") || s.key.starts_with("qr.macro") ||
                    s.key == "reverb.shimmer_pitch")
            << s.key;
    }
}

TEST(LegacyNames, Lookup) {
    // An exception replaces the form made by rule, so mbRatio is found and multibandRatio is not.
    // Case matters, and a dotted key is not accepted as a camelCase name.
    const std::vector<std::pair<const char*, std::optional<std::string_view>>> cases = {
        {"mbRatio", "multiband.ratio"}, {"multibandOn", "multiband.on"}, {"multibandRatio", std::nullopt},
        {"pitchFixOn", "pitchfix.on"},  {"pitchfixOn", std::nullopt},    {"gainDb", "gain.gain"},
        {"gainOn", "gain.on"},          {"guitarDrive", std::nullopt},   {"inputGain", std::nullopt},
        {"compScExt", "comp.sc_ext"},   {"limiterCharacterAmount", "limiter.character_amount"},
        {"bassEqM1Q", "bass.eqM1Q"},    {"harmV1LfoTarget", "harm.v1.lfoTarget"}, {"compthreshold", std::nullopt},
        {"comp.threshold", std::nullopt},
    };
    for (const auto& [name, key] : cases) EXPECT_EQ(dotted_key_for_camel_name(name), key) << name;
}

}  // namespace
}  // namespace kv::core
