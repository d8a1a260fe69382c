/*
 * Checks how JSON text becomes an FxParams record in two ways. A load treats the object as a whole
 * saved record, so missing switches go off and several missing collections are emptied, while a
 * patch changes just what it names. The cases mostly go through loaded and patched, which parse a
 * literal, apply it to a copy of a starting record and return that copy, so they share no state.
 * The starting record matters: the defaults have comp, eq and delay on, so clearing shows, and the
 * all-off record makes setting show. The eq state reader is also called alone for its error
 * messages.
 */
#include "core/fxparams/fx_params_json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/fxparams/eq_state.hpp"

namespace kv::core {
namespace {

using nlohmann::json;

// Takes p by value, so one starting record can serve several cases. json::parse throws on
// malformed text, so a typo in a literal fails the test and is not mistaken for a non-object.
FxParams loaded(const char* text, FxParams p = fx_params_default()) {
    load_fx_params_json(p, json::parse(text));
    return p;
}

// Starts from all-off where loaded starts from the defaults, so a comp, eq or delay switch found
// at 1 afterwards was set by the patch.
FxParams patched(const char* text, FxParams p = fx_params_all_off()) {
    apply_fx_params_patch_json(p, json::parse(text));
    return p;
}

// A record whose every non-parameter member is filled.
FxParams filled() {
    FxParams p = fx_params_default();
    // Differs from the default of -24, so a kept value can be told from a reset one.
    p.comp_threshold = -40.0F;
    p.eq_state.emplace();
    p.eq_state->on = true;
    p.fx_order = {"comp", "eq"};
    p.bass_order = {"eq"};
    p.auto_gain_stages = {"comp"};
    p.bass_profile = {1.0F};
    p.auto_gain_trims = {{"comp", 1.0F}};
    p.slot_mix = {{"comp", 0.5F}};
    p.slot_mode = {{"comp", 1}};
    p.mono_bass_hz = 120.0F;
    return p;
}

TEST(LoadFxParamsJson, NonObjectsChangeNothing) {
    // One or more literals for each JSON kind other than an object. comp_on staying at 1 is the
    // telling check, since an empty object would clear it.
    for (const char* text : {"null", "[]", "[1,2]", "3", "\"x\"", "true"}) {
        const FxParams p = loaded(text, filled());
        EXPECT_EQ(p.comp_on, 1) << text;
        EXPECT_EQ(p.fx_order.size(), 2U) << text;
        EXPECT_EQ(p.mono_bass_hz, 120.0F) << text;
    }
}

// What absence means depends on the member: these effect switches go to 0, but bass_live stays at
// 1, so being a flag is not enough to be cleared. eq_on falls while eq_state->on stays true, so
// the two can disagree after a load.
TEST(LoadFxParamsJson, EmptyObjectSwitchesOffAndEmptiesButKeepsEqStateAndOrder) {
    const FxParams p = loaded("{}", filled());
    EXPECT_EQ(p.comp_on, 0);
    EXPECT_EQ(p.eq_on, 0);
    EXPECT_EQ(p.delay_on, 0);
    EXPECT_EQ(p.bass_live, 1);
    EXPECT_EQ(p.comp_threshold, -40.0F);  // not named: kept
    EXPECT_TRUE(p.bass_profile.empty());
    EXPECT_TRUE(p.auto_gain_stages.empty());
    EXPECT_TRUE(p.auto_gain_trims.empty());
    EXPECT_TRUE(p.slot_mix.empty());
    EXPECT_TRUE(p.slot_mode.empty());
    EXPECT_TRUE(p.bass_order.empty());
    EXPECT_EQ(p.mono_bass_hz, 0.0F);
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_TRUE(p.eq_state->on);
    EXPECT_EQ(p.fx_order, (std::vector<std::string>{"comp", "eq"}));
}

TEST(LoadFxParamsJson, ParameterMembersByCamelCaseName) {
    struct Case {
        const char* text;
        int comp_on;
    };
    // A switch takes a boolean or a number, and 0.4 reads as off. A string, null or the dotted key
    // leaves comp_on at 0 as if the member were absent, although the default record starts at 1.
    for (const Case& c : std::vector<Case>{{R"({"compOn":true})", 1},
                                           {R"({"compOn":1})", 1},
                                           {R"({"compOn":0.4})", 0},
                                           {R"({"compOn":"true"})", 0},
                                           {R"({"comp.on":true})", 0},
                                           {R"({"compOn":null})", 0}}) {
        EXPECT_EQ(loaded(c.text).comp_on, c.comp_on) << c.text;
    }
    // Limits belong to the parameter: -100 is kept for compThreshold but raised to -60 for
    // mbLowThreshold. A JSON name need not resemble its member, as gainDb fills gain_gain.
    const FxParams p = loaded(R"({"compThreshold":-100,"mbLowThreshold":-100,"delayTaps":2.5,"gainDb":3,
                                  "guitarDrive":0.9,"inputGain":5,"reverbShimmerPitch":1})");
    EXPECT_EQ(p.comp_threshold, -100.0F);
    EXPECT_EQ(p.multiband_low_threshold, -60.0F);
    EXPECT_EQ(p.delay_taps, 3);
    EXPECT_EQ(p.gain_gain, 3.0F);
    EXPECT_EQ(p.guitar_drive, 0.35F);  // no camelCase name: untouched
    EXPECT_EQ(p.input_gain, 0.0F);
    EXPECT_EQ(p.reverb_shimmer_pitch, 12.0F);
}

TEST(LoadFxParamsJson, BypassListWinsOverTheObject) {
    EXPECT_EQ(loaded(R"({"compOn":true,"fxBypass":["compOn"]})").comp_on, 0);

    FxParams with_eq = fx_params_default();
    with_eq.eq_state.emplace();
    with_eq.eq_state->on = true;
    // The number 3 and the unknown name are skipped without stopping the entries after them.
    // Bypassing eqOn also clears eq_state->on, which a merely missing eqOn does not do.
    const FxParams p = loaded(R"({"eqOn":true,"compOn":true,"compRatio":8,"fxBypass":["eqOn",3,"nope","compRatio"]})",
                              with_eq);
    EXPECT_EQ(p.eq_on, 0);
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_FALSE(p.eq_state->on);
    EXPECT_EQ(p.comp_on, 1);
    EXPECT_EQ(p.comp_ratio, 1.0F);  // 0 limited to the ratio's range
}

TEST(LoadFxParamsJson, EqState) {
    // Readable: replaces; the "eq.on" flag is not touched by "eq".
    FxParams p = loaded(R"({"eq":{"on":true,"oversample":2,"bands":[{"freq":200,"type":"low_shelf"},{}],
                              "phaseAlign":{"on":true,"depth":0.5}}})");
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_TRUE(p.eq_state->on);
    EXPECT_EQ(p.eq_on, 0);
    EXPECT_EQ(p.eq_state->oversample, 2);
    ASSERT_EQ(p.eq_state->bands.size(), 2U);
    EXPECT_EQ(p.eq_state->bands[0].freq, 200.0F);
    EXPECT_EQ(p.eq_state->bands[0].type, "low_shelf");
    // The second band was an empty object, so q and enabled show the defaults. Missing members do
    // not make a band unreadable.
    EXPECT_EQ(p.eq_state->bands[1].q, 1.0F);
    EXPECT_TRUE(p.eq_state->bands[1].enabled);
    ASSERT_TRUE(p.eq_state->phase_align.has_value());
    EXPECT_EQ(p.eq_state->phase_align->sensitivity, 0.5F);

    p = loaded(R"({"eq":{"phaseAlign":null}})");
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_FALSE(p.eq_state->phase_align.has_value());

    // An array is read by position, with on first. Elements left off the end take their defaults,
    // such as "minimum" for phase_mode.
    p = loaded(R"({"eq":[true]})");
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_TRUE(p.eq_state->on);
    EXPECT_EQ(p.eq_state->phase_mode, "minimum");
    EXPECT_EQ(p.eq_state->linear_quality, 1);

    // Unreadable: removes.
    FxParams with_eq = fx_params_default();
    // The starting record must hold an eq state, or its removal could not be seen.
    with_eq.eq_state.emplace();
    // One bad member rejects the whole state however deep it sits, as the null gain inside a band
    // shows. oversample is strict: 2.0, 256 and -1 all fail, with no rounding or limiting. An
    // array may be short but not long, and ten elements fail.
    for (const char* text : {R"({"eq":{"oversample":2.0}})", R"({"eq":{"outputGain":"loud"}})", R"({"eq":"x"})",
                             R"({"eq":{"oversample":256}})", R"({"eq":{"oversample":-1}})", R"({"eq":{"on":null}})",
                             R"({"eq":{"bands":[{"gain":null}]}})", R"({"eq":[false,[],0,0,1,"minimum",1,false,null,1]})",
                             R"({"eq":null})"}) {
        EXPECT_FALSE(loaded(text, with_eq).eq_state.has_value()) << text;
    }
    // Nine elements are accepted, so it is the tenth that makes the long array above fail, not the
    // positional form.
    EXPECT_TRUE(loaded(R"({"eq":[false,[],0,0,1,"minimum",1,false,null]})", with_eq).eq_state.has_value());
}

