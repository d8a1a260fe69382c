/*
 * Builds a stretcher's whole state once, then repositions it and reads its warp map without
 * allocating. new_streaming_stretcher sizes the buffers for the largest FFT, copies and extends
 * the source and picks the starting resolution; set_warp_segments then overwrites preallocated
 * slots. seek_streaming_stretcher goes through reset_streaming_stretcher before it writes the new
 * position, so a seek also clears the audio and phase history. Both time-map functions find their
 * segment by one binary search, which needs the segments sorted by target_start.
 */
#include "stretch/streaming/streaming_stretcher.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace kv::stretch {
namespace {

constexpr std::uint64_t kAdaptiveSizes[] = {1024, 2048, 4096};
constexpr std::uint64_t kNeutralResolution = 1;  // 2048 points: the choice for ratio 1
constexpr double kKaiserBeta = 8.6;
constexpr std::size_t kSincPerCrossing = 128;

[[noreturn]] void stretch_fatal(const char* message) noexcept {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// Modified Bessel function of the first kind, order 0, as its power series.
double bessel_i0(double x) noexcept {
    // For x = 2 the terms run 1, 1, 0.25, 0.0278 and so on, summing to about 2.2796. The loop
    // stops once a term is too small to change the sum.
    double sum = 1.0;
    double term_root = 1.0;  // (x/2)^k / k!
    for (int k = 1; k < 64; ++k) {
        term_root *= (x / 2.0) / static_cast<double>(k);
        const double term = term_root * term_root;
        sum += term;
        if (term < 1e-17 * sum) break;
    }
    return sum;
}

std::vector<float> kaiser_sinc_table() {
    std::vector<float> t(kSincTableEntries, 0.0F);
    const double norm = bessel_i0(kKaiserBeta);
    const double last = static_cast<double>(kSincTableEntries - 1);
    t[0] = 1.0F;
    for (std::size_t m = 1; m < kSincTableEntries; ++m) {
        // The sine of a rounded multiple of pi would leave a small residue here. The skip also
        // covers the last entry, m = 1024, where u reaches 1.
        if (m % kSincPerCrossing == 0) continue;  // the zero crossings stay exactly 0
        const double x = static_cast<double>(m) / static_cast<double>(kSincPerCrossing);
        const double sinc = std::sin(std::numbers::pi * x) / (std::numbers::pi * x);
        const double u = static_cast<double>(m) / last;
        t[m] = static_cast<float>(sinc * bessel_i0(kKaiserBeta * std::sqrt(1.0 - u * u)) / norm);
    }
    return t;
}

// Dividing by n rather than n − 1 makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5. Copies
// shifted by n / 8 then add up to a constant, 4 for n of at least 8.
std::vector<float> streaming_stretcher_periodic_hann(std::size_t n) {
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
    }
    return w;
}

// The index selects the size, window and FFT plan alike, so these fields must change together. A
// size of 2048 gives a hop of 256; sizes 2 and 4 would give 0, hence the lower bound of 1.
void set_resolution(StreamingStretcher& s, std::uint64_t index) noexcept {
    s.resolution = index;
    s.fft_size = s.sizes[index];
    s.half_size = s.fft_size / 2;
    s.hop = std::max<std::uint64_t>(s.fft_size / 8, 1);
}

// The segment that holds output time t: the last one starting at or before
// it, the first when none does.
const WarpSegment& segment_at(const StreamingStretcher& s, double t) noexcept {
    // With starts 0, 100, 200 and t = 150 the search ends at lo = 2 and returns segment 1; t = 100
    // also returns segment 1. Callers check for an empty map first, since slot 0 would then be
    // returned.
    std::size_t lo = 0;
    std::size_t hi = s.segment_count;  // first segment starting after t lies in [lo, hi]
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (s.segments[mid].target_start <= t) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return s.segments[lo == 0 ? 0 : lo - 1];
}

// Callers divide by or multiply with this ratio, so NaN, infinity, zero, negative and tiny values
// all count as 1.
double usable_ratio(double r) noexcept { return std::isfinite(r) && r > 1e-6 ? r : 1.0; }

}  // namespace

