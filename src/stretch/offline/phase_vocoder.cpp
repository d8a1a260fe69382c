// The offline phase vocoder: the streaming vocoder's frame steps over a
// whole buffer, analysis positions taken straight from the ratio.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "stretch/offline/offline_detail.hpp"
#include "stretch/offline/offline_stretch.hpp"
#include "stretch/vocoder/fast_math.hpp"
#include "stretch/vocoder/frame_steps.hpp"

namespace kv::stretch {
namespace {

// N/d · 0.375 · 0.15 with d = N/8: the streaming stretcher's floor, so a
// sparse overlap near the ends is not blown up.
constexpr float kNormFloor = 0.45F;

[[noreturn]] void vocoder_fatal(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

float diffusion_for(const StretchConfig& config, double ratio) noexcept {
    if (!config.phase_diffusion || !std::isfinite(ratio) || !(ratio > 0.0)) return 0.0F;
    // The logarithm treats stretching and shrinking alike: 2 and 0.5 both give 1. Between 0.05 and
    // 0.2 octaves the strength ramps up; ratio 1.1 gives 0.1375, which enters smooth_step as about
    // 0.58.
    const float m = static_cast<float>(std::fabs(std::log2(ratio)));
    if (m <= 0.05F) return 0.0F;
    if (m >= 0.2F) return 1.0F;
    return smooth_step((m - 0.05F) / 0.15F);
}

// Where the listed transients stand relative to the frames: the next
// position not yet passed, advanced as frame centres move on.
struct TransientList {
    // Borrowed from the caller's config. Since next only moves forward, positions have to be in
    // rising order.
    std::span<const std::uint64_t> positions;
    std::size_t next = 0;
};

}  // namespace

ChannelSamples stretch_phase_vocoder(const ChannelSamples& channels, double ratio, const StretchConfig& config) {
    if (channels.empty()) return {};
    const std::size_t len = channels[0].size();
    // Checked before any sample is read, because later indexing takes len as valid for all
    // channels.
    for (const auto& c : channels) {
        if (c.size() != len) vocoder_fatal("phase vocoder channels differ in length");
    }
    if (len == 0 || !std::isfinite(ratio) || !(ratio > 0.0) || std::abs(ratio - 1.0) < 1e-4) return channels;

    const std::size_t n = config.fixed_fft_size ? static_cast<std::size_t>(*config.fixed_fft_size)
                                                : offline_vocoder_fft_size(ratio);
    const StretchFftPlan plan = new_stretch_fft_plan(n);  // aborts on an invalid fixed size
    // One output hop; eight frames overlap at each place away from the ends.
    const std::size_t d = n / 8;
    const std::size_t k = n / 2;
    const std::size_t bins = k + 1;
    const std::vector<float> window = detail::periodic_hann(n);
    PhaseDiffuser diffuser = new_phase_diffuser(k);
    const std::size_t nch = channels.size();

    // Mirror extension past the end, as the streaming stretcher reads it:
    // only the last frames reach it, so only the channel's last N samples
    // and the extension are copied (into `tail`, from tail_from on).
    const std::size_t tail_from = len > n ? len - n : 0;
    ChannelSamples tail(nch);
    for (std::size_t c = 0; c < nch; ++c) {
        tail[c].resize(len - tail_from + n);
        std::copy(channels[c].begin() + static_cast<std::ptrdiff_t>(tail_from), channels[c].end(), tail[c].begin());
        for (std::size_t j = 0; j < n; ++j) {
            // The last sample isn't repeated: with 1000 samples the extension begins with those at
            // 998 and 997. Once the mirror runs past sample 0, zeros follow.
            tail[c][len - tail_from + j] = len >= j + 2 ? channels[c][len - 2 - j] : 0.0F;
        }
    }

    // Output sample i is complete once the frame starting past it has been
    // added (frames start d apart): the overlap-add runs in a ring of N
    // samples per channel and each hop's finished stretch is written out
    // divided by its normalisation, the same sums in the same order as
    // whole-length accumulators.
    const std::size_t out_len = offline_stretched_length(len, ratio);
    ChannelSamples out(nch);
    for (auto& o : out) o.resize(out_len);
    ChannelSamples ring(nch, std::vector<float>(n, 0.0F));
    std::vector<float> norm_ring(n, 0.0F);
    // Works as a remainder because n is a power of two.
    const std::size_t mask = n - 1;
    std::size_t written = 0;  // outputs [0, written) are final
    auto write_out = [&](std::size_t upto) {
        upto = std::min(upto, out_len);
        // Slots must be zeroed here, as the next frame's last hop is added into them.
        for (; written < upto; ++written) {
            const std::size_t at = written & mask;
            const float norm = std::max(norm_ring[at], kNormFloor);
            for (std::size_t c = 0; c < nch; ++c) {
                out[c][written] = ring[c][at] / norm;
                ring[c][at] = 0.0F;
            }
            norm_ring[at] = 0.0F;
        }
    };

    std::vector<float> prev_phase(bins, 0.0F), prev_magnitude(bins, 0.0F), expected(bins, 0.0F);
    std::vector<float> synth_phase(bins, 0.0F), magnitude(bins), analysis_phase(bins), true_advance(bins), flux(bins);
    std::vector<float> reference_re(bins), reference_im(bins), rotation_cos(bins), rotation_sin(bins);
    std::vector<std::size_t> peaks(bins);
    ChannelSamples spectrum_re(nch, std::vector<float>(bins)), spectrum_im(nch, std::vector<float>(bins));
    std::vector<std::span<const float>> re_view(nch), im_view(nch);
    for (std::size_t c = 0; c < nch; ++c) {
        re_view[c] = spectrum_re[c];
        im_view[c] = spectrum_im[c];
    }
    std::vector<float> frame(n);
    // The full window is kept apart, because synthesis uses it even while analysis runs with a
    // shorter one.
    std::vector<float> analysis_window = window;  // the shortened window when one is in use
    float analysis_gain = 1.0F;
    std::size_t short_half = 0;  // V of the window in analysis_window; 0: the full window

    // Input distance per output hop, kept fractional. Multiplying it by the frame number keeps
    // rounding errors from adding up: at ratio 1.5 with n = 4096 it is 341.33, positions are 0,
    // 341, 683, 1024 and the steps 341, 342, 341.
    const double w_a = static_cast<double>(d) / ratio;
    const float x = static_cast<float>(ratio);
    const float lock = std::max(config.lock_width, 0.5F);
    const float sharpness = 1.0F / (lock * lock);
    const float diffusion = diffusion_for(config, ratio);
    TransientList listed;
    if (config.transient_positions) listed.positions = *config.transient_positions;
    const bool use_list = config.transient_positions.has_value();
    const double half = static_cast<double>(n) / 2.0;

    float average = 0.0F;
    // Starts high enough that the looser of the two transient tests is open from the beginning.
    std::uint32_t since_transient = 3;
    std::size_t prev_a = 0;
    std::size_t prev_h = 0;
    const AnalysisMemory memory{prev_phase, expected, prev_magnitude};
    const FrameAnalysis analysis{magnitude, analysis_phase, true_advance, flux};

    for (std::size_t l = 0;; ++l) {
        const std::size_t a = detail::nearest_index(static_cast<double>(l) * w_a);
        if (a >= len) break;
        const std::size_t h = l == 0 ? std::max<std::size_t>(detail::nearest_index(w_a), 1) : a - prev_a;
        if (l == 0 || h != prev_h) {
            // Phase that a sine at the exact centre of bin i gains over h input samples. Rounding
            // can change h by one between frames, so the table is refreshed on change, before
            // analyze_frame runs.
            const float step = kTwoPi * static_cast<float>(h) / static_cast<float>(n);
            for (std::size_t i = 0; i <= k; ++i) expected[i] = static_cast<float>(i) * step;
        }

        // Listed transients: which one is next, and whether this frame
        // reaches it or must shorten its window before it.
        bool listed_transient = false;
        std::size_t want_half = 0;
        if (use_list) {
            const double centre = static_cast<double>(a) + half;
            if (l > 0) {
                const double prev_centre = static_cast<double>(prev_a) + half;
                // A position the previous centre had reached is dropped, so a listed transient
                // marks only the first frame whose centre gets to it.
                while (listed.next < listed.positions.size() &&
                       static_cast<double>(listed.positions[listed.next]) <= prev_centre) {
                    ++listed.next;
                }
            }
            if (listed.next < listed.positions.size()) {
                const double at = static_cast<double>(listed.positions[listed.next]);
                listed_transient = centre >= at;
                if (config.shorten_windows && !listed_transient && at - centre < half) {
                    // The half width shrinks to the distance left, so the window stops at the
                    // transient, but not below n / 4. For n = 2048, 700 samples left give 700,
                    // while 300 left give 512 and reach past it.
                    want_half = std::max(static_cast<std::size_t>(at - centre), n / 4);
                }
            }
        }
        if (want_half != short_half) {
            short_half = want_half;
            if (short_half == 0) {
                analysis_window = window;
                analysis_gain = 1.0F;
            } else {
                const std::vector<float> shortw = detail::periodic_hann(2 * short_half);
                std::fill(analysis_window.begin(), analysis_window.end(), 0.0F);
                // Centres the short window in the frame, so that the frame's centre stays where
                // the transient test assumes it.
                const std::size_t from = k - std::min(short_half, k);
                double sum = 0.0;
                for (std::size_t j = 0; j < shortw.size() && from + j < n; ++j) {
                    analysis_window[from + j] = shortw[j];
                    sum += shortw[j];
                }
                // A periodic Hann window of 2V points sums to V, so the gain is half / V, for
                // example 1024 / 512 = 2. A steady tone then shows the same magnitude as under the
                // full window.
                analysis_gain = sum > 0.0 ? static_cast<float>(half / sum) : 1.0F;
                for (float& v : analysis_window) v *= analysis_gain;
            }
        }

        for (std::size_t c = 0; c < nch; ++c) {
            // Frames that run past the input read from tail. There a is greater than len − n, or
            // tail_from is 0, so the offset can't go negative.
            const float* src = a + n <= len ? channels[c].data() + a : tail[c].data() + (a - tail_from);
            for (std::size_t i = 0; i < n; ++i) frame[i] = src[i] * analysis_window[i];
            real_fft_forward(plan, frame, spectrum_re[c], spectrum_im[c]);
        }
        // Phases are worked out once on this combined spectrum and the same rotation goes to each
        // channel, which preserves the phase differences between them.
        combine_channel_spectra(re_view, im_view, nch, k, reference_re, reference_im);
        const float score = analyze_frame(reference_re, reference_im, k, memory, analysis);

        // A list replaces detection altogether. Otherwise, with average 0.02, a score of 0.05 is
        // 2.5 times as high and counts only if at least two ordinary frames have passed since the
        // last transient.
        const bool transient =
            use_list ? listed_transient
                     : a != 0 && score > 0.03F &&
                           (score > 3.0F * average || (score > 1.6F * average && since_transient >= 2));
        std::size_t peak_count = 0;
        float amount = 0.0F;
        if (transient) {
            reset_transient_phases(k, analysis, synth_phase, x);
            // A transient's score gets little weight, so one attack barely raises the threshold
            // for the next: from 0.1, a score of 1 gives 0.145 rather than 0.37.
            average = average == 0.0F ? score : 0.05F * score + 0.95F * average;
            since_transient = 0;
        } else {
            float frame_sharpness = sharpness;
            if (short_half != 0) {
                // A window half as long spreads a peak over twice as many bins, so the locking
                // width grows by the same factor and the sharpness falls to a quarter.
                const float width = lock * static_cast<float>(half) / static_cast<float>(short_half);
                frame_sharpness = 1.0F / (width * width);
            }
            peak_count = propagate_phases(k, analysis, synth_phase, peaks, x, config.soft_lock, frame_sharpness);
            amount = short_half != 0 ? 0.0F : diffusion;
            average = average == 0.0F ? score : 0.3F * score + 0.7F * average;
            since_transient += 1;
        }
        phase_rotation(diffuser, k, magnitude, synth_phase, analysis_phase, peaks, peak_count, amount, rotation_cos,
                       rotation_sin);

        const std::size_t at = l * d;
        // Everything before this frame's start is final.
        write_out(at);
        const std::size_t count = at < out_len ? std::min(n, out_len - at) : 0;
        // With n = 2048 and a start of 1792, the first 256 samples fill the ring's end and the
        // rest continue at slot 0.
        const std::size_t first_part = std::min(count, n - (at & mask));  // up to the ring's end
        const float scale = 1.0F / static_cast<float>(n);
        for (std::size_t c = 0; c < nch; ++c) {
            float* re = spectrum_re[c].data();
            float* im = spectrum_im[c].data();
            for (std::size_t i = 0; i <= k; ++i) {
                const float cr = rotation_cos[i], sr = rotation_sin[i];
                const float r = re[i], m = im[i];
                re[i] = cr * r - sr * m;
                im[i] = cr * m + sr * r;
            }
            real_fft_inverse(plan, spectrum_re[c], spectrum_im[c], frame);
            float* acc = ring[c].data();
            float* head = acc + (at & mask);
            for (std::size_t i = 0; i < first_part; ++i) head[i] += frame[i] * scale * window[i];
            for (std::size_t i = first_part; i < count; ++i) acc[i - first_part] += frame[i] * scale * window[i];
        }
        // The weight is the product of the two windows applied. The short one already contains its
        // gain, so its effect on level is divided out again in write_out.
        float* norm_head = norm_ring.data() + (at & mask);
        for (std::size_t i = 0; i < first_part; ++i) {
            norm_head[i] += short_half != 0 ? analysis_window[i] * window[i] : window[i] * window[i];
        }
        for (std::size_t i = first_part; i < count; ++i) {
            norm_ring[i - first_part] += short_half != 0 ? analysis_window[i] * window[i] : window[i] * window[i];
        }
        prev_a = a;
        prev_h = h;
    }
    write_out(out_len);
    return out;
}

std::vector<float> stretch_vocoder_mono(std::span<const float> samples, double ratio, const StretchConfig& config) {
    ChannelSamples one{std::vector<float>(samples.begin(), samples.end())};
    // The list has one channel even for an empty span, so out[0] exists; an empty input comes back
    // empty.
    ChannelSamples out = stretch_phase_vocoder(one, ratio, config);
    return std::move(out[0]);
}

}  // namespace kv::stretch
