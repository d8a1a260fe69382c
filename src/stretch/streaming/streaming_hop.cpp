// One hop of the streaming stretcher: a spliced source chunk (time-domain
// mode) or one phase-vocoder frame overlap-added into the output ring.
#include <algorithm>
#include <cmath>
#include <limits>

#include "stretch/streaming/streaming_stretcher.hpp"
#include "stretch/vocoder/fast_math.hpp"

namespace kv::stretch {
namespace {

// Upper limits for the time-domain hop. With a ring of at least 11520 frames a chunk is 2880
// frames and its overlap 384, so each hop after the first adds 2496 new frames. Smaller rings
// shrink both, the overlap then being at most a quarter of the chunk.
constexpr std::uint64_t kMaxChunk = 2880;
constexpr std::uint64_t kMaxOverlap = 384;
constexpr std::int64_t kSpliceSearch = 576;

// Output time of the write point: frames delivered plus the stretcher
// frames not yet consumed by the resampler, in output frames.
double write_time(const StreamingStretcher& s) noexcept {
    const double pending = static_cast<double>(s.write_pos) - static_cast<double>(s.read_pos) +
                           static_cast<double>(s.history_fill) - s.history_pos;
    // Ring and history frames are consumed at the pitch ratio, hence the division: 1200 pending
    // frames at pitch 2 last 600 output frames.
    return s.produced + pending / s.pitch_current;
}

std::uint64_t nearest_frame(double x) noexcept {
    // The negated test sends NaN to 0 along with negatives. The cap below avoids an out-of-range
    // conversion, which is undefined.
    if (!(x > 0.0)) return 0;
    const double r = std::round(x);
    return r >= 18446744073709551615.0 ? ~std::uint64_t{0} : static_cast<std::uint64_t>(r);
}

// Writes a whole chunk on the first hop after a restart. Later hops rework the last overlap frames
// and append the rest. Slots are assigned, not summed, so norm is set to 1.
void time_domain_hop(StreamingStretcher& s) noexcept {
    const bool mapped = s.segment_count > 0;
    const double pos = mapped ? source_position_at(s, write_time(s)) : s.source_pos;
    if (pos >= static_cast<double>(s.source_len)) {
        s.finished = true;
        return;
    }
    const std::uint64_t chunk = std::min(s.ring_len / 4, kMaxChunk);
    const std::uint64_t overlap = std::min(chunk / 4, kMaxOverlap);
    const double ratio = std::max(current_stretch_ratio(s), 1e-6);
    // Reads may run past source_len, so each source channel must hold source_len + max_fft_size
    // frames.
    const std::uint64_t last = s.source_len + s.max_fft_size - 1;
    // Wrapping by mask requires ring_len to be a power of two.
    const std::uint64_t mask = s.ring_len - 1;
    auto src = [&](std::size_t c, std::uint64_t i) { return s.source[c][std::min(i, last)]; };

    if (s.first_chunk) {
        const std::uint64_t from = nearest_frame(pos);
        for (std::uint64_t j = 0; j < chunk; ++j) {
            const std::uint64_t slot = (s.write_pos + j) & mask;
            for (std::size_t c = 0; c < s.channels; ++c) s.ring[c][slot] = src(c, from + j);
            s.norm[slot] = 1.0F;
        }
        s.write_pos += chunk;
        // The last overlap frames stay outside final_pos because the next hop may still crossfade
        // into them.
        s.final_pos = s.write_pos - overlap;
        s.first_chunk = false;
        if (!mapped) s.source_pos += static_cast<double>(chunk) / ratio;
        return;
    }

    // pos belongs to the write point, but the splice begins at the tail, overlap frames earlier.
    const std::uint64_t l = nearest_frame(pos - static_cast<double>(overlap));
    std::uint64_t splice = l;
    const std::uint64_t tail = s.write_pos - overlap;  // written, not yet final
    // This close to ratio 1 both search and crossfade are skipped, and the fresh frames are read
    // from l + overlap.
    if (std::abs(ratio - 1.0) > 1e-4) {
        // The source point whose start best continues the tail already
        // written, by normalised cross-correlation.
        const std::uint64_t limit = last - overlap;
        // Signed arithmetic keeps the subtraction from wrapping near the clip start: l = 200 gives
        // lo = 0 and, in a long clip, hi = 776.
        const auto li = static_cast<std::int64_t>(l);
        const std::uint64_t lo = std::min(static_cast<std::uint64_t>(std::max<std::int64_t>(li - kSpliceSearch, 0)), limit);
        const std::uint64_t hi = std::max(std::min(l + static_cast<std::uint64_t>(kSpliceSearch), limit), lo);
        // Starting at minus infinity lets a negative score win. The strict comparison keeps the
        // earliest of equal places, so a silent tail, scoring 0 everywhere, picks lo.
        float best = -std::numeric_limits<float>::infinity();
        splice = lo;
        for (std::uint64_t p = lo; p <= hi; ++p) {
            float score = 0.0F;
            float energy = 0.0F;
            for (std::size_t c = 0; c < s.channels; ++c) {
                const float* ring = s.ring[c].data();
                const float* source = s.source[c].data() + p;
                for (std::uint64_t j = 0; j < overlap; ++j) {
                    const float x = source[j];
                    score += ring[(tail + j) & mask] * x;
                    energy += x * x;
                }
            }
            // Only the candidate's energy is divided out, since the tail's is the same for every
            // place and cannot change the ranking. The threshold avoids 0/0 on silence.
            if (energy > 1e-12F) score /= std::sqrt(energy);
            if (score > best) {
                best = score;
                splice = p;
            }
        }
        for (std::uint64_t j = 0; j < overlap; ++j) {
            const std::uint64_t slot = (tail + j) & mask;
            // The gain runs from 1/385 to 384/385 for a 384-frame overlap, so neither side is ever
            // fully on or off inside the fade.
            const float g = static_cast<float>(j + 1) / static_cast<float>(overlap + 1);
            for (std::size_t c = 0; c < s.channels; ++c) {
                s.ring[c][slot] = src(c, splice + j) * g + s.ring[c][slot] * (1.0F - g);
            }
        }
    }
    const std::uint64_t fresh = chunk - overlap;
    for (std::uint64_t j = 0; j < fresh; ++j) {
        const std::uint64_t slot = (s.write_pos + j) & mask;
        for (std::size_t c = 0; c < s.channels; ++c) s.ring[c][slot] = src(c, splice + overlap + j);
        s.norm[slot] = 1.0F;
    }
    s.write_pos += fresh;
    s.final_pos = s.write_pos - overlap;
    // Advances by the nominal step, not from the chosen splice, so search offsets do not
    // accumulate: 2496 frames at ratio 1.25 move it 1996.8.
    if (!mapped) s.source_pos += static_cast<double>(fresh) / ratio;
}

// Diffusion amount for a phase scale x: none near 1, full beyond a fifth
// of an octave of stretch.
float diffusion_amount(const StreamingStretcher& s, float x) noexcept {
    if (!s.phase_diffusion || !std::isfinite(x) || !(x > 0.0F)) return 0.0F;
    // The absolute value treats x = 2 and x = 0.5 alike. The limits 0.05 and 0.2 correspond to x
    // of about 1.035 and 1.149 above 1.
    const float m = std::fabs(std::log2(x));
    if (m <= 0.05F) return 0.0F;
    if (m >= 0.2F) return 1.0F;
    return smooth_step((m - 0.05F) / 0.15F);
}

// Nearest whole frame, halves away from zero, saturated to the signed range.
std::int64_t nearest_signed_frame(double x) noexcept {
    if (!(x == x)) return 0;
    const double r = std::round(x);
    // 9.2e18 lies just below 2^63, so whatever passes both tests converts without overflow.
    if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
    if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(r);
}

// Derives phases from one reference spectrum combined from the channels, then turns each channel's
// bins by the same angles, which keeps the phase differences between channels.
void vocoder_hop(StreamingStretcher& s) noexcept {
    const bool mapped = s.segment_count > 0;
    const std::uint64_t n = s.fft_size;
    const std::uint64_t k = n / 2;
    const double hop = static_cast<double>(s.hop);
    const double tw = mapped ? write_time(s) : 0.0;
    // Negative only in the pre-roll of a vocoder restarted near the clip
    // start: the frames there read silence before the source.
    const std::int64_t a = nearest_signed_frame(mapped ? source_position_at(s, tw) : s.source_pos);
    if (a >= 0 && static_cast<std::uint64_t>(a) >= s.source_len) {
        s.finished = true;
        return;
    }
    std::uint64_t d = 0;
    // d is the source distance between frames. The first frame has no predecessor, so it estimates
    // d from the hop to come; later, a position that moved backwards counts as 0.
    if (!s.first_frame) {
        d = a > s.last_analysis_pos ? static_cast<std::uint64_t>(a - s.last_analysis_pos) : 0;
    } else {
        const double first = mapped ? source_position_at(s, tw + hop / s.pitch_current) - static_cast<double>(a)
                                    : std::max(hop / s.pitch_current, 1.0);
        d = std::max<std::uint64_t>(nearest_frame(first), 1);
    }
    // Phase that bin i gains over d source frames: with n = 2048 and d = 256 the step is pi/4, so
    // bin 3 advances by 3pi/4.
    const float step = kTwoPi * static_cast<float>(d) / static_cast<float>(n);
    for (std::uint64_t i = 0; i <= k; ++i) s.expected_advance[i] = static_cast<float>(i) * step;
    float x = 1.0F;
    if (mapped) {
        // Output hop over source hop: 256 over 128 gives 2. A standing source position would
        // divide by zero, so it uses 1.
        x = d == 0 ? 1.0F : static_cast<float>(hop / static_cast<double>(d));
    } else {
        x = static_cast<float>(s.pitch_current);
    }

    const std::vector<float>& window = s.windows[s.resolution];
    const StretchFftPlan& plan = s.fft_plans[s.resolution];
    const std::span<float> frame(s.frame.data(), n);
    std::array<std::span<const float>, kStretchMaxChannels> re_view{}, im_view{};
    for (std::size_t c = 0; c < s.channels; ++c) {
        const float* src = s.source[c].data();
        for (std::uint64_t i = 0; i < n; ++i) {
            const std::int64_t at = a + static_cast<std::int64_t>(i);
            frame[i] = at < 0 ? 0.0F : src[at] * window[i];
        }
        real_fft_forward(plan, frame, s.spectrum_re[c], s.spectrum_im[c]);
        re_view[c] = s.spectrum_re[c];
        im_view[c] = s.spectrum_im[c];
    }
    combine_channel_spectra(re_view, im_view, s.channels, k, s.reference_re, s.reference_im);
    const FrameAnalysis analysis{s.magnitude, s.analysis_phase, s.true_advance, s.flux};
    const float score = analyze_frame(s.reference_re, s.reference_im, k,
                                      AnalysisMemory{s.prev_phase, s.expected_advance, s.prev_magnitude}, analysis);

    s.hops_since_transient += 1;
    // Compared with the average before this score enters it. With an average of 0.1, a score of
    // 0.35 triggers at once, while 0.2 must wait until the third hop after the last transient.
    const bool transient = score > 0.03F && !s.first_frame &&
                           (score > 3.0F * s.transient_average ||
                            (score > 1.6F * s.transient_average && s.hops_since_transient >= 3));
    std::size_t peak_count = 0;
    float amount = 0.0F;
    if (transient) {
        // A transient weighs only 5 % so that it barely raises the threshold for the next: a score
        // of 1 moves 0.1 to 0.145, where the ordinary 30 % would give 0.37.
        s.transient_average = s.transient_average == 0.0F ? score : 0.05F * score + 0.95F * s.transient_average;
        s.hops_since_transient = 0;
        reset_transient_phases(k, analysis, s.synth_phase, x);
    } else {
        s.transient_average = s.transient_average == 0.0F ? score : 0.3F * score + 0.7F * s.transient_average;
        peak_count = propagate_phases(k, analysis, s.synth_phase, s.peaks, x, s.soft_lock, s.lock_sharpness);
        amount = diffusion_amount(s, x);
    }
    phase_rotation(s.diffuser, k, s.magnitude, s.synth_phase, s.analysis_phase, s.peaks, peak_count, amount,
                   s.rotation_cos, s.rotation_sin);

    const std::uint64_t mask = s.ring_len - 1;
    const float scale = 1.0F / static_cast<float>(n);
    for (std::size_t c = 0; c < s.channels; ++c) {
        float* re = s.spectrum_re[c].data();
        float* im = s.spectrum_im[c].data();
        for (std::uint64_t i = 0; i <= k; ++i) {
            const float cr = s.rotation_cos[i], sr = s.rotation_sin[i];
            const float r = re[i], m = im[i];
            re[i] = cr * r - sr * m;
            im[i] = cr * m + sr * r;
        }
        real_fft_inverse(plan, s.spectrum_re[c], s.spectrum_im[c], frame);
        float* ring = s.ring[c].data();
        // Adding requires slots ahead to start at zero; pull_into_history clears each one it
        // reads, and switch_mode clears the whole ring.
        for (std::uint64_t i = 0; i < n; ++i) ring[(s.write_pos + i) & mask] += frame[i] * scale * window[i];
    }
    // The window is applied before the forward and after the inverse transform, so its square is
    // summed here for ring_value to divide by.
    for (std::uint64_t i = 0; i < n; ++i) s.norm[(s.write_pos + i) & mask] += window[i] * window[i];

    s.write_pos += s.hop;
    // The next frame starts at write_pos, so nothing before it will be added to again.
    s.final_pos = s.write_pos;
    s.last_analysis_pos = a;
    if (!mapped) s.source_pos += std::max(hop / s.pitch_current, 1.0);
    s.first_frame = false;
}

}  // namespace

void streaming_stretch_hop(StreamingStretcher& s) noexcept {
    // Callers loop until final_pos is far enough or finished is set, so each hop must do one or
    // the other. switch_mode clears the flag.
    if (s.finished) return;
    if (s.time_domain) {
        time_domain_hop(s);
    } else {
        vocoder_hop(s);
    }
}

}  // namespace kv::stretch