StreamingStretcher new_streaming_stretcher(std::span<const std::vector<float>> channel_samples, std::size_t channels,
                                           const StretchConfig& config) {
    StreamingStretcher s;
    if (config.fixed_fft_size) {
        const std::uint64_t n = *config.fixed_fft_size;
        if (n < 2 || !std::has_single_bit(n)) stretch_fatal("real FFT length must be a power of two ≥ 2");
        s.sizes = {n};
        s.fixed_size = true;
    } else {
        s.sizes.assign(std::begin(kAdaptiveSizes), std::end(kAdaptiveSizes));
    }
    for (const std::uint64_t n : s.sizes) {
        s.windows.push_back(streaming_stretcher_periodic_hann(n));
        s.fft_plans.push_back(new_stretch_fft_plan(n));
    }
    const std::uint64_t nmax = s.sizes.back();
    const std::size_t bins = nmax / 2 + 1;
    s.max_fft_size = nmax;
    // A fixed size leaves one entry in sizes, so only index 0 is valid there.
    set_resolution(s, s.fixed_size ? 0 : kNeutralResolution);
    // A fixed size never takes the per-block mode decision, so it runs the
    // vocoder from the start instead of splicing for ever.
    s.time_domain = !s.fixed_size;

    // At least one channel exists even when no sample list is given; its buffer then stays silent.
    s.channels = std::clamp<std::size_t>(std::min(channels, channel_samples.size()), 1, kStretchMaxChannels);
    const std::size_t len = channel_samples.empty() ? 0 : channel_samples[0].size();
    s.source_len = len;
    auto store = std::make_shared<std::array<std::vector<float>, kStretchMaxChannels>>();
    for (std::size_t c = 0; c < s.channels; ++c) {
        std::vector<float>& dst = (*store)[c];
        dst.assign(len + nmax, 0.0F);
        if (c >= channel_samples.size()) continue;
        const std::vector<float>& src = channel_samples[c];
        std::copy_n(src.begin(), std::min(len, src.size()), dst.begin());
        // Mirror about the last sample (not repeating it), so a frame that
        // starts near the end reads plausible audio rather than a cliff.
        for (std::size_t j = 0; j < nmax; ++j) {
            // With len = 5, frames 5 to 8 take samples 3, 2, 1, 0 and the rest stay zero. The
            // first test keeps the unsigned subtraction from wrapping; the second skips samples a
            // shorter channel does not have.
            if (len >= 2 + j && len - 2 - j < src.size()) dst[len + j] = src[len - 2 - j];
        }
    }
    // The spans point into the shared vectors, so they are taken after the last resize. They stay
    // valid in copies of the stretcher because each copy also holds the store.
    for (std::size_t c = 0; c < s.channels; ++c) s.source[c] = (*store)[c];
    s.source_store = std::move(store);

    for (auto* v : {&s.prev_phase, &s.synth_phase, &s.prev_magnitude, &s.expected_advance, &s.reference_re,
                    &s.reference_im, &s.magnitude, &s.analysis_phase, &s.true_advance, &s.flux, &s.rotation_cos,
                    &s.rotation_sin}) {
        v->assign(bins, 0.0F);
    }
    s.frame.assign(nmax, 0.0F);
    s.peaks.assign(bins, 0);
    s.diffuser = new_phase_diffuser(nmax / 2);
    const float width = std::max(config.lock_width, 0.5F);
    s.lock_sharpness = 1.0F / (width * width);
    s.soft_lock = config.soft_lock;
    s.phase_diffusion = config.phase_diffusion;

    s.ring_len = 4 * nmax;
    s.norm.assign(s.ring_len, 0.0F);
    for (std::size_t c = 0; c < s.channels; ++c) {
        s.spectrum_re[c].assign(bins, 0.0F);
        s.spectrum_im[c].assign(bins, 0.0F);
        s.ring[c].assign(s.ring_len, 0.0F);
        s.transfer[c].assign(kTransferFrames, 0.0F);
        s.history[c].assign(kHistoryFrames, 0.0F);
    }
    s.segments.assign(kMaxWarpSegments, WarpSegment{0.0, 0.0, 1.0});
    s.taps.assign(kResampleTaps, 0.0F);
    s.sinc_table = kaiser_sinc_table();
    return s;
}

