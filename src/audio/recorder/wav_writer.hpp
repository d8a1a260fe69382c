// WAV files the engine writes: recorded takes and exports as 32-bit float
// (with a "fact" chunk), exports also as 16- or 24-bit PCM with optional
// triangular dither. The classic RIFF size fields are 32 bits wide, so an
// image whose data would not fit is refused rather than written with sizes
// that wrap.
//
// Threads: any non-real-time thread (blocking file I/O).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <system_error>
#include <vector>

namespace kv::audio {

using WavStatus = std::expected<void, std::error_code>;

inline constexpr std::size_t kWavF32HeaderBytes = 56;
inline constexpr std::size_t kWavPcmHeaderBytes = 44;

// The most samples a float image can carry before its RIFF size (data plus
// 48 bytes) would pass 2^32 - 1.
inline constexpr std::uint64_t kWavF32MaxSamples = (0xFFFFFFFFULL - 48ULL) / 4ULL;

// The most samples a file of `bits` (as write_wav reads it) can carry.
[[nodiscard]] std::uint64_t wav_max_samples(std::uint16_t bits) noexcept;

// The header of a 32-bit float file whose data holds `samples` samples
// (sizes as a 32-bit field keeps them; the caller keeps `samples` at most
// kWavF32MaxSamples).
[[nodiscard]] std::array<std::uint8_t, kWavF32HeaderBytes> wav_f32_header(std::uint64_t samples,
                                                                         std::uint32_t sample_rate,
                                                                         std::uint16_t channels) noexcept;

// The complete in-memory image of a 32-bit float file. Samples beyond
// kWavF32MaxSamples are left out so the sizes stay true.
[[nodiscard]] std::vector<std::uint8_t> encode_wav_f32(std::span<const float> samples, std::uint32_t sample_rate,
                                                       std::uint16_t channels);

// Writes a 32-bit float file. Creates or truncates `path`. Refuses with
// std::errc::file_too_large (before touching the file) when the samples do
// not fit a WAV file.
[[nodiscard]] WavStatus write_wav_f32(const std::filesystem::path& path, std::span<const float> samples,
                                      std::uint32_t sample_rate, std::uint16_t channels);

// Writes the format an export asks for: bits above 31 give 32-bit float
// (dither ignored), exactly 24 gives 24-bit PCM, anything else 16-bit PCM.
// Dither uses a fixed seed per call, so equal input gives equal bytes.
[[nodiscard]] WavStatus write_wav(const std::filesystem::path& path, std::span<const float> samples,
                                  std::uint32_t sample_rate, std::uint16_t channels, std::uint16_t bits,
                                  bool dither);

// One sample converted to integer PCM (full scale `max_code`: 32767 or
// 8388607); `dither_state` runs on when `dither` is set.
[[nodiscard]] std::int32_t wav_pcm_sample(float sample, float max_code, bool dither,
                                          std::uint32_t& dither_state) noexcept;

inline constexpr std::uint32_t kWavDitherSeed = 0x12345678U;

}  // namespace kv::audio
