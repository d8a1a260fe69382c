/*
 * Checks the 2x oversampling filters: the designed 33 taps, the upsampler that splits them into an
 * even and an odd phase, and the downsampler that gives one output for two inputs. Each stage
 * carries a history and a write position from call to call, and the downsampler also a phase flag,
 * so a signal may be cut into calls of any length. The faster paths, a single even tap and batched
 * calls, are compared with the plain ones bit for bit, in their outputs and for batching in the
 * state they leave behind. The last tests run whole up and down chains and measure their delay.
 */
#include "dsp/oversample/halfband.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::dsp {
namespace {

TEST(HalfbandFir, TapsHaveTheDesignedValues) {
    const std::vector<float> h = design_halfband_fir();
    ASSERT_EQ(h.size(), 33u);
    // The centre tap is one single-precision step below 0.5, which is why later tests expect
    // 0.99999994 and not 1 once it is doubled.
    EXPECT_EQ(h[16], 0.49999997f);
    EXPECT_FLOAT_EQ(h[15], 0.31327409f);
    EXPECT_FLOAT_EQ(h[17], 0.31327409f);
    EXPECT_NEAR(h[1], -7.4639e-5f, 1e-8f);
    EXPECT_NEAR(h[31], -7.4639e-5f, 1e-8f);
    float sum = 0.0f;
    for (std::size_t i = 0; i < 33; ++i) {
        // Symmetric up to the rounding of the single-precision window.
        EXPECT_NEAR(h[i], h[32 - i], std::abs(h[i]) * 1e-5f) << i;
        // Taps at an even distance from the centre, index 16, are exactly zero. The single-tap
        // path of the upsampler rests on this.
        if (i % 2 == 0 && i != 16) {
            EXPECT_EQ(h[i], 0.0f) << i;
        }
        sum += h[i];
    }
    // The taps add up to 1, so a constant signal keeps its level.
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
}

TEST(Upsampler2x, SplitsDoubledTapsIntoPhases) {
    const std::vector<float> h = design_halfband_fir();
    const Upsampler2x up = new_oversampler_2x(h);
    // Taps 0, 2, ..., 32 make 17 even ones and taps 1, 3, ..., 31 make 16 odd ones. The length
    // follows the longer phase, and the history holds twice that.
    EXPECT_EQ(up.even_taps.size(), 17u);
    EXPECT_EQ(up.odd_taps.size(), 16u);
    EXPECT_EQ(up.len, 17u);
    EXPECT_EQ(up.history.size(), 34u);
    // The taps are doubled because each phase sees only half of them and would otherwise give half
    // the level. Tap 16 becomes number 8 of the even phase.
    EXPECT_EQ(up.even_taps[8], 2.0f * h[16]);
    EXPECT_EQ(up.odd_taps[0], 2.0f * h[1]);
    // Any tap list works, even an empty one.
    EXPECT_EQ(new_oversampler_2x(std::vector<float>{}).len, 1u);
}

TEST(Upsampler2x, ImpulseGivesDoubledTapsInOrder) {
    const std::vector<float> h = design_halfband_fir();
    Upsampler2x up = new_oversampler_2x(h);
    std::vector<float> in(20, 0.0f);
    in[0] = 1.0f;
    // The buffer starts at -1, so an output that was not written cannot pass for a zero.
    std::vector<float> out(40, -1.0f);
    // One sample per call, as the master limiter feeds it.
    for (std::size_t i = 0; i < in.size(); ++i) {
        oversample_up_2x(up, std::span(in).subspan(i, 1), 1, std::span(out).subspan(2 * i, 2));
    }
    // Each input gives one output from the even and one from the odd phase, so the impulse reads
    // the taps out in their original order: out[2i] is even tap i and out[2i + 1] is odd tap i.
    for (std::size_t k = 0; k < 33; ++k) EXPECT_EQ(out[k], 2.0f * h[k]) << k;
    EXPECT_EQ(out[16], 0.99999994f);
    for (std::size_t k = 33; k < 40; ++k) EXPECT_EQ(out[k], 0.0f) << k;
}

// The half-band design's even phase is its centre tap alone; that one
// product must give what the full sum over the phase gives, signed zeros,
// tiny and huge values and non-finite inputs included.
TEST(Upsampler2x, SingleEvenTapGivesTheFullSum) {
    const std::vector<float> h = design_halfband_fir();
    Upsampler2x fast = new_oversampler_2x(h);
    ASSERT_EQ(fast.even_single, 8u);
    Upsampler2x full = fast;
    // Same taps and same empty history; only the marker differs, which sends this copy through the
    // full sum.
    full.even_single = kNoSingleTap;
    // 1e-38 and -1e-40 lie below the smallest normal float, about 1.18e-38, and ±3e38 lie close to
    // the largest, about 3.4e38.
    std::vector<float> in{0.5f, -0.0f, 0.0f, 1e-38f, -1e-40f, 3e38f, -3e38f, NAN, INFINITY, 1.0f, -1.0f};
    std::uint32_t seed = 12345;
    for (int k = 0; k < 300; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const float v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        in.push_back(k % 7 == 0 ? -0.0f : v * (k % 3 == 0 ? 1e-30f : 1.0f));
    }
    std::vector<float> a(2 * in.size()), b(2 * in.size());
    oversample_up_2x(fast, in, in.size(), a);
    oversample_up_2x(full, in, in.size(), b);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Bits are compared because == takes -0.0 and 0.0 as equal and would reject two identical
        // NaNs.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i])) << i;
    }
    // Taps with more than one (or no) non-zero even tap keep the full sum.
    EXPECT_EQ(new_oversampler_2x(std::vector<float>{0.25f, 0.5f, 0.25f}).even_single, kNoSingleTap);
    EXPECT_EQ(new_oversampler_2x(std::vector<float>{0.0f, 1.0f, 0.0f}).even_single, kNoSingleTap);
    // The even taps are 0.0 and 1.0, so the only non-zero one has index 1 within its phase, not
    // index 2 of the whole list.
    EXPECT_EQ(new_oversampler_2x(std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}).even_single, 1u);
}