void set_warp_segments(StreamingStretcher& s, std::span<const WarpSegment> segments) {
    if (segments.size() > kMaxWarpSegments) stretch_fatal("a stretcher holds at most 512 warp segments");
    std::copy(segments.begin(), segments.end(), s.segments.begin());
    s.segment_count = segments.size();
}

void reset_streaming_stretcher(StreamingStretcher& s) noexcept {
    // The warp map, source and pitch target survive a reset; only what carries over from one hop
    // to the next is cleared.
    for (auto* v : {&s.prev_phase, &s.synth_phase, &s.prev_magnitude, &s.expected_advance, &s.norm}) {
        std::fill(v->begin(), v->end(), 0.0F);
    }
    for (std::size_t c = 0; c < s.channels; ++c) {
        std::fill(s.ring[c].begin(), s.ring[c].end(), 0.0F);
        std::fill(s.history[c].begin(), s.history[c].end(), 0.0F);
    }
    s.transient_average = 0.0F;
    s.hops_since_transient = 3;
    s.diffuser.hop_counter = 0;  // the random phase sequence repeats
    // The zeroed history counts as 32 frames already present, and reading starts just after them,
    // so the first output has silent left context.
    s.history_fill = kHistoryContext;
    s.history_pos = static_cast<double>(kHistoryContext);
    // The finite test comes first because clamp would pass a NaN through. A target of 8 becomes 4.
    const double target = std::isfinite(s.pitch_target) ? std::clamp(s.pitch_target, 0.25, 4.0) : 1.0;
    s.pitch_current = target;
    s.pitch_start = target;
    s.pitch_step = 0.0;
    s.source_pos = 0.0;
    s.last_analysis_pos = 0;
    s.first_frame = true;
    s.finished = false;
    s.first_chunk = true;
    s.transfer_count = 0;
    s.transfer_read = 0;
    s.write_pos = 0;
    s.final_pos = 0;
    s.read_pos = 0;
    s.produced = 0.0;
    if (!s.fixed_size) {
        s.time_domain = true;
        set_resolution(s, kNeutralResolution);
    }
}

void seek_streaming_stretcher(StreamingStretcher& s, double output_frame) noexcept {
    // The reset zeroes both positions, so it has to come before they are set.
    reset_streaming_stretcher(s);
    const double at = std::isfinite(output_frame) ? std::max(output_frame, 0.0) : 0.0;
    s.produced = at;
    // Without a map, one source frame passes per output frame whatever the
    // transposition.
    s.source_pos = at;
}

double current_stretch_ratio(const StreamingStretcher& s) noexcept {
    if (s.segment_count == 0) return s.pitch_current;
    // The two factors can cancel: a segment ratio of 1.25 with a pitch of 0.8 gives an effective
    // ratio of 1.
    return usable_ratio(segment_at(s, s.produced).ratio) * s.pitch_current;
}

double source_position_at(const StreamingStretcher& s, double t) noexcept {
    if (s.segment_count == 0) return t;
    const WarpSegment& seg = segment_at(s, t);
    // With target_start 1000, source_start 800 and ratio 2, t = 1500 gives 1050. A t before the
    // first segment extends that segment backwards: 900 gives 750.
    return seg.source_start + (t - seg.target_start) / usable_ratio(seg.ratio);
}

}  // namespace kv::stretch
