/*
 * Checks the WAV encoder and file writer at the byte level: header fields, float-to-integer
 * conversion, dither, and the refusals that leave no file behind. Samples are built in memory,
 * encoded either to a byte image or to a file, then read back at fixed offsets or through the
 * external soxi tool, which gives a reading of the header independent of this code. Counts passed
 * to the writer are interleaved samples, so with two channels the frame count is half of them.
 */
#include "audio/recorder/wav_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "wav_test_support.hpp"

namespace kv::audio {
namespace {

using test::read_bytes;
using test::soxi;
using test::tag_at;
using test::u16_at;
using test::u32_at;

// Despite the name this is a sine, one period in about 628 samples. Its 0.8 peak stays clear of
// full scale, so clamping plays no part in the tests that use it. n counts samples, not frames.
std::vector<float> ramp(std::size_t n) {
    std::vector<float> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = std::sin(static_cast<float>(i) * 0.01F) * 0.8F;
    return s;
}

TEST(WavWriter, FloatImageHeaderAndFactChunk) {
    const std::vector<float> s = {0.5F, -0.25F, 1.0F, -1.0F, 0.0F, 0.125F};
    const auto img = encode_wav_f32(s, 44100, 2);
    ASSERT_EQ(img.size(), 56U + 24U);
    // The RIFF size leaves out its own 8-byte tag and size: 80 bytes in all gives 72, which is 24
    // of data plus 48.
    EXPECT_EQ(tag_at(img, 0), "RIFF");
    EXPECT_EQ(u32_at(img, 4), 24U + 48U);
    EXPECT_EQ(tag_at(img, 8), "WAVE");
    EXPECT_EQ(tag_at(img, 12), "fmt ");
    EXPECT_EQ(u32_at(img, 16), 16U);
    EXPECT_EQ(u16_at(img, 20), 3U);
    EXPECT_EQ(u16_at(img, 22), 2U);
    EXPECT_EQ(u32_at(img, 24), 44100U);
    EXPECT_EQ(u32_at(img, 28), 44100U * 8U);
    EXPECT_EQ(u16_at(img, 32), 8U);
    EXPECT_EQ(u16_at(img, 34), 32U);
    EXPECT_EQ(tag_at(img, 36), "fact");
    EXPECT_EQ(u32_at(img, 40), 4U);
    // The fact chunk counts frames: 6 samples over 2 channels make 3.
    EXPECT_EQ(u32_at(img, 44), 3U);
    EXPECT_EQ(tag_at(img, 48), "data");
    EXPECT_EQ(u32_at(img, 52), 24U);
    float third = 0.0F;
    std::memcpy(&third, &img[56 + 8], 4);
    EXPECT_EQ(third, 1.0F);
}

TEST(WavWriter, EmptyAndChannelless) {
    const auto empty = encode_wav_f32({}, 48000, 2);
    EXPECT_EQ(empty.size(), 56U);
    EXPECT_EQ(u32_at(empty, 4), 48U);
    EXPECT_EQ(u32_at(empty, 44), 0U);
    const std::vector<float> s(5, 0.1F);
    const auto none = encode_wav_f32(s, 48000, 0);
    EXPECT_EQ(u32_at(none, 44), 5U);  // divisor taken as 1
    EXPECT_EQ(u16_at(none, 32), 0U);
    EXPECT_EQ(u32_at(none, 28), 0U);
}

// Full scale is symmetric, so -1.0 gives -32767 and not -32768. Halves round away from zero: 0.5 *
// 32767 = 16383.5 becomes 16384, and the negative mirrors it. Infinities clamp and NaN becomes
// silence.
TEST(WavWriter, PcmConversionTable) {
    struct Case {
        float in;
        float max_code;
        std::int32_t out;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {
        {1.0F, 32767.0F, 32767},     {-1.0F, 32767.0F, -32767},     {inf, 32767.0F, 32767},
        {-inf, 32767.0F, -32767},    {2.0F, 8388607.0F, 8388607},   {-1.0F, 8388607.0F, -8388607},
        {0.5F, 32767.0F, 16384},     {-0.5F, 32767.0F, -16384},     {std::nanf(""), 32767.0F, 0},
        {0.0F, 8388607.0F, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t state = kWavDitherSeed;
        EXPECT_EQ(wav_pcm_sample(c.in, c.max_code, false, state), c.out) << c.in;
        // Without dither the generator state must stay as it was.
        EXPECT_EQ(state, kWavDitherSeed);
    }
}

TEST(WavWriter, DitherStaysWithinOneLsbAndNeverBelowFloor) {
    std::uint32_t state = kWavDitherSeed;
    bool reached_floor = false;
    // One state runs through all the calls, so the dither varies from sample to sample. At -1.0
    // the code is -32767 give or take one, while at 1.0 the upper side is clamped to 32767.
    for (int i = 0; i < 20000; ++i) {
        const std::int32_t lo = wav_pcm_sample(-1.0F, 32767.0F, true, state);
        const std::int32_t hi = wav_pcm_sample(1.0F, 32767.0F, true, state);
        const std::int32_t nan = wav_pcm_sample(std::nanf(""), 32767.0F, true, state);
        ASSERT_GE(lo, -32768);
        ASSERT_LE(lo, -32766);
        ASSERT_LE(hi, 32767);
        ASSERT_GE(hi, 32766);
        ASSERT_EQ(nan, 0);
        reached_floor = reached_floor || lo == -32768;
    }
    // Shows that the lowest code is really reached, so the lower bound above is put to the test.
    EXPECT_TRUE(reached_floor);
}

// gtest builds a new fixture for each test, so each starts with an empty folder that is removed
// afterwards.
class WavFiles : public ::testing::Test {
protected:
    test::TempFolder dir{"wav"};
};

TEST_F(WavFiles, BitDepthChoosesTheFormatAndSoxiReadsEach) {
    const std::vector<float> s = ramp(2 * 4800);
    struct Case {
        std::uint16_t bits;
        std::size_t header;
        std::size_t bytes_per_sample;
        const char* soxi_bits;
    };
    // Depths without a format of their own fall back: 20 is written as 16-bit and 64 as 32-bit
    // float. The float header is 12 bytes longer because of its fact chunk, so 9600 samples take
    // 44 + 19200 bytes at 16 bits and 56 + 38400 at 32.
    const Case cases[] = {{16, 44, 2, "16"}, {20, 44, 2, "16"}, {24, 44, 3, "24"}, {32, 56, 4, "32"}, {64, 56, 4, "32"}};
    for (const Case& c : cases) {
        const auto p = dir.path / ("t" + std::to_string(c.bits) + ".wav");
        ASSERT_TRUE(write_wav(p, s, 48000, 2, c.bits, true).has_value());
        const auto b = read_bytes(p);
        ASSERT_EQ(b.size(), c.header + s.size() * c.bytes_per_sample) << c.bits;
        EXPECT_EQ(tag_at(b, 36), c.bits > 31 ? "fact" : "data");
        EXPECT_EQ(soxi(p, "r"), "48000");
        EXPECT_EQ(soxi(p, "c"), "2");
        EXPECT_EQ(soxi(p, "s"), "4800");
        EXPECT_EQ(soxi(p, "b"), c.soxi_bits);
    }
}

TEST_F(WavFiles, DitheredExportsAreByteIdentical) {
    const std::vector<float> s = ramp(20000);
    const auto a = dir.path / "a.wav";
    const auto b = dir.path / "b.wav";
    ASSERT_TRUE(write_wav(a, s, 48000, 2, 16, true).has_value());
    ASSERT_TRUE(write_wav(b, s, 48000, 2, 16, true).has_value());
    EXPECT_EQ(read_bytes(a), read_bytes(b));
    const auto plain = dir.path / "plain.wav";
    ASSERT_TRUE(write_wav(plain, s, 48000, 2, 16, false).has_value());
    // Without this difference, the equality above would also hold if dither did nothing.
    EXPECT_NE(read_bytes(a), read_bytes(plain));
}

TEST_F(WavFiles, TwentyFourBitStoresLowThreeBytes) {
    const std::vector<float> s = {-1.0F, 1.0F};
    const auto p = dir.path / "p24.wav";
    ASSERT_TRUE(write_wav(p, s, 48000, 1, 24, false).has_value());
    const auto b = read_bytes(p);
    ASSERT_EQ(b.size(), 50U);
    EXPECT_EQ(u16_at(b, 34), 24U);
    EXPECT_EQ(b[44], 0x01);  // -8388607 = 0xFF800001
    EXPECT_EQ(b[45], 0x00);
    EXPECT_EQ(b[46], 0x80);
    EXPECT_EQ(b[47], 0xFF);  // 8388607 = 0x7FFFFF
    EXPECT_EQ(b[48], 0xFF);
    EXPECT_EQ(b[49], 0x7F);
}

TEST_F(WavFiles, FileMatchesTheImage) {
    const std::vector<float> s = ramp(3000);
    const auto p = dir.path / "f.wav";
    ASSERT_TRUE(write_wav_f32(p, s, 96000, 2).has_value());
    EXPECT_EQ(read_bytes(p), encode_wav_f32(s, 96000, 2));
}

// The parent folder does not exist, and the writer must report that rather than create it.
TEST_F(WavFiles, UnwritablePathReportsThePlatformError) {
    const auto p = dir.path / "missing" / "x.wav";
    const auto st = write_wav(p, std::vector<float>(10, 0.0F), 48000, 2, 16, false);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(std::filesystem::exists(p));
}

TEST(WavWriter, SizesThatWouldWrapAreRefused) {
    // The largest float take gives a RIFF size of 0xFFFFFFFC; one more 4-byte sample would wrap
    // the 32-bit field to 0.
    EXPECT_EQ(kWavF32MaxSamples * 4 + 48, 0xFFFFFFFFULL - 3);
    EXPECT_LE(wav_max_samples(16) * 2 + 36, 0xFFFFFFFFULL);
    EXPECT_LE(wav_max_samples(24) * 3 + 36, 0xFFFFFFFFULL);
    // A span that claims more samples than fit is refused before any byte is
    // read or the file touched.
    const float one = 0.0F;
    const std::span<const float> huge(&one, kWavF32MaxSamples + 1);
    const auto p = std::filesystem::temp_directory_path() / "kv-never-written.wav";
    const auto st = write_wav_f32(p, huge, 48000, 2);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), std::errc::file_too_large);
    EXPECT_FALSE(std::filesystem::exists(p));
}

}  // namespace
}  // namespace kv::audio
