#include "stems/run/mdx_run.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/fft/fft_any.hpp"
#include "stems/run/segment_run.hpp"

namespace kv::stems {
namespace {

// Largest model input, in values (1 GiB of floats).
constexpr std::uint64_t kMaxTensorValues = std::uint64_t{1} << 28;
// Longest chunk, in frames.
constexpr std::uint64_t kMaxChunkFrames = std::uint64_t{1} << 31;
// Longest transform: real models use a few thousand points; a plan for an
// unchecked length could ask for gigabytes before the first chunk.
constexpr std::uint64_t kMaxFftLength = std::uint64_t{1} << 20;
// Overlap-add positions whose squared-window sum is below this give 0.
constexpr float kMinWindowSum = 1e-8F;

std::unexpected<core::Error> out_of_range(std::string_view field) {
    return core::fail("stem model settings out of range: " + std::string(field));
}

float signal_value(std::span<const float> signal, std::uint64_t i) noexcept {
    return i < signal.size() ? signal[i] : 0.0F;
}

// Work space of one run, sized once.
struct MdxWork {
    dsp::FftAnyPlan plan;
    std::vector<float> window, window_sq;
    std::vector<float> zr, zi;          // one frame of both channels: left real, right imaginary
    std::vector<float> lr, li, rr, ri;  // one frame's spectra per channel, as the model gave them
    std::vector<float> acc_l, acc_r, wsq;
    std::vector<float> tensor;
    std::vector<float> prediction;
};

// The analysis of one chunk starting at padded frame i: frame t of channel
// c is the chunk reflected at its ends around t × hop − trim, windowed. The
// two channels share one transform (left real, right imaginary) and are
// parted by their conjugate symmetry.
void analyse_chunk(const MdxCfg& cfg, const MdxGeometry& g, const std::vector<float>& left,
                   const std::vector<float>& right, std::uint64_t i, MdxWork& w) {
    const std::uint64_t n = left.size();
    const std::uint64_t nf = cfg.n_fft;
    const auto chunk = static_cast<std::int64_t>(g.chunk);
    const auto trim = static_cast<std::int64_t>(g.trim);
    const auto padded = [&](const std::vector<float>& x, std::int64_t p) -> float {
        // padded[q] holds frame q − trim of the signal, zeros around it.
        const std::uint64_t q = i + static_cast<std::uint64_t>(p);
        if (q < g.trim || q - g.trim >= n) return 0.0F;
        return x[q - g.trim];
    };
    const std::uint64_t dim_f = cfg.dim_f, dim_t = cfg.dim_t;
    for (std::uint64_t t = 0; t < dim_t; ++t) {
        const std::int64_t start = static_cast<std::int64_t>(t * cfg.hop) - trim;
        for (std::uint64_t m = 0; m < nf; ++m) {
            std::int64_t p = start + static_cast<std::int64_t>(m);
            if (p < 0) p = -p;
            if (p >= chunk) p = 2 * chunk - 2 - p;
            if (p < 0 || p >= chunk) {
                w.zr[m] = 0.0F;
                w.zi[m] = 0.0F;
                continue;
            }
            w.zr[m] = padded(left, p) * w.window[m];
            w.zi[m] = padded(right, p) * w.window[m];
        }
        dsp::fft_any_transform(w.plan, w.zr, w.zi, false);
        float* l_re = w.tensor.data() + (0 * dim_f) * dim_t + t;
        float* l_im = w.tensor.data() + (1 * dim_f) * dim_t + t;
        float* r_re = w.tensor.data() + (2 * dim_f) * dim_t + t;
        float* r_im = w.tensor.data() + (3 * dim_f) * dim_t + t;
        for (std::uint64_t f = 0; f < dim_f; ++f) {
            const std::uint64_t mirror = f == 0 ? 0 : nf - f;
            const float ar = w.zr[f], ai = w.zi[f];
            const float br = w.zr[mirror], bi = w.zi[mirror];
            l_re[f * dim_t] = 0.5F * (ar + br);
            l_im[f * dim_t] = 0.5F * (ai - bi);
            r_re[f * dim_t] = 0.5F * (ai + bi);
            r_im[f * dim_t] = 0.5F * (br - ar);
        }
    }
}

// The synthesis of one chunk from the model's output: per frame the bins
// 0 .. n_fft/2 (those the model did not get are 0) with their mirror
// images, the real part of the inverse transform, windowed and added up
// with the squared window beside it. Only the real part is wanted, so each
// channel's spectrum is first made conjugate-symmetric (which leaves that
// real part as it is), and the two channels then share one transform.
void synthesise_chunk(const MdxCfg& cfg, const MdxGeometry& g, MdxWork& w) {
    const std::uint64_t nf = cfg.n_fft;
    const std::uint64_t dim_f = cfg.dim_f, dim_t = cfg.dim_t;
    const std::uint64_t span = g.chunk + 2 * g.trim;
    std::fill(w.acc_l.begin(), w.acc_l.end(), 0.0F);
    std::fill(w.acc_r.begin(), w.acc_r.end(), 0.0F);
    std::fill(w.wsq.begin(), w.wsq.end(), 0.0F);
    const float* y = w.prediction.data();
    const auto bin = [&](std::uint64_t plane, std::uint64_t f, std::uint64_t t) {
        return y[(plane * dim_f + f) * dim_t + t];
    };
    const float inv_n = 1.0F / static_cast<float>(nf);
    for (std::uint64_t t = 0; t < dim_t; ++t) {
        std::fill(w.lr.begin(), w.lr.end(), 0.0F);
        std::fill(w.li.begin(), w.li.end(), 0.0F);
        std::fill(w.rr.begin(), w.rr.end(), 0.0F);
        std::fill(w.ri.begin(), w.ri.end(), 0.0F);
        const std::uint64_t top = std::min(g.trim + 1, dim_f);
        for (std::uint64_t k = 0; k < top; ++k) {
            w.lr[k] = bin(0, k, t);
            w.li[k] = bin(1, k, t);
            w.rr[k] = bin(2, k, t);
            w.ri[k] = bin(3, k, t);
            if (k > 0 && k < g.trim) {
                w.lr[nf - k] = w.lr[k];
                w.li[nf - k] = -w.li[k];
                w.rr[nf - k] = w.rr[k];
                w.ri[nf - k] = -w.ri[k];
            }
        }
        for (std::uint64_t k = 0; k < nf; ++k) {
            const std::uint64_t mirror = k == 0 ? 0 : nf - k;
            const float hr = 0.5F * (w.lr[k] + w.lr[mirror]);
            const float hi = 0.5F * (w.li[k] - w.li[mirror]);
            const float gr = 0.5F * (w.rr[k] + w.rr[mirror]);
            const float gi = 0.5F * (w.ri[k] - w.ri[mirror]);
            w.zr[k] = hr - gi;
            w.zi[k] = hi + gr;
        }
        dsp::fft_any_transform(w.plan, w.zr, w.zi, true);
        const std::uint64_t at = t * cfg.hop;
        const std::uint64_t count = std::min(nf, span - std::min(span, at));
        for (std::uint64_t m = 0; m < count; ++m) {
            w.acc_l[at + m] += (w.zr[m] * inv_n) * w.window[m];
            w.acc_r[at + m] += (w.zi[m] * inv_n) * w.window[m];
            w.wsq[at + m] += w.window_sq[m];
        }
    }
}

}  // namespace

core::Result<MdxGeometry> mdx_geometry(const MdxCfg& cfg) {
    const auto too_small = [] { return core::fail("MDX dim_t too small for n_fft"); };
    if (cfg.dim_t < 2) return too_small();
    std::uint64_t chunk = 0;
    if (__builtin_mul_overflow(cfg.hop, cfg.dim_t - 1, &chunk)) return too_small();
    const std::uint64_t trim = cfg.n_fft / 2;
    if (chunk <= 2 * trim) return too_small();
    if (cfg.n_fft < 2 || cfg.n_fft > kMaxFftLength) return out_of_range("n_fft");
    if (cfg.dim_f == 0 || cfg.dim_f > cfg.n_fft) return out_of_range("dim_f");
    std::uint64_t values = 0;
    if (__builtin_mul_overflow(cfg.dim_f * 4, cfg.dim_t, &values) || values > kMaxTensorValues) {
        return out_of_range("dim_t");
    }
    if (chunk > kMaxChunkFrames) return out_of_range("hop");
    return MdxGeometry{trim, chunk, chunk - 2 * trim};
}

std::uint64_t mdx_unit_count(const MdxCfg& cfg, std::uint64_t n) noexcept {
    if (cfg.dim_t < 2) return 1;
    std::uint64_t chunk = 0;
    if (__builtin_mul_overflow(cfg.hop, cfg.dim_t - 1, &chunk)) return 1;
    const std::uint64_t trim = cfg.n_fft / 2;
    if (chunk <= 2 * trim) return 1;
    const std::uint64_t gen = chunk - 2 * trim;
    return std::max<std::uint64_t>(n / gen + (n % gen != 0 ? 1 : 0), 1);
}

core::Result<std::vector<std::vector<float>>> run_mdx_model(SessionCache& cache, const StemModel& model,
                                                            std::span<const float> signal, std::uint64_t n,
                                                            const std::atomic<bool>& cancel,
                                                            const std::function<void()>& progress) {
    const MdxCfg& cfg = model.mdx;
    const auto geometry = mdx_geometry(cfg);
    if (!geometry) return std::unexpected(geometry.error());
    const MdxGeometry& g = *geometry;
    const std::uint64_t nf = cfg.n_fft;
    const std::uint64_t tensor_values = 4 * cfg.dim_f * cfg.dim_t;

    std::vector<float> left(n), right(n);
    for (std::uint64_t f = 0; f < n; ++f) {
        left[f] = signal_value(signal, 2 * f);
        right[f] = signal_value(signal, 2 * f + 1);
    }
    MdxWork w;
    w.plan = dsp::new_fft_any_plan(nf);
    w.window.resize(nf);
    w.window_sq.resize(nf);
    for (std::uint64_t m = 0; m < nf; ++m) {
        const float angle = 2.0F * std::numbers::pi_v<float> * static_cast<float>(m) / static_cast<float>(nf);
        w.window[m] = 0.5F - 0.5F * std::cos(angle);
        w.window_sq[m] = w.window[m] * w.window[m];
    }
    for (auto* v : {&w.zr, &w.zi, &w.lr, &w.li, &w.rr, &w.ri}) v->resize(nf);
    for (auto* v : {&w.acc_l, &w.acc_r, &w.wsq}) v->resize(g.chunk + 2 * g.trim);
    w.tensor.resize(tensor_values);
    const std::int64_t shape[] = {1, 4, static_cast<std::int64_t>(cfg.dim_f), static_cast<std::int64_t>(cfg.dim_t)};

    const std::uint64_t pad = (g.gen - n % g.gen) % g.gen;
    const std::uint64_t padded_frames = g.trim + n + pad + g.trim;
    std::vector<float> output(2 * n, 0.0F);
    for (std::uint64_t i = 0; i + g.chunk <= padded_frames; i += g.gen) {
        if (cancel.load(std::memory_order_acquire)) return std::unexpected(stem_cancelled_error());
        analyse_chunk(cfg, g, left, right, i, w);
        auto ran = infer_with_gpu_fallback(cache, *model.session,
                                           TensorInput{"input", shape, w.tensor, "output"}, w.prediction);
        if (!ran) return std::unexpected(ran.error());
        if (w.prediction.size() < tensor_values) {
            return core::fail("model output too small: " + std::to_string(w.prediction.size()) + " (expected " +
                              std::to_string(tensor_values) + ")");
        }
        synthesise_chunk(cfg, g, w);
        for (std::uint64_t k = 0; k < g.gen && i + k < n; ++k) {
            const std::uint64_t at = 2 * g.trim + k;
            const float yl = w.wsq[at] > kMinWindowSum ? w.acc_l[at] / w.wsq[at] : 0.0F;
            const float yr = w.wsq[at] > kMinWindowSum ? w.acc_r[at] / w.wsq[at] : 0.0F;
            const float ol = yl * cfg.compensate;
            const float orr = yr * cfg.compensate;
            output[2 * (i + k)] = std::isfinite(ol) ? ol : 0.0F;
            output[2 * (i + k) + 1] = std::isfinite(orr) ? orr : 0.0F;
        }
        progress();
    }
    if (model.invert) {
        for (std::uint64_t f = 0; f < n; ++f) {
            output[2 * f] = left[f] - output[2 * f];
            output[2 * f + 1] = right[f] - output[2 * f + 1];
        }
    }
    std::vector<std::vector<float>> out;
    out.push_back(std::move(output));
    return out;
}

}  // namespace kv::stems
