#include "stems/run/mdx_run.hpp"

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

#include <gtest/gtest.h>

#include "../fake_runtime.hpp"
#include "stems/run/segment_run.hpp"

namespace kv::stems {
namespace {

using cd = std::complex<double>;

// A plain double-precision transform for the reference: halves while the
// length is even, then the definition. `roots` holds e^(sign·2πi·j/N) for
// the top length N; a sub-transform of length n takes every (N/n)-th.
void dft(const cd* x, std::size_t n, std::size_t stride, cd* out, const std::vector<cd>& roots) {
    // Sub-transforms share the top table: with 512 roots and n = 256 the step is 2. n must be at
    // least 1 and divide roots.size().
    const std::size_t step = roots.size() / n;
    // 512 halves down to single values, 6144 = 2^11 × 3 stops at 3, and the odd prime 97 goes
    // straight to the definition below.
    if (n % 2 == 0) {
        std::vector<cd> even(n / 2), odd(n / 2);
        dft(x, n / 2, 2 * stride, even.data(), roots);
        dft(x + stride, n / 2, 2 * stride, odd.data(), roots);
        for (std::size_t k = 0; k < n / 2; ++k) {
            const cd w = roots[k * step];
            out[k] = even[k] + w * odd[k];
            out[k + n / 2] = even[k] - w * odd[k];
        }
        return;
    }
    for (std::size_t k = 0; k < n; ++k) {
        cd s = 0.0;
        for (std::size_t j = 0; j < n; ++j) s += x[j * stride] * roots[((j * k) % n) * step];
        out[k] = s;
    }
}

// A sign of −1 gives the forward roots and +1 the inverse ones. Neither direction scales, so the
// caller divides by n after the inverse.
std::vector<cd> unit_roots(std::size_t n, double sign) {
    std::vector<cd> r(n);
    for (std::size_t j = 0; j < n; ++j) {
        r[j] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n));
    }
    return r;
}

// The stand-in specialist: bin f takes bin f + 1 (the top bin 0), and the
// four planes are scaled by (1, −1, 0.5, 0.5).
constexpr double kPlaneGain[4] = {1.0, -1.0, 0.5, 0.5};

// Serves as the model on both sides: in float inside the fake runtime, in double inside the
// reference. The layout is plane, bin, time. The shift by one bin and the opposite signs of planes
// 0 and 1 make a slipped bin, or an exchange of the left channel's real and imaginary parts, show
// in the result.
template <class T>
std::vector<T> stand_in(const std::vector<T>& in, std::uint64_t dim_f, std::uint64_t dim_t) {
    std::vector<T> out(in.size(), T{0});
    for (std::uint64_t p = 0; p < 4; ++p) {
        for (std::uint64_t f = 0; f + 1 < dim_f; ++f) {
            for (std::uint64_t t = 0; t < dim_t; ++t) {
                out[(p * dim_f + f) * dim_t + t] =
                    static_cast<T>(kPlaneGain[p]) * in[(p * dim_f + f + 1) * dim_t + t];
            }
        }
    }
    return out;
}

