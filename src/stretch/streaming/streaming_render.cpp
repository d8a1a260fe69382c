// The block render of the streaming stretcher: mode and size decision with
// hysteresis, the gapless switch, the transposition slew and the windowed
// sinc resampler that reads the overlap-add ring.
#include <algorithm>
#include <cmath>

#include "stretch/streaming/streaming_stretcher.hpp"

namespace kv::stretch {
namespace {

constexpr std::uint64_t kSwitchLead = 512;  // finalised frames carried across a switch
constexpr int kMaxSwitchHops = 64;
constexpr double kSlewPerFrame = 1.0 / 1440.0;
constexpr double kSincHalfWidth = 8.0;
constexpr double kSincPerCrossing = 128.0;
constexpr std::uint64_t kMaxPull = 512;

double clamped_pitch(double target) noexcept { return std::isfinite(target) ? std::clamp(target, 0.25, 4.0) : 1.0; }

float ring_value(const StreamingStretcher& s, std::size_t c, std::uint64_t slot) noexcept {
    return s.ring[c][slot] / std::max(s.norm[slot], s.norm_floor);
}

struct ModeChoice {
    bool time_domain = false;
    std::uint64_t resolution = 1;
};

// What the effective ratio asks for; the second thresholds of each pair
// hold the current state (hysteresis of 6 % towards it).
ModeChoice choose_mode(const StreamingStretcher& s) noexcept {
    const double r = current_stretch_ratio(s);
    if (!std::isfinite(r) || !(r > 0.0)) return {false, 1};
    const double near = s.time_domain ? 0.0371 : 0.035;
    if (std::abs(r - 1.0) <= near) return {true, s.resolution};
    const bool at_largest = s.fft_size == 4096;
    const bool at_smallest = s.fft_size == 1024;
    if (r >= (at_largest ? 1.4150943396226414 : 1.5)) return {false, 2};
    if (r <= (at_smallest ? 0.742 : 0.7)) return {false, 0};
    return {false, 1};
}

// A vocoder restarted at the read point would reach full overlap only a
// window later: its first frames carry one or two window tails, and the
// 512-frame crossfade would hand over to near silence (a dip of up to a
// window's length at every switch, and a fade-in at the clip start). So its
// frames start a window (less a hop) before the read point, reading silence
// where that lies before the clip start. The slots before the read point
// are cleared again, since the ring reuses them for frames far ahead.
void preroll_vocoder(StreamingStretcher& s) noexcept {
    const std::uint64_t lead = s.fft_size - s.hop;
    if (lead == 0) return;
    // Absolute stretcher frames have an arbitrary origin: near the start the
    // read point moves up so the pre-roll has room below it.
    s.read_pos = std::max(s.read_pos, lead);
    s.write_pos = s.read_pos - lead;
    s.final_pos = s.write_pos;
    if (s.segment_count == 0) {
        s.source_pos -= static_cast<double>(lead) / std::max(s.pitch_current, 1e-6);
        s.last_analysis_pos = static_cast<std::int64_t>(std::round(s.source_pos));
    }
    while (s.write_pos < s.read_pos && !s.finished) streaming_stretch_hop(s);
    const std::uint64_t mask = s.ring_len - 1;
    for (std::uint64_t g = s.read_pos - lead; g < s.read_pos; ++g) {
        for (std::size_t c = 0; c < s.channels; ++c) s.ring[c][g & mask] = 0.0F;
        s.norm[g & mask] = 0.0F;
    }
}

// Restarts the stretcher output at the read point in the new mode, saving
// the frames already finalised past it for a crossfade.
void switch_mode(StreamingStretcher& s, const ModeChoice& to) noexcept {
    const std::uint64_t mask = s.ring_len - 1;
    if (s.final_pos != 0 || s.read_pos != 0) {
        for (int i = 0; i < kMaxSwitchHops && s.final_pos < s.read_pos + kSwitchLead && !s.finished; ++i) {
            streaming_stretch_hop(s);
        }
        const std::uint64_t ready = s.final_pos > s.read_pos ? s.final_pos - s.read_pos : 0;
        const std::uint64_t saved = std::min(ready, kTransferFrames);
        for (std::uint64_t i = 0; i < saved; ++i) {
            const std::uint64_t slot = (s.read_pos + i) & mask;
            for (std::size_t c = 0; c < s.channels; ++c) s.transfer[c][i] = ring_value(s, c, slot);
        }
        s.transfer_count = saved;
    } else {
        s.transfer_count = 0;
    }
    s.transfer_read = 0;
    if (s.segment_count == 0) {
        const double ahead = s.write_pos > s.read_pos ? static_cast<double>(s.write_pos - s.read_pos) : 0.0;
        s.source_pos = std::max(s.source_pos - ahead / std::max(s.pitch_current, 1e-6), 0.0);
    }
    s.time_domain = to.time_domain;
    const std::uint64_t index = std::min<std::uint64_t>(to.resolution, s.sizes.size() - 1);
    s.resolution = index;
    s.fft_size = std::min(s.max_fft_size, s.sizes[index]);
    s.half_size = s.fft_size / 2;
    s.hop = std::max<std::uint64_t>(s.fft_size / 8, 1);
    for (auto* v : {&s.prev_phase, &s.synth_phase, &s.prev_magnitude, &s.expected_advance, &s.norm}) {
        std::fill(v->begin(), v->end(), 0.0F);
    }
    for (std::size_t c = 0; c < s.channels; ++c) std::fill(s.ring[c].begin(), s.ring[c].end(), 0.0F);
    s.transient_average = 0.0F;
    s.hops_since_transient = 3;
    s.first_frame = true;
    s.first_chunk = true;
    s.finished = false;
    s.last_analysis_pos = static_cast<std::int64_t>(std::max(std::round(s.source_pos), 0.0));
    s.write_pos = s.read_pos;
    s.final_pos = s.read_pos;
    if (!s.time_domain) preroll_vocoder(s);
}

void decide_mode(StreamingStretcher& s) noexcept {
    if (s.fixed_size || s.transfer_read < s.transfer_count) return;
    const ModeChoice want = choose_mode(s);
    const bool changes = want.time_domain != s.time_domain ||
                         (!want.time_domain && s.sizes[std::min<std::uint64_t>(want.resolution, 2)] != s.fft_size);
    if (changes) switch_mode(s, want);
}

// Where the resampler stands within one call.
struct ReadState {
    double m = 0.0;    // fractional position in history
    double rho = 1.0;  // read ratio of the next output frame
};

bool direct_copy(const StreamingStretcher& s, const ReadState& r) noexcept {
    return s.pitch_step == 0.0 && r.rho == 1.0 && r.m == std::floor(r.m);
}

// Resamples history into the outputs from frame `k` on; returns the frames made.
std::uint64_t resample(StreamingStretcher& s, ReadState& r, float* left, float* right, std::uint64_t k,
                       std::uint64_t f) noexcept {
    const bool stereo = right != nullptr && s.channels == 2;
    const auto fill = static_cast<double>(s.history_fill);
    if (direct_copy(s, r)) {
        const auto from = static_cast<std::uint64_t>(r.m);
        const std::uint64_t n = std::min(f - k, from < s.history_fill ? s.history_fill - from : 0);
        std::copy_n(s.history[0].data() + from, n, left + k);
        if (stereo) std::copy_n(s.history[1].data() + from, n, right + k);
        r.m += static_cast<double>(n);
        return n;
    }
    const float* table = s.sinc_table.data();
    const auto table_last = static_cast<std::uint64_t>(kSincTableEntries - 1);
    std::uint64_t made = 0;
    while (k + made < f) {
        const double widen = std::max(r.rho, 1.0);  // low-pass when reading faster
        const double first = std::ceil(r.m - kSincHalfWidth * widen);
        const double last = std::floor(r.m + kSincHalfWidth * widen);
        if (first < 0.0 || last >= fill) break;
        const auto t0 = static_cast<std::uint64_t>(first);
        const auto count = std::min<std::uint64_t>(static_cast<std::uint64_t>(last - first) + 1, kResampleTaps);
        float sum = 0.0F;
        for (std::uint64_t i = 0; i < count; ++i) {
            const double x = std::abs(static_cast<double>(t0 + i) - r.m) / widen * kSincPerCrossing;
            const auto at = static_cast<std::uint64_t>(x);
            float w = 0.0F;
            if (at + 1 <= table_last) {
                const auto frac = static_cast<float>(x - static_cast<double>(at));
                w = table[at] + (table[at + 1] - table[at]) * frac;
            }
            s.taps[i] = w;
            sum += w;
        }
        const bool silent = std::abs(sum) <= 1e-12F;
        for (std::size_t c = 0; c < (stereo ? 2U : 1U); ++c) {
            const float* h = s.history[c].data() + t0;
            float acc = 0.0F;
            for (std::uint64_t i = 0; i < count; ++i) acc += s.taps[i] * h[i];
            float* out = c == 0 ? left : right;
            out[k + made] = silent ? 0.0F : acc / sum;
        }
        r.m += r.rho;
        r.rho += s.pitch_step;
        ++made;
    }
    return made;
}

// Drops frames the resampler has passed, keeping its left context.
void compact_history(StreamingStretcher& s, ReadState& r) noexcept {
    const auto whole = static_cast<std::uint64_t>(std::floor(r.m));
    if (whole <= kHistoryContext) return;
    const std::uint64_t d = std::min(s.history_fill, whole - kHistoryContext);
    for (std::size_t c = 0; c < s.channels; ++c) {
        float* h = s.history[c].data();
        std::copy(h + d, h + s.history_fill, h);
    }
    s.history_fill -= d;
    r.m -= static_cast<double>(d);
}

// Moves c frames from the ring into history; returns how many were real.
std::uint64_t pull_into_history(StreamingStretcher& s, std::uint64_t c) noexcept {
    const std::uint64_t mask = s.ring_len - 1;
    std::uint64_t real = 0;
    for (std::uint64_t i = 0; i < c; ++i) {
        const std::uint64_t g = s.read_pos + i;
        const std::uint64_t at = s.history_fill + i;
        if (g >= s.final_pos) {
            for (std::size_t ch = 0; ch < s.channels; ++ch) s.history[ch][at] = 0.0F;
            continue;
        }
        const std::uint64_t slot = g & mask;
        const bool blend = s.transfer_read < s.transfer_count;
        const float t = blend ? static_cast<float>(s.transfer_read + 1) / static_cast<float>(s.transfer_count + 1)
                              : 1.0F;
        for (std::size_t ch = 0; ch < s.channels; ++ch) {
            float v = ring_value(s, ch, slot);
            if (blend) v = v * t + s.transfer[ch][s.transfer_read] * (1.0F - t);
            s.history[ch][at] = v;
            s.ring[ch][slot] = 0.0F;
        }
        s.norm[slot] = 0.0F;
        if (blend) ++s.transfer_read;
        ++real;
    }
    return real;
}

}  // namespace

std::uint64_t process_streaming_stretch(StreamingStretcher& s, std::span<float> left, std::span<float> right,
                                        std::size_t channel_count) noexcept {
    const std::uint64_t f = left.size();
    if (f == 0) return 0;
    const bool two_outputs = channel_count != 1 && right.size() >= f;
    float* out_left = left.data();
    float* out_right = two_outputs ? right.data() : nullptr;
    auto silence_from = [&](std::uint64_t from) {
        std::fill(out_left + from, out_left + f, 0.0F);
        if (out_right != nullptr) std::fill(out_right + from, out_right + f, 0.0F);
    };
    if (f > s.ring_len - s.max_fft_size) {
        silence_from(0);
        return 0;
    }

    decide_mode(s);

    // Transposition slew: at most 1/1440 of ratio per output frame, ramped
    // linearly across the block.
    const double wanted = clamped_pitch(s.pitch_target);
    const double old = s.pitch_current;
    const double reach = static_cast<double>(f) * kSlewPerFrame;
    const double next = old + std::clamp(wanted - old, -reach, reach);
    s.pitch_current = next;
    s.pitch_start = old;
    s.pitch_step = (next - old) / static_cast<double>(f);

    std::uint64_t k = 0;
    std::uint64_t moved = 0;
    std::uint64_t real = 0;
    ReadState r{s.history_pos, s.pitch_start};
    while (true) {
        const std::uint64_t made = resample(s, r, out_left, out_right, k, f);
        k += made;
        s.produced += static_cast<double>(made);
        s.history_pos = r.m;
        s.pitch_start = r.rho;
        if (k == f) break;

        compact_history(s, r);
        s.history_pos = r.m;
        double needed = 0.0;
        if (direct_copy(s, r)) {
            needed = std::floor(r.m) + static_cast<double>(f - k);
        } else {
            const auto rest = static_cast<double>(f - k - 1);
            const double rho_end = r.rho + s.pitch_step * rest;
            needed = std::floor(std::max({r.rho, rho_end, 1.0}) * kSincHalfWidth + r.m + (r.rho + rho_end) / 2.0 * rest) +
                     1.0;
        }
        const auto fill = static_cast<double>(s.history_fill);
        const double room = static_cast<double>(kHistoryFrames) - fill;
        const double want = std::max(std::min(room, needed - fill), 0.0);
        if (want <= 0.0) break;
        const std::uint64_t c = std::min(static_cast<std::uint64_t>(want), kMaxPull);
        if (c == 0) break;

        while (s.final_pos < s.read_pos + c && !s.finished) streaming_stretch_hop(s);
        real += pull_into_history(s, c);
        moved += c;
        s.history_fill = std::min<std::uint64_t>(s.history_fill + c, kHistoryFrames);
        s.read_pos += c;
    }
    silence_from(std::min(f, k));
    if (real == moved) return k;
    return std::min(k, static_cast<std::uint64_t>(std::floor(static_cast<double>(real) / s.pitch_current)));
}

}  // namespace kv::stretch
