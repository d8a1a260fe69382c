#include "dsp/gain/crossfade_slot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kv::dsp {
namespace {

// A stage that multiplies by a fixed gain; id names the correction.
struct Stage {
    std::uint32_t id = 0;
    float gain = 1.0f;
};

std::unique_ptr<Stage> stage(std::uint32_t id, float gain) {
    return std::make_unique<Stage>(Stage{id, gain});
}

const auto kApply = [](Stage& s, StereoSample x) { return StereoSample{x.left * s.gain, x.right * s.gain}; };

// Runs whole blocks of 48 samples at 48 kHz on a constant input of 1; the
// fade lasts 1920 samples (40 ms).
std::vector<float> run(CrossfadeSlot<Stage>& slot, std::size_t samples,
                       std::vector<std::unique_ptr<Stage>>* retired = nullptr) {
    std::vector<float> out;
    for (std::size_t i = 0; i < samples; ++i) {
        if (i % 48 == 0) {
            auto gone = begin_crossfade_block(slot, 48000.0f);
            if (gone && retired) retired->push_back(std::move(gone));
        }
        out.push_back(run_crossfade_slot(slot, {1.0f, 1.0f}, kApply).left);
    }
    return out;
}

TEST(CrossfadeSlot, SameIdCrossfadesInFortyMilliseconds) {
    CrossfadeSlot<Stage> slot;
    EXPECT_EQ(swap_preview_slot(slot, stage(7, 0.5f)), nullptr);
    EXPECT_EQ(slot.state, CrossfadeState::fading_out);  // from none (id 0) to id 7
    run(slot, 4000);
    ASSERT_EQ(slot.state, CrossfadeState::idle);
    ASSERT_EQ(slot.a->gain, 0.5f);

    EXPECT_EQ(swap_preview_slot(slot, stage(7, 0.25f)), nullptr);
    EXPECT_EQ(slot.state, CrossfadeState::crossfade);
    std::vector<std::unique_ptr<Stage>> retired;
    const auto y = run(slot, 2000, &retired);
    EXPECT_EQ(y[0], 0.5f);
    EXPECT_NEAR(y[960], 0.375f, 1e-3f);  // halfway
    EXPECT_EQ(slot.state, CrossfadeState::idle);
    EXPECT_EQ(y[1950], 0.25f);
    // The stage that left is retired at the next block start in state 0.
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0]->gain, 0.5f);
    EXPECT_EQ(slot.b, nullptr);
}

TEST(CrossfadeSlot, DifferentIdFadesOutThenIn) {
    CrossfadeSlot<Stage> slot;
    slot.a = stage(1, 0.5f);
    EXPECT_EQ(swap_preview_slot(slot, stage(2, 0.8f)), nullptr);
    EXPECT_EQ(slot.state, CrossfadeState::fading_out);
    const auto y = run(slot, 4000);
    EXPECT_EQ(y[0], 0.5f);
    EXPECT_NEAR(y[1900], 0.5f * (1.0f - 1900.0f / 1920.0f), 1e-3f);  // old fading out
    EXPECT_NEAR(y[1920 + 960], 0.4f, 1e-3f);                        // new fading in
    EXPECT_EQ(slot.state, CrossfadeState::idle);
    EXPECT_EQ(y[3900], 0.8f);
}

TEST(CrossfadeSlot, InstallingNoneFadesBackToTheInput) {
    CrossfadeSlot<Stage> slot;
    slot.a = stage(3, 0.5f);
    EXPECT_EQ(swap_preview_slot(slot, nullptr), nullptr);
    EXPECT_EQ(slot.state, CrossfadeState::fading_out);
    const auto y = run(slot, 4000);
    EXPECT_NEAR(y[1920 + 960], 0.5f, 1e-3f);  // the bare input fading in
    EXPECT_EQ(y[3999], 1.0f);
    EXPECT_EQ(slot.a, nullptr);
}

TEST(CrossfadeSlot, SwapDuringAFadeCutsItShort) {
    CrossfadeSlot<Stage> slot;
    slot.a = stage(5, 0.5f);
    EXPECT_EQ(swap_preview_slot(slot, stage(5, 0.6f)), nullptr);
    run(slot, 100);
    // Second swap in the same fade: the playing stage leaves, the one coming
    // in plays at once and the newest fades from it.
    auto gone = swap_preview_slot(slot, stage(5, 0.7f));
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->gain, 0.5f);
    EXPECT_EQ(slot.a->gain, 0.6f);
    EXPECT_EQ(slot.b->gain, 0.7f);
    EXPECT_EQ(slot.fade, 0.0f);
    EXPECT_EQ(slot.state, CrossfadeState::crossfade);
    EXPECT_EQ(run(slot, 1)[0], 0.6f);
}

TEST(CrossfadeSlot, EmptySlotStaysIdleAndPassesInput) {
    CrossfadeSlot<Stage> slot;
    EXPECT_EQ(swap_preview_slot(slot, nullptr), nullptr);
    EXPECT_EQ(slot.state, CrossfadeState::idle);
    EXPECT_EQ(run(slot, 3)[2], 1.0f);
    EXPECT_FLOAT_EQ(slot.step, 1.0f / 1920.0f);
}

}  // namespace
}  // namespace kv::dsp