// The run written out in double precision, step by step.
std::vector<double> reference_run(const MdxCfg& c, const std::vector<float>& signal, std::uint64_t n, bool invert) {
    // For {512, 128, 128, 32}: trim = 256, chunk = 128 × 31 = 3968 and gen = 3968 − 512 = 3456,
    // the frames each chunk gives to the output. gen must be above 0, as the next line divides by
    // it.
    const std::uint64_t nf = c.n_fft, trim = nf / 2, chunk = c.hop * (c.dim_t - 1), gen = chunk - 2 * trim;
    // The outer modulo turns a full gen of padding into none: 3456 frames get pad 0, while 10000
    // leave 3088 over and get 368.
    const std::uint64_t pad = (gen - n % gen) % gen, big_n = trim + n + pad + trim;
    std::vector<double> padded[2] = {std::vector<double>(big_n, 0.0), std::vector<double>(big_n, 0.0)};
    for (std::uint64_t f = 0; f < n; ++f) {
        padded[0][trim + f] = signal[2 * f];
        padded[1][trim + f] = signal[2 * f + 1];
    }
    std::vector<double> w(nf);
    for (std::uint64_t m = 0; m < nf; ++m) {
        w[m] = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(m) / static_cast<double>(nf));
    }
    std::vector<double> out(2 * n, 0.0);
    std::vector<cd> frame(nf), spec(nf);
    const std::vector<cd> forward_roots = unit_roots(nf, -1.0), inverse_roots = unit_roots(nf, 1.0);
    // Chunks start gen apart and overlap by 2 * trim. For 10000 frames they start at 0, 3456 and
    // 6912, and 6912 + 3968 = 10880 is exactly big_n.
    for (std::uint64_t i = 0; i + chunk <= big_n; i += gen) {
        std::vector<double> tensor(4 * c.dim_f * c.dim_t, 0.0);
        for (int ch = 0; ch < 2; ++ch) {
            for (std::uint64_t t = 0; t < c.dim_t; ++t) {
                for (std::uint64_t m = 0; m < nf; ++m) {
                    // Frames are centred on t * hop, so the first begins trim samples before the
                    // chunk, hence the signed position. Positions outside are mirrored without
                    // repeating the edge sample: −1 reads 1 and ck reads ck − 2. The mirror stays
                    // inside this chunk.
                    std::int64_t p = static_cast<std::int64_t>(t * c.hop + m) - static_cast<std::int64_t>(trim);
                    const auto ck = static_cast<std::int64_t>(chunk);
                    if (p < 0) p = -p;
                    if (p >= ck) p = 2 * ck - 2 - p;
                    const double x = (p >= 0 && p < ck) ? padded[ch][i + static_cast<std::uint64_t>(p)] : 0.0;
                    frame[m] = x * w[m];
                }
                dft(frame.data(), nf, 1, spec.data(), forward_roots);
                for (std::uint64_t f = 0; f < c.dim_f; ++f) {
                    tensor[((2 * ch) * c.dim_f + f) * c.dim_t + t] = spec[f].real();
                    tensor[((2 * ch + 1) * c.dim_f + f) * c.dim_t + t] = spec[f].imag();
                }
            }
        }
        const std::vector<double> y = stand_in(tensor, c.dim_f, c.dim_t);
        for (int ch = 0; ch < 2; ++ch) {
            // acc sums the windowed frames and wsq the squared windows; their quotient undoes the
            // window applied once before the forward transform and once after the inverse.
            std::vector<double> acc(chunk + 2 * trim, 0.0), wsq(chunk + 2 * trim, 0.0);
            for (std::uint64_t t = 0; t < c.dim_t; ++t) {
                std::fill(frame.begin(), frame.end(), cd{});
                const auto bin = [&](std::uint64_t k) {
                    return cd{y[((2 * ch) * c.dim_f + k) * c.dim_t + t], y[((2 * ch + 1) * c.dim_f + k) * c.dim_t + t]};
                };
                frame[0] = bin(0);
                // Bins from dim_f up are zero, as the model never saw them. The upper half is the
                // conjugate mirror of a real signal's spectrum; for an even nf, bin nf / 2 is its
                // own mirror.
                for (std::uint64_t k = 1; k <= trim; ++k) {
                    frame[k] = k < c.dim_f ? bin(k) : cd{};
                    if (k < trim) frame[nf - k] = std::conj(frame[k]);
                }
                dft(frame.data(), nf, 1, spec.data(), inverse_roots);
                for (std::uint64_t m = 0; m < nf; ++m) {
                    // With an odd nf, 2 * trim is nf − 1, so the last frame runs one sample past
                    // the buffer: for 97, t = 5 and m = 96 give index 296 in a buffer of 296.
                    if (t * c.hop + m >= chunk + 2 * trim) continue;
                    acc[t * c.hop + m] += spec[m].real() / static_cast<double>(nf) * w[m];
                    wsq[t * c.hop + m] += w[m] * w[m];
                }
            }
            // Only the middle gen frames are kept. One trim skips the lead of the first centred
            // frame, the other the chunk's overlap, so k = 0 reads index 2 * trim and lands on
            // signal frame i. The bound on n drops the padding.
            for (std::uint64_t k = 0; k < gen && i + k < n; ++k) {
                const std::uint64_t j = trim + k;
                const double v = wsq[trim + j] > 1e-8 ? acc[trim + j] / wsq[trim + j] : 0.0;
                out[2 * (i + k) + ch] = v * c.compensate;
            }
        }
    }
    if (invert) {
        for (std::uint64_t k = 0; k < 2 * n; ++k) out[k] = signal[k] - out[k];
    }
    return out;
}