// Long calls work in batches from a copy of the history; one sample per
// call goes the plain way. Both must give the same outputs and leave the
// same state, for spans longer than a batch and with a downsampler whose
// output span fills before its input ends.
TEST(Oversampling, BatchedCallsMatchOneSampleCalls) {
    const std::vector<float> h = design_halfband_fir();
    std::vector<float> in;
    std::uint32_t seed = 99;
    // An odd number of inputs, 203, with a NaN and a negative zero in the middle of the noise.
    for (int k = 0; k < 203; ++k) {
        seed = seed * 1664525u + 1013904223u;
        const float v = static_cast<float>(seed >> 8) / 8388608.0f - 1.0f;
        in.push_back(k == 50 ? NAN : k == 51 ? -0.0f : v);
    }
    auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    // The half-band list takes the single-tap path; the second list has two non-zero even taps and
    // takes the full sum.
    for (const std::vector<float>& taps : {h, std::vector<float>{0.25f, 0.5f, 0.25f}}) {
        Upsampler2x batched = new_oversampler_2x(taps);
        Upsampler2x single = batched;
        std::vector<float> a(2 * in.size()), b(2 * in.size());
        // The short first call moves the write position off its start, so the long second call
        // begins in the middle of the ring.
        oversample_up_2x(batched, std::span(in).first(5), 5, std::span(a).first(10));
        oversample_up_2x(batched, std::span(in).subspan(5), in.size() - 5, std::span(a).subspan(10));
        for (std::size_t i = 0; i < in.size(); ++i) {
            oversample_up_2x(single, std::span(in).subspan(i, 1), 1, std::span(b).subspan(2 * i, 2));
        }
        for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(bits(a[i]), bits(b[i])) << i;
        EXPECT_EQ(batched.write_pos, single.write_pos);
        EXPECT_EQ(batched.history, single.history);

        // With the phase flag set, the first input already gives an output. 203 inputs would give
        // 101 outputs without it and 102 with it, so the room for 80 runs out in both cases.
        for (bool odd_start : {false, true}) {
            Downsampler2x down_batched = new_downsampler_2x(taps);
            down_batched.phase = odd_start;
            Downsampler2x down_single = down_batched;
            // Room for 80 outputs: the batched call stops where the output
            // span is full, as the single calls do.
            std::vector<float> c(80, -1.0f), d(80, -1.0f);
            const std::size_t got = oversample_down_2x(down_batched, in, in.size(), c);
            std::size_t put = 0;
            for (std::size_t i = 0; i < in.size(); ++i) {
                // Once 80 outputs are in place, the remaining span is empty and further calls must
                // add nothing, or put would pass 80.
                put += oversample_down_2x(down_single, std::span(in).subspan(i, 1), 1, std::span(d).subspan(put));
            }
            EXPECT_EQ(got, 80u);
            EXPECT_EQ(put, 80u);
            for (std::size_t i = 0; i < c.size(); ++i) EXPECT_EQ(bits(c[i]), bits(d[i])) << i;
            EXPECT_EQ(down_batched.phase, down_single.phase);
            EXPECT_EQ(down_batched.write_pos, down_single.write_pos);
            EXPECT_EQ(down_batched.history, down_single.history);
        }
    }
}

