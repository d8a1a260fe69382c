/*
 * Feeds hand-built binary frames to the upload receiver and checks what comes out: assets in the
 * table, events, log lines and the pending upload account. An asset arrives either in one frame or
 * in chunks that must follow each other from offset 0; a finished upload is mounted, leaves the
 * pending map and gives waiting clips their length. The fixture passes limits and the current time
 * into each call, so bounds and expiry can be tested without large data or sleeping. The last test
 * covers how hashes with invalid UTF-8 are decoded and shortened.
 */
#include "server/assets/asset_upload.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../support/log_capture.hpp"
#include "../support/test_app.hpp"
#include "server/assets/asset_mount.hpp"
#include "server/assets/asset_table.hpp"

namespace kv::server {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the lowest byte first, as the frame fields need, whatever the byte order of the host. T
// has to be an integer type because of the shift, so floats go in as their bit pattern.
template <class T>
void put(Bytes& out, T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes a ramp: sample i holds first + i. A test can thus tell from a value which chunk and
// position it came from.
void put_samples(Bytes& out, std::uint64_t count, float first = 0.0F) {
    for (std::uint64_t i = 0; i < count; ++i) put(out, std::bit_cast<std::uint32_t>(first + static_cast<float>(i)));
}

// The header takes 14 bytes before the hash. The sample count is separate from frames and channels
// so that a test can announce more than it sends.
Bytes whole(const std::string& hash, std::uint8_t channels, std::uint32_t rate, std::uint32_t frames,
            std::uint64_t sample_count) {
    Bytes f{kWholeAssetTag, 1, channels, 0};
    put(f, rate);
    put(f, frames);
    put(f, static_cast<std::uint16_t>(hash.size()));
    f.insert(f.end(), hash.begin(), hash.end());
    put_samples(f, sample_count);
    return f;
}

// The defaults describe a mono chunk at offset 0 of a ten-frame asset that is not the last one, so
// a test names just the fields that matter to it.
struct Chunk {
    std::string hash;
    std::uint8_t channels = 1;
    bool last = false;
    std::uint32_t rate = 48000;
    std::uint32_t total = 10;
    std::uint32_t frames = 0;
    std::uint32_t offset = 0;
    float first = 0.0F;
};

// The header takes 22 bytes before the hash: four single bytes, four 32-bit fields and the 16-bit
// hash length.
Bytes chunk(const Chunk& c) {
    Bytes f{kAssetChunkTag, 1, c.channels, static_cast<std::uint8_t>(c.last ? 1 : 0)};
    put(f, c.rate);
    put(f, c.total);
    put(f, c.frames);
    put(f, c.offset);
    put(f, static_cast<std::uint16_t>(c.hash.size()));
    f.insert(f.end(), c.hash.begin(), c.hash.end());
    // Channel byte 0 stands for one channel, so such a chunk still carries samples. The product is
    // formed in 64 bits because 255 channels times a large frame count would not fit in 32.
    put_samples(f, std::uint64_t{c.channels == 0 ? 1U : c.channels} * c.frames, c.first);
    return f;
}

// Members are built in the order declared, so the app in t_ exists before SetUp subscribes to its
// events. Subscribing there, ahead of the first feed, lets a test see the events its frames cause.
class Upload : public ::testing::Test {
protected:
    void SetUp() override {
        // The mount writes the cache under LOCALAPPDATA: keep it in a
        // folder of this test.
        dir_ = std::filesystem::temp_directory_path() / ("kv-upload-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        ::setenv("LOCALAPPDATA", dir_.c_str(), 1);
        events_ = app().event_tx.subscribe();
    }
    void TearDown() override {
        ::unsetenv("LOCALAPPDATA");
        std::error_code ec;  // a cache writer may still be finishing
        // The error code overload does not throw, so a file that appears during the removal cannot
        // fail the test.
        std::filesystem::remove_all(dir_, ec);
    }
    AppState& app() { return t_->app(); }
    // Time comes from now_ and not from the clock. A test moves now_ forward to age its uploads.
    void feed(const Bytes& f) { receive_asset_frames(app(), f, limits_, now_); }
    // Drains the receiver: a later call returns just the events sent since. It shares the queue
    // with event_texts, so a test uses one or the other for the same events.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        while (auto e = events_.try_recv()) out.push_back(nlohmann::json::parse(**e));
        return out;
    }
    // Keeps the raw text, for tests that fix key order and number format, which parsing would
    // hide.
    std::vector<std::string> event_texts() {
        std::vector<std::string> out;
        while (auto e = events_.try_recv()) out.push_back(**e);
        return out;
    }
    // Takes the mutex itself, so tests call it outside their own locked scopes.
    std::size_t pending() {
        std::lock_guard lock(app().pending_uploads->mutex);
        return app().pending_uploads->by_hash.size();
    }

    std::unique_ptr<test::TestApp> t_ = test::make_test_app();
    EventReceiver events_;
    test::LogCapture logs_{core::LogTarget::ServerRoutes};
    UploadLimits limits_{};
    std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
    std::filesystem::path dir_;
};

TEST_F(Upload, WholeAssetIsMountedAndAnnounced) {
    // 48000 frames at 48000 Hz last one second, and two channels double the sample count.
    feed(whole("h1", 2, 48000, 48000, 2 * 48000));
    EXPECT_EQ(logs_.count_starting_with("info Asset h1 stored: 2ch 48000Hz 48000f (1.00s)"), 1U);
    const auto texts = event_texts();
    ASSERT_EQ(texts.size(), 1U);
    // Compared as text: keys in byte order, the duration as 1.0 and not 1, and null for the
    // undetected tempo.
    EXPECT_EQ(texts[0], R"({"asset_hash":"h1","detected_bpm":null,"duration_secs":1.0,"event":"ASSET_READY"})");
    auto audio = find_asset(*app().assets, "h1");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->frames, 48000U);
    EXPECT_EQ(audio->channels, 2);
    EXPECT_EQ(audio->samples[5], 5.0F);
    // Masks the flags, so other dirty bits may be set as well.
    EXPECT_EQ(app().schedule_dirty->load() & kDirtyWarp, kDirtyWarp);
}

TEST_F(Upload, WholeAssetEdgeCases) {
    // 14 bytes: the empty asset under the empty hash.
    feed(whole("", 1, 48000, 0, 0));
    ASSERT_NE(find_asset(*app().assets, ""), nullptr);
    // Channel byte 0 is one channel; rate 0 is logged as 0 and stored as 1.
    auto f = whole("z", 0, 0, 3, 3);
    // The log line divides by the stored rate of 1 and not by the 0 it prints: 3 frames give 3.00
    // s.
    f.push_back(0xFF);  // bytes beyond the announced size are ignored
    feed(f);
    EXPECT_EQ(logs_.count_starting_with("Asset z stored: 1ch 0Hz 3f (3.00s)"), 1U);
    EXPECT_EQ(find_asset(*app().assets, "z")->sample_rate, 1U);
    // Truncated.
    feed(whole("t", 2, 48000, 4, 7));
    // The header and hash take 15 bytes. Four stereo frames need 32 more, 47 in all, but seven
    // samples bring just 28, which makes 43.
    EXPECT_EQ(logs_.count_starting_with("warning Asset upload truncated: have 43 need 47"), 1U);
    EXPECT_EQ(find_asset(*app().assets, "t"), nullptr);
}

// An asset whose hash cannot name a file is still mounted and found under its full hash. The extra
// log line tells that it will not be on disk.
TEST_F(Upload, AHashThatCannotNameACacheFileIsSaidToLiveInMemoryOnly) {
    constexpr std::string_view kWhy =
        ": kept in memory only — its hash cannot name a cache file (1 to 128 letters, digits, '-' and '_')";
    struct Case {
        std::string hash;
        std::string shown;  // the hash as its log lines show it
        bool cacheable;
    };
    // The shown form is cut to 12 characters and has control characters escaped, so a newline in a
    // hash cannot split a log line.
    const std::vector<Case> cases = {
        {"Take-01_b", "Take-01_b", true},
        {std::string(128, 'b'), std::string(12, 'b'), true},
        {std::string(129, 'c'), std::string(12, 'c'), false},
        {"", "", false},
        {"a/b", "a/b", false},
        {"a.b", "a.b", false},
        {"two words", "two words", false},
        {"x\ny", "x\\ny", false},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        feed(whole(c.hash, 1, 48000, 4, 4));
        ASSERT_NE(find_asset(*app().assets, c.hash), nullptr);
        const std::string memory_only = "info Asset " + c.shown + std::string(kWhy);
        // The capture keeps the lines of earlier cases, but the message contains the shown hash,
        // so the count belongs to this case alone.
        EXPECT_EQ(logs_.count_starting_with(memory_only), c.cacheable ? 0U : 1U);
    }
    // The "stored" line stays as it was, for every hash.
    EXPECT_EQ(logs_.count_starting_with("info Asset a/b stored: 1ch 48000Hz 4f (0.00s)"), 1U);
    // Leaves out the hash and expects one match per case, cacheable or not.
    EXPECT_EQ(logs_.count_starting_with(" stored: 1ch 48000Hz 4f (0.00s)"), cases.size());
    const auto uncacheable = std::ranges::count_if(cases, [](const Case& c) { return !c.cacheable; });
    EXPECT_EQ(logs_.count_starting_with("kept in memory only"), static_cast<std::size_t>(uncacheable));
}

// Frames are refused when they are shorter than their header or carry a version byte other than 1.
// The two kinds of frame have their own log lines.
TEST_F(Upload, MalformedFrames) {
    struct Case {
        Bytes frame;
        const char* line;
    };
    // One byte short of the 14-byte header, although tag and version are right.
    Bytes short_whole{kWholeAssetTag, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // 13 bytes
    Bytes v2 = whole("a", 1, 1, 0, 0);
    v2[1] = 2;
    // 23 bytes are the 22-byte header plus the one-letter hash, so the version byte is the sole
    // reason for refusal. The 21-byte chunk frame below is one byte short of a header.
    Bytes chunk_v2 = chunk({.hash = "a"});
    chunk_v2[1] = 0;
    const Case cases[] = {
        {{}, "warning Ignoring malformed binary frame (0 bytes)"},
        {{0x01, 0x02}, "warning Ignoring malformed binary frame (2 bytes)"},
        {short_whole, "warning Ignoring malformed binary frame (13 bytes)"},
        {v2, "warning Ignoring malformed binary frame (15 bytes)"},
        {Bytes(21, kAssetChunkTag), "warning Ignoring malformed chunk frame (21 bytes)"},
        {chunk_v2, "warning Ignoring malformed chunk frame (23 bytes)"},
    };
    for (const auto& c : cases) {
        feed(c.frame);
        EXPECT_EQ(logs_.count_starting_with(c.line), 1U) << c.line;
    }
    // None of these frames may mount an asset or announce one.
    EXPECT_TRUE(events().empty());
}

TEST_F(Upload, ChunksAssembleInOrderWithTheFirstChunksFormat) {
    // Offsets count frames, not samples. The three chunks cover frames 0 to 3, 4 to 6 and 7 to 9.
    feed(chunk({.hash = "c", .channels = 2, .rate = 44100, .total = 10, .frames = 4, .offset = 0, .first = 0}));
    // Later chunks' rates are not used.
    feed(chunk({.hash = "c", .channels = 2, .rate = 8000, .total = 10, .frames = 3, .offset = 4, .first = 100}));
    EXPECT_EQ(pending(), 1U);
    feed(chunk({.hash = "c", .channels = 2, .last = true, .rate = 1, .total = 10, .frames = 3, .offset = 7,
                .first = 200}));
    EXPECT_EQ(pending(), 0U);
    auto audio = find_asset(*app().assets, "c");
    ASSERT_NE(audio, nullptr);
    // The last chunk says 1 Hz and the middle one 8000, but the rate of the chunk at offset 0 is
    // kept.
    EXPECT_EQ(audio->sample_rate, 44100U);
    EXPECT_EQ(audio->channels, 2);
    ASSERT_EQ(audio->samples.size(), 20U);
    EXPECT_EQ(audio->samples[7], 7.0F);
    // Frame 4 in two channels starts at sample 8, and frame 7 at sample 14. The checks sit on both
    // seams, where a mix-up of frames and samples would show.
    EXPECT_EQ(audio->samples[8], 100.0F);
    EXPECT_EQ(audio->samples[14], 200.0F);
    // Mounting must give back the bytes counted while the upload was pending, or the total would
    // creep up to its limit.
    EXPECT_EQ(app().pending_uploads->pending_bytes, 0U);
}

TEST_F(Upload, ShortLastChunkIsDiscardedAndLaterChunksAreDroppedWithAWarning) {
    feed(chunk({.hash = "h2", .total = 10, .frames = 5, .offset = 0}));
    // Marked as last with no frames of its own, at the expected offset: the order is right, but 5
    // of 10 frames are missing.
    feed(chunk({.hash = "h2", .last = true, .total = 10, .frames = 0, .offset = 5}));
    EXPECT_EQ(logs_.count_starting_with("warning Asset h2 ended 5 frames short of its declared 10 — discarding"), 1U);
    EXPECT_EQ(pending(), 0U);
    // This chunk would have completed the asset, but the entry is gone. It must not start a new
    // upload in the middle.
    feed(chunk({.hash = "h2", .last = true, .total = 10, .frames = 5, .offset = 5}));
    EXPECT_EQ(logs_.count_starting_with("warning Asset h2 chunk at offset 5 has no upload pending — dropping chunk"), 1U);
    EXPECT_EQ(find_asset(*app().assets, "h2"), nullptr);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 0U);
}

TEST_F(Upload, AFirstChunkPastOffsetZeroIsDroppedWithAWarning) {
    // Carries the last flag and fits its declared total, so nothing but the missing start keeps it
    // from being mounted with half the samples.
    feed(chunk({.hash = "late", .last = true, .total = 100, .frames = 50, .offset = 50}));
    EXPECT_EQ(logs_.count_starting_with("warning Asset late chunk at offset 50 has no upload pending — dropping chunk"),
              1U);
    EXPECT_EQ(pending(), 0U);
    EXPECT_EQ(find_asset(*app().assets, "late"), nullptr);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 0U);
}

