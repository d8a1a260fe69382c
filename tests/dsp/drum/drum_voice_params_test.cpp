/*
 * Checks the conversion of a flat list of floats into a record of drum settings, and back again.
 * Each entry of a spec table gives a parameter's kind, range and default, and the tests derive
 * most of their expected values from that table. Records are read back by flattening them, so a
 * value has to survive both directions under the same index.
 */
#include "dsp/drum/drum_voice_params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace kv::dsp {
namespace {

constexpr float kDrumVoiceParamsInf = std::numeric_limits<float>::infinity();
constexpr float kDrumVoiceParamsNaN = std::numeric_limits<float>::quiet_NaN();

// The flat list of a record, read back by index.
float at(const DrumVoiceParams& p, std::size_t i) { return flatten_drum_voice_params(p)[i]; }

TEST(DrumVoiceParams, KindsAndSlotsAgree) {
    std::size_t counts[3] = {0, 0, 0};
    for (std::size_t i = 0; i < kDrumParamCount; ++i) {
        // The kind serves as an index into counts, so a parameter's slot must equal the number of
        // earlier parameters of its kind: the third number in the list has slot 2.
        const auto kind = static_cast<std::size_t>(kDrumParamSpecs[i].kind);
        EXPECT_EQ(drum_param_slot(i), counts[kind]) << i;  // each group in index order
        ++counts[kind];
    }
    EXPECT_EQ(counts[0], kDrumNumberCount);
    EXPECT_EQ(counts[1], kDrumChoiceCount);
    EXPECT_EQ(counts[2], kDrumSwitchCount);
}

TEST(DrumVoiceParams, EmptyListStoresZerosHeldInRange) {
    // Missing values are 0: the lower bound for ranges from 0 up, 0 itself
    // for ranges around it (the dB settings); choices 0, switches off.
    const DrumVoiceParams p = build_drum_voice_params({});
    for (std::size_t i = 0; i < kDrumParamCount; ++i) {
        const DrumParamSpec& s = kDrumParamSpecs[i];
        // For the range 20 to 5000 this gives 20, and for -60 to 0 it gives 0.
        const float want = s.kind == DrumParamKind::Number ? std::min(std::max(0.0f, s.lo), s.hi) : 0.0f;
        EXPECT_EQ(at(p, i), want) << i;
    }
    EXPECT_EQ(drum_number<2>(p), 20.0f);
    EXPECT_EQ(drum_number<41>(p), 0.0f);
    EXPECT_FALSE(drum_switch<23>(p));
}

TEST(DrumVoiceParams, ConversionTable) {
    struct Row {
        std::size_t index;
        float given;
        float stored;
    };
    // Choices drop their fraction, so 4.99 becomes 4, and switches turn on only above 0.5. A NaN
    // number becomes the lower bound, which for parameter 41 is -60, unlike the 0 stored for a
    // missing value.
    const Row rows[] = {
        {1, 2.7f, 2},      {1, 300, 3},     {1, -1, 0},      {1, kDrumVoiceParamsNaN, 0},      // choice 0..3
        {37, 4.99f, 4},    {37, kDrumVoiceParamsInf, 5},  {60, 8.5f, 8},                      // 0..5 and 0..8 choices
        {23, 0.5f, 0},     {23, 0.51f, 1},  {30, kDrumVoiceParamsNaN, 0},   {30, kDrumVoiceParamsInf, 1},     // switches
        {2, 5.0f, 20},     {2, 9000, 5000}, {2, 440, 440},                      // numbers in range
        {2, kDrumVoiceParamsInf, 5000},   {2, -kDrumVoiceParamsInf, 20},  {2, kDrumVoiceParamsNaN, 20},                      // non-finite numbers
        {41, kDrumVoiceParamsNaN, -60},   {41, kDrumVoiceParamsInf, 0},   {57, -kDrumVoiceParamsInf, 0.1f},
    };
    for (const Row& r : rows) {
        // A fresh list for each row keeps an earlier row's value from affecting the next.
        std::vector<float> list(kDrumParamCount, 0.0f);
        list[r.index] = r.given;
        EXPECT_EQ(at(build_drum_voice_params(list), r.index), r.stored) << r.index << " given " << r.given;
    }
}

TEST(DrumVoiceParams, OnlyTheFirstSeventyCount) {
    std::vector<float> list(80, 0.0f);
    for (std::size_t i = 0; i < kDrumParamCount; ++i) list[i] = kDrumParamSpecs[i].def;
    const DrumVoiceParams from_80 = build_drum_voice_params(list);
    list.resize(kDrumParamCount);
    const DrumVoiceParams from_70 = build_drum_voice_params(list);
    EXPECT_EQ(flatten_drum_voice_params(from_80), flatten_drum_voice_params(from_70));
}

TEST(DrumVoiceParams, DefaultsPassTheClampUnchanged) {
    const DrumVoiceParams d = default_drum_voice_params();
    DrumVoiceParams c = d;
    clamp_drum_voice_params(c);
    const auto flat = flatten_drum_voice_params(c);
    // Exact equality means each default must lie within its own range, and a choice's default must
    // be whole, or the clamp would change it.
    for (std::size_t i = 0; i < kDrumParamCount; ++i) EXPECT_EQ(flat[i], kDrumParamSpecs[i].def) << i;
    EXPECT_EQ(flatten_drum_voice_params(d), flat);
    // A few defaults by their roles.
    EXPECT_EQ(drum_number<2>(d), 180.0f);
    EXPECT_EQ(drum_number<21>(d), 0.9f);
    EXPECT_TRUE(drum_switch<23>(d));
    EXPECT_EQ(drum_choice<60>(d), 2);
    EXPECT_EQ(drum_number<69>(d), 120.0f);
}

TEST(DrumVoiceParams, EveryValueHugeOrTinyEndsAtTheRangeEnds) {
    // 1e39 on the wire reads as an infinite f32.
    for (const float v : {kDrumVoiceParamsInf, -kDrumVoiceParamsInf}) {
        // The same infinity goes to choices and switches too, so their table ranges must end at
        // the last option and at 1.
        const DrumVoiceParams p = build_drum_voice_params(std::vector<float>(kDrumParamCount, v));
        for (std::size_t i = 0; i < kDrumParamCount; ++i) {
            const DrumParamSpec& s = kDrumParamSpecs[i];
            EXPECT_EQ(at(p, i), v > 0 ? s.hi : s.lo) << i;
        }
    }
}

}  // namespace
}  // namespace kv::dsp
