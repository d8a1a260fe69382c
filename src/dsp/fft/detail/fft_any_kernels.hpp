// The passes of the any-length transform, written once over a lane type V:
// float (one column at a time), or a GCC vector of 8 floats that
// fft_any.cpp instantiates inside a function compiled for AVX2.
// Every lane does the scalar operations in the scalar order (no fused
// multiply-adds), so each path gives the scalar path's values.
//
// Only fft_any.cpp includes this: the helpers must be inlined into a caller
// compiled for the vector width they use.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <type_traits>

#include "dsp/fft/fft.hpp"
#include "dsp/fft/fft_any.hpp"

// The vector helpers are always inlined: their vector arguments and results
// never cross a call boundary, so the ABI note is moot.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kv::dsp::detail {

using AnyF8 = float __attribute__((vector_size(32)));

template <class V>
inline constexpr std::size_t kAnyLanes = sizeof(V) / sizeof(float);

#define KV_ANY_INLINE [[gnu::always_inline]] inline

template <class V>
KV_ANY_INLINE V any_load(const float* p) noexcept {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
KV_ANY_INLINE void any_store(float* p, const V& v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// x − (+0) is x for every x, −0 included.
template <class V>
KV_ANY_INLINE V any_splat(float x) noexcept {
    if constexpr (std::is_same_v<V, float>) {
        return x;
    } else {
        return x - V{};
    }
}

// (r + i·im) times w, or times conj(w) when Conj.
template <class V, bool Conj>
KV_ANY_INLINE void any_cmul(V& r, V& im, const V& wr, const V& wi) noexcept {
    const V a = r;
    const V b = im;
    if constexpr (!Conj) {
        r = a * wr - b * wi;
        im = a * wi + b * wr;
    } else {
        r = a * wr + b * wi;
        im = b * wr - a * wi;
    }
}

// One DFT of R points (3 or 5) in registers; the inverse turns the
// rotations the other way.
template <class V, std::size_t R, bool Inv>
KV_ANY_INLINE void any_butterfly(V* xr, V* xi) noexcept {
    if constexpr (R == 3) {
        constexpr float s = (Inv ? -1.0F : 1.0F) * 0.866025403784438646763723170752936183F;
        const V tr = xr[1] + xr[2], ti = xi[1] + xi[2];
        const V dr = xr[1] - xr[2], di = xi[1] - xi[2];
        const V br = xr[0] - 0.5F * tr, bi = xi[0] - 0.5F * ti;
        xr[0] += tr;
        xi[0] += ti;
        // y1 = b − i·s·d, y2 = b + i·s·d
        xr[1] = br + s * di;
        xi[1] = bi - s * dr;
        xr[2] = br - s * di;
        xi[2] = bi + s * dr;
    } else {
        static_assert(R == 5);
        constexpr float c1 = 0.309016994374947424102293417182819059F;   // cos(2π/5)
        constexpr float c2 = -0.809016994374947424102293417182819059F;  // cos(4π/5)
        constexpr float sg = Inv ? -1.0F : 1.0F;
        constexpr float s1 = sg * 0.951056516295153572116439333379382143F;  // sin(2π/5)
        constexpr float s2 = sg * 0.587785252292473129168705954639072769F;  // sin(4π/5)
        const V t1r = xr[1] + xr[4], t1i = xi[1] + xi[4];
        const V t2r = xr[2] + xr[3], t2i = xi[2] + xi[3];
        const V d1r = xr[1] - xr[4], d1i = xi[1] - xi[4];
        const V d2r = xr[2] - xr[3], d2i = xi[2] - xi[3];
        const V b1r = xr[0] + c1 * t1r + c2 * t2r, b1i = xi[0] + c1 * t1i + c2 * t2i;
        const V b2r = xr[0] + c2 * t1r + c1 * t2r, b2i = xi[0] + c2 * t1i + c1 * t2i;
        const V e1r = s1 * d1r + s2 * d2r, e1i = s1 * d1i + s2 * d2i;
        const V e2r = s2 * d1r - s1 * d2r, e2i = s2 * d1i - s1 * d2i;
        xr[0] += t1r + t2r;
        xi[0] += t1i + t2i;
        // y1 = b1 − i·e1, y4 = b1 + i·e1, y2 = b2 − i·e2, y3 = b2 + i·e2
        xr[1] = b1r + e1i;
        xi[1] = b1i - e1r;
        xr[4] = b1r - e1i;
        xi[4] = b1i + e1r;
        xr[2] = b2r + e2i;
        xi[2] = b2i - e2r;
        xr[3] = b2r - e2i;
        xi[3] = b2i + e2r;
    }
}

// Where a pass applies the element twiddles e^(∓2πi·row·col/len): on its
// inputs, on its outputs, or not at all.
enum class AnyTwist { none, before, after };

// One self-sorting (Stockham) pass down the columns: butterfly j = q·span + k
// takes rows j + r·m (m = rows/R), turns row r by the stage twiddle of (k, r)
// and writes rows q·span·R + k + r·span, so the rows come out in natural
// order. The columns run innermost, V lanes at a time and then one by one:
// the butterfly's R rows stay in registers and its twiddles are broadcast
// once for all columns.
template <class V, std::size_t R, bool Inv, AnyTwist T>
KV_ANY_INLINE void any_columns(const FftAnySmooth& s, const FftAnyStage& st, const float* sr,
                               const float* si, float* dr, float* di, std::size_t c0,
                               std::size_t c1) noexcept {
    constexpr std::size_t L = kAnyLanes<V>;
    const std::size_t cols = s.cols;
    const std::size_t m = s.rows / R;
    const std::size_t ns = st.span;
    const float* twr = s.tw_re.data() + st.twiddle;
    const float* twi = s.tw_im.data() + st.twiddle;
    const float* cwr = s.col_re.data();
    const float* cwi = s.col_im.data();
    for (std::size_t q = 0; q < m / ns; ++q) {
        const std::size_t base = q * ns * R;
        for (std::size_t k = 0; k < ns; ++k) {
            const std::size_t j = q * ns + k;
            V wr[R], wi[R];
            for (std::size_t r = 1; r < R; ++r) {
                wr[r] = any_splat<V>(twr[(r - 1) * ns + k]);
                wi[r] = any_splat<V>(twi[(r - 1) * ns + k]);
            }
            for (std::size_t c = c0; c + L <= c1; c += L) {
                V xr[R], xi[R];
#pragma GCC unroll 5
                for (std::size_t r = 0; r < R; ++r) {
                    const std::size_t at = (j + r * m) * cols + c;
                    xr[r] = any_load<V>(sr + at);
                    xi[r] = any_load<V>(si + at);
                    if constexpr (T == AnyTwist::before) {
                        any_cmul<V, Inv>(xr[r], xi[r], any_load<V>(cwr + at), any_load<V>(cwi + at));
                    }
                    if (r > 0) any_cmul<V, Inv>(xr[r], xi[r], wr[r], wi[r]);
                }
                any_butterfly<V, R, Inv>(xr, xi);
#pragma GCC unroll 5
                for (std::size_t r = 0; r < R; ++r) {
                    const std::size_t at = (base + k + r * ns) * cols + c;
                    if constexpr (T == AnyTwist::after) {
                        any_cmul<V, Inv>(xr[r], xi[r], any_load<V>(cwr + at), any_load<V>(cwi + at));
                    }
                    any_store<V>(dr + at, xr[r]);
                    any_store<V>(di + at, xi[r]);
                }
            }
        }
    }
}

template <class V, bool Inv, AnyTwist T>
KV_ANY_INLINE void any_pass(const FftAnySmooth& s, const FftAnyStage& st, const float* sr,
                            const float* si, float* dr, float* di) noexcept {
    const std::size_t wide = s.cols - s.cols % kAnyLanes<V>;
    if (st.radix == 3) {
        any_columns<V, 3, Inv, T>(s, st, sr, si, dr, di, 0, wide);
        any_columns<float, 3, Inv, T>(s, st, sr, si, dr, di, wide, s.cols);
    } else {
        any_columns<V, 5, Inv, T>(s, st, sr, si, dr, di, 0, wide);
        any_columns<float, 5, Inv, T>(s, st, sr, si, dr, di, wide, s.cols);
    }
}

// A complex buffer of the smooth length: real parts and imaginary parts.
struct AnyBuf {
    float* re;
    float* im;
};

// Every row's power-of-two transform, in place.
inline void any_rows(const FftAnySmooth& s, AnyBuf z, bool inverse) {
    if (s.cols < 2) return;
    for (std::size_t r = 0; r < s.rows; ++r) {
        fft_transform(s.row_plan, std::span<float>(z.re + r * s.cols, s.cols),
                      std::span<float>(z.im + r * s.cols, s.cols), inverse);
    }
}

// The transform of src in row order: element (k1, k2) holds bin rows·k2 + k1.
// Ping-pongs between a and b (src is only read, unless rows is 1: then the
// rows' transform runs on src in place); returns the buffer that holds it.
template <class V, bool Inv>
KV_ANY_INLINE AnyBuf any_forward_rows(const FftAnySmooth& s, AnyBuf src, AnyBuf a, AnyBuf b) {
    AnyBuf from = src;
    AnyBuf to = a;
    const std::size_t count = s.stages.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (i + 1 == count) {
            any_pass<V, Inv, AnyTwist::after>(s, s.stages[i], from.re, from.im, to.re, to.im);
        } else {
            any_pass<V, Inv, AnyTwist::none>(s, s.stages[i], from.re, from.im, to.re, to.im);
        }
        from = to;
        to = to.re == a.re ? b : a;
    }
    any_rows(s, from, Inv);
    return from;
}

// Bins held in row order (z[k1·cols + k2] is bin rows·k2 + k1, as
// any_forward_rows leaves them) transformed into natural order: the rows'
// transforms in place on z, then the element twiddles and the column
// passes. The passes ping-pong between a and b, the last one writes into
// last (neither may be the buffer it reads); returns the buffer that holds
// the result. The same steps transform a signal deinterleaved into rows
// (z[j1·cols + j2] = x[rows·j2 + j1]) into natural order.
template <class V, bool Inv>
KV_ANY_INLINE AnyBuf any_from_rows(const FftAnySmooth& s, AnyBuf z, AnyBuf a, AnyBuf b, AnyBuf last) {
    any_rows(s, z, Inv);
    AnyBuf from = z;
    const std::size_t count = s.stages.size();
    for (std::size_t i = 0; i < count; ++i) {
        const AnyBuf to = i + 1 == count ? last : (from.re == a.re ? b : a);
        if (i == 0) {
            any_pass<V, Inv, AnyTwist::before>(s, s.stages[i], from.re, from.im, to.re, to.im);
        } else {
            any_pass<V, Inv, AnyTwist::none>(s, s.stages[i], from.re, from.im, to.re, to.im);
        }
        from = to;
    }
    return from;
}

// Natural order into rows: z[j1·cols + j2] = x[rows·j2 + j1].
inline void any_deinterleave(const float* x, float* z, std::size_t rows, std::size_t cols) noexcept {
    for (std::size_t j2 = 0; j2 < cols; ++j2) {
        for (std::size_t j1 = 0; j1 < rows; ++j1) z[j1 * cols + j2] = x[j2 * rows + j1];
    }
}

// a[i] = a[i] times w[i] (or conj(w[i])), for i < len.
template <class V, bool Conj>
KV_ANY_INLINE void any_multiply(float* ar, float* ai, const float* wr, const float* wi,
                                std::size_t len) noexcept {
    constexpr std::size_t L = kAnyLanes<V>;
    std::size_t i = 0;
    for (; i + L <= len; i += L) {
        V r = any_load<V>(ar + i), im = any_load<V>(ai + i);
        any_cmul<V, Conj>(r, im, any_load<V>(wr + i), any_load<V>(wi + i));
        any_store<V>(ar + i, r);
        any_store<V>(ai + i, im);
    }
    for (; i < len; ++i) any_cmul<float, Conj>(ar[i], ai[i], wr[i], wi[i]);
}

#undef KV_ANY_INLINE

}  // namespace kv::dsp::detail

#pragma GCC diagnostic pop