TEST_F(Upload, OrderViolationsAndRestarts) {
    // A different channel count or total is out of order.
    for (const Chunk& bad : {Chunk{.hash = "o", .channels = 2, .total = 10, .frames = 2, .offset = 2},
                             Chunk{.hash = "o", .total = 11, .frames = 2, .offset = 2},
                             Chunk{.hash = "o", .total = 10, .frames = 2, .offset = 3}}) {
        // Opens a fresh upload each round, since the bad chunk of the round before removed the
        // entry.
        feed(chunk({.hash = "o", .total = 10, .frames = 2, .offset = 0}));
        feed(chunk(bad));
        EXPECT_EQ(pending(), 0U);
    }
    EXPECT_EQ(logs_.count_starting_with("warning Asset chunk out of order for o — discarding upload"), 3U);

    // An overrun drops only its frame; the next chunk then fails the order.
    feed(chunk({.hash = "p", .total = 10, .frames = 4, .offset = 0}));
    // 4 + 7 = 11 frames would pass the total of 10. The entry stays at 4 frames, so the next chunk
    // at offset 8 does not match and discards it.
    feed(chunk({.hash = "p", .total = 10, .frames = 7, .offset = 4}));
    EXPECT_EQ(logs_.count_starting_with("warning Asset chunk overruns its declared total — dropping upload"), 1U);
    EXPECT_EQ(pending(), 1U);
    feed(chunk({.hash = "p", .total = 10, .frames = 2, .offset = 8}));
    EXPECT_EQ(pending(), 0U);

    // A second chunk at offset 0 restarts with its own total and format.
    feed(chunk({.hash = "r", .total = 10, .frames = 4, .offset = 0}));
    // Total 3, stereo and 22050 Hz all differ from the pending entry. At offset 0 that is a new
    // start and not an order violation, and as the last chunk it mounts at once.
    feed(chunk({.hash = "r", .channels = 2, .last = true, .rate = 22050, .total = 3, .frames = 3, .offset = 0}));
    auto audio = find_asset(*app().assets, "r");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->frames, 3U);
    EXPECT_EQ(audio->sample_rate, 22050U);

    // Truncated chunks leave the entry alone.
    feed(chunk({.hash = "q", .total = 10, .frames = 4, .offset = 0}));
    auto cut = chunk({.hash = "q", .total = 10, .frames = 4, .offset = 4});
    // The header, the one-letter hash and four samples make 22 + 1 + 16 = 39 bytes, and one is cut
    // off.
    cut.pop_back();
    feed(cut);
    EXPECT_EQ(logs_.count_starting_with("warning Asset chunk truncated: have 38 need 39"), 1U);
    EXPECT_EQ(pending(), 1U);
}

