/*
 * Checks the byte layout of the analysis frames and the two steps that choose what is sent. The
 * encoders turn a block of float words or a TapSlot into bytes, which the tests read back at fixed
 * offsets. accept_tap_frame lets a generation through once per tap and node, and drain_newest
 * empties a channel down to its latest buffer. Offsets are written for the short ids used here and
 * move with the id's length.
 */
#include "server/publish/analysis_frames.hpp"

#include <bit>
#include <cstring>

#include <gtest/gtest.h>

#include "core/channel/bounded.hpp"

namespace kv::server {
namespace {

// memcpy because the fields follow a one-byte kind and so are mostly unaligned.
std::uint32_t u32_at(const FrameBytes& b, std::size_t at) {
    std::uint32_t v = 0;
    std::memcpy(&v, &b[at], 4);
    return v;
}

std::uint16_t u16_at(const FrameBytes& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, &b[at], 2);
    return v;
}

float f32_at(const FrameBytes& b, std::size_t at) { return std::bit_cast<float>(u32_at(b, at)); }

// Each word holds its own index as a float, so a value read from a frame tells which word it came
// from. The counter's word holds the integer's raw bits instead, not a converted number.
std::vector<float> words(std::size_t n, std::uint32_t counter_at, std::size_t counter_index) {
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) w[i] = static_cast<float>(i);
    w[counter_index] = std::bit_cast<float>(counter_at);
    return w;
}

TEST(AnalysisFrames, FixedKindsHaveTheirLayouts) {
    const auto bass = encode_bass_tap_frame("tr", words(666, 77, 0));
    ASSERT_TRUE(bass.has_value());
    // 9 header bytes and 665 floats of 4 bytes make 2669; the 2 is the id "tr", which puts the
    // first value at 11.
    EXPECT_EQ(bass->size(), 2669U + 2U);
    EXPECT_EQ((*bass)[0], kBassTapFrameKind);
    EXPECT_EQ(u32_at(*bass, 1), 77U);
    EXPECT_EQ(u16_at(*bass, 5), 665U);
    EXPECT_EQ(u16_at(*bass, 7), 2U);
    EXPECT_EQ(f32_at(*bass, 11), 1.0F);      // word 1 first
    EXPECT_EQ(f32_at(*bass, 11 + 4 * 664), 665.0F);

    const auto harm = encode_harmonizer_tap_frame("tr", words(1487, 9, 1486));
    // Here the counter is the last word, so the values start at word 0. The two zero bytes after
    // the id move them to offset 13.
    ASSERT_TRUE(harm.has_value());
    EXPECT_EQ(harm->size(), 5955U + 2U);
    EXPECT_EQ((*harm)[0], kHarmonizerTapFrameKind);
    EXPECT_EQ(u32_at(*harm, 1), 9U);
    EXPECT_EQ(u16_at(*harm, 5), 1486U);
    EXPECT_EQ(u16_at(*harm, 11), 0U);  // the two zero bytes after the id
    EXPECT_EQ(f32_at(*harm, 13), 0.0F);
    EXPECT_EQ(f32_at(*harm, 13 + 4 * 1485), 1485.0F);

    const auto eq = encode_eq_analysis_frame("tr", words(3076, 5, 0));
    ASSERT_TRUE(eq.has_value());
    // One counter and three series of 1025 words make 3076. The count field gives the length of
    // one series, and each takes 4100 bytes: 9, 4109, 8209, plus 2 for the id.
    EXPECT_EQ(eq->size(), 12309U + 2U);
    EXPECT_EQ((*eq)[0], kEqAnalysisFrameKind);
    EXPECT_EQ(u16_at(*eq, 5), 1025U);
    EXPECT_EQ(f32_at(*eq, 4109 + 2), 1026.0F);  // the phase series starts at word 1026
    EXPECT_EQ(f32_at(*eq, 8209 + 2), 2051.0F);  // the level series at word 2051

    // One word too few is refused rather than sent as a shorter frame.
    EXPECT_FALSE(encode_bass_tap_frame("tr", words(665, 1, 0)).has_value());
    EXPECT_FALSE(encode_harmonizer_tap_frame("tr", words(1486, 1, 0)).has_value());
    EXPECT_FALSE(encode_eq_analysis_frame("tr", words(3075, 1, 0)).has_value());
}

