// DecodedAudio: one decoded audio asset, shared read-only between the asset
// table, clip players, warp renders and jobs once it is built. Samples are
// interleaved 32-bit floats: sample k of frame f is at f × channels + k. A
// channel count of 0 is read as 1 everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kv::audio {

struct DecodedAudio {
  std::vector<float> samples;     // frames × channels, interleaved
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;  // Hz
  std::uint16_t channels = 0;
};

// The channel count as the readers use it (0 read as 1).
[[nodiscard]] inline std::size_t channels_of(const DecodedAudio& audio) noexcept {
  return audio.channels == 0 ? 1 : audio.channels;
}

// Frames actually present: never more than the samples hold, so a record
// whose frame count overstates its samples cannot be read past its end.
[[nodiscard]] inline std::uint64_t readable_frames(const DecodedAudio& audio) noexcept {
  const std::uint64_t held = audio.samples.size() / channels_of(audio);
  return audio.frames < held ? audio.frames : held;
}

}  // namespace kv::audio