// Zero frames received equals the zero declared, so the end check passes and an empty asset is
// stored instead of a discard.
TEST_F(Upload, EmptyDeclaredTotalMountsAtOnce) {
    feed(chunk({.hash = "e", .last = true, .total = 0, .frames = 0, .offset = 0}));
    auto audio = find_asset(*app().assets, "e");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->frames, 0U);
}

TEST_F(Upload, DeclaredSizesAreBoundedBeforeAllocation) {
    // 255 channels × 2^32 − 1 frames would be about 4.4 TB.
    feed(chunk({.hash = "big", .channels = 255, .total = 0xFFFFFFFFU, .frames = 0, .offset = 0}));
    // 4294967295 frames × 255 channels × 4 bytes. The product needs more than 32 bits, and a
    // wrapped value could slip under the limit.
    EXPECT_EQ(logs_.count_starting_with("warning Asset big declares 4380866640900 bytes, over the 2147483648-byte "
                                        "upload limit — dropping upload"),
              1U);
    EXPECT_EQ(pending(), 0U);

    // All pending uploads together stay under their bound, counted in the
    // bytes they received.
    limits_.max_pending_bytes = 100;
    feed(chunk({.hash = "u1", .total = 20, .frames = 15, .offset = 0}));  // 60 bytes
    feed(chunk({.hash = "u2", .total = 20, .frames = 5, .offset = 0}));   // 20 more
    EXPECT_EQ(app().pending_uploads->pending_bytes, 80U);
    feed(chunk({.hash = "u2", .total = 20, .frames = 10, .offset = 5}));  // 40 more: refused
    // 80 + 40 = 120 would pass the limit of 100. The refusal drops all of u2, including the 20
    // bytes it already held, which leaves the 60 of u1.
    EXPECT_EQ(logs_.count_starting_with("warning Asset u2 refused: pending uploads would exceed 100 bytes"), 1U);
    EXPECT_EQ(pending(), 1U);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 60U);
    // Restarting the same hash replaces its own share.
    feed(chunk({.hash = "u1", .total = 25, .frames = 25, .offset = 0}));
    EXPECT_EQ(pending(), 1U);
    // The old 60 bytes are released before the new 100 are counted; together they would be
    // refused. Reaching the limit exactly is allowed. The upload has all its frames but stays
    // pending because no chunk was marked last.
    EXPECT_EQ(app().pending_uploads->pending_bytes, 100U);
}

