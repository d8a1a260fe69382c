/*
 * Builds the window and picks the output length and FFT size that the offline stretch routines
 * use; nothing here keeps state between calls.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "stretch/offline/offline_detail.hpp"
#include "stretch/offline/offline_stretch.hpp"

namespace kv::stretch {

namespace detail {

std::vector<float> periodic_hann(std::size_t n) {
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Dividing by n, not n − 1, puts the peak of 1 exactly at n / 2 for even n.
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(phase));
    }
    return w;
}

}  // namespace detail

std::size_t offline_stretched_length(std::size_t frames, double ratio) noexcept {
    // 3 frames at ratio 0.1 round to 0 and become 1.
    return std::max<std::size_t>(detail::nearest_index(static_cast<double>(frames) * ratio), 1);
}

std::size_t offline_vocoder_fft_size(double ratio) noexcept {
    if (ratio >= 1.5) return 4096;
    if (ratio <= 0.7) return 1024;
    return 2048;
}

}  // namespace kv::stretch
