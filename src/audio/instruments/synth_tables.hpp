// The built-in synth's fixed tables at the stream's sample rate: a
// 2048-point sine cycle, the 8-row band-limited timbre table that the
// wavetable engine morphs through, and the 4-second grain source texture of
// the granular engine. They depend on the rate alone, so a process computes
// them once per rate and every render context at that rate copies them.
// Set-up only (allocate).
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace kv::audio {

inline constexpr std::size_t kSineTableLen = 2048;
inline constexpr std::size_t kTimbreRows = 8;
inline constexpr std::size_t kTimbreColumns = 10;
inline constexpr std::size_t kTimbreCycleLen = 2048;

// Entry i = sin(2π i / 2048).
[[nodiscard]] std::vector<float> build_sine_table();

// 8 rows × 10 columns × 2048 samples, row-major; column c holds the
// harmonics of row r that stay at or below 22050 Hz for a fundamental of
// 40 × 2^c Hz, every column of a row scaled by the gain that brings
// column 0's peak to 1.
[[nodiscard]] std::vector<float> build_timbre_table(const std::vector<float>& sine_table);

// The mono grain texture: 4 × max(sample rate, 8000) samples (rounded, at
// least 1) of tremolo-shaped partials plus burst-enveloped pink noise, mean
// removed and peak-normalised to 0.9.
[[nodiscard]] std::vector<float> build_grain_source(float sample_rate);

// The three tables at one rate, never changed once built.
struct SynthTables {
  std::vector<float> sine;
  std::vector<float> timbre;
  std::vector<float> grain;
};

// The tables at `sample_rate`: built on the first call for that rate and
// kept for the process, then handed out shared. Any thread but the audio
// thread (the first call computes; every call may lock).
[[nodiscard]] std::shared_ptr<const SynthTables> shared_synth_tables(float sample_rate);

// Length of one plucked-string delay line at a sample rate.
[[nodiscard]] std::size_t pluck_line_length(float sample_rate) noexcept;

}  // namespace kv::audio