TEST(Upsampler2x, ConstantInputSettles) {
    Upsampler2x up = new_oversampler_2x(design_halfband_fir());
    std::vector<float> in(24, 1.0f), out(48);
    oversample_up_2x(up, in, in.size(), out);
    // The odd phase reaches back 15 inputs and the even one 8, so from input 16 on both see
    // nothing but ones.
    for (std::size_t i = 16; i < 24; ++i) {
        EXPECT_EQ(out[2 * i], 0.99999994f) << i;
        EXPECT_NEAR(out[2 * i + 1], 1.0f, 1e-7f) << i;
    }
}

TEST(Upsampler2x, ShortOutputLimitsTheWork) {
    Upsampler2x up = new_oversampler_2x(design_halfband_fir());
    std::vector<float> in(8, 1.0f), out(5, -1.0f);
    oversample_up_2x(up, in, 8, out);  // room for two inputs only
    EXPECT_EQ(out[4], -1.0f);
    // Two inputs need four outputs and a third has no room, so only two enter the history. The
    // write position runs backwards through the ring of 17: 0, 16, 15.
    EXPECT_EQ(up.write_pos, 15u);
}

TEST(Downsampler2x, EmitsOnEverySecondInput) {
    Downsampler2x down = new_downsampler_2x(design_halfband_fir());
    ASSERT_EQ(down.len, 33u);
    ASSERT_EQ(down.history.size(), 66u);
    const std::vector<float> one{1.0f};
    std::vector<float> out(1, -1.0f);
    // The first input is only stored: no output is counted and the span stays untouched. The
    // second completes the pair.
    EXPECT_EQ(oversample_down_2x(down, one, 1, out), 0u);
    EXPECT_EQ(out[0], -1.0f);
    EXPECT_EQ(oversample_down_2x(down, one, 1, out), 1u);
    EXPECT_NE(out[0], -1.0f);
    std::vector<float> four(4, 0.5f), out2(2);
    EXPECT_EQ(oversample_down_2x(down, four, 4, out2), 2u);
}

TEST(Downsampler2x, FlushesTinyOutputsToZero) {
    Downsampler2x down = new_downsampler_2x(design_halfband_fir());
    // With unity gain the outputs would end near 1e-17, yet exact zeros are expected.
    std::vector<float> in(40, 1e-17f), out(20, -1.0f);
    EXPECT_EQ(oversample_down_2x(down, in, 40, out), 20u);
    for (float y : out) EXPECT_EQ(y, 0.0f);
}