// Members are initialised in declaration order, and the cache is built from rt and *store, so both
// must stay above it. The backend's callbacks share rt, so a test can change the answer after the
// session is built. The folder depends only on the label and the process, so each new rig wipes
// the one before.
struct MdxRig {
    MdxRig()
        : rt(std::make_shared<test::FakeRuntime>()),
          store(test::temp_verdict_store("mdx")),
          cache(test::fake_backend(rt), *store) {
        const auto path = store->file_path().parent_path() / "mdx.onnx";
        std::ofstream(path) << "m";
        session = *get_or_load_stem_session(cache, "mdx", path);
    }
    StemModel member(const MdxCfg& cfg, bool invert = false) const {
        StemModel m;
        m.kind = StemModelKind::Mdx;
        m.mdx = cfg;
        m.stems = {"vocals"};
        m.contributes = {{"vocals", 1.0F}};
        m.invert = invert;
        m.session = session;
        return m;
    }
    // Call it before the run, or the fake echoes its input. The checks are EXPECT because ASSERT
    // returns without a value, which a lambda returning a vector does not allow.
    void use_stand_in(const MdxCfg& cfg) {
        rt->answer = [this, cfg](const TensorInput& in) {
            EXPECT_EQ(in.input_name, "input");
            EXPECT_EQ(in.output_name, "output");
            EXPECT_EQ(std::vector<std::int64_t>(in.shape.begin(), in.shape.end()),
                      (std::vector<std::int64_t>{1, 4, static_cast<std::int64_t>(cfg.dim_f),
                                                 static_cast<std::int64_t>(cfg.dim_t)}));
            return stand_in(std::vector<float>(in.data.begin(), in.data.end()), cfg.dim_f, cfg.dim_t);
        };
    }
    std::shared_ptr<test::FakeRuntime> rt;
    std::unique_ptr<GpuVerdictStore> store;
    SessionCache cache;
    SharedStemSession session;
};

std::vector<float> test_signal(std::uint64_t n) {
    std::vector<float> x(2 * n);
    for (std::uint64_t f = 0; f < n; ++f) {
        const auto t = static_cast<float>(f);
        x[2 * f] = 0.5F * std::sin(0.0123F * t) + 0.2F * std::sin(0.31F * t);
        x[2 * f + 1] = 0.3F * std::cos(0.0071F * t) - 0.1F * std::sin(1.7F * t);
    }
    return x;
}

