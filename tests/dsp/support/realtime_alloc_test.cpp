// The per-sample and per-block paths of the EQ band, the convolvers and the
// room-correction stage never touch the heap, nor does installing a kernel.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "core/channel/alloc_probe.hpp"
#include "dsp/convolution/ir_convolver.hpp"
#include "dsp/eq/eq_band.hpp"
#include "dsp/eq/linear_phase.hpp"
#include "dsp/linphase/partitioned_convolver.hpp"
#include "dsp/roomcorrect/room_correction.hpp"

#include "convolution_reference.hpp"

namespace kv::dsp {
namespace {

using test::random_signal;

TEST(RealTimePaths, ProbeSeesAllocations) {
    // This is the control for the zero counts below. One allocation is the vector object made by
    // make_unique, the other its buffer of 16 floats.
    kv::test::AllocProbe probe;
    auto v = std::make_unique<std::vector<float>>(16);
    EXPECT_EQ(probe.allocations(), 2u);
}

TEST(RealTimePaths, ProcessingNeverAllocates) {
    EqBandParams band;
    band.type = static_cast<std::uint8_t>(EqType::bell);
    band.freq = 1000.0f;
    band.gain = 6.0f;
    band.q = 1.0f;
    band.dyn = 1;
    band.dyn_range = -6.0f;
    band.enabled = 1;
    EqBandState st;
    PartitionedConvolver pc = new_partitioned_convolver(random_signal(3000, 61));
    auto ir = new_convolver(random_signal(5000, 62), 128);
    ASSERT_TRUE(ir.has_value());
    ChannelCorrectionDesign design;
    design.sections = {{0.5f, 0.1f, 0.0f, 0.2f, 0.0f}};
    design.fir_taps = random_signal(700, 63);
    design.delay = 100;
    CorrectionChannel ch = design_correction_kernel(design);
    // The signal, like the kernels and states above, is built before the probe exists, so set-up
    // allocations are not counted.
    const auto x = random_signal(4096, 64);

    kv::test::AllocProbe probe;
    // Summing the results gives them a use, and one non-finite output from any of the four stages
    // would show in the final check.
    float sink = 0.0f;
    for (float s : x) {
        sink += process_eq_band(st, s, band, 48000.0f);
        sink += convolve_sample(pc, s);
        sink += fir_process_sample(*ir, s);
        sink += process_room_correction(ch, s);
    }
    // The reset runs while the probe is still counting, so it has to clear the convolver in place.
    reset_convolver(*ir);
    EXPECT_EQ(probe.allocations(), 0u);
    EXPECT_EQ(probe.frees(), 0u);
    EXPECT_TRUE(std::isfinite(sink));
}

TEST(RealTimePaths, KernelDesignInPlaceLoadingAndSwapNeverAllocate) {
    LinearPhaseKernelBlock block = new_linear_phase_kernel_block();
    LinearPhaseDesigner designer = new_linear_phase_designer();
    EqBandParams band;
    band.freq = 2000.0f;
    band.gain = -5.0f;
    band.q = 2.0f;
    band.enabled = 1;
    LinearPhaseDesign design = design_linear_phase_offline(designer, 3, std::span(&band, 1), 1, 48000.0f);
    PreparedConvolverKernel prepared = prepare_convolver_kernel(random_signal(900, 65), 15);
    // The convolver is made for 1000 taps, so the 900-tap and 500-tap kernels that follow both fit
    // in storage it already has.
    PartitionedConvolver pc = new_partitioned_convolver(std::vector<float>(1000, 0.0f));
    const auto taps = random_signal(500, 66);

    kv::test::AllocProbe probe;
    // The block gets its kernel in two ways, designed in place and installed from a finished
    // offline design. The offline design itself is made before the probe starts.
    EXPECT_TRUE(design_linear_phase_kernel(block, 2, std::span(&band, 1), 1, 48000.0f));
    update_linear_phase_kernel(block);
    EXPECT_TRUE(install_linear_phase_design(block, design));
    EXPECT_TRUE(swap_convolver_kernel(pc, prepared));
    load_convolver_kernel(pc, taps);
    EXPECT_EQ(probe.allocations(), 0u);
    // Frees count as well: a swap that released the displaced kernel here would fail even without
    // a new allocation.
    EXPECT_EQ(probe.frees(), 0u);
}

}  // namespace
}  // namespace kv::dsp
