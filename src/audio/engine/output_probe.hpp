// Checks, before a stream is committed, that a system-host device accepts
// an output configuration (probe: build a stream, drop it unstarted), and
// walks the standard rates and buffer sizes for one it accepts (search).
// "kv-audio" only; opens and releases the device, so it may block.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/audio_device.hpp"

namespace kv::audio {

inline constexpr std::uint32_t kStandardRates[] = {48000, 44100, 96000, 88200, 192000};
inline constexpr std::uint32_t kStandardBufferSizes[] = {256, 512, 128, 1024, 64};

// "Default" or "Fixed(<frames>)".
[[nodiscard]] std::string buffer_size_text(const platform::StreamConfig& config);

[[nodiscard]] bool probe_output_config(platform::AudioDevice& device, const platform::StreamConfig& config,
                                       platform::SampleFormat format);

// On success `config` holds the accepted rate and buffer size.
[[nodiscard]] bool search_output_configs(platform::AudioDevice& device, std::uint16_t channels,
                                         platform::SampleFormat format, platform::StreamConfig& config);

}  // namespace kv::audio
