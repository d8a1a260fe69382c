// A lanes' effect record sets the parameters its lanes drive, as stored, of
// every kind of conversion, and nothing else of the chain's record.
#include "audio/mixer/automation/lane_fx_params.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv::audio {
namespace {

core::FxParams lane_record_with_macros(float value) {
  core::FxParams p = core::fx_params_all_off();
  p.qr_state.emplace();
  p.qr_state->params.assign(core::kFxQrParamCount, value);
  return p;
}

LaneParamSet lane_keys_of(const std::vector<std::string>& keys) {
  LaneParamSet set;
  for (const auto& k : keys) set.set(lane_param_index(k).value());
  return set;
}

TEST(LaneFxParams, OnlyTheNamedParametersAreCopied) {
  core::FxParams from = lane_record_with_macros(0.75F);
  from.gain_gain = -5.0F;       // clamped real
  from.gain_on = 1;             // switch
  from.comp_character = 3;      // rounded selector
  from.delay_taps = 2;
  from.fx_order = {"gain", "comp"};
  core::FxParams into = lane_record_with_macros(0.25F);
  into.gain_gain = -10.0F;
  into.delay_taps = 4;
  into.fx_order = {"comp"};

  EXPECT_TRUE(copy_lane_params(into, from, lane_keys_of({"gain.gain", "gain.on", "comp.character", "qr.macro1"})));
  EXPECT_FLOAT_EQ(into.gain_gain, -5.0F);
  EXPECT_EQ(into.gain_on, 1);
  EXPECT_EQ(into.comp_character, 3);
  EXPECT_FLOAT_EQ(into.qr_state->params[81], 0.75F);
  EXPECT_FLOAT_EQ(into.qr_state->params[80], 0.25F) << "another macro";
  EXPECT_EQ(into.delay_taps, 4) << "not named";
  EXPECT_EQ(into.fx_order, std::vector<std::string>{"comp"}) << "lists stay";
}

// A macro is copied only between two whole macro lists; the other keys
// still are.
TEST(LaneFxParams, AMacroNeedsBothWholeLists) {
  struct Case {
    const char* what;
    bool from_has;
    bool into_has;
  };
  for (const Case& c : {Case{"none in the lane's record", false, true}, Case{"none in the chain's", true, false}}) {
    SCOPED_TRACE(c.what);
    core::FxParams from = c.from_has ? lane_record_with_macros(0.75F) : core::fx_params_all_off();
    from.gain_gain = -5.0F;
    core::FxParams into = c.into_has ? lane_record_with_macros(0.25F) : core::fx_params_all_off();
    EXPECT_FALSE(copy_lane_params(into, from, lane_keys_of({"gain.gain", "qr.macro1"})));
    EXPECT_FLOAT_EQ(into.gain_gain, -5.0F);
    EXPECT_EQ(into.qr_state.has_value(), c.into_has);
    if (c.into_has) EXPECT_FLOAT_EQ(into.qr_state->params[81], 0.25F);
  }
  EXPECT_FALSE(lane_param_index("gainDb").has_value()) << "engine keys only";
}

}  // namespace
}  // namespace kv::audio
