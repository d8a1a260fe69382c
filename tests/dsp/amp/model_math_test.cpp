// The amplifier networks' arithmetic: the blocked gate products and the
// convolutional products must give exactly the sums of the plain
// row-by-row loops (same order of additions), and the four-lane tanh and
// logistic functions must stay within a few float steps of the library's.
#include "dsp/amp/model_math.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "dsp/amp/wavenet_model.hpp"

namespace kv::dsp {
namespace {

std::vector<float> seeded(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Rows of the recurrent gates (4H, 3H) at the sizes models use, and the
// partial block sizes around a block of 8: each output equals the scalar
// sum in the same order, bit for bit, over whole and partial column ranges.
TEST(AmpModelMath, BlockedProductEqualsTheRowByRowSums) {
    struct Case {
        std::size_t rows, cols, first, last;
    };
    const Case cases[] = {{1, 1, 0, 1},    {3, 4, 0, 4},     {7, 5, 1, 5},    {8, 2, 0, 2},   {9, 10, 0, 1},
                          {12, 4, 1, 4},   {16, 17, 0, 17},  {17, 9, 3, 9},   {24, 9, 0, 1},  {64, 17, 0, 17},
                          {160, 41, 0, 41}, {120, 41, 1, 41}, {120, 41, 0, 1}, {160, 80, 0, 80}};
    for (const Case& c : cases) {
        const std::vector<float> w = seeded(c.rows * c.cols, 3 + static_cast<unsigned>(c.rows));
        const std::vector<float> x = seeded(c.last - c.first, 5 + static_cast<unsigned>(c.cols));
        std::vector<float> start = seeded(detail::padded_rows(c.rows), 7);
        const std::vector<float> blocked = detail::block_rows(w, c.rows, c.cols);
        ASSERT_EQ(blocked.size(), detail::padded_rows(c.rows) * c.cols);
        std::vector<float> out(detail::padded_rows(c.rows), -99.0f);
        detail::blocked_product(blocked.data(), c.rows, c.cols, c.first, c.last, x.data(), start.data(), out.data());
        for (std::size_t r = 0; r < c.rows; ++r) {
            float acc = start[r];
            for (std::size_t j = c.first; j < c.last; ++j) acc += w[r * c.cols + j] * x[j - c.first];
            ASSERT_EQ(out[r], acc) << c.rows << "x" << c.cols << " row " << r;
        }
        // Padding rows have zero weights: they keep their start value.
        for (std::size_t r = c.rows; r < out.size(); ++r) ASSERT_EQ(out[r], start[r]) << c.rows << " pad " << r;
    }
}

// The convolutional product at the widths of common models (8, 16 and 32
// outputs, and widths with a remainder): out[o] += Σ v[c]·m[c][o] in input
// order, exactly.
TEST(AmpModelMath, ConvolutionProductEqualsTheInputOrderSums) {
    for (const std::size_t outputs : {1u, 3u, 8u, 11u, 16u, 32u, 37u}) {
        for (const std::size_t inputs : {1u, 8u, 16u}) {
            const std::vector<float> m = seeded(inputs * outputs, 11 + static_cast<unsigned>(outputs));
            const std::vector<float> v = seeded(inputs, 13 + static_cast<unsigned>(inputs));
            std::vector<float> out = seeded(outputs, 17);
            std::vector<float> want = out;
            for (std::size_t c = 0; c < inputs; ++c)
                for (std::size_t o = 0; o < outputs; ++o) want[o] += v[c] * m[c * outputs + o];
            matvec_accumulate(m, v, out);
            for (std::size_t o = 0; o < outputs; ++o) ASSERT_EQ(out[o], want[o]) << outputs << "x" << inputs << " " << o;
        }
    }
}

// Distance in float steps between two finite floats of the same sign, or
// across zero.
double ulps(float a, float b) {
    return std::fabs(static_cast<double>(a) - static_cast<double>(b)) /
           static_cast<double>(std::nextafter(std::fabs(b), std::numeric_limits<float>::infinity()) - std::fabs(b));
}

// A dense sweep over the range where the functions change (and the switch
// of the tangent's two forms at 0.625), the saturated ends and zero: within
// 4 float steps of the library, or 1e-7 absolute near the logistic's zero.
TEST(AmpModelMath, TanhAndLogisticStayWithinAFewStepsOfTheLibrary) {
    std::vector<float> xs;
    for (int i = -200000; i <= 200000; ++i) xs.push_back(static_cast<float>(i) * 1e-4f);
    for (const float x : {0.0f, -0.0f, 1e-30f, -1e-30f, 0.625f, -0.625f, std::nextafter(0.625f, 0.0f), 30.0f, -30.0f,
                          88.0f, -88.0f, 100.0f, -100.0f, 1e30f, -1e30f})
        xs.push_back(x);
    double worst_tanh = 0.0, worst_sig = 0.0;
    for (const float x : xs) {
        const float t = detail::fast_tanh(x);
        const float want_t = std::tanh(x);
        const double dt = want_t == 0.0f ? std::fabs(t) : ulps(t, want_t);
        worst_tanh = std::max(worst_tanh, dt);
        ASSERT_LE(dt, 4.0) << x << ": " << t << " vs " << want_t;
        const float s = detail::fast_sigmoid(x);
        const float want_s = 1.0f / (1.0f + std::exp(-x));
        const bool tiny = want_s < 1e-6f;
        ASSERT_TRUE(tiny ? std::fabs(s - want_s) <= 1e-7f : ulps(s, want_s) <= 4.0) << x << ": " << s << " vs " << want_s;
        worst_sig = std::max(worst_sig, tiny ? 0.0 : ulps(s, want_s));
    }
    // The runs give the values of the single calls, also in a partial tail.
    std::vector<float> run(xs.begin(), xs.begin() + 13), run2 = run;
    detail::tanh_run(run.data(), run.size());
    detail::sigmoid_run(run2.data(), run2.size());
    for (std::size_t i = 0; i < run.size(); ++i) {
        EXPECT_EQ(run[i], detail::fast_tanh(xs[i]));
        EXPECT_EQ(run2[i], detail::fast_sigmoid(xs[i]));
    }
    RecordProperty("worst_tanh_steps", std::to_string(worst_tanh));
    RecordProperty("worst_logistic_steps", std::to_string(worst_sig));
}

// A small network's step takes its gates in one mixed pass and its short
// runs in padded vectors; each value must be what the plain runs give, bit
// for bit (a sign of zero, a saturated end, the switch at 0.625 and NaN
// included), and a padded run must leave the values past its end alone.
TEST(AmpModelMath, MixedGatePassAndPaddedRunsEqualThePlainRuns) {
    const float specials[] = {0.0f, -0.0f, 0.625f, -0.625f, std::nextafter(0.625f, 0.0f), 1e-30f, 30.0f, -30.0f,
                              100.0f, -100.0f, std::numeric_limits<float>::quiet_NaN(), 3.0f, -0.3f};
    std::mt19937 gen(43);
    std::uniform_real_distribution<float> d(-6.0f, 6.0f);
    for (const std::size_t h : {1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 13, 16}) {
        std::vector<float> g(4 * h + 8);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = i % 3 == 0 ? specials[(i / 3 + h) % 13] : d(gen);
        std::vector<float> want = g;
        detail::sigmoid_run(want.data(), 2 * h);
        detail::tanh_run(want.data() + 2 * h, h);
        detail::sigmoid_run(want.data() + 3 * h, h);
        std::vector<float> got = g;
        detail::lstm_gate_run(got.data(), h);
        for (std::size_t i = 0; i < g.size(); ++i) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
                << "H " << h << " row " << i << " of " << g[i];
        }
        for (const std::size_t n : {h, 2 * h}) {
            std::vector<float> t = g, s = g, plain_t = g, plain_s = g;
            detail::tanh_run_padded(t.data(), n);
            detail::sigmoid_run_padded(s.data(), n);
            detail::tanh_run(plain_t.data(), n);
            detail::sigmoid_run(plain_s.data(), n);
            for (std::size_t i = 0; i < g.size(); ++i) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(t[i]), std::bit_cast<std::uint32_t>(plain_t[i])) << n << " " << i;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(s[i]), std::bit_cast<std::uint32_t>(plain_s[i])) << n << " " << i;
            }
        }
    }
}


