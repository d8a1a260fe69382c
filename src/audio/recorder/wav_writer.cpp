/*
 * Turns float samples into WAV data, either as an image in memory or as a file. The public writers
 * refuse sample counts the 32-bit size fields cannot hold, build the whole header from the count,
 * then pass header and samples to OutFile in that order. Because the sizes are known up front, the
 * header is never revisited here. OutFile remembers its first error and ignores later writes, so
 * the writers check the outcome once, through finish().
 */
#include "audio/recorder/wav_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

namespace kv::audio {
namespace {

// Bounds the conversion buffer whatever the length of the input: at 24 bits a chunk takes 16384 *
// 3 = 49152 bytes.
constexpr std::size_t kChunkSamples = 16384;

void put_u16(std::uint8_t* at, std::uint16_t v) noexcept {
    at[0] = static_cast<std::uint8_t>(v & 0xFFU);
    at[1] = static_cast<std::uint8_t>(v >> 8U);
}

// Low byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void put_u32(std::uint8_t* at, std::uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFU);
}

// The array type admits only four-character tags; the fifth element is the terminator, which is
// not copied.
void put_tag(std::uint8_t* at, const char (&tag)[5]) noexcept { std::memcpy(at, tag, 4); }

// `n` counts samples over all channels, not frames. The RIFF size leaves out its own 8 bytes,
// hence 56 - 8 = 48 plus the data. For 96000 stereo samples the data size is 384000, the RIFF size
// 384048 and the "fact" count 48000.
std::array<std::uint8_t, kWavF32HeaderBytes> f32_header(std::uint64_t n, std::uint32_t rate, std::uint16_t ch) noexcept {
    std::array<std::uint8_t, kWavF32HeaderBytes> h{};
    const auto data_bytes = static_cast<std::uint32_t>(4U * n);
    put_tag(&h[0], "RIFF");
    put_u32(&h[4], data_bytes + 48U);
    put_tag(&h[8], "WAVE");
    put_tag(&h[12], "fmt ");
    put_u32(&h[16], 16);
    put_u16(&h[20], 3);
    put_u16(&h[22], ch);
    put_u32(&h[24], rate);
    put_u32(&h[28], rate * ch * 4U);
    put_u16(&h[32], static_cast<std::uint16_t>(ch * 4U));
    put_u16(&h[34], 32);
    put_tag(&h[36], "fact");
    put_u32(&h[40], 4);
    // "fact" counts frames, so the samples are divided by the channels; the lower bound of 1
    // avoids a division by zero when `ch` is 0.
    put_u32(&h[44], static_cast<std::uint32_t>(n) / std::max<std::uint32_t>(ch, 1U));
    put_tag(&h[48], "data");
    put_u32(&h[52], data_bytes);
    return h;
}

// `bytes` is the width of one sample, 2 or 3. At 48000 Hz, stereo and 3 bytes, a frame takes 6
// bytes and a second 288000.
std::array<std::uint8_t, kWavPcmHeaderBytes> pcm_header(std::uint64_t n, std::uint32_t rate, std::uint16_t ch,
                                                        std::uint32_t bytes) {
    std::array<std::uint8_t, kWavPcmHeaderBytes> h{};
    const auto data_bytes = static_cast<std::uint32_t>(n * bytes);
    put_tag(&h[0], "RIFF");
    put_u32(&h[4], data_bytes + 36U);
    put_tag(&h[8], "WAVE");
    put_tag(&h[12], "fmt ");
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);
    put_u16(&h[22], ch);
    put_u32(&h[24], rate);
    put_u32(&h[28], rate * ch * bytes);
    put_u16(&h[32], static_cast<std::uint16_t>(bytes * ch));
    put_u16(&h[34], bytes == 3 ? 24 : 16);
    put_tag(&h[36], "data");
    put_u32(&h[40], data_bytes);
    return h;
}

// A call can fail without setting errno. EIO then stands in, since a code of 0 would read as
// success. Callers clear errno beforehand so that an older value is not reported.
std::error_code wav_writer_last_error() noexcept {
    return {errno != 0 ? errno : EIO, std::generic_category()};
}

// A file opened for writing; closed (and the first error kept) on finish.
class OutFile {
public:
    explicit OutFile(const std::filesystem::path& path) {
        errno = 0;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) error_ = wav_writer_last_error();
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    // Reached with an open file only when finish() did not run, for example when allocating a
    // chunk throws; the result of closing is then dropped.
    ~OutFile() {
        if (file_ != nullptr) std::fclose(file_);
    }

    // A failed open also sets `error_`, so this test keeps a null `file_` away from fwrite.
    void write(const void* data, std::size_t bytes) noexcept {
        if (error_ || bytes == 0) return;
        errno = 0;
        if (std::fwrite(data, 1, bytes, file_) != bytes) error_ = wav_writer_last_error();
    }

    WavStatus finish() noexcept {
        if (file_ == nullptr) return std::unexpected(error_);
        errno = 0;
        // fwrite may only have filled the stdio buffer, so a full disk can first show up here or
        // at the close.
        if (!error_ && std::fflush(file_) != 0) error_ = wav_writer_last_error();
        errno = 0;
        const int closed = std::fclose(file_);
        // Cleared even when the close failed, because the stream is gone either way and the
        // destructor must not close it again.
        file_ = nullptr;
        if (!error_ && closed != 0) error_ = wav_writer_last_error();
        if (error_) return std::unexpected(error_);
        return {};
    }

    [[nodiscard]] bool failed() const noexcept { return static_cast<bool>(error_); }

private:
    std::FILE* file_ = nullptr;
    std::error_code error_;
};

