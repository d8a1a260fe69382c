// The process-wide read-only tables of the synth engine: five factory
// wavetable sets, the default grain source, the grain interpolation kernel
// and the noise loop. All are built together, once, by the first engine
// construction (off the audio thread); afterwards they are only read.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kv::synth {

inline constexpr std::size_t kWavetableFrameLen = 2048;

// One frame: level j is a full-length cycle holding harmonics up to
// L >> (j + 1) plus DC.
struct WavetableFrame {
  std::vector<std::vector<float>> levels;
};

struct WavetableSet {
  std::string name;
  std::vector<WavetableFrame> frames;
};

struct GrainSource {
  std::vector<float> samples;
  std::vector<std::vector<float>> levels;  // up to 4 successively halved copies
  float length_f = 0.0F;
  std::uint8_t is_recording = 0;
};

// Band-limited levels of every frame (each frame's DFT, then harmonics added
// one at a time with a copy at each power-of-two threshold).
[[nodiscard]] std::shared_ptr<const WavetableSet> build_wavetable_set(
    const std::vector<std::vector<float>>& frames, std::string name);
[[nodiscard]] std::shared_ptr<const GrainSource> build_grain_source(std::span<const float> samples,
                                                                    bool is_recording);

struct SharedTables {
  std::array<std::shared_ptr<const WavetableSet>, 5> factory;
  std::shared_ptr<const GrainSource> default_grain_source;
  std::array<float, 2048> grain_kernel{};  // 256 phases × 8 taps
  std::array<float, 2048> noise_loop{};
};

// Builds every table on the first call (thread-safe); later calls only read.
[[nodiscard]] const SharedTables& shared_tables();

// Frames of factory set `index` before normalisation's build (for tests).
[[nodiscard]] std::vector<std::vector<float>> factory_frames(std::uint8_t index);

}  // namespace kv::synth
