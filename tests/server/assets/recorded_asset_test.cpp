// A recorded clip whose cache write fails keeps its audio through a link to
// its recording: the link's record, and the audio read back through it.
#include "server/assets/recorded_asset.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/assets/asset_cache.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordedAsset : public ::testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("kv-recorded-asset-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(cache());
        fs::create_directories(recordings());
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path cache() const { return root_ / "Korvel" / "engine-assets"; }
    fs::path recordings() const { return root_ / "tmp" / "kv-engine-recordings"; }

    // A stereo take file whose sample k is k itself.
    fs::path write_take(const std::string& name, std::size_t frames) const {
        std::vector<float> samples(frames * 2);
        for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k);
        const fs::path path = recordings() / name;
        std::ofstream(path, std::ios::binary) << encode_wav_f32(samples, 48000, 2);
        return path;
    }

    fs::path root_;
};

TEST_F(RecordedAsset, TheLinkTextNamesTheRecordingAndItsFrames) {
    struct Case {
        RecordedSource source;
        std::string text;
    };
    const fs::path dir = cache();
    const Case cases[] = {
        {{recordings() / "take-1-0.wav", 48000, 2, 0, 149497},
         "take 48000 2 0 149497 ../../tmp/kv-engine-recordings/take-1-0.wav"},
        {{dir / "x y.wav", 44100, 1, 7, 3}, "take 44100 1 7 3 x y.wav"},
        {{"/elsewhere/take-2-1.wav", 96000, 8, 12, 1}, "take 96000 8 12 1 /elsewhere/take-2-1.wav"},
    };
    for (const Case& c : cases) {
        const std::string text = recorded_source_text(c.source, dir);
        EXPECT_EQ(text, c.text);
        const auto back = parse_recorded_source_text(text, dir);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->file.lexically_normal(), c.source.file.lexically_normal()) << text;
        EXPECT_EQ(back->sample_rate, c.source.sample_rate);
        EXPECT_EQ(back->channels, c.source.channels);
        EXPECT_EQ(back->first_frame, c.source.first_frame);
        EXPECT_EQ(back->frames, c.source.frames);
    }
    for (const char* bad :
         {"", "take", "take 48000 2 0 10", "take 48000 2 0 10 ", "tape 48000 2 0 10 a.wav",
          "take 0 2 0 10 a.wav", "take 48000 0 0 10 a.wav", "take 48000 2 -1 10 a.wav",
          "take 48000 2 0 x a.wav"}) {
        EXPECT_FALSE(parse_recorded_source_text(bad, dir)) << bad;
    }
}

// The cache write fails (a folder stands where its temporary file would
// go): the link is made, and the asset is read from the recording, exactly
// the part's frames, as a restart reads it; once the recording is gone, or
// is shorter than the part, nothing is.
TEST_F(RecordedAsset, AFailedCacheWriteLeavesALinkTheCacheReadsThrough) {
    const fs::path take = write_take("take-1-0.wav", 100);
    const std::string hash = "rec-1-0-abc";
    fs::create_directories(cache() / (hash + ".tmp"));
    std::vector<float> part;
    for (std::size_t k = 2 * 10; k < 2 * 70; ++k) part.push_back(static_cast<float>(k));
    ASSERT_TRUE(persist_recorded_asset_in(cache(), hash, audio::make_decoded_audio(part, 48000, 2),
                                          RecordedSource{take, 48000, 2, 10, 60}));
    const fs::path link = cache() / (hash + ".take");
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (!fs::is_symlink(link, ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(fs::is_symlink(link, ec));
    EXPECT_FALSE(fs::exists(cache() / hash, ec));

    const audio::SharedDecodedAudio loaded = load_cached_asset(cache(), hash);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->sample_rate, 48000U);
    EXPECT_EQ(loaded->channels, 2U);
    EXPECT_EQ(loaded->samples, part);

    ASSERT_TRUE(link_recorded_source(cache(), hash, RecordedSource{take, 48000, 2, 50, 51}));
    EXPECT_FALSE(load_cached_asset(cache(), hash)) << "a part past the recording's end";
    ASSERT_TRUE(link_recorded_source(cache(), hash, RecordedSource{take, 48000, 2, 0, 100}));
    EXPECT_TRUE(load_cached_asset(cache(), hash));
    fs::remove(take);
    EXPECT_FALSE(load_cached_asset(cache(), hash)) << "the recording is gone";
    EXPECT_FALSE(load_cached_asset(cache(), "rec-never"));
}

// A cache write that succeeds needs no link: the cached file is read.
TEST_F(RecordedAsset, AStoredAssetLeavesNoLink) {
    const fs::path take = write_take("take-2-0.wav", 8);
    const std::vector<float> samples(16, 0.25F);
    ASSERT_TRUE(persist_recorded_asset_in(cache(), "rec-2-0-abc",
                                          audio::make_decoded_audio(samples, 48000, 2),
                                          RecordedSource{take, 48000, 2, 0, 8}));
    const auto until = std::chrono::steady_clock::now() + 30s;
    std::error_code ec;
    while (!fs::exists(cache() / "rec-2-0-abc", ec) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(2ms);
    }
    const audio::SharedDecodedAudio loaded = load_cached_asset(cache(), "rec-2-0-abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->samples, samples);
    EXPECT_FALSE(fs::is_symlink(cache() / "rec-2-0-abc.take", ec));
}

}  // namespace
}  // namespace kv::server
