// A take file on a disk that fills up: a recording keeps the whole frames
// that reached the disk, with a header that claims exactly them; a render's
// capture leaves nothing. The file size limit makes the system refuse the
// write for real (EFBIG), at a chosen byte, without privileges.
#include "audio/recorder/take_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/recorder/wav_writer.hpp"
#include "wav_test_support.hpp"

namespace kv::audio {
namespace {

constexpr std::uint64_t kFrameBytes = 8;  // two float channels

// Frame f holds (f, -f).
std::vector<float> counting_frames(std::uint64_t from, std::uint64_t count) {
    std::vector<float> s(2 * count);
    for (std::uint64_t i = 0; i < count; ++i) {
        s[2 * i] = static_cast<float>(from + i);
        s[2 * i + 1] = -static_cast<float>(from + i);
    }
    return s;
}

TEST(TakeFile, AFullDiskKeepsTheWholeFramesWrittenBeforeIt) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> limit_bytes;  // none: no limit
        PartialTake partial;
        std::uint64_t kept_frames;  // 0: nothing left on disk
    };
    constexpr std::uint64_t kFrames = 50000;  // more than one write buffer (32768 frames)
    const Case cases[] = {
        {"no failure", std::nullopt, PartialTake::Keep, kFrames},
        {"cut inside a frame of the first buffer", kWavF32HeaderBytes + 1000 * kFrameBytes + 5, PartialTake::Keep,
         1000},
        {"cut after a checkpoint, inside the second buffer", kWavF32HeaderBytes + 40000 * kFrameBytes + 3,
         PartialTake::Keep, 40000},
        {"room for the header only", kWavF32HeaderBytes, PartialTake::Keep, 0},
        {"not even the header", 30, PartialTake::Keep, 0},
        {"a render's capture", kWavF32HeaderBytes + 1000 * kFrameBytes + 5, PartialTake::Discard, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempFolder dir("takefile");
        FinishedTakeFile done;
        {
            std::optional<test::FileSizeLimit> limit;
            if (c.limit_bytes) {
                limit.emplace(*c.limit_bytes);
                ASSERT_TRUE(limit->ok());
            }
            auto file = open_take_file(dir.path, 3, 0, 48000, 2);
            append_take_samples(*file, counting_frames(0, 25000));
            checkpoint_take_file(*file);
            append_take_samples(*file, counting_frames(25000, kFrames - 25000));
            done = finish_take_file(*file, c.partial);
        }
        const bool failed = c.limit_bytes.has_value();
        EXPECT_EQ(done.error, failed ? std::error_code(EFBIG, std::generic_category()) : std::error_code{});
        EXPECT_FALSE(std::filesystem::exists(dir.path / "take-3-0.kv-part"));
        if (c.kept_frames == 0) {
            EXPECT_TRUE(done.path.empty());
            EXPECT_TRUE(std::filesystem::is_empty(dir.path));
            continue;
        }
        ASSERT_EQ(done.path, dir.path / "take-3-0.wav");
        EXPECT_EQ(done.samples, 2 * c.kept_frames);
        EXPECT_EQ(std::filesystem::file_size(done.path), kWavF32HeaderBytes + c.kept_frames * kFrameBytes);
        EXPECT_EQ(test::soxi(done.path, "s"), std::to_string(c.kept_frames));
        const auto samples = read_take_file(done.path);
        ASSERT_TRUE(samples.has_value());
        EXPECT_EQ(*samples, counting_frames(0, c.kept_frames));
    }
}

// An export's capture is written where its request says and keeps that name.
TEST(TakeFile, AStagedCaptureKeepsItsName) {
    test::TempFolder dir("staged");
    const auto at = dir.path / "mix.kv-part";
    {
        std::ofstream(at) << "a stale part file of an earlier export";
    }
    auto file = open_staged_take_file(at, 5, 44100, 2);
    append_take_samples(*file, counting_frames(0, 300));
    const FinishedTakeFile done = finish_take_file(*file, PartialTake::Discard);
    EXPECT_FALSE(done.error);
    EXPECT_EQ(done.path, at);
    EXPECT_EQ(test::soxi(at, "s"), "300");
    EXPECT_EQ(test::soxi(at, "r"), "44100");
    EXPECT_EQ(std::filesystem::directory_iterator(dir.path)->path(), at);
}

}  // namespace
}  // namespace kv::audio