// Matches fragments, so the wording around them may change. The message has to name the part that
// failed: EqBand for a bad band, f32 for a bad number.
TEST(EqState, ReadErrorsNameTheExpectedShape) {
    const auto bad = read_eq_state(json(3));
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().message.find("struct EqState"), std::string::npos) << bad.error().message;
    const auto band = read_eq_state(json::parse(R"({"bands":[7]})"));
    ASSERT_FALSE(band.has_value());
    EXPECT_NE(band.error().message.find("struct EqBand"), std::string::npos) << band.error().message;
    const auto gain = read_eq_state(json::parse(R"({"outputGain":"x"})"));
    ASSERT_FALSE(gain.has_value());
    EXPECT_NE(gain.error().message.find("f32"), std::string::npos) << gain.error().message;
}

TEST(LoadFxParamsJson, ListsAndMaps) {
    // Forty values are sent and the first 38 kept, so the last one left is 38.
    FxParams p = loaded(R"({"bassProfile":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,
                                           28,29,30,31,32,33,34,35,36,37,38,39,40]})");
    ASSERT_EQ(p.bass_profile.size(), 38U);
    EXPECT_EQ(p.bass_profile.back(), 38.0F);
    // A non-number becomes 0 here and is not dropped, which keeps later values at their index.
    EXPECT_EQ(loaded(R"({"bassProfile":["a",3]})").bass_profile, (std::vector<float>{0.0F, 3.0F}));

    // An empty array is a real value and clears the order, while a non-array is ignored and the
    // two filled entries stay.
    EXPECT_TRUE(loaded(R"({"fxOrder":[]})", filled()).fx_order.empty());
    EXPECT_EQ(loaded(R"({"fxOrder":"eq"})", filled()).fx_order.size(), 2U);
    EXPECT_EQ(loaded(R"({"fxOrder":["eq",1,"plugin:A"]})", filled()).fx_order,
              (std::vector<std::string>{"eq", "plugin:A"}));

    EXPECT_EQ(loaded(R"({"autoGainStages":["comp",2,"eq"]})").auto_gain_stages,
              (std::vector<std::string>{"comp", "eq"}));
    p = loaded(R"({"autoGainTrims":{"comp":-1.5,"eq":"x"}})");
    EXPECT_EQ(p.auto_gain_trims, (std::map<std::string, float>{{"comp", -1.5F}}));

    // mix and ms are read separately, so the string mix in e is passed over while its ms still
    // counts. A mix of 1.0 stores no entry and -0.5 is limited to 0. Mode names are
    // case-sensitive, so MID gives none; mid, side and ms store 1, 2 and 3.
    p = loaded(R"({"slotMeta":{"a":{"mix":1.0},"b":{"mix":-0.5},"c":{"mix":0.25,"ms":"side"},"d":{"ms":"MID"},
                              "e":{"ms":"ms","mix":"0.5"},"f":3,"plugin:X":{"ms":"mid"}}})");
    EXPECT_EQ(p.slot_mix, (std::map<std::string, float>{{"b", 0.0F}, {"c", 0.25F}}));
    EXPECT_EQ(p.slot_mode, (std::map<std::string, std::uint8_t>{{"c", 2}, {"e", 3}, {"plugin:X", 1}}));

    EXPECT_EQ(loaded(R"({"monoBassHz":-20})", filled()).mono_bass_hz, 0.0F);
    // A value of the wrong kind resets to 0 and does not keep the 120 from filled, unlike fxOrder
    // above.
    EXPECT_EQ(loaded(R"({"monoBassHz":"80"})", filled()).mono_bass_hz, 0.0F);
    EXPECT_EQ(loaded(R"({"monoBassHz":80})").mono_bass_hz, 80.0F);

    EXPECT_EQ(loaded(R"({"bassOrder":["a","b","c","d","e","f","g","h","i","j"]})").bass_order.size(), 8U);
    EXPECT_EQ(loaded(R"({"bassOrder":[1,"eq"]})").bass_order, std::vector<std::string>{"eq"});
}