// A header that declares a large asset costs nothing until its samples
// arrive: many such headers are all accepted, no buffer is allocated for
// them, and what is held follows what was received.
TEST_F(Upload, DeclaredSizesCostNothingUntilReceived) {
    // Twelve headers of 1 MiB declare six times the 2 MiB allowed for pending data, so they pass
    // only if the account follows received bytes.
    limits_.max_upload_bytes = 1U << 20;
    limits_.max_pending_bytes = 2U << 20;
    constexpr std::uint32_t kFrames = (1U << 20) / 4;  // 1 MiB mono each
    // Hashes with a dot have no cache file: no writer thread outlives the test.
    for (int i = 0; i < 12; ++i) {
        feed(chunk({.hash = "h." + std::to_string(i), .total = kFrames, .frames = 0, .offset = 0}));
    }
    EXPECT_EQ(pending(), 12U);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 0U);
    {
        std::lock_guard lock(app().pending_uploads->mutex);
        for (const auto& [hash, p] : app().pending_uploads->by_hash) EXPECT_EQ(p->samples.capacity(), 0U) << hash;
    }
    // Chunks in: the buffer grows with them, never past the declared size.
    std::uint32_t at = 0;
    // The last size is what remains after 1000 + 3000 + 50000 frames, so the four chunks end
    // exactly at kFrames.
    for (const std::uint32_t n : {1000U, 3000U, 50000U, kFrames - 54000U}) {
        // Each chunk starts its ramp at its own offset, so sample i of the finished asset equals i
        // across the seams. All values lie below 2^24, where a float holds integers exactly.
        feed(chunk({.hash = "h.0", .last = at + n == kFrames, .total = kFrames, .frames = n, .offset = at,
                    .first = static_cast<float>(at)}));
        at += n;
        std::lock_guard lock(app().pending_uploads->mutex);
        const auto it = app().pending_uploads->by_hash.find("h.0");
        // The last chunk mounts the asset and removes its entry, so there is no buffer left to
        // look at.
        if (it == app().pending_uploads->by_hash.end()) break;
        EXPECT_EQ(it->second->samples.size(), at);
        // Allows the usual doubling of a growing vector but not a buffer reserved at the declared
        // size, which for the first chunk would be 262144 samples against 1000 received.
        EXPECT_LE(it->second->samples.capacity(), std::max<std::size_t>(2 * at, at));
        EXPECT_EQ(app().pending_uploads->pending_bytes, 4U * at);
    }
    auto audio = find_asset(*app().assets, "h.0");
    ASSERT_NE(audio, nullptr);
    ASSERT_EQ(audio->samples.size(), kFrames);
    for (std::uint32_t i = 0; i < kFrames; i += 997) ASSERT_EQ(audio->samples[i], static_cast<float>(i)) << i;
    // The other eleven headers are still pending and hold no bytes.
    EXPECT_EQ(pending(), 11U);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 0U);
}

