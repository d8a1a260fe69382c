/*
 * Exercises the disk side of the asset cache: which hashes may name a file, how the 16-byte header
 * plus raw float image is parsed, how a writer thread stores it, and how the folder is trimmed to
 * a byte cap. Later tests encode audio as a float WAV and look assets up in the table before
 * falling back to a loader. Fixture tests work in a temporary folder of their own, while the heavy
 * job slots are one count shared by the whole process. A test that takes slots therefore has to
 * give them back and wait for the count to reach zero.
 */
#include "server/assets/asset_cache.hpp"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>

#include "../support/log_capture.hpp"
#include "server/assets/asset_table.hpp"
#include "server/assets/heavy_jobs.hpp"

namespace kv::server {
namespace {

namespace fs = std::filesystem;

// Lays the fields out little-endian: rate at byte 0, channels at 4, sample count at 8. Bytes 6 and
// 7 stay zero. A rate of 48000 (0xBB80) becomes 80 BB 00 00. The count is not checked against
// anything, so tests can declare samples that do not follow.
std::vector<std::uint8_t> header(std::uint32_t rate, std::uint16_t channels, std::uint64_t n) {
    std::vector<std::uint8_t> out(16, 0);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(rate >> (8 * i));
    for (int i = 0; i < 2; ++i) out[4 + i] = static_cast<std::uint8_t>(channels >> (8 * i));
    for (int i = 0; i < 8; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

// Puts bytes in place without going through the cache's own writer. The stream closes on return,
// so the next read sees the whole content.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The cache folder sits one level below dir_, which leaves room beside it for files that a lookup
// must not reach. Process id and test name in the path keep parallel runs apart.
class CacheDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("kv-asset-cache-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids get reused, so a folder left by an aborted run could otherwise bring old
        // files into this test.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "engine-assets");
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path cache() const { return dir_ / "engine-assets"; }

    // The writer runs on a thread of its own; wait for its file.
    static bool wait_for_file(const fs::path& p) {
        // Gives up after 500 waits of 10 ms, about five seconds. The name alone is not enough: the
        // ".tmp" file must be gone too. The += works on a temporary copy, so p keeps its value.
        for (int i = 0; i < 500; ++i) {
            if (fs::exists(p) && !fs::exists(fs::path(p) += ".tmp")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    fs::path dir_;
};

// The length limit is inclusive: 128 characters pass and 129 fail. Separators, dots, spaces, NUL
// and non-ASCII bytes are refused wherever they stand, and so is the empty hash.
TEST(AssetHash, OnlyPlainHashesNameAFile) {
    const std::string long_ok(128, 'a');
    const std::string too_long(129, 'a');
    const std::string huge(10000, 'f');
    struct Case {
        std::string hash;
        bool storable;
    };
    // The case with an embedded NUL passes its length of 3 explicitly. Built from the bare
    // literal, the string would end at "a", which is a storable hash.
    const Case cases[] = {
        {"h1", true},          {"AbC-_09", true},      {long_ok, true},   {"", false},
        {too_long, false},     {huge, false},          {"..", false},     {"../x", false},
        {"/etc/passwd", false}, {"a.b", false},        {"a\\b", false},   {"a b", false},
        {std::string("a\0b", 3), false}, {"\xC3\xA9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_storable_asset_hash(c.hash), c.storable) << c.hash.substr(0, 20);
}

// The declared sample count decides how many bytes must follow the header. More bytes are
// tolerated, fewer give null.
TEST(CachedAssetImage, HeaderRulesAndShortFiles) {
    // Rate 0 reads as 1, channels 0 and 1 both as 1.
    auto a = parse_cached_asset_image(header(0, 0, 0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->sample_rate, 1U);
    EXPECT_EQ(a->channels, 1);
    EXPECT_EQ(a->frames, 0U);
    EXPECT_TRUE(a->samples.empty());

    auto five = header(44100, 2, 5);
    five.resize(16 + 20 + 3, 0xEE);  // three bytes after the samples are ignored
    const float v = -0.25F;
    // Byte 8 after the header is sample 2, since each sample takes four bytes.
    std::memcpy(five.data() + 16 + 8, &v, 4);
    auto b = parse_cached_asset_image(five);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->frames, 2U);  // five samples in two channels: two whole frames
    EXPECT_EQ(b->samples.size(), 5U);
    EXPECT_EQ(b->samples[2], v);

    // One byte less than a header.
    EXPECT_EQ(parse_cached_asset_image(std::vector<std::uint8_t>(15, 0)), nullptr);
    auto short_one = header(48000, 1, 4);
    // Four samples need 16 bytes after the header and only 15 are there.
    short_one.resize(16 + 16 - 1);
    EXPECT_EQ(parse_cached_asset_image(short_one), nullptr);
    // 2^62 samples of four bytes make 2^64, which wraps to 0 in 64 bits. A size check done by
    // plain multiplication would accept this bare header.
    EXPECT_EQ(parse_cached_asset_image(header(48000, 1, std::uint64_t{1} << 62)), nullptr);
    // Here the product wraps to 2^64 - 4, and adding the 16 header bytes wraps again to 12, less
    // than the image holds. The count has to be compared without overflowing.
    EXPECT_EQ(parse_cached_asset_image(header(48000, 1, ~std::uint64_t{0})), nullptr);
}

// Infinity, a subnormal and a NaN payload must survive, so the image has to carry raw bits and not
// converted values.
TEST(CachedAssetImage, RoundTripKeepsEveryBitPattern) {
    std::vector<float> samples{0.5F, -1.0F, std::numeric_limits<float>::infinity(), 1e-42F};
    samples.push_back(std::bit_cast<float>(0x7FC01234U));  // a NaN with payload
    auto audio = audio::make_decoded_audio(samples, 96000, 1);
    auto back = parse_cached_asset_image(cached_asset_image(*audio));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sample_rate, 96000U);
    ASSERT_EQ(back->samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // Compares bits because a NaN is unequal to itself as a float.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back->samples[i]), std::bit_cast<std::uint32_t>(samples[i]));
    }
}

TEST_F(CacheDir, UnsafeHashesReadNothingOutsideTheFolder) {
    // A valid cache image sits right beside the folder.
    write_file(dir_ / "x", header(48000, 1, 0));
    // The same bytes load under a plain name, so the null results below come from the hash and not
    // from the content.
    write_file(cache() / "ok", header(48000, 1, 0));
    EXPECT_NE(load_cached_asset(cache(), "ok"), nullptr);
    EXPECT_EQ(load_cached_asset(cache(), "../x"), nullptr);
    // Joining a path with an absolute one drops the left side, so without the hash check this
    // would open the file beside the folder.
    EXPECT_EQ(load_cached_asset(cache(), (dir_ / "x").string()), nullptr);
    EXPECT_EQ(load_cached_asset(cache(), std::string(10000, 'a')), nullptr);
    EXPECT_EQ(load_cached_asset(cache(), "missing"), nullptr);
    EXPECT_EQ(load_cached_asset(cache(), ""), nullptr);
    EXPECT_FALSE(persist_decoded_asset_in(cache(), "../y", audio::make_decoded_audio({1.0F}, 1, 1)));
    EXPECT_FALSE(fs::exists(dir_ / "y"));
    EXPECT_FALSE(fs::exists(dir_ / "y.tmp"));
}

TEST_F(CacheDir, PersistWritesOnceAndNeverRewrites) {
    auto first = audio::make_decoded_audio({0.25F, 0.5F}, 48000, 2);
    ASSERT_TRUE(persist_decoded_asset_in(cache(), "abc", first));
    // The persist call returns before the file is complete, so reading it at once would race with
    // the writer.
    ASSERT_TRUE(wait_for_file(cache() / "abc"));
    auto loaded = load_cached_asset(cache(), "abc");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->samples, first->samples);
    EXPECT_EQ(loaded->channels, 2);
    // The 16 header bytes plus two samples of four bytes.
    EXPECT_EQ(fs::file_size(cache() / "abc"), 16U + 8U);

    // A second persist of the hash writes nothing, even with other audio.
    EXPECT_FALSE(persist_decoded_asset_in(cache(), "abc", audio::make_decoded_audio({9.0F}, 1, 1)));
    EXPECT_EQ(load_cached_asset(cache(), "abc")->samples, first->samples);
}

// By default a persist does not wait for a slot: with all of them taken it returns false and
// writes no file.
TEST_F(CacheDir, NoHeavyJobSlotMeansMemoryOnly) {
    int taken = 0;
    while (try_take_heavy_job_slot()) ++taken;
    // Checks the shared count and not taken, which would be smaller if another job already held a
    // slot.
    EXPECT_EQ(heavy_job_slots().load(), kMaxHeavyJobs);
    EXPECT_FALSE(persist_decoded_asset_in(cache(), "busy", audio::make_decoded_audio({1.0F}, 1, 1)));
    for (int i = 0; i < taken; ++i) release_heavy_job_slot();
    EXPECT_FALSE(fs::exists(cache() / "busy"));
    // The slot is back after a write.
    ASSERT_TRUE(persist_decoded_asset_in(cache(), "later", audio::make_decoded_audio({1.0F}, 1, 1)));
    ASSERT_TRUE(wait_for_file(cache() / "later"));
    // The file can be visible before its writer has returned the slot, so the count is polled for
    // about a second.
    for (int i = 0; i < 200 && heavy_job_slots().load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(heavy_job_slots().load(), 0U);
}

// A write that waits gets its slot once one is free, instead of leaving the
// asset in memory only.
TEST_F(CacheDir, AWaitingWriteTakesTheNextFreeSlot) {
    int taken = 0;
    while (try_take_heavy_job_slot()) ++taken;
    ASSERT_EQ(heavy_job_slots().load(), kMaxHeavyJobs);
    // The result is true although no slot is free: with HeavySlot::Wait it says that the write was
    // accepted, not that it is done.
    ASSERT_TRUE(persist_decoded_asset_in(cache(), "waits", audio::make_decoded_audio({0.5F}, 1, 1),
                                         kAssetCacheCapBytes, HeavySlot::Wait));
    // Gives a writer that ignores the slots time to produce the file and fail the next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(cache() / "waits"));  // all slots busy: it waits
    release_heavy_job_slot();
    ASSERT_TRUE(wait_for_file(cache() / "waits"));
    EXPECT_EQ(load_cached_asset(cache(), "waits")->samples, std::vector<float>{0.5F});
    // Starts at 1 because one of the taken slots was already released above. Releasing it twice
    // would upset the shared count.
    for (int i = 1; i < taken; ++i) release_heavy_job_slot();
    for (int i = 0; i < 200 && heavy_job_slots().load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(heavy_job_slots().load(), 0U);
}

// A full disk (the file size limit stands in for it) leaves no partial
// "<hash>.tmp" behind.
TEST_F(CacheDir, AFailedWriteLeavesNoTemporaryFile) {
    // 65536 samples make 262144 bytes, far above the 16384-byte limit set below, so the write
    // fails partway.
    const auto big = audio::make_decoded_audio(std::vector<float>(64 * 1024, 0.25F), 48000, 1);
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write reports
    // an error instead and the clean-up can run.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Starts from the old values so that the hard limit stays put. An unprivileged process could
    // not raise it again.
    rlimit small = old_limit;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Runs on the calling thread, so the result is known before the limit is restored.
    const bool stored = store_cached_asset(cache() / "full", *big);
    // The limit holds for the whole process, so it is lifted before the checks, whose output may
    // go to a file.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_FALSE(stored);
    EXPECT_FALSE(fs::exists(cache() / "full"));
    EXPECT_FALSE(fs::exists(cache() / "full.tmp"));
}

TEST_F(CacheDir, TrimRemovesOldestFilesOnlyAboveTheCap) {
    test::LogCapture logs(core::LogTarget::ServerRoutes);
    const auto now = fs::file_time_type::clock::now();
    const char* names[] = {"old", "mid", "new"};
    for (int i = 0; i < 3; ++i) {
        write_file(cache() / names[i], std::vector<std::uint8_t>(1000, 0));
        // Sets ages of three, two and one hours. Files written this quickly could otherwise share
        // a timestamp and leave the removal order open.
        fs::last_write_time(cache() / names[i], now - std::chrono::hours(3 - i));
    }
    fs::create_directories(cache() / "sub");
    // Neither the subfolder nor the link may count towards the size. The three plain files make
    // exactly 3000 bytes, and either extra would push the total over the first cap.
    write_file(cache() / "sub" / "big", std::vector<std::uint8_t>(5000, 0));
    fs::create_symlink(cache() / "new", cache() / "link");

    // Exactly at the cap: nothing happens.
    EXPECT_EQ(trim_engine_assets_cache(cache(), 3000), std::nullopt);
    EXPECT_TRUE(fs::exists(cache() / "old"));
    // One byte less: the oldest goes, the rest stays.
    EXPECT_EQ(trim_engine_assets_cache(cache(), 2999), 2000U);
    EXPECT_FALSE(fs::exists(cache() / "old"));
    EXPECT_TRUE(fs::exists(cache() / "mid"));
    EXPECT_TRUE(fs::exists(cache() / "new"));
    EXPECT_TRUE(fs::exists(cache() / "sub" / "big"));
    EXPECT_TRUE(fs::is_symlink(cache() / "link"));
    // The 2000 bytes left are logged in whole megabytes, hence 0.
    EXPECT_EQ(logs.count_starting_with("engine-assets cache trimmed to 0 MB"), 1U);
}

TEST(WavF32, LayoutOfTheServedFile) {
    const std::vector<float> samples{0.5F, -0.5F, 1.0F, -1.0F, 0.25F};
    const std::string wav = encode_wav_f32(samples, 44100, 2);
    // The 56 bytes before the samples are 12 for RIFF and WAVE, 24 for the fmt chunk, 12 for fact
    // and 8 for the data chunk's header.
    ASSERT_EQ(wav.size(), 56U + 20U);
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, wav.data() + at, 4);
        return v;
    };
    auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, wav.data() + at, 2);
        return v;
    };
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first eight bytes: 76 - 8 = 68.
    EXPECT_EQ(u32(4), 20U + 48U);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16U);
    // Format code 3 is IEEE float.
    EXPECT_EQ(u16(20), 3U);
    EXPECT_EQ(u16(22), 2U);
    EXPECT_EQ(u32(24), 44100U);
    // Two channels of four bytes make 8 bytes per frame.
    EXPECT_EQ(u32(28), 44100U * 8U);
    EXPECT_EQ(u16(32), 8U);
    EXPECT_EQ(u16(34), 32U);
    EXPECT_EQ(wav.substr(36, 4), "fact");
    // Five samples in two channels give two whole frames, yet the data chunk still carries all 20
    // bytes.
    EXPECT_EQ(u32(44), 2U);  // whole frames
    EXPECT_EQ(wav.substr(48, 4), "data");
    EXPECT_EQ(u32(52), 20U);
    float last = 0.0F;
    std::memcpy(&last, wav.data() + 56 + 16, 4);
    EXPECT_EQ(last, 0.25F);
    EXPECT_EQ(encode_wav_f32({}, 48000, 1).size(), 56U);
}

TEST(AssetTableServe, TableFirstThenLoaderThenUnknown) {
    AssetTable table;
    int loads = 0;
    // Counts its calls, which is how the test tells a table hit from a load.
    const AssetLoader loader = [&](std::string_view hash) -> audio::SharedDecodedAudio {
        ++loads;
        return hash == "disk" ? audio::make_decoded_audio({0.1F, 0.2F}, 8000, 1) : nullptr;
    };
    insert_asset(table, "mem", audio::make_decoded_audio({0.5F}, 48000, 1));
    auto mem = asset_wav(table, "mem", loader);
    ASSERT_TRUE(mem.has_value());
    // One sample after the 56-byte header. The two-sample asset below gives 64.
    EXPECT_EQ(mem->size(), 60U);
    EXPECT_EQ(loads, 0);
    // Another letter case is another asset.
    EXPECT_FALSE(asset_wav(table, "MEM", loader).has_value());
    // Loaded from disk once, then served from the table.
    EXPECT_EQ(asset_wav(table, "disk", loader)->size(), 64U);
    EXPECT_EQ(asset_wav(table, "disk", loader)->size(), 64U);
    // One call for "MEM", which found nothing, and one for the first "disk". The second "disk"
    // request came from the table.
    EXPECT_EQ(loads, 2);
    EXPECT_NE(find_asset(table, "disk"), nullptr);
}

}  // namespace
}  // namespace kv::server
