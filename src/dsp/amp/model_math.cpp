#include "dsp/amp/model_math.hpp"

#include <algorithm>
#include <cstring>

namespace kv::dsp::detail {

namespace {

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));

v4f load(const float* p) noexcept {
    v4f v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store(float* p, v4f v) noexcept { std::memcpy(p, &v, sizeof v); }

v4f splat(float s) noexcept { return v4f{s, s, s, s}; }

// e^x: x = n·ln 2 + r with |r| ≤ ln 2 / 2 (ln 2 split in two parts so r is
// exact), a degree-6 polynomial for e^r, and 2^n put into the exponent.
// Beyond ±88.38 the result is 0 or infinity.
v4f exp4(v4f x) noexcept {
    x = x < splat(-88.3762626647949f) ? splat(-88.3762626647949f) : x;
    x = x > splat(88.3762626647949f) ? splat(88.3762626647949f) : x;
    const v4f t = x * splat(1.44269504088896341f) + splat(0.5f);
    v4i n = __builtin_convertvector(t, v4i);  // truncates; floor below
    v4f fn = __builtin_convertvector(n, v4f);
    const v4i above = fn > t;  // -1 where truncation went up
    fn = fn - reinterpret_cast<v4f>(above & reinterpret_cast<v4i>(splat(1.0f)));
    n = n + above;
    x = x - fn * splat(0.693359375f);
    x = x - fn * splat(-2.12194440e-4f);
    const v4f z = x * x;
    v4f y = splat(1.9875691500e-4f);
    y = y * x + splat(1.3981999507e-3f);
    y = y * x + splat(8.3334519073e-3f);
    y = y * x + splat(4.1665795894e-2f);
    y = y * x + splat(1.6666665459e-1f);
    y = y * x + splat(5.0000001201e-1f);
    y = y * z + x + splat(1.0f);
    const v4i bits = (n + 127) << 23;
    return y * reinterpret_cast<v4f>(bits);
}

v4f sigmoid4(v4f x) noexcept { return splat(1.0f) / (splat(1.0f) + exp4(-x)); }

// The odd polynomial of tanh4 for its small arguments.
v4f tanh_poly(v4f x) noexcept {
    const v4f s = x * x;
    v4f p = splat(-5.70498872745e-3f);
    p = p * s + splat(2.06390887954e-2f);
    p = p * s + splat(-5.37397155531e-2f);
    p = p * s + splat(1.33314422036e-1f);
    p = p * s + splat(-3.33332819422e-1f);
    return p * s * x + x;
}

// Small arguments by an odd polynomial (1 − 2/(e^2x + 1) would lose the
// relative precision there), larger ones through the exponential.
v4f tanh4(v4f x) noexcept {
    const v4i sign = reinterpret_cast<v4i>(x) & v4i{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    const v4f a = reinterpret_cast<v4f>(reinterpret_cast<v4i>(x) & v4i{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX});
    const v4f p = tanh_poly(x);
    v4f big = splat(1.0f) - splat(2.0f) / (exp4(a + a) + splat(1.0f));
    big = reinterpret_cast<v4f>(reinterpret_cast<v4i>(big) | sign);
    return a < splat(0.625f) ? p : big;
}

template <v4f (*F)(v4f)>
void run(float* v, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) store(v + i, F(load(v + i)));
    if (i == n) return;
    float tail[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    std::copy(v + i, v + n, tail);
    store(tail, F(load(tail)));
    std::copy(tail, tail + (n - i), v + i);
}

// Whole vectors over a buffer with room to the next multiple of four: the
// last one keeps its lanes past n as they were. No scalar copies, so no
// store-to-load stall on the short runs of a small network's step.
template <v4f (*F)(v4f)>
void run_padded(float* v, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) store(v + i, F(load(v + i)));
    if (i == n) return;
    const auto rest = static_cast<std::int32_t>(n - i);
    const v4i live = v4i{0, 1, 2, 3} < v4i{rest, rest, rest, rest};
    const v4f old = load(v + i);
    store(v + i, live ? F(old) : old);
}

template <v4f (*F)(v4f)>
float one(float x) noexcept {
    return F(splat(x))[0];
}

}  // namespace

std::vector<float> block_rows(std::span<const float> row_major, std::size_t rows, std::size_t cols) {
    std::vector<float> out(padded_rows(rows) * cols, 0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t b = r / kRowBlock;
        const std::size_t lane = r % kRowBlock;
        for (std::size_t j = 0; j < cols; ++j) out[(b * cols + j) * kRowBlock + lane] = row_major[r * cols + j];
    }
    return out;
}

