// Reference helpers for the convolver tests: direct convolution in double
// precision and seeded random signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace kv::dsp::test {

// y[t] = sum_j h[j] x[t - j] for t < x.size(), in double precision.
inline std::vector<double> direct_convolution(const std::vector<float>& h, const std::vector<float>& x) {
    std::vector<double> y(x.size(), 0.0);
    for (std::size_t t = 0; t < x.size(); ++t) {
        double acc = 0.0;
        const std::size_t jmax = t < h.size() ? t + 1 : h.size();
        for (std::size_t j = 0; j < jmax; ++j) acc += static_cast<double>(h[j]) * x[t - j];
        y[t] = acc;
    }
    return y;
}

inline std::vector<float> random_signal(std::size_t n, std::uint32_t seed, float amplitude = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& s : v) s = dist(rng);
    return v;
}

}  // namespace kv::dsp::test
