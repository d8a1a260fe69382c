/*
 * Checks the starting records for effect parameters and the two functions that edit them in place.
 * The all-off record is compared with the defaults row by row through the parameter table, against
 * a handwritten list of the switches that must go off. The other cases cover the master record,
 * creation of a record on first use in a map, and merging a QrPatch into the state already held.
 */
#include "core/fxparams/fx_params.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/fxparams/fx_param_keys.hpp"
#include "core/fxparams/legacy_names.hpp"

namespace kv::core {
namespace {

// A table row points at its member through real or byte, whichever is set. Both are widened to
// double so one comparison serves every row, and a row with neither reads as 0.
double fx_params_stored(const FxParams& p, const FxParamSpec& s) {
    if (s.real != nullptr) return p.*(s.real);
    return s.byte != nullptr ? p.*(s.byte) : 0.0;
}

TEST(FxParams, AllOffSwitchesTheTableEffectsOffAndNothingElse) {
    // Written out by hand so that the table is checked against something outside itself. An on
    // switch added to the legacy table fails here until it is listed too.
    const std::vector<std::string> table_on_keys = {
        "preamp.on",  "eq.on",       "comp.on",     "delay.on",    "reverb.on",   "dist.on",     "gate.on",
        "deesser.on", "expander.on", "transient.on", "subenh.on",  "bass.on",     "maximizer.on", "chorus.on",
        "limiter.on", "phaser.on",   "flanger.on",  "rotary.on",   "tremolo.on",  "autopan.on",  "vibrato.on",
        "ringmod.on", "multiband.on", "exciter.on", "subboost.on", "resonator.on", "pitch.on",   "pitchfix.on",
        "harm.on",    "leveler.on",  "gain.on",     "notch.on",    "autofilter.on", "bitcrush.on", "lofi.on",
        "imager.on"};
    std::vector<std::string> walked;
    for (const FxParamSpec& row : legacy_name_table()) {
        if (is_on_switch_key(row.key)) walked.emplace_back(row.key);
    }
    std::vector<std::string> sorted_expected = table_on_keys;
    std::vector<std::string> sorted_walked = walked;
    // Sorting makes the comparison ignore table order, while a missing, extra or repeated key
    // still shows.
    std::sort(sorted_expected.begin(), sorted_expected.end());
    std::sort(sorted_walked.begin(), sorted_walked.end());
    EXPECT_EQ(sorted_walked, sorted_expected);

    const FxParams off = fx_params_all_off();
    const FxParams def = fx_params_default();
    for (const FxParamSpec& s : fx_param_specs()) {
        if (s.conversion == FxParamConversion::Macro) continue;
        const bool table_switch = std::find(table_on_keys.begin(), table_on_keys.end(), s.key) != table_on_keys.end();
        // Listed switches must be 0 and other rows must equal the default, so an all-off record
        // that also reset a level or a time would fail.
        EXPECT_EQ(fx_params_stored(off, s), table_switch ? 0.0 : fx_params_stored(def, s)) << s.key;
    }
    // Dereferences the lookup result and its byte pointer, so use it just with keys that exist and
    // are stored as bytes.
    const auto byte = [](const FxParams& p, const char* key) { return p.*(find_fx_param(key)->byte); };
    EXPECT_EQ(byte(off, "bass.live"), 1);
    EXPECT_EQ(byte(off, "limiter.dc_removal"), 1);
    EXPECT_EQ(byte(off, "guitar.on"), 0);
    EXPECT_EQ(byte(off, "input.on"), 0);
    EXPECT_EQ(byte(def, "eq.on"), 1);
    EXPECT_EQ(off.qr_on, 0);
    EXPECT_FALSE(off.eq_state.has_value());
    EXPECT_FALSE(off.qr_state.has_value());
    EXPECT_TRUE(off.fx_order.empty());
}

TEST(FxParams, MasterStartsWithEveryEffectOff) {
    const FxParams master = master_fx_params_at_startup();
    EXPECT_EQ(master.comp_on, 0);
    EXPECT_EQ(master.eq_on, 0);
    EXPECT_EQ(master.delay_on, 0);
    EXPECT_EQ(master.bass_live, 1);
}

TEST(FxParams, InsertDefaultKeepsAnExistingRecord) {
    std::map<std::string, FxParams> records;
    FxParams& created = insert_default_fx_params(records, "t1");
    EXPECT_EQ(created.comp_on, 0);
    EXPECT_EQ(created.bass_live, 1);
    created.comp_on = 1;
    created.fx_order = {"comp"};
    FxParams& again = insert_default_fx_params(records, "t1");
    // Compares addresses, so the second call must return the stored record and not a copy.
    // std::map keeps references valid across insertions, which lets created be used throughout.
    EXPECT_EQ(&again, &created);
    EXPECT_EQ(again.comp_on, 1);
    EXPECT_EQ(again.fx_order, std::vector<std::string>{"comp"});
    EXPECT_EQ(records.size(), 1U);
}

TEST(FxParams, QrhythmPatchMergesOnlyWhatItCarries) {
    FxParams p;
    // The fields are on, seed, parameters and lanes. Even with the last three empty, switching on
    // creates the state, with seed 0 and empty lists. The result follows the on value in each of
    // these calls.
    EXPECT_TRUE(set_qrhythm_patch(p, QrPatch{true, std::nullopt, std::nullopt, std::nullopt}));
    ASSERT_TRUE(p.qr_state.has_value());
    EXPECT_EQ(p.qr_on, 1);
    EXPECT_EQ(p.qr_state->seed, 0U);
    EXPECT_TRUE(p.qr_state->params.empty());
    EXPECT_TRUE(p.qr_state->lanes.empty());

    QrLaneState lane;
    lane.enabled = true;
    lane.length = 4;
    lane.steps = {1.0F, 0.0F};
    EXPECT_TRUE(set_qrhythm_patch(p, QrPatch{true, 7U, std::vector<float>(125, 0.5F), std::vector{lane}}));
    EXPECT_EQ(p.qr_state->seed, 7U);
    ASSERT_EQ(p.qr_state->lanes.size(), 1U);

    // A seed alone keeps the parameters and lanes.
    EXPECT_TRUE(set_qrhythm_patch(p, QrPatch{true, 9U, std::nullopt, std::nullopt}));
    EXPECT_EQ(p.qr_state->seed, 9U);
    EXPECT_EQ(p.qr_state->params.size(), 125U);
    EXPECT_EQ(p.qr_state->lanes.size(), 1U);

    // Off still installs what it carries, and the state stays.
    EXPECT_FALSE(set_qrhythm_patch(p, QrPatch{false, 3U, std::vector<float>{1.0F}, std::vector<QrLaneState>{}}));
    EXPECT_EQ(p.qr_on, 0);
    ASSERT_TRUE(p.qr_state.has_value());
    EXPECT_EQ(p.qr_state->seed, 3U);
    EXPECT_EQ(p.qr_state->params, std::vector<float>{1.0F});
    EXPECT_TRUE(p.qr_state->lanes.empty());
    EXPECT_EQ(p.comp_on, 1);  // nothing else touched
}

}  // namespace
}  // namespace kv::core