TEST(Downsampler2x, ResetReturnsToAFreshStage) {
    const std::vector<float> h = design_halfband_fir();
    Downsampler2x down = new_downsampler_2x(h);
    Upsampler2x up = new_oversampler_2x(h);
    // Seven inputs, an odd count, leave the downsampler in the middle of a pair, so the reset has
    // a phase flag to clear.
    std::vector<float> in(7, 0.3f), out(14);
    oversample_down_2x(down, in, 7, out);
    oversample_up_2x(up, in, 7, out);
    reset_oversampler(down);
    reset_oversampler(up);
    EXPECT_FALSE(down.phase);
    EXPECT_EQ(down.write_pos, 0u);
    EXPECT_EQ(up.write_pos, 0u);
    for (float v : down.history) EXPECT_EQ(v, 0.0f);
    for (float v : up.history) EXPECT_EQ(v, 0.0f);
}

TEST(Oversampling, NonFiniteInputEntersTheHistoryAsZero) {
    const std::vector<float> h = design_halfband_fir();
    Upsampler2x up = new_oversampler_2x(h);
    Downsampler2x down = new_downsampler_2x(h);
    std::vector<float> in{0.5f, NAN, INFINITY, -INFINITY, 0.25f}, hi(10), lo(5);
    oversample_up_2x(up, in, in.size(), hi);
    EXPECT_EQ(oversample_down_2x(down, hi, hi.size(), lo), 5u);
    for (float v : hi) EXPECT_TRUE(std::isfinite(v));
    for (float v : lo) EXPECT_TRUE(std::isfinite(v));
    // A NaN or infinity kept in the history would spoil each output until it left the ring, so the
    // history itself is checked too.
    for (float v : up.history) EXPECT_TRUE(std::isfinite(v));
}

// A ramp x[i] = 0.01·i comes out as 0.01·(k − delay) once the filters fill.
double ramp_delay(std::size_t stages) {
    const std::vector<float> h = design_halfband_fir();
    std::vector<Upsampler2x> ups;
    std::vector<Downsampler2x> downs;
    for (std::size_t s = 0; s < stages; ++s) {
        ups.push_back(new_oversampler_2x(h));
        downs.push_back(new_downsampler_2x(h));
    }
    double delay = 0.0;
    for (std::size_t k = 0; k < 200; ++k) {
        std::vector<float> buf{0.01f * static_cast<float>(k)};
        for (auto& up : ups) {
            std::vector<float> next(buf.size() * 2);
            oversample_up_2x(up, buf, buf.size(), next);
            buf = next;
        }
        // The stages run in reverse on the way down, so that downs[s] works at the same rate as
        // ups[s]: for two stages the buffer goes 1, 2, 4, 2, 1.
        for (auto it = downs.rbegin(); it != downs.rend(); ++it) {
            std::vector<float> next(buf.size() / 2);
            const std::size_t got = oversample_down_2x(*it, buf, buf.size(), next);
            EXPECT_EQ(got, next.size());
            buf = next;
        }
        // Only settled outputs count; each overwrites the one before, so the delay at k = 199 is
        // returned.
        if (k >= 150) delay = static_cast<double>(k) - buf[0] / 0.01;
    }
    return delay;
}

TEST(Oversampling, RampDelayOfTwoAndFourTimes) {
    // Up and down each delay by 16 samples at the doubled rate, and the output falls on the second
    // sample of its pair, one later: 16 + 16 - 1 = 31, or 15.5 at the base rate. A second stage
    // adds 15.5 at twice the rate: 15.5 + 7.75 = 23.25.
    EXPECT_NEAR(ramp_delay(1), 15.5, 1e-3);
    EXPECT_NEAR(ramp_delay(2), 23.25, 1e-3);
}

}  // namespace
}  // namespace kv::dsp
