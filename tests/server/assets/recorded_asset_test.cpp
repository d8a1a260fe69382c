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
#include "server/assets/heavy_jobs.hpp"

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

TEST_F(RecordedAsset, TheLinkTextNamesTheRecordingItsFramesAndTheirIdentity) {
    struct Case {
        RecordedSource source;
        std::string text;
    };
    const fs::path dir = cache();
    const Case cases[] = {
        {{recordings() / "take-1-0.wav", 48000, 2, 0, 149497, 1195032, 0x0123456789abcdefULL},
         "take1 48000 2 0 149497 1195032 0123456789abcdef ../../tmp/kv-engine-recordings/take-1-0.wav"},
        {{dir / "x y.wav", 44100, 1, 7, 3, 68, 0xffffffffffffffffULL}, "take1 44100 1 7 3 68 ffffffffffffffff x y.wav"},
        {{"/elsewhere/take-2-1.wav", 96000, 8, 12, 1, 0, 1}, "take1 96000 8 12 1 0 0000000000000001 /elsewhere/take-2-1.wav"},
    };
    for (const Case& c : cases) {
        const std::string text = recorded_source_text(c.source, dir);
        EXPECT_EQ(text, c.text);
        const auto back = parse_recorded_source_text(text, dir);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(back->file.lexically_normal(), c.source.file.lexically_normal()) << text;
        RecordedSource expected = c.source;
        expected.file = back->file;
        EXPECT_EQ(*back, expected) << text;
    }
    // The older form, written before links named their recording's identity,
    // still reads, with no identity.
    const auto older = parse_recorded_source_text("take 48000 2 5 10 a b.wav", dir);
    ASSERT_TRUE(older);
    EXPECT_EQ(*older, (RecordedSource{dir / "a b.wav", 48000, 2, 5, 10, 0, 0}));
    for (const char* bad :
         {"", "take", "take1", "take 48000 2 0 10", "take 48000 2 0 10 ", "tape 48000 2 0 10 a.wav",
          "take 0 2 0 10 a.wav", "take 48000 0 0 10 a.wav", "take 48000 2 -1 10 a.wav",
          "take 48000 2 0 x a.wav", "take1 48000 2 0 10 a.wav", "take1 48000 2 0 10 96 a.wav",
          "take1 48000 2 0 10 96 xyz a.wav", "take1 48000 2 0 10 96 ab ", "take2 48000 2 0 10 96 ab a.wav"}) {
        EXPECT_FALSE(parse_recorded_source_text(bad, dir)) << bad;
    }
}

// The cache write fails (a folder stands where its temporary file would
// go): the link is made, and the asset is read from the recording, exactly
// the part's frames, as a restart reads it; no link is made for frames the
// recording does not hold, and once the recording is gone nothing is read.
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

    EXPECT_FALSE(link_recorded_source(cache(), hash, RecordedSource{take, 48000, 2, 50, 51}))
        << "a part past the recording's end";
    ASSERT_TRUE(link_recorded_source(cache(), hash, RecordedSource{take, 48000, 2, 0, 100}));
    EXPECT_TRUE(load_cached_asset(cache(), hash));
    fs::remove(take);
    EXPECT_FALSE(load_cached_asset(cache(), hash)) << "the recording is gone";
    EXPECT_FALSE(load_cached_asset(cache(), "rec-never"));
}

// Take files are numbered anew by every run and the recordings folder goes
// with the temporary folder, so a later run's take can stand under the name
// a link gives: the link then serves nothing, whatever the newcomer's size.
TEST_F(RecordedAsset, ALinkServesOnlyTheRecordingItWasWrittenFor) {
    const std::string hash = "rec-1-abc";
    const fs::path take = write_take("take-1-0.wav", 100);
    ASSERT_TRUE(link_recorded_source(cache(), hash, RecordedSource{take, 48000, 2, 10, 60}));
    ASSERT_TRUE(load_cached_asset(cache(), hash));

    struct Case {
        const char* what;
        std::size_t frames;
        std::size_t changed;  // the one sample that differs from the linked recording's
    };
    for (const Case& c : {Case{"same size, one sample of the clip's other", 100, 2 * 40},
                          Case{"longer, the clip's frames the same", 140, 2 * 120},
                          Case{"same size, the clip's frames the same", 100, 2 * 90}}) {
        std::vector<float> samples(c.frames * 2);
        for (std::size_t k = 0; k < samples.size(); ++k) samples[k] = static_cast<float>(k);
        samples[c.changed] = -1.0F;
        std::ofstream(take, std::ios::binary | std::ios::trunc) << encode_wav_f32(samples, 48000, 2);
        const bool clip_frames_same = c.changed >= 2 * 70 || c.changed < 2 * 10;
        EXPECT_EQ(static_cast<bool>(load_cached_asset(cache(), hash)), clip_frames_same && c.frames == 100)
            << c.what;
    }
    // Written back as it was, it is the same recording again.
    write_take("take-1-0.wav", 100);
    EXPECT_TRUE(load_cached_asset(cache(), hash));
}

// A link of the older form names no identity: it is honoured only while its
// recording is older than the link itself.
TEST_F(RecordedAsset, AnOlderLinkServesNoRecordingWrittenAfterIt) {
    const fs::path take = write_take("take-3-0.wav", 20);
    const fs::path link = cache() / "rec-3-abc.take";
    const std::string text = "take 48000 2 0 20 " + take.string();
    fs::last_write_time(take, fs::file_time_type::clock::now() - 1h);
    ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);
    const audio::SharedDecodedAudio loaded = load_cached_asset(cache(), "rec-3-abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->samples.size(), 40U);
    fs::last_write_time(take, fs::file_time_type::clock::now() + 1h);
    EXPECT_FALSE(load_cached_asset(cache(), "rec-3-abc"));
}

// A shutdown right after a take: a cache write still waiting (for a heavy-job
// slot other jobs hold) goes ahead when the shutdown hurries it, and the
// shutdown sees it pending until its file is whole.
TEST_F(RecordedAsset, AShutdownFinishesTheWritesThatKeepATake) {
    std::vector<HeavyJobSlotHold> held;
    while (try_take_heavy_job_slot()) held.emplace_back();
    const fs::path take = write_take("take-4-0.wav", 8);
    const std::vector<float> samples(16, 0.5F);
    {
        const KeptAssetWork completing;
        EXPECT_EQ(pending_kept_asset_writes().completions, 1U);
        ASSERT_TRUE(persist_recorded_asset_in(cache(), "rec-4-abc", audio::make_decoded_audio(samples, 48000, 2),
                                              RecordedSource{take, 48000, 2, 0, 8}));
    }
    std::this_thread::sleep_for(50ms);
    std::error_code ec;
    EXPECT_FALSE(fs::exists(cache() / "rec-4-abc", ec)) << "written without a slot before the shutdown";
    EXPECT_EQ(pending_kept_asset_writes().hashes, std::vector<std::string>{"rec-4-abc"});
    hurry_kept_asset_writes();
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!pending_kept_asset_writes().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(pending_kept_asset_writes().empty());
    const audio::SharedDecodedAudio loaded = load_cached_asset(cache(), "rec-4-abc");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->samples, samples);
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
