// Formant preservation: the shifted signal's fine structure laid onto the
// unshifted signal's true envelope (a cepstrally smoothed log spectrum
// pushed up onto its peaks), frame by frame.
#include <algorithm>
#include <cmath>

#include "stretch/offline/offline_detail.hpp"
#include "stretch/offline/offline_stretch.hpp"
#include "stretch/vocoder/fast_math.hpp"

namespace kv::stretch {
namespace {

constexpr std::size_t kSize = 2048;
constexpr std::size_t kHop = 512;
constexpr std::size_t kBins = kSize / 2 + 1;
constexpr int kEnvelopePasses = 6;

}  // namespace

EnvelopeWork new_envelope_work() {
    EnvelopeWork w;
    w.log_magnitude.resize(kBins);
    w.work.resize(kBins);
    w.cepstrum.resize(kSize);
    w.re.resize(kBins);
    w.im.resize(kBins);
    return w;
}

std::size_t formant_lifter_length(std::uint32_t sample_rate) noexcept {
    // 44100 Hz gives 66.15, so 66 samples; a rate of 0 is raised to 1.
    const float z = static_cast<float>(sample_rate) * 1.5F / 1000.0F;
    return std::clamp<std::size_t>(detail::nearest_index(static_cast<double>(std::round(z))), 1, kSize / 2);
}

void spectral_envelope(std::span<const float> magnitude, std::size_t lifter, const StretchFftPlan& plan,
                       EnvelopeWork& w, std::span<float> envelope) {
    for (std::size_t k = 0; k < kBins; ++k) {
        // The small offset keeps the logarithm finite for an empty bin: magnitude 0 becomes about
        // −23.
        w.log_magnitude[k] = std::log(magnitude[k] + 1e-10F);
        w.work[k] = w.log_magnitude[k];
    }
    // At least 1 keeps the end of the cleared range inside the cepstrum. With z = 72, coefficients
    // 72 to 1976 are cleared; 0 to 71 and their mirror 1977 to 2047 stay, so the smoothed spectrum
    // remains real.
    const std::size_t z = std::clamp<std::size_t>(lifter, 1, kSize / 2);
    const float scale = 1.0F / static_cast<float>(kSize);
    for (int pass = 0; pass < kEnvelopePasses; ++pass) {
        std::copy(w.work.begin(), w.work.end(), w.re.begin());
        std::fill(w.im.begin(), w.im.end(), 0.0F);
        real_fft_inverse(plan, w.re, w.im, w.cepstrum);
        for (float& v : w.cepstrum) v *= scale;
        // Keep the low quefrencies only: coefficients Z..N − Z go.
        std::fill(w.cepstrum.begin() + static_cast<std::ptrdiff_t>(z),
                  w.cepstrum.begin() + static_cast<std::ptrdiff_t>(kSize - z + 1), 0.0F);
        real_fft_forward(plan, w.cepstrum, w.re, w.im);
        // Valleys take the smooth curve while peaks keep their own height, so the next pass is
        // pulled upwards. The result is read from re after the last smoothing, not from work.
        for (std::size_t k = 0; k < kBins; ++k) w.work[k] = std::max(w.re[k], w.log_magnitude[k]);
    }
    for (std::size_t k = 0; k < kBins; ++k) envelope[k] = std::exp(w.re[k]);
}

std::vector<float> preserve_formants(std::span<const float> unshifted, std::span<const float> shifted,
                                     std::uint32_t sample_rate, float factor) {
    const std::size_t len = shifted.size();
    if (len == 0) return {};
    if (!std::isfinite(factor) || !(factor > 0.0F)) factor = 1.0F;
    const bool same_place = std::abs(factor - 1.0F) < 1e-4F;
    const std::size_t lifter = formant_lifter_length(sample_rate);
    const StretchFftPlan plan = new_stretch_fft_plan(kSize);
    const std::vector<float> w = detail::periodic_hann(kSize);
    EnvelopeWork work = new_envelope_work();

    // Frames start kHop apart, so once a frame has started everything before
    // it is final: the overlap-add runs in a ring of one frame and each hop
    // is written out as soon as it is complete (the same sums, in the same
    // order, as whole-length accumulators).
    static_assert((kSize & (kSize - 1)) == 0);
    constexpr std::size_t kMask = kSize - 1;
    std::vector<float> acc(kSize, 0.0F), norm(kSize, 0.0F);
    std::vector<float> out(len);
    std::size_t written = 0;
    auto write_out = [&](std::size_t upto) {
        upto = std::min(upto, len);
        // Slots are cleared as they are read because the next frame's end wraps into them. Where
        // almost no window weight has gathered, the sum is left undivided; sample 0, where the
        // window is zero, is such a place.
        for (; written < upto; ++written) {
            const std::size_t at = written & kMask;
            out[written] = norm[at] > 1e-6F ? acc[at] / norm[at] : acc[at];
            acc[at] = 0.0F;
            norm[at] = 0.0F;
        }
    };
    std::vector<float> frame(kSize), ure(kBins), uim(kBins), sre(kBins), sim(kBins);
    std::vector<float> g(kBins), h(kBins), phase(kBins), env_u(kBins), env_s(kBins);
    for (std::size_t o = 0; o < len; o += kHop) {
        // Must run before this frame is added, whose last hop lands in the slots emptied here.
        write_out(o);
        const std::size_t end = std::min(o + kSize, len);
        float loudest = 0.0F;
        for (std::size_t i = o; i < end; ++i) loudest = std::max(loudest, std::fabs(shifted[i]));
        // A silent frame adds neither samples nor weight, so neighbouring frames that overlap it
        // are divided by their own weight alone.
        if (loudest < 1e-7F) continue;

        for (std::size_t n = 0; n < kSize; ++n) frame[n] = o + n < unshifted.size() ? unshifted[o + n] * w[n] : 0.0F;
        real_fft_forward(plan, frame, ure, uim);
        for (std::size_t n = 0; n < kSize; ++n) frame[n] = o + n < len ? shifted[o + n] * w[n] : 0.0F;
        real_fft_forward(plan, frame, sre, sim);
        for (std::size_t k = 0; k < kBins; ++k) {
            g[k] = std::sqrt(ure[k] * ure[k] + uim[k] * uim[k]);
            h[k] = std::sqrt(sre[k] * sre[k] + sim[k] * sim[k]);
            // Only the magnitude is reshaped; this phase goes back in when the spectrum is
            // rebuilt.
            phase[k] = fast_atan2(sim[k], sre[k]);
        }
        spectral_envelope(g, lifter, plan, work, env_u);
        spectral_envelope(h, lifter, plan, work, env_s);

        const float top = std::max(env_u[kBins - 1], 1e-20F);
        // Beyond the last bin the envelope carries on with the ratio of its last two values,
        // capped at 1 so that it can't grow: with factor 0.5, bin 513 reads position 1026 and gets
        // top · q².
        const float q = std::min(top / std::max(env_u[kBins - 2], 1e-20F), 1.0F);
        for (std::size_t k = 0; k < kBins; ++k) {
            float target = env_u[k];
            if (!same_place) {
                // Reading at k / factor moves the envelope up for factors above 1: with 1.25, bin
                // 10 takes the value of bin 8.
                const float u = static_cast<float>(k) / factor;
                const auto last = static_cast<float>(kBins - 1);
                if (u <= 0.0F) {
                    target = env_u[0];
                } else if (u < last) {
                    const auto i = static_cast<std::size_t>(u);
                    const float f = u - static_cast<float>(i);
                    target = env_u[i] + (env_u[i + 1] - env_u[i]) * f;
                } else {
                    target = top * std::pow(q, u - last);
                }
            }
            // Dividing by the shifted signal's own envelope flattens it, leaving the fine
            // structure to be scaled by the target. The test avoids dividing by almost nothing.
            const float fine = env_s[k] > 1e-10F ? h[k] / env_s[k] : h[k];
            const float a = fine * target;
            const SinCos sc = fast_sin_cos(phase[k]);
            sre[k] = a * sc.cos;
            sim[k] = a * sc.sin;
        }
        real_fft_inverse(plan, sre, sim, frame);
        // o is a multiple of kHop, so the frame meets the ring's end at most once.
        const std::size_t first_part = kSize - (o & kMask);
        // With o = 1536, samples 0 to 511 fill slots 1536 to 2047 and the rest start again at slot
        // 0.
        for (std::size_t n = 0; n < kSize; ++n) {
            const std::size_t at = n < first_part ? (o & kMask) + n : n - first_part;
            acc[at] += frame[n] * w[n] / static_cast<float>(kSize);
            // The window is applied before analysis and again here, so the weight gathered is its
            // square.
            norm[at] += w[n] * w[n];
        }
    }
    write_out(len);
    return out;
}

}  // namespace kv::stretch