TEST(LoadFxParamsJson, QuantumRhythmMembersAreNeverTouched) {
    FxParams p = fx_params_default();
    p.qr_on = 1;
    p.qr_state.emplace();
    p.qr_state->seed = 5;
    // Naming qrOn as false has no effect here, where compOn would have cleared its switch.
    load_fx_params_json(p, json::parse(R"({"qrOn":false,"qrMacro1":1})"));
    EXPECT_EQ(p.qr_on, 1);
    EXPECT_EQ(p.qr_state->seed, 5U);
}

TEST(ApplyFxParamsPatchJson, ChangesOnlyWhatItNames) {
    FxParams base = fx_params_default();
    base.fx_order = {"comp"};
    base.slot_mix = {{"eq", 0.5F}};
    // None of these texts names a member that a patch acts on: the bypass list, orders, slot data
    // and monoBassHz work in a load alone. The base has its switches on, so an unwanted clearing
    // would show.
    for (const char* text : {"{}", "[]", "null", R"({"fxBypass":["compOn"],"comp.threshold":-90,"fxOrder":[],
                                                    "slotMeta":{},"monoBassHz":40,"bassOrder":[]})"}) {
        const FxParams p = patched(text, base);
        EXPECT_EQ(p.comp_on, 1) << text;
        EXPECT_EQ(p.eq_on, 1) << text;
        EXPECT_EQ(p.delay_on, 1) << text;
        EXPECT_EQ(p.comp_threshold, -24.0F) << text;
        EXPECT_EQ(p.fx_order.size(), 1U) << text;
        EXPECT_EQ(p.slot_mix.size(), 1U) << text;
        EXPECT_EQ(p.mono_bass_hz, 0.0F) << text;
    }
    // The string "2" is not read as a number, so delay_taps stays at 3, and the other members
    // still apply.
    const FxParams p = patched(R"({"compOn":true,"compThreshold":-100,"delayTaps":"2"})");
    EXPECT_EQ(p.comp_on, 1);
    EXPECT_EQ(p.comp_threshold, -100.0F);
    EXPECT_EQ(p.delay_taps, 3);
    EXPECT_EQ(p.eq_on, 0);
    EXPECT_EQ(p.delay_on, 0);
}

TEST(ApplyFxParamsPatchJson, EqStateAndFlag) {
    // Unlike a load, a patch carries the on of a readable eq into eq_on as well.
    FxParams p = patched(R"({"eq":{"on":true}})");
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_TRUE(p.eq_state->on);
    EXPECT_TRUE(p.eq_state->bands.empty());
    EXPECT_EQ(p.eq_on, 1);

    // An explicit eqOn decides the flag, while the state keeps its own on. The order in the text
    // cannot matter, since nlohmann::json stores object keys sorted.
    p = patched(R"({"eq":{"on":true},"eqOn":false})");
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_TRUE(p.eq_state->on);
    EXPECT_EQ(p.eq_on, 0);

    FxParams before = fx_params_all_off();
    before.eq_state.emplace();
    before.eq_state->oversample = 4;
    // An unreadable eq leaves the earlier state and the flag alone, where a load would remove the
    // state.
    p = patched(R"({"eq":{"on":"yes"}})", before);
    ASSERT_TRUE(p.eq_state.has_value());
    EXPECT_EQ(p.eq_state->oversample, 4);
    EXPECT_EQ(p.eq_on, 0);
}

}  // namespace
}  // namespace kv::core
