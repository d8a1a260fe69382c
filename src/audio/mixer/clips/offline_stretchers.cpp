/*
 * Binds the stretch library's offline routines to the function table the warp render calls. Thin
 * adapters translate the arguments: options become a library config and the sample rate an
 * integer, while audio and ratio pass through unchanged. The table is a constant, so the accessor
 * can return a reference to it.
 */
#include "audio/mixer/clips/offline_stretchers.hpp"

#include <algorithm>
#include <cmath>

#include "stretch/offline/offline_stretch.hpp"

namespace kv::audio {
namespace {

stretch::StretchConfig config_of(const StretchOptions& o) {
    stretch::StretchConfig c;
    if (o.fft_size) c.fixed_fft_size = *o.fft_size;
    if (o.anchors) {
        std::vector<std::uint64_t> at;
        at.reserve(o.anchors->size());
        // Fractions are cut, so 12.9 gives 12; negative, NaN and infinite anchors become 0 but
        // keep their place in the list.
        for (double v : *o.anchors) at.push_back(v > 0.0 && std::isfinite(v) ? static_cast<std::uint64_t>(v) : 0);
        c.transient_positions = std::move(at);
    }
    c.lock_width = o.threshold;
    c.soft_lock = o.switches[0];
    c.phase_diffusion = o.switches[1];
    c.shorten_windows = o.switches[2];
    return c;
}

std::uint32_t rate_of(double sample_rate) {
    // Rounds to the nearest integer; NaN or a rate outside [1, 4e9) gives 1, and the upper bound
    // keeps the result within 32 bits.
    return sample_rate >= 1.0 && sample_rate < 4.0e9 ? static_cast<std::uint32_t>(std::lround(sample_rate)) : 1;
}

ChannelBuffers sola(const ChannelBuffers& ch, double ratio, double sample_rate) {
    return stretch::stretch_sola(ch, ratio, rate_of(sample_rate));
}

ChannelBuffers hpss(const ChannelBuffers& ch, double ratio, double sample_rate, const StretchOptions& o) {
    return stretch::stretch_hpss(ch, ratio, rate_of(sample_rate), config_of(o));
}

ChannelBuffers vocoder(const ChannelBuffers& ch, double ratio, const StretchOptions& o) {
    return stretch::stretch_phase_vocoder(ch, ratio, config_of(o));
}

std::vector<float> vocoder_mono(std::span<const float> x, double ratio, const StretchOptions& o) {
    return stretch::stretch_vocoder_mono(x, ratio, config_of(o));
}

std::vector<float> formants(std::span<const float> unshifted, std::span<const float> shifted, double sample_rate,
                            float factor) {
    return stretch::preserve_formants(unshifted, shifted, rate_of(sample_rate), factor);
}

// Filled by position, so the order must match the members of OfflineStretchers.
constexpr OfflineStretchers kLibrary{&sola, &hpss, &vocoder, &vocoder_mono, &formants};

}  // namespace

const OfflineStretchers& library_stretchers() noexcept { return kLibrary; }

}  // namespace kv::audio