void blocked_product(const float* blocked, std::size_t rows, std::size_t cols, std::size_t first, std::size_t last,
                     const float* x, const float* start, float* out) noexcept {
    static_assert(kRowBlock == 8);
    const std::size_t blocks = padded_rows(rows) / kRowBlock;
    std::size_t b = 0;
    // Two blocks at once: four independent sums hide the adder's latency.
    for (; b + 2 <= blocks; b += 2) {
        const float* w0 = blocked + b * cols * kRowBlock;
        const float* w1 = w0 + cols * kRowBlock;
        const std::size_t o = b * kRowBlock;
        v4f a0 = load(start + o), a1 = load(start + o + 4), a2 = load(start + o + 8), a3 = load(start + o + 12);
        for (std::size_t j = first; j < last; ++j) {
            const v4f xv = splat(x[j - first]);
            a0 += load(w0 + j * kRowBlock) * xv;
            a1 += load(w0 + j * kRowBlock + 4) * xv;
            a2 += load(w1 + j * kRowBlock) * xv;
            a3 += load(w1 + j * kRowBlock + 4) * xv;
        }
        store(out + o, a0);
        store(out + o + 4, a1);
        store(out + o + 8, a2);
        store(out + o + 12, a3);
    }
    if (b < blocks) {
        const float* w0 = blocked + b * cols * kRowBlock;
        const std::size_t o = b * kRowBlock;
        v4f a0 = load(start + o), a1 = load(start + o + 4);
        for (std::size_t j = first; j < last; ++j) {
            const v4f xv = splat(x[j - first]);
            a0 += load(w0 + j * kRowBlock) * xv;
            a1 += load(w0 + j * kRowBlock + 4) * xv;
        }
        store(out + o, a0);
        store(out + o + 4, a1);
    }
}

void sigmoid_run(float* v, std::size_t n) noexcept { run<sigmoid4>(v, n); }
void sigmoid_run_padded(float* v, std::size_t n) noexcept { run_padded<sigmoid4>(v, n); }
void tanh_run_padded(float* v, std::size_t n) noexcept { run_padded<tanh4>(v, n); }

void lstm_gate_run(float* g, std::size_t h) noexcept {
    if (h % 4 == 0) {
        sigmoid_run(g, 2 * h);
        tanh_run(g + 2 * h, h);
        sigmoid_run(g + 3 * h, h);
        return;
    }
    // Gate rows straddle the vectors: each lane takes the logistic or the
    // tanh by its row, from one exponential (of −x for the logistic, 2|x|
    // for the tanh), with the very expressions of sigmoid4 and tanh4.
    const auto lo = static_cast<std::int32_t>(2 * h);
    const auto hi = static_cast<std::int32_t>(3 * h);
    const v4i sign_bit{INT32_MIN, INT32_MIN, INT32_MIN, INT32_MIN};
    const v4i abs_bits{INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX};
    for (std::size_t i = 0; i < 4 * h; i += 4) {
        const auto r = static_cast<std::int32_t>(i);
        const v4i row = v4i{r, r + 1, r + 2, r + 3};
        const v4i is_tanh = (row >= v4i{lo, lo, lo, lo}) & (row < v4i{hi, hi, hi, hi});
        const v4f x = load(g + i);
        const v4f a = reinterpret_cast<v4f>(reinterpret_cast<v4i>(x) & abs_bits);
        const v4f e = exp4(is_tanh ? a + a : -x);
        const v4f sig = splat(1.0f) / (splat(1.0f) + e);
        v4f big = splat(1.0f) - splat(2.0f) / (e + splat(1.0f));
        big = reinterpret_cast<v4f>(reinterpret_cast<v4i>(big) | (reinterpret_cast<v4i>(x) & sign_bit));
        const v4f th = a < splat(0.625f) ? tanh_poly(x) : big;
        store(g + i, is_tanh ? th : sig);
    }
}
void tanh_run(float* v, std::size_t n) noexcept { run<tanh4>(v, n); }

void lstm_cell_run(const float* g, float* cell, float* hidden, std::size_t h) noexcept {
    // Whole vectors throughout: the new cell values go straight into the
    // tanh without a trip through memory, where a scalar store followed by
    // a vector load of the same place would stall the step's dependent chain.
    for (std::size_t k = 0; k < h; k += 4) {
        const auto rest = static_cast<std::int32_t>(h - k);
        const v4i live = v4i{0, 1, 2, 3} < v4i{rest, rest, rest, rest};
        const v4f c = load(g + h + k) * load(cell + k) + load(g + k) * load(g + 2 * h + k);
        store(cell + k, live ? c : load(cell + k));
        const v4f y = load(g + 3 * h + k) * tanh4(c);
        store(hidden + k, live ? y : load(hidden + k));
    }
}

float fast_sigmoid(float v) noexcept { return one<sigmoid4>(v); }
float fast_tanh(float v) noexcept { return one<tanh4>(v); }

}  // namespace kv::dsp::detail
