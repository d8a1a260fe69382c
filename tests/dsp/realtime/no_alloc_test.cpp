// The per-sample and per-block kernels of the render path (FFT, oversampling,
// saturator, maximizer, loudness, limiter set-up, gain ramp, crossfade slot)
// never allocate or free, even when parameter changes re-derive coefficients.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/channel/alloc_probe.hpp"
#include "dsp/dynamics/maximizer.hpp"
#include "dsp/fft/fft.hpp"
#include "dsp/gain/crossfade_slot.hpp"
#include "dsp/gain/gain_ramp.hpp"
#include "dsp/limiter/master_limiter.hpp"
#include "dsp/loudness/loudness_meter.hpp"
#include "dsp/oversample/halfband.hpp"
#include "dsp/saturation/saturator.hpp"

namespace kv::dsp {
namespace {

struct Stage {
    std::uint32_t id = 0;
};

TEST(RealTimeKernels, NeverAllocateOrFree) {
    // Built off the audio thread.
    const FftPlan plan = new_fft_plan(4096);
    std::vector<float> re(4096, 0.25f), im(4096, 0.0f);
    const std::vector<float> taps = design_halfband_fir();
    Upsampler2x up = new_oversampler_2x(taps);
    Downsampler2x down = new_downsampler_2x(taps);
    std::vector<float> block(256), hi(512), lo(256);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.002f * static_cast<float>(i);
    Saturator sat = new_saturator(48000.0f);
    Maximizer max;
    LoudnessMeter meter;
    auto limiter = new_master_limiter(48000.0f, taps);
    GainRampValues ramp{0.0f, 1.0f, 1.0f};
    std::vector<float> out_l(256), out_r(256);
    CrossfadeSlot<Stage> slot;
    auto first = std::make_unique<Stage>(Stage{1});
    auto second = std::make_unique<Stage>(Stage{2});
    std::unique_ptr<Stage> left1, left2, retired;

    {
        kv::test::AllocProbe probe;
        fft_transform(plan, re, im, false);
        fft_transform(plan, re, im, true);
        oversample_up_2x(up, block, block.size(), hi);
        (void)oversample_down_2x(down, hi, hi.size(), lo);
        for (float x : block) {
            // Parameter changes on the way re-derive coefficients in place.
            (void)process_saturator_sample(sat, x, -x, {0.7f, 9000.0f + x, 1.0f, 0, 1}, 48000.0f);
            (void)soft_limit_sample(max, x, -x, {-1.0f + x, 0.05f, 6.0f, 1.0f, 1}, 48000.0f);
        }
        (void)measure_block_loudness(meter, block, block, block.size(), 44100.0f);
        set_limiter_oversampling(*limiter, 4);
        apply_gain_pan_ramp(block.size(), block, block, out_l, out_r, ramp, {1.0f, 0.5f, 1.0f}, 0.01f);
        left1 = swap_preview_slot(slot, std::move(first));
        left2 = swap_preview_slot(slot, std::move(second));
        for (int i = 0; i < 4000; ++i) {
            if (i % 64 == 0) {
                auto gone = begin_crossfade_block(slot, 48000.0f);
                if (gone) retired = std::move(gone);
            }
            (void)run_crossfade_slot(slot, {0.1f, 0.1f}, [](Stage&, StereoSample s) { return s; });
        }
        EXPECT_EQ(probe.allocations(), 0u);
        EXPECT_EQ(probe.frees(), 0u);
    }
    EXPECT_NE(retired, nullptr);  // the slot handed its old stage back
}

}  // namespace
}  // namespace kv::dsp
