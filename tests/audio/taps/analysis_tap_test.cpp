/*
 * Checks how an analysis tap numbers its frames, what a reader that stops reading costs, and that
 * filling stays off the heap. The tests play both ends of one tap: they fill it as the audio side
 * does, take frames from frame_receiver, and hand frames back through return_sender when filling
 * has to go on.
 */
#include "audio/taps/analysis_tap.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "audio/engine/rt_guard.hpp"

namespace kv::audio {
namespace {

void fill_with(AnalysisTap& tap, float value) {
    fill_analysis_tap_rt(tap, [&](std::span<float> v) { std::fill(v.begin(), v.end(), value); });
}

TEST(AnalysisTap, CounterSitsFirstInBassFramesAndLastInHarmonizerFrames) {
    struct Case {
        AnalysisTapKind kind;
        std::size_t words;
        std::size_t counter_at;
    };
    for (const Case c : {Case{AnalysisTapKind::Bass, 666, 0}, Case{AnalysisTapKind::Harmonizer, 1487, 1486}}) {
        auto tap = new_analysis_tap(c.kind);
        fill_with(*tap, 0.5F);
        fill_with(*tap, 0.25F);
        for (std::uint32_t expected : {1U, 2U}) {
            auto frame = tap->frame_receiver.try_recv();
            ASSERT_TRUE(frame.has_value());
            ASSERT_EQ(frame->size(), c.words);
            EXPECT_EQ(tap_counter_of((*frame)[c.counter_at]), expected);
            const float value = expected == 1 ? 0.5F : 0.25F;
            // The value is read at the far end from the counter, word 665 for Bass and word 0 for
            // Harmonizer, so a counter written at the wrong end fails here too.
            const std::size_t other = c.counter_at == 0 ? c.words - 1 : 0;
            EXPECT_EQ((*frame)[other], value);
        }
    }
}

TEST(AnalysisTap, AStalledReaderGetsThreeFramesAndTheCounterWaits) {
    auto tap = new_analysis_tap(AnalysisTapKind::Bass);
    for (int i = 0; i < 10; ++i) fill_with(*tap, 1.0F);
    EXPECT_EQ(tap->sequence, 3U);  // no free frame: no frame and no count
    std::vector<TapFrame> taken;
    while (auto f = tap->frame_receiver.try_recv()) taken.push_back(std::move(*f));
    ASSERT_EQ(taken.size(), 3U);
    // A returned frame is filled again.
    ASSERT_TRUE(tap->return_sender.try_send(std::move(taken.back())).has_value());
    fill_with(*tap, 2.0F);
    auto next = tap->frame_receiver.try_recv();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(tap_counter_of((*next)[0]), 4U);
}

TEST(AnalysisTap, FillingNeverAllocatesOrFrees) {
    if (!rt_guard_enabled()) GTEST_SKIP() << "built without KV_RT_GUARD";
    auto tap = new_analysis_tap(AnalysisTapKind::Harmonizer);
    // The guard starts after the tap is built, since building it may allocate.
    const RtGuardScope rt;
    for (int i = 0; i < 8; ++i) {
        fill_with(*tap, 0.0F);
        if (i % 3 == 2) {  // the reader takes a frame and returns it
            auto frame = tap->frame_receiver.try_recv();
            ASSERT_TRUE(frame.has_value());
            ASSERT_TRUE(tap->return_sender.try_send(std::move(*frame)).has_value());
        }
    }
    // With three frames in circulation and returns after fills 2 and 5, fills 0, 1, 2, 3 and 6
    // succeed: five.
    EXPECT_GE(tap->sequence, 5U);
}

}  // namespace
}  // namespace kv::audio
