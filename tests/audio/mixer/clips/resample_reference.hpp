// The resampler as it stood before its polyphase form, for comparison tests.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kv::audio::testing {

[[nodiscard]] std::vector<float> resample_sinc_before_polyphase(std::span<const float> input,
                                                                std::size_t output_length);

}  // namespace kv::audio::testing