TEST_F(Upload, AbandonedUploadsExpire) {
    limits_.expiry = std::chrono::minutes(10);
    feed(chunk({.hash = "gone", .total = 10, .frames = 2, .offset = 0}));
    now_ += std::chrono::minutes(9);
    feed(chunk({.hash = "kept", .total = 10, .frames = 2, .offset = 0}));
    EXPECT_EQ(pending(), 2U);
    now_ += std::chrono::minutes(2);
    // Eleven minutes after "gone" last received data, and two after "kept" did. A chunk for one
    // hash also clears out other uploads that are overdue.
    feed(chunk({.hash = "kept", .total = 10, .frames = 2, .offset = 2}));
    EXPECT_EQ(pending(), 1U);
    EXPECT_EQ(logs_.count_starting_with("warning Asset gone upload abandoned after 2 of 10 frames — discarding"), 1U);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 16U);  // the four frames "kept" received
    // The periodic sweep needs no further chunk.
    expire_abandoned_uploads(*app().pending_uploads, limits_, now_ + std::chrono::minutes(10));
    EXPECT_EQ(pending(), 0U);
    EXPECT_EQ(app().pending_uploads->pending_bytes, 0U);
}

// Clips that use the new asset are reported before ASSET_READY. Only lengths of practically zero
// are replaced: 1e-6 becomes 3 beats, while the clip of 0.5 keeps its length but is still
// announced.
TEST_F(Upload, MountGivesWaitingClipsTheirLength) {
    {
        // The inner scope releases the engine mutex before feed, because mounting changes the
        // clips of this same state.
        std::lock_guard lock(app().engine_state->mutex);
        auto& s = app().engine_state->state;
        s.transport.bpm = 120.0;
        s.clips.push_back(core::Clip{.id = "a", .length_beats = 0.0, .asset_hash = "m"});
        s.clips.push_back(core::Clip{.id = "b", .length_beats = 1e-6, .asset_hash = "m"});
        s.clips.push_back(core::Clip{.id = "c", .length_beats = 0.5, .asset_hash = "m"});
        s.clips.push_back(core::Clip{.id = "d", .length_beats = 0.0, .asset_hash = "other"});
    }
    feed(whole("m", 1, 1000, 1500, 1500));  // 1.5 s at 120 bpm: 3 beats
    const auto evs = events();
    // Three clips use "m" and one event announces the asset. The clip of "other" causes none.
    ASSERT_EQ(evs.size(), 4U);
    const char* ids[] = {"a", "b", "c"};
    const double lengths[] = {3.0, 3.0, 0.5};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(evs[i]["event"], "CLIP_CHANGED");
        EXPECT_EQ(evs[i]["clip"]["id"], ids[i]);
    }
    EXPECT_EQ(evs[3]["event"], "ASSET_READY");
    std::lock_guard lock(app().engine_state->mutex);
    const auto& clips = app().engine_state->state.clips;
    for (int i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(clips[i].length_beats, lengths[i]);
    EXPECT_EQ(clips[3].length_beats, 0.0);
}