// The cell pass against the scalar cell update and a tanh over the new
// cell (the form it replaces), bit for bit, with signed zeros, saturating
// and NaN gates; the values past H in cell and hidden stay as they were.
TEST(AmpModelMath, CellPassEqualsTheScalarCellUpdate) {
    const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.625f, 1e-30f, 30.0f, -30.0f, 0.5f,
                              std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -0.3f};
    std::mt19937 gen(47);
    std::uniform_real_distribution<float> d(-2.0f, 2.0f);
    for (const std::size_t h : {1, 2, 3, 4, 5, 7, 8, 9, 12, 16, 17, 40}) {
        const std::size_t room = (h + 3) / 4 * 4;
        std::vector<float> g(4 * h + 4);
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = i % 4 == 1 ? specials[(i / 4 + h) % 12] : d(gen);
        std::vector<float> cell(room), hidden(room);
        for (std::size_t k = 0; k < room; ++k) {
            cell[k] = k % 5 == 2 ? specials[(k + h) % 12] : d(gen);
            hidden[k] = 100.0f + static_cast<float>(k);
        }
        std::vector<float> want_cell = cell, want_hidden = hidden;
        for (std::size_t k = 0; k < h; ++k) want_cell[k] = g[h + k] * want_cell[k] + g[k] * g[2 * h + k];
        std::vector<float> squashed = want_cell;
        detail::tanh_run(squashed.data(), h);
        for (std::size_t k = 0; k < h; ++k) want_hidden[k] = g[3 * h + k] * squashed[k];
        detail::lstm_cell_run(g.data(), cell.data(), hidden.data(), h);
        for (std::size_t k = 0; k < room; ++k) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(cell[k]), std::bit_cast<std::uint32_t>(want_cell[k]))
                << "H " << h << " cell " << k;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(hidden[k]), std::bit_cast<std::uint32_t>(want_hidden[k]))
                << "H " << h << " hidden " << k;
        }
    }
}

}  // namespace
}  // namespace kv::dsp