TEST(MdxRun, MatchesTheDoublePrecisionRun) {
    struct Case {
        MdxCfg cfg;
        std::uint64_t n;
        std::uint64_t chunks;
        bool invert;
    };
    // The odd case has trim 48, chunk 200 and gen 104, so 500 frames are padded by 20 to 520 = 5 ×
    // 104.
    const Case cases[] = {
        {{512, 128, 128, 32, 1.25F}, 10'000, 3, false},
        {{512, 128, 128, 32, 0.5F}, 3'456, 1, true},       // exactly one chunk's frames
        {{6144, 1024, 2048, 256, 1.5F}, 254'976, 1, false},  // gen frames: one chunk
        {{6144, 1024, 2048, 256, 1.5F}, 254'977, 2, false},  // one more: two
        {{97, 40, 49, 6, 1.0F}, 500, 5, false},            // an odd prime length
    };
    for (const Case& c : cases) {
        MdxRig rig;
        rig.use_stand_in(c.cfg);
        const std::vector<float> x = test_signal(c.n);
        std::atomic<bool> cancel{false};
        std::uint64_t steps = 0;
        auto out = run_mdx_model(rig.cache, rig.member(c.cfg, c.invert), x, c.n, cancel, [&] { ++steps; });
        ASSERT_TRUE(out.has_value()) << out.error().message;
        ASSERT_EQ(out->size(), 1U);
        ASSERT_EQ((*out)[0].size(), 2 * c.n);
        // Progress calls, inferences and the unit count worked out ahead must agree, one for each
        // chunk.
        EXPECT_EQ(steps, c.chunks) << c.n;
        EXPECT_EQ(rig.rt->runs.load(), static_cast<int>(c.chunks));
        EXPECT_EQ(mdx_unit_count(c.cfg, c.n), c.chunks);
        const std::vector<double> want = reference_run(c.cfg, x, c.n, c.invert);
        double peak = 0.0;
        for (const double v : want) peak = std::max(peak, std::abs(v));
        // The tolerance is relative to the peak, so a nearly silent reference would prove nothing.
        ASSERT_GT(peak, 0.01);
        double worst = 0.0;
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < 2 * c.n; ++k) {
            const double e = std::abs((*out)[0][k] - want[k]);
            if (e > worst) {
                worst = e;
                at = k;
            }
        }
        EXPECT_LE(worst, 1e-5 * peak) << "n_fft " << c.cfg.n_fft << " n " << c.n << " worst at " << at;
    }
}

// The estimate is exactly 0 and x − 0 is x in floating point, so equality is exact. 5000 frames
// take two chunks, which covers a join as well.
TEST(MdxRun, InvertWithASilentModelGivesTheInputBack) {
    MdxRig rig;
    rig.rt->answer = [](const TensorInput& in) { return std::vector<float>(in.data.size(), 0.0F); };
    const MdxCfg cfg{512, 128, 128, 32, 1.0F};
    const std::vector<float> x = test_signal(5000);
    std::atomic<bool> cancel{false};
    auto out = run_mdx_model(rig.cache, rig.member(cfg, true), x, 5000, cancel, [] {});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ((*out)[0], x);
}

TEST(MdxRun, SettingsThatCannotRun) {
    struct Case {
        MdxCfg cfg;
        const char* error;
    };
    // With n_fft 6144, dim_t 6 gives a chunk of 5120 against 2 × trim = 6144, so no frames are
    // left to keep. A hop of 2^62 times 8 is 2^65, which is 0 in 64 bits. The rows expecting a
    // settings message all have chunk above 2 × trim, so the size of dim_t against n_fft cannot be
    // what refuses them.
    const Case cases[] = {
        {{6144, 1024, 2048, 7, 1.0F}, "MDX dim_t too small for n_fft"},  // chunk = 2 × trim
        {{6144, 1024, 2048, 6, 1.0F}, "MDX dim_t too small for n_fft"},
        {{6144, 1024, 2048, 0, 1.0F}, "MDX dim_t too small for n_fft"},  // hop × (dim_t − 1) would wrap
        {{6144, 1024, 2048, 1, 1.0F}, "MDX dim_t too small for n_fft"},
        {{4, 0, 2, 256, 1.0F}, "MDX dim_t too small for n_fft"},
        {{4, std::uint64_t{1} << 62, 2, 9, 1.0F}, "MDX dim_t too small for n_fft"},  // the product wraps
        {{0, 1024, 2048, 256, 1.0F}, "stem model settings out of range: n_fft"},
        {{1, 1024, 1, 256, 1.0F}, "stem model settings out of range: n_fft"},
        {{std::uint64_t{1} << 21, std::uint64_t{1} << 20, 2, 8, 1.0F}, "stem model settings out of range: n_fft"},
        {{4096, 1024, 5000, 256, 1.0F}, "stem model settings out of range: dim_f"},
        {{4096, 1024, 0, 256, 1.0F}, "stem model settings out of range: dim_f"},
        {{4096, 1, 4096, 20'000, 1.0F}, "stem model settings out of range: dim_t"},
        {{4096, std::uint64_t{1} << 30, 4, 4, 1.0F}, "stem model settings out of range: hop"},
    };
    for (const Case& c : cases) {
        MdxRig rig;
        std::atomic<bool> cancel{false};
        int steps = 0;
        auto out = run_mdx_model(rig.cache, rig.member(c.cfg), test_signal(100), 100, cancel, [&] { ++steps; });
        ASSERT_FALSE(out.has_value()) << c.error;
        EXPECT_EQ(out.error().message, c.error);
        EXPECT_EQ(rig.rt->runs.load(), 0);
        EXPECT_EQ(steps, 0);
        EXPECT_GE(mdx_unit_count(c.cfg, 100), 1U);  // counting never fails
    }
    // gen is 0 here, so there is nothing to divide the length by; the count is 1 even for a
    // million frames.
    EXPECT_EQ(mdx_unit_count({6144, 1024, 2048, 7, 1.0F}, 1'000'000), 1U);
    EXPECT_EQ(mdx_unit_count({6144, 1024, 2048, 256, 1.0F}, 254'976), 1U);
    EXPECT_EQ(mdx_unit_count({6144, 1024, 2048, 256, 1.0F}, 254'977), 2U);
    EXPECT_EQ(mdx_unit_count({6144, 1024, 2048, 256, 1.0F}, 220'500), 1U);
}

// The input holds 4 × 2048 × 256 = 2097152 values and the first answer returns half of them, which
// must be an error rather than a partly filled result.
TEST(MdxRun, ShortOutputFailsAndCancelStopsBeforeAChunk) {
    MdxRig rig;
    rig.rt->answer = [](const TensorInput& in) { return std::vector<float>(in.data.size() / 2, 0.0F); };
    const MdxCfg cfg{6144, 1024, 2048, 256, 1.0F};
    std::atomic<bool> cancel{false};
    auto out = run_mdx_model(rig.cache, rig.member(cfg), test_signal(1000), 1000, cancel, [] {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().message, "model output too small: 1048576 (expected 2097152)");

    // Clearing the answer brings back the echo, which has the full size. 10000 frames make three
    // chunks and the flag goes up in the second progress call, so the third must not run. Runs are
    // compared as a difference because the failed run above counted too.
    rig.rt->answer = nullptr;
    const MdxCfg small{512, 128, 128, 32, 1.0F};
    int runs = rig.rt->runs.load();
    int steps = 0;
    auto cancelled = run_mdx_model(rig.cache, rig.member(small), test_signal(10'000), 10'000, cancel, [&] {
        if (++steps == 2) cancel = true;
    });
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_TRUE(is_stem_cancel_error(cancelled.error()));
    EXPECT_EQ(rig.rt->runs.load() - runs, 2);
}

// 10^12 frames would need buffers no machine here could hold, so the refusal has to come before
// anything is sized by the segment; 2^24 + 1 probes close to the limit.
TEST(SegmentRun, ASegmentBeyondTheLimitFailsBeforeAnyWork) {
    MdxRig rig;
    StemModel m;
    m.stems = {"vocals"};
    m.contributes = {{"vocals", 2.0F}};
    m.session = rig.session;
    std::atomic<bool> cancel{false};
    for (const std::uint64_t segment : {std::uint64_t{1'000'000'000'000}, (std::uint64_t{1} << 24) + 1}) {
        m.segment = segment;
        auto out = run_segment_model(rig.cache, m, test_signal(100), 100, ResolvedStemOptions{}, cancel, [] {});
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message, "stem model settings out of range: segment");
    }
    EXPECT_EQ(rig.rt->runs.load(), 0);
}

}  // namespace
}  // namespace kv::stems
