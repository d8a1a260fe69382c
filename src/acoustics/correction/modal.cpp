/*
 * Lists the low-frequency resonances of a room with their decay times. Usable declared modes are
 * returned directly; otherwise peaks are picked from the smoothed spectrum, thinned out, and each
 * survivor is band-passed and passed to estimate_decay. Peaks are handled in order of prominence,
 * so the limit on their number favours the strongest, and measured modes are sorted by frequency
 * at the end.
 */
#include "acoustics/correction/modal.hpp"

#include <algorithm>
#include <cmath>

#include "acoustics/correction/biquad_sections.hpp"

namespace kv::acoustics {
namespace {

struct ModeCandidate {
    double freq_hz = 0.0;
    double prominence_db = 0.0;
};

// 1.852 x ln 1000: a band-pass this narrow rings for about this many
// periods on its own.
constexpr double kModalRingConstant = 12.793162776674919;
// The twelfth root of 2; the band reaches one semitone to either side, so 100 Hz is filtered from
// about 94.4 to 105.9 Hz.
constexpr double kSemitone = 1.0594630943592953;

std::vector<double> zero_phase_band_pass(std::span<const double> samples, double f, double fs) {
    std::vector<BiquadSection> sections = butterworth_highpass_sections(f / kSemitone, 2, fs);
    const std::vector<BiquadSection> low = butterworth_lowpass4_sections(f * kSemitone, fs);
    sections.insert(sections.end(), low.begin(), low.end());
    std::vector<double> y = filter_through_sections(sections, samples);
    // Filtering the reversed signal again cancels the phase shift of the first pass, so the
    // ringing stays aligned with the origin; the filter's magnitude applies twice.
    std::reverse(y.begin(), y.end());
    y = filter_through_sections(sections, y);
    std::reverse(y.begin(), y.end());
    return y;
}

}  // namespace

std::optional<DecayFit> estimate_decay(std::span<const double> x, std::uint64_t origin, double fs) {
    const std::size_t count = x.size();
    const std::size_t s = origin < count ? static_cast<std::size_t>(origin) : count;
    const std::size_t na = count - s;
    if (!(fs > 0.0) || na < 64) return std::nullopt;

    // The last tenth of the samples after the origin serves as the noise estimate.
    const std::size_t c = s + (9 * na) / 10;
    double noise = 0.0;
    for (std::size_t i = c; i < count; ++i) noise += x[i] * x[i];
    noise /= static_cast<double>(count > c ? count - c : 1);
    // The factor is the square root of 10, so a block counts as decay only when its power is 5 dB
    // above the noise.
    const double threshold = noise * 3.1622776601683795;

    const std::size_t block = std::max<std::size_t>(8, static_cast<std::size_t>(std::floor(0.005 * fs)));
    std::size_t r = na;
    bool stopped = false;
    // Steps back from the end in blocks of about 5 ms until one rises above the threshold, so that
    // noise does not flatten the decay curve. If none does, the full length is used.
    while (block < r) {
        const std::size_t end = s + r;
        double sum = 0.0;
        for (std::size_t i = end - block; i < end; ++i) sum += x[i] * x[i];
        if (sum / static_cast<double>(block) > threshold) {
            stopped = true;
            break;
        }
        r -= block;
    }
    if (!stopped) r = na;

    const std::size_t ni = std::min(na, std::max<std::size_t>(r, 64));
    std::vector<double> energy(ni);
    double acc = 0.0;
    // Backward integration: energy[k] is all the energy from k to the end, a curve that can only
    // fall and is far smoother than the squared samples.
    for (std::size_t k = ni; k-- > 0;) {
        acc += x[s + k] * x[s + k];
        energy[k] = acc;
    }
    if (!(energy[0] > 0.0)) return std::nullopt;

    std::vector<double> y(ni);
    for (std::size_t k = 0; k < ni; ++k) y[k] = 10.0 * std::log10(std::max(energy[k] / energy[0], 1e-30));
    // ni marks a level as not reached. The fit covers -5 to -25 dB, leaving out the start and the
    // tail.
    std::size_t i5 = ni;
    std::size_t i25 = ni;
    for (std::size_t k = 0; k < ni; ++k) {
        if (i5 == ni && y[k] <= -5.0) i5 = k;
        if (y[k] <= -25.0) {
            i25 = k;
            break;
        }
    }
    // More than 8 samples must lie between the two levels for the line to mean anything.
    if (i5 == ni || i25 == ni || i25 <= i5 || i25 - i5 <= 8) return std::nullopt;

    // Sums for a least-squares line of level in dB against time in seconds.
    const double n = static_cast<double>(i25 - i5);
    double st = 0.0;
    double st2 = 0.0;
    double sty = 0.0;
    double sy = 0.0;
    double sy2 = 0.0;
    for (std::size_t k = i5; k < i25; ++k) {
        const double t = static_cast<double>(k) / fs;
        st += t;
        st2 += t * t;
        sty += t * y[k];
        sy += y[k];
        sy2 += y[k] * y[k];
    }
    const double den = n * st2 - st * st;
    if (std::fabs(den) < 1e-30) return std::nullopt;
    const double num = n * sty - st * sy;
    const double slope = num / den;
    if (!(slope < -1e-9)) return std::nullopt;
    // The slope is in dB per second: -120 gives 0.5 s. Results over 20 s are rejected.
    const double t60 = -60.0 / slope;
    if (!std::isfinite(t60) || t60 == 0.0 || t60 > 20.0) return std::nullopt;
    const double product = den * (n * sy2 - sy * sy);
    DecayFit out;
    out.t60_s = t60;
    // The absolute correlation of level and time, 1 for a perfectly straight decay.
    out.fit = product > 0.0 ? std::fabs(num) / std::sqrt(product) : 0.0;
    return out;
}

std::vector<ModeEstimate> find_room_modes(const std::optional<std::vector<core::RoomMode>>& declared,
                                          const IrRecord& ir) {
    std::vector<ModeEstimate> modes;
    if (declared) {
        for (const core::RoomMode& m : *declared) {
            // Entries with a non-finite or non-positive value are dropped. One valid entry is
            // enough to skip the measurement; with none, the search below runs.
            if (std::isfinite(m.freq_hz) && m.freq_hz > 0.0 && std::isfinite(m.t60_s) && m.t60_s > 0.0) {
                modes.push_back({m.freq_hz, m.t60_s, true});
            }
        }
        if (!modes.empty()) return modes;
    }
    const double fs = ir.sample_rate;
    if (ir.samples.size() < 64 || !(fs > 0.0)) return modes;

    // At least 16384 points keep the bins narrow at low frequencies, 2.93 Hz wide at 48 kHz.
    const std::size_t fft_length = std::max<std::size_t>(16384, next_power_of_two(ir.samples.size()));
    const FrequencyResponse response = frequency_response(ir, fft_length);
    const double delta = response.bin_hz;
    if (!(delta > 0.0)) return modes;
    const std::size_t k_bins = response.magnitude_db.size();
    const std::vector<double> s24 = smooth_fractional_octave(response.magnitude_db, 24.0);
    const std::vector<double> s1 = smooth_fractional_octave(response.magnitude_db, 1.0);

    const double low_floor = std::floor(18.0 / delta);
    // The range is roughly 18 to 250 Hz, bins 7 to 85 at a width of 2.93 Hz. Starting at 2 or
    // later and ending before the last bins keeps both neighbours of i valid.
    const std::size_t a = low_floor == 0.0 ? 2 : static_cast<std::size_t>(low_floor) + 1;
    const std::size_t b = std::min(k_bins - 2, static_cast<std::size_t>(std::ceil(250.0 / delta)));
    std::vector<ModeCandidate> candidates;
    for (std::size_t i = a; i < b; ++i) {
        const double p = s24[i] - s1[i];
        // A peak stands 3 dB above the octave-wide average. The mixed comparisons make a flat top
        // count once, at its last bin.
        if (p >= 3.0 && s24[i] >= s24[i - 1] && s24[i] > s24[i + 1]) {
            candidates.push_back({static_cast<double>(i) * delta, p});
        }
    }
    // Strongest first, so that the distance test below keeps the more prominent of two close
    // peaks.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const ModeCandidate& l, const ModeCandidate& r) { return l.prominence_db > r.prominence_db; });

    std::vector<double> kept;
    for (const ModeCandidate& c : candidates) {
        // Peaks within a sixth of an octave count as one: beside 100 Hz, 110 Hz is dropped and 113
        // Hz stays.
        const bool near = std::any_of(kept.begin(), kept.end(),
                                      [&](double g) { return std::fabs(std::log2(c.freq_hz / g)) < 1.0 / 6.0; });
        if (!near) kept.push_back(c.freq_hz);
    }

    for (const double f : kept) {
        const std::vector<double> filtered = zero_phase_band_pass(ir.samples, f, fs);
        const std::optional<DecayFit> decay = estimate_decay(filtered, ir.origin, fs);
        // A decay that is not close to a straight line is not taken for a single mode.
        if (!decay || decay->fit < 0.95) continue;
        // The decay must last twice as long as the band-pass rings by itself, about 0.16 s at 50
        // Hz; shorter ones are listed but not marked treatable.
        const bool treatable = decay->t60_s >= 2.0 * kModalRingConstant / (kPi * std::max(f, 1e-6));
        modes.push_back({f, decay->t60_s, treatable});
        if (modes.size() >= kMaxFoundModes) break;
    }
    std::stable_sort(modes.begin(), modes.end(),
                     [](const ModeEstimate& l, const ModeEstimate& r) { return l.freq_hz < r.freq_hz; });
    return modes;
}

}  // namespace kv::acoustics