// WAV floats are little-endian, so on such a host the samples go out as they lie in memory;
// elsewhere they are reordered chunk by chunk.
void write_f32_samples(OutFile& out, std::span<const float> samples) {
    if constexpr (std::endian::native == std::endian::little) {
        out.write(samples.data(), samples.size_bytes());
    } else {
        std::vector<std::uint8_t> chunk(kChunkSamples * 4);
        for (std::size_t at = 0; at < samples.size() && !out.failed(); at += kChunkSamples) {
            const std::size_t n = std::min(kChunkSamples, samples.size() - at);
            for (std::size_t i = 0; i < n; ++i) put_u32(&chunk[4 * i], std::bit_cast<std::uint32_t>(samples[at + i]));
            out.write(chunk.data(), 4 * n);
        }
    }
}

// A state of 0 would stay 0 for ever, so the seed must be non-zero.
std::uint32_t xorshift32(std::uint32_t& state) noexcept {
    state ^= state << 13U;
    state ^= state >> 17U;
    state ^= state << 5U;
    return state;
}

}  // namespace

std::array<std::uint8_t, kWavF32HeaderBytes> wav_f32_header(std::uint64_t samples, std::uint32_t sample_rate,
                                                           std::uint16_t channels) noexcept {
    return f32_header(samples, sample_rate, channels);
}

// The 36 is what the PCM header adds to the RIFF size. At 24 bits the limit is 4294967259 / 3 =
// 1431655753 samples.
std::uint64_t wav_max_samples(std::uint16_t bits) noexcept {
    if (bits > 31) return kWavF32MaxSamples;
    const std::uint64_t bytes = bits == 24 ? 3 : 2;
    return (0xFFFFFFFFULL - 36ULL) / bytes;
}

std::vector<std::uint8_t> encode_wav_f32(std::span<const float> samples, std::uint32_t sample_rate,
                                         std::uint16_t channels) {
    const std::size_t n = std::min<std::uint64_t>(samples.size(), kWavF32MaxSamples);
    std::vector<std::uint8_t> image(kWavF32HeaderBytes + 4 * n);
    const auto header = f32_header(n, sample_rate, channels);
    std::memcpy(image.data(), header.data(), header.size());
    for (std::size_t i = 0; i < n; ++i) put_u32(&image[kWavF32HeaderBytes + 4 * i], std::bit_cast<std::uint32_t>(samples[i]));
    return image;
}

WavStatus write_wav_f32(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate,
                        std::uint16_t channels) {
    // Must come before OutFile is built, since opening with "wb" already truncates an existing
    // file.
    if (samples.size() > kWavF32MaxSamples) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    const auto header = f32_header(samples.size(), sample_rate, channels);
    OutFile out(path);
    out.write(header.data(), header.size());
    write_f32_samples(out, samples);
    return out.finish();
}

// Clamps, scales, adds dither, then rounds halves away from zero: 0.5 at 32767 gives 16383.5 and
// so 16384. Without dither -1.0 gives -32767; only dither can reach -32768.
std::int32_t wav_pcm_sample(float sample, float max_code, bool dither, std::uint32_t& dither_state) noexcept {
    float v = sample;
    if (!std::isnan(v)) v = std::clamp(v, -1.0F, 1.0F);
    v *= max_code;
    if (dither) {
        constexpr float kScale = 1.0F / 4294967296.0F;
        const auto u1 = static_cast<float>(xorshift32(dither_state));
        const auto u2 = static_cast<float>(xorshift32(dither_state));
        // Each term is uniform over about one code around zero, so their sum has a triangular
        // spread from -1 to +1 code.
        v += (u2 * kScale - 0.5F) + (u1 * kScale - 0.5F);
    }
    // Converting NaN to an integer is undefined, so it becomes silence. Testing after the dither
    // step means a NaN uses up two random values like any other sample.
    if (std::isnan(v)) return 0;
    v = std::round(v);
    // Dither can push a full-scale sample past the top code, for example to 32768, which would
    // wrap to -32768 in 16 bits.
    v = std::clamp(v, -(max_code + 1.0F), max_code);
    return static_cast<std::int32_t>(v);
}

WavStatus write_wav(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate,
                    std::uint16_t channels, std::uint16_t bits, bool dither) {
    if (bits > 31) return write_wav_f32(path, samples, sample_rate, channels);
    if (samples.size() > wav_max_samples(bits)) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    const std::uint32_t bytes = bits == 24 ? 3 : 2;
    const float max_code = bytes == 3 ? 8388607.0F : 32767.0F;
    const auto header = pcm_header(samples.size(), sample_rate, channels, bytes);
    OutFile out(path);
    out.write(header.data(), header.size());
    std::vector<std::uint8_t> chunk(kChunkSamples * bytes);
    // Kept outside the chunk loop so the noise runs on across chunks instead of repeating in each.
    std::uint32_t state = kWavDitherSeed;
    for (std::size_t at = 0; at < samples.size() && !out.failed(); at += kChunkSamples) {
        const std::size_t n = std::min(kChunkSamples, samples.size() - at);
        std::uint8_t* dst = chunk.data();
        for (std::size_t i = 0; i < n; ++i, dst += bytes) {
            // The unsigned form exposes the two's complement bytes: -2 becomes 0xFFFFFFFE, stored
            // as FE FF in 16 bits.
            const auto code = static_cast<std::uint32_t>(wav_pcm_sample(samples[at + i], max_code, dither, state));
            dst[0] = static_cast<std::uint8_t>(code & 0xFFU);
            dst[1] = static_cast<std::uint8_t>((code >> 8U) & 0xFFU);
            if (bytes == 3) dst[2] = static_cast<std::uint8_t>((code >> 16U) & 0xFFU);
        }
        out.write(chunk.data(), n * bytes);
    }
    return out.finish();
}

}  // namespace kv::audio