TEST_F(Upload, AStoredTempoOfZeroMeasuresTheClipAtTheTempoThatPlays) {
    {
        std::lock_guard lock(app().engine_state->mutex);
        app().engine_state->state.transport.bpm = 0.0;
        app().engine_state->state.clips.push_back(core::Clip{.id = "a", .asset_hash = "s"});
    }
    // 120 frames at 1 Hz last 120 s. With the stored tempo of 0 the length would come out as 0
    // beats; at 120 bpm it is 120 × 120 / 60 = 240.
    feed(whole("s", 1, 1, 120, 120));  // 120 s at 120 bpm
    std::lock_guard lock(app().engine_state->mutex);
    EXPECT_DOUBLE_EQ(app().engine_state->state.clips[0].length_beats, 240.0);
}

// A sequence that starts validly and is cut short becomes one replacement character. Where a byte
// can never continue its lead byte, each byte is replaced by itself.
TEST(Utf8Lossy, InvalidSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Some literals are split because a hex escape takes in every hex digit that follows: "\xFFb"
    // would read as a single escape.
    const Case cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                        // cut short: one replacement
        {"\xE2\x82" "A", r + "A"},
        {"\xC0\xAF", r + r},                    // overlong lead bytes are never valid
        {"\xED\xA0\x80", r + r + r},            // surrogates
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"\xF4\x90\x80\x80", r + r + r + r},    // above U+10FFFF
    };
    for (const auto& c : cases) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.in.data());
        EXPECT_EQ(decode_utf8_lossy({p, c.in.size()}), c.out) << c.in;
    }
    EXPECT_EQ(hash_prefix("0123456789abcdef"), "0123456789ab");
    // The limit counts characters, not bytes. One character here is two bytes, and cutting after
    // one byte would leave invalid UTF-8.
    EXPECT_EQ(hash_prefix("\xC3\xA9\xC3\xA9", 1), "\xC3\xA9");
    EXPECT_EQ(hash_prefix("short"), "short");
}

}  // namespace
}  // namespace kv::server