TEST(AnalysisFrames, NodeFramesAndLongIds) {
    TapSlot slot{.generation = 3, .node = 2, .values = {-6.0F, -12.0F}};
    const auto fft = encode_fft_tap_frame(slot, "abc", 44100.0F);
    // 14 fixed bytes, 3 for the id and two floats; the values therefore begin at 17.
    ASSERT_EQ(fft.size(), 14U + 3U + 8U);
    EXPECT_EQ(fft[0], kFftTapFrameKind);
    EXPECT_EQ(u32_at(fft, 1), 3U);
    EXPECT_EQ(fft[5], 2);
    EXPECT_EQ(u16_at(fft, 6), 2U);
    EXPECT_EQ(f32_at(fft, 8), 44100.0F);
    EXPECT_EQ(u16_at(fft, 12), 3U);
    EXPECT_EQ(f32_at(fft, 17 + 4), -12.0F);
    EXPECT_EQ(encode_scope_tap_frame(slot, "abc", 1.0F)[0], kScopeTapFrameKind);
    const std::string long_id(70000, 'x');
    // The id's length field has 16 bits, so a 70000-byte id is cut to 65535 and the length still
    // matches the bytes that follow.
    EXPECT_EQ(encode_fft_tap_frame(slot, long_id, 1.0F).size(), 14U + 65535U + 8U);
}

TEST(TapReader, OnlyNewGenerationsPassAndANewTapStartsOver) {
    TapReaderState state;
    const std::vector<float> v{1.0F, 2.0F, 3.0F};
    EXPECT_EQ(accept_tap_frame(state, 1, 1, 0, v, kFftTapMaxValues), nullptr);  // nothing produced yet
    const TapSlot* s = accept_tap_frame(state, 1, 1, 5, v, kFftTapMaxValues);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->node, 1);
    EXPECT_EQ(s->values, v);
    EXPECT_EQ(accept_tap_frame(state, 1, 1, 5, v, kFftTapMaxValues), nullptr);  // sent once
    EXPECT_NE(accept_tap_frame(state, 1, 2, 5, v, kFftTapMaxValues), nullptr);  // the other node is its own
    // Same generation from a re-installed tap is new.
    EXPECT_NE(accept_tap_frame(state, 2, 1, 5, v, kFftTapMaxValues), nullptr);
    // The new tap clears what was remembered for both nodes, not just the one that reported first.
    EXPECT_NE(accept_tap_frame(state, 2, 2, 5, v, kFftTapMaxValues), nullptr);
    // Values beyond the kind's maximum are cut.
    const std::vector<float> many(3000, 0.5F);
    // Generation 6 is needed for this call to pass, since 5 was already accepted for this tap and
    // node.
    EXPECT_EQ(accept_tap_frame(state, 2, 1, 6, many, kScopeTapMaxValues)->values.size(), 2048U);
}

TEST(TapDrain, NewestIsKeptAndOlderBuffersGoBack) {
    auto [tx, rx] = core::bounded_channel<std::vector<float>>(8);
    for (float f : {1.0F, 2.0F, 3.0F}) ASSERT_TRUE(tx.try_send(std::vector<float>{f}).has_value());
    std::vector<float> returned;
    // The callback receives each overtaken buffer, oldest first, so that its owner can reuse it.
    auto newest = drain_newest(rx, [&](std::vector<float> old) { returned.push_back(old[0]); });
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ((*newest)[0], 3.0F);
    EXPECT_EQ(returned, (std::vector<float>{1.0F, 2.0F}));
    // Nothing queued: nothing kept; a disconnected channel ends the same way.
    EXPECT_FALSE(drain_newest(rx, [](std::vector<float>) {}).has_value());
    ASSERT_TRUE(tx.try_send(std::vector<float>{4.0F}).has_value());
    { auto gone = std::move(tx); }
    // The sender is gone, but a buffer queued before that must still be delivered.
    auto last = drain_newest(rx, [](std::vector<float>) {});
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ((*last)[0], 4.0F);
}

}  // namespace
}  // namespace kv::server
